// The state of DataLayer and the steps its operations share. Internal to
// the datastore area: it holds Kesu documents.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/data_layer.h"
#include "datastore/doc_handle.h"
#include "datastore/space_record.h"
#include "datastore/sync_record.h"
#include "util/log.h"

namespace brenvik::datastore {

// "<space>/<document>": a document's name within the whole layer.
inline std::string doc_path(const std::string& space, const std::string& doc) {
  return space + "/" + doc;
}

struct OpenDoc {
  uint64_t next_seq = 0;
  uint64_t bytes_since_compaction = 0;  // saturating
  uint64_t compacted_size = 0;
  std::unique_ptr<DocHandle> handle;
  bool over_cap = false;
  bool log_applied = false;  // snapshot and every delta applied at open
};

// Pairs compare the space first, then the document, each by bytes.
using DocKey = std::pair<std::string, std::string>;
// The same order over views, so that a lookup by (space, document) copies
// neither name.
struct DocKeyLess {
  using is_transparent = void;
  using View = std::pair<std::string_view, std::string_view>;
  static View view(const DocKey& k) { return {k.first, k.second}; }
  static const View& view(const View& v) { return v; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }
};
inline DocKeyLess::View doc_key_view(std::string_view space, std::string_view doc) {
  return {space, doc};
}
using StoragePtr = std::shared_ptr<DataStorage>;

uint64_t saturating_add(uint64_t a, uint64_t b);

// WARN that a document's snapshot record keeps only its state
// (DocHandle::export_record): its history outgrew one record.
void log_trimmed_record(const std::string& space, const std::string& doc);

struct DataLayer::Impl {
  template <typename T>
  using R = Result<T, DataOpError>;

  Impl(bool on, DataEnv& e) : enabled(on), env(e) {}

  bool enabled;
  DataEnv& env;
  StoragePtr data_storage;
  std::map<DocKey, OpenDoc, DocKeyLess> open_docs;
  std::map<std::string, SpaceRecord> space_index;
  std::map<DocKey, DocMeta, DocKeyLess> removal_records;
  // Spaces whose listing in memory holds a name its stored record lacks: an
  // open lists a document in memory only, and a document a peer's change or
  // a local edit brought in must still be listed after a restart.
  std::set<std::string> unsaved_listings;
  std::map<std::string, std::vector<std::string>> interest;
  std::function<uint64_t(uint64_t)> delta_seam;
  std::function<uint64_t(uint64_t)> measure_seam;
  uint64_t snapshot_record_limit = kSnapshotRecordLimit;

  // The delta records of a space's unopened documents as one listing of the
  // delta log found them when the space was loaded: opening a thousand
  // documents then costs one listing, not one each. It stays true because
  // the layer writes delta records only for open documents; an entry goes
  // when its document opens or its records are deleted, and the whole
  // listing when a deletion fails or the storage changes.
  struct DeltaListing {
    const DataStorage* storage = nullptr;               // the storage listed (identity only)
    std::map<std::string, std::vector<uint64_t>> seqs;  // document -> sorted, unique
  };
  std::map<std::string, DeltaListing> listed_deltas;

  // A storage a record went to, as it was then: the same control block,
  // still alive, at the same generation holds that record still.
  struct StorageStamp {
    std::weak_ptr<DataStorage> storage;
    uint64_t generation = 0;
    static StorageStamp of(const StoragePtr& s) { return {s, s->generation()}; }
    bool holds(const StoragePtr& s) const {
      return !storage.expired() && !storage.owner_before(s) && !s.owner_before(storage) &&
             generation == s->generation();
    }
  };

  // The listing each space's record was last stored with by
  // persist_listing_after_import, and the storage it went to. Every other
  // writer of a space record (persist_space_record, wipe_all) drops the
  // entry, so while one stands the stored record holds exactly the body of
  // this listing.
  struct StoredListing {
    StorageStamp stamp;
    SpaceRecord listing;
  };
  std::map<std::string, StoredListing> stored_listings;

  // The replication bookkeeping each space's record was last stored with,
  // and the storage it went to; only this layer writes those records, so a
  // load from that storage would read exactly this. A failed store drops
  // the entry (what the record holds then is not known), and wipe_all drops
  // them all.
  struct StoredSyncRecord {
    StorageStamp stamp;
    SyncRecord record;
  };
  std::map<std::string, StoredSyncRecord> stored_sync_records;

  // ---- common steps
  // Disabled, then no storage.
  R<StoragePtr> select_storage();
  // The space name, the document name (when given), then select_storage.
  R<StoragePtr> start(const std::string& space, const std::string* doc);
  // The common course up to the open document: names, layer, storage, open.
  R<std::pair<StoragePtr, OpenDoc*>> open_for_op(const std::string& space, const std::string& doc);
  OpenDoc* find(const std::string& space, const std::string& doc);

  // ---- spaces and documents (loading)
  void load_space(DataStorage& storage, const std::string& space);
  // The document's delta sequence numbers, sorted: from the space's listing
  // when it was taken from `storage`, else from a listing made now (a failed
  // one counts as empty).
  std::vector<uint64_t> delta_seqs(DataStorage& storage, const std::string& space,
                                   const std::string& doc);
  R<void> persist_space_record(DataStorage& storage, const std::string& space);
  // Stores `body` (a SpaceRecord's JSON) as the space's record; the listing
  // then holds no unsaved name.
  R<void> store_space_body(DataStorage& storage, const std::string& space, const std::string& body);
  // persist_space_record, except that a body this layer last stored into
  // the same storage is not stored again: the record already holds it, so
  // what is durable is the same and a sealed write is spared on every
  // imported change.
  R<void> persist_listing_after_import(const StoragePtr& storage, const std::string& space);
  // persist_space_record when the space's listing holds unsaved names.
  R<void> save_listing_if_unsaved(DataStorage& storage, const std::string& space);
  // The first failure's text, if any.
  std::optional<std::string> delete_document_records(DataStorage& storage, const std::string& space,
                                                     const std::string& doc,
                                                     const std::vector<std::string>* delta_keys);
  R<void> open_document(DataStorage& storage, const std::string& space, const std::string& doc);
  // After a document's delta records were deleted: its listed entry goes,
  // or the space's whole listing when some of them may remain.
  void forget_listed_deltas(const std::string& space, const std::string& doc,
                            bool records_may_remain);

  // ---- removal records
  R<void> write_removal_record(DataStorage& storage, const std::string& space,
                               const std::string& doc, const DocMeta& meta);
  R<void> set_removal_record(DataStorage& storage, const std::string& space, const std::string& doc,
                             DocMeta meta);
  R<void> revive_document(DataStorage& storage, const std::string& space, const std::string& doc);
  bool is_removed(const std::string& space, const std::string& doc) const;
  bool holds_document(const std::string& space, const std::string& doc) const;
  std::optional<Bytes> decode_removal_floor(const std::string& space, const std::string& doc) const;
  // Success with the first record deletion's failure text, if any.
  R<std::optional<std::string>> remove_document_with_floor(
      DataStorage& storage, const std::string& space, const std::string& doc,
      const std::vector<std::string>* delta_keys);

  // ---- flush
  R<void> flush_document(DataStorage& storage, const std::string& space, const std::string& doc,
                         const std::optional<std::string>& origin);
  R<void> compact_document(DataStorage& storage, const std::string& space, const std::string& doc);
};

}  // namespace brenvik::datastore
