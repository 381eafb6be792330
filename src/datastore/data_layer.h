// DataLayer: named documents in named spaces, each a Kesu document kept as a
// snapshot record plus a log of delta records in the data storage. Spaces
// load and documents open on first use and stay in memory; edits stay in the
// document's open transaction until a flush writes them as one delta record
// (compacting now and then into a new snapshot). Every operation validates
// the space name, then the document name, then needs the layer enabled and a
// storage, before it touches a document or a record.
//
// Not thread-safe: the protocol calls it under its `inner` lock only. The
// document engine stays behind this header (the protocol does not see it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/catch_up.h"
#include "datastore/change_key.h"
#include "datastore/data_env.h"
#include "datastore/data_op_error.h"
#include "datastore/data_storage.h"
#include "datastore/data_value.h"
#include "datastore/sync_record.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::datastore {

inline constexpr size_t kSpaceDocCeiling = 1024;
inline constexpr size_t kMaxInterestPatterns = 32;
inline constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::data";

enum class RemoteChange : uint8_t { Imported, ImportedWithPending, Covered, Blocked };

// What a peer's removal floor did here.
enum class RemovalOutcome : uint8_t { Deleted, Kept, Recorded, Unchanged };
inline constexpr size_t kMaxRecordedFloorBytes = 65'536;
struct AppliedRemoval {
  RemovalOutcome outcome = RemovalOutcome::Unchanged;
  // Deleted: the first record deletion that failed, if any.
  std::optional<std::string> undeleted;
};
std::string_view removal_outcome_name(RemovalOutcome o);

class DataLayer {
 public:
  template <typename T>
  using R = Result<T, DataOpError>;

  // REQUIRES: `env` outlives the layer.
  DataLayer(bool enabled, DataEnv& env);
  ~DataLayer();
  DataLayer(const DataLayer&) = delete;
  DataLayer& operator=(const DataLayer&) = delete;

  bool enabled() const;

  // ---- documents and spaces
  R<void> create_doc(const std::string& space, const std::string& doc);
  // Forgets the document here only: records and listing go, nothing is offered.
  R<void> delete_doc(const std::string& space, const std::string& doc);
  // Removes it for everybody: a removal record with its floor, records deleted.
  R<void> remove_doc(const std::string& space, const std::string& doc);
  R<void> remove_space(const std::string& space);
  // Erases custody first, then every data record and everything in memory.
  // Custody goes too on purpose: the wipe is the host's call to forget what
  // this device keeps for others, and held custody records are part of that;
  // a custody failure is reported first.
  R<void> wipe_all();
  R<std::vector<std::string>> list_docs(const std::string& space);
  R<std::vector<std::string>> list_spaces();
  R<void> set_interest(const std::string& space, std::vector<std::string> patterns);

  // ---- flush
  R<void> flush(const std::string& space, const std::string& doc);
  // Never fails; problems are logged.
  void flush_all();
  // A peer's update: imported, then flushed without sending it back.
  // `spans`, when given, are what read_change_spans read from these very
  // bytes, so that a caller that already read them spares a second reading.
  R<RemoteChange> import_remote_change(const std::string& space, const std::string& doc,
                                       ByteView update,
                                       const std::vector<ChangeSpan>* spans = nullptr);

  // ---- document operations
  R<std::optional<DataValue>> map_get(const std::string& space, const std::string& doc,
                                      const std::string& map, const std::string& key);
  R<void> map_set(const std::string& space, const std::string& doc, const std::string& map,
                  const std::string& key, DataValue value);
  R<void> map_delete(const std::string& space, const std::string& doc, const std::string& map,
                     const std::string& key);
  R<void> list_push(const std::string& space, const std::string& doc, const std::string& list,
                    DataValue value);
  R<uint64_t> list_len(const std::string& space, const std::string& doc, const std::string& list);
  R<void> list_delete(const std::string& space, const std::string& doc, const std::string& list,
                      uint64_t position, uint64_t count);
  R<void> text_insert(const std::string& space, const std::string& doc, const std::string& text,
                      uint64_t position, std::string_view insert);
  R<void> text_delete(const std::string& space, const std::string& doc, const std::string& text,
                      uint64_t position, uint64_t length);
  R<std::string> text_value(const std::string& space, const std::string& doc,
                            const std::string& text);
  R<void> counter_increment(const std::string& space, const std::string& doc,
                            const std::string& counter, double amount);
  R<double> counter_value(const std::string& space, const std::string& doc,
                          const std::string& counter);
  R<std::string> doc_json(const std::string& space, const std::string& doc);
  R<uint64_t> doc_size(const std::string& space, const std::string& doc);
  R<Bytes> export_raw(const std::string& space, const std::string& doc);
  // Base64 of the compact version (committed and imported changes only).
  R<std::string> doc_version(const std::string& space, const std::string& doc);

  // ---- storage
  // Moves the open documents, loaded spaces and removal records onto
  // `storage` and makes it the data storage; on failure the previous one
  // stays and pending exports are rolled back.
  R<void> with_storage(std::shared_ptr<DataStorage> storage);

  // ---- queries of replication (answer no / none instead of failing)
  bool space_known(const std::string& space);
  std::optional<Bytes> removal_floor(const std::string& space, const std::string& doc);
  bool is_document_removed(const std::string& space, const std::string& doc) const;
  bool space_admits_document(const std::string& space, const std::string& doc);
  bool interest_matches(const std::string& space, const std::string& doc) const;
  // The space's patterns as set; none: interest in everything.
  std::optional<std::vector<std::string>> interest_of(const std::string& space) const;

  // ---- replication (the protocol's sync glue calls these)
  // Records a peer's floor (merged with the held one) and deletes the
  // document when the floor covers everything held here.
  R<AppliedRemoval> apply_peer_removal(const std::string& space, const std::string& doc,
                                       ByteView floor);
  // The updates a peer at `peer_version` (compact bytes) lacks.
  R<CatchUp> updates_since(const std::string& space, const std::string& doc, ByteView peer_version);
  // A removal record turns alive (its floor kept); nothing without one.
  R<void> revive_document(const std::string& space, const std::string& doc);
  // name -> floor text of every removal record of the space.
  R<std::map<std::string, std::string>> removal_floors(const std::string& space);
  bool has_storage();
  // The empty record when the layer is off, has no storage, or the record
  // is missing or unreadable. Only this layer writes these records: after a
  // store into the same storage (at the same generation) the record is
  // answered from memory as the stored bytes read back.
  SyncRecord load_sync_record(const std::string& space);
  // Nothing without storage; the storage's failure text otherwise.
  Result<void, std::string> store_sync_record(const std::string& space, const SyncRecord& record);

  // ---- test hooks
  struct DocStats {
    uint64_t next_seq = 0;
    uint64_t bytes_since_compaction = 0;
    uint64_t compacted_size = 0;
    bool over_cap = false;
    bool log_applied = false;
    uint64_t size_base = 0;
    uint64_t pending_bytes = 0;
    uint32_t deltas_since_compaction = 0;
  };
  std::optional<DocStats> TEST_doc_stats(const std::string& space, const std::string& doc) const;
  // Replaces the size of every delta the flush judges and accounts (the
  // record written is the real one).
  void TEST_set_delta_size_seam(std::function<uint64_t(uint64_t)> seam);
  // Replaces every measured snapshot size of documents opened afterwards.
  void TEST_set_measure_seam(std::function<uint64_t(uint64_t)> seam);
  // Replaces the size past which a snapshot record keeps the document's
  // state alone (kSnapshotRecordLimit).
  void TEST_set_snapshot_record_limit(uint64_t bytes);
  size_t TEST_open_doc_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenvik::datastore
