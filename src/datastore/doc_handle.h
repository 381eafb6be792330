// DocHandle: one Kesu document with the bookkeeping the data layer needs to
// persist it: the version already written out as delta records, the last
// measured snapshot size and the delta records and bytes since. Its
// operations touch only the handle and its document; storage, names and
// events belong to the callers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "datastore/change_key.h"
#include "datastore/data_store_error.h"
#include "kesu/common/version.h"
#include "kesu/doc/kesu_doc.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::datastore {

inline constexpr uint64_t kDocSizeCap = 1'048'576;
inline constexpr uint64_t kDocSizeWarn = 786'432;  // three quarters of the cap
inline constexpr uint64_t kDeltaRecordLimit = 4'194'304;
// Largest snapshot record kept with the document's whole history; a larger
// history is kept as a trimmed snapshot of its current state.
inline constexpr uint64_t kSnapshotRecordLimit = kDeltaRecordLimit;
inline constexpr uint32_t kCompactMaxDeltas = 1024;
inline constexpr uint64_t kCompactMinBytes = 65'536;

enum class SizeLevel : uint8_t { Normal = 0, Warning = 1, OverCap = 2 };

// What a peer's blob did to the document.
enum class RemoteOutcome : uint8_t { Imported, ImportedWithPending, Covered, Blocked };

// What a blob would do to a document, judged from its header alone.
struct BlobAssessment {
  // The document already holds everything the blob ends at.
  bool covered = false;
  // The document keeps only part of its history and the blob cannot be
  // joined to it: a snapshot that does not reach the document's version, or
  // updates whose changes build on ops the document trimmed away.
  bool blocked = false;
  uint32_t change_count = 0;
  bool is_snapshot = false;
};

// True at 1024 deltas, or when the delta bytes exceed max(4 x compacted, 64 KiB).
bool compaction_due(uint64_t delta_bytes, uint64_t compacted_size, uint32_t delta_count);

class DocHandle {
 public:
  // A test seam: replaces every measured snapshot size (the engine cannot
  // be made to produce a snapshot of an exact size).
  using MeasureSeam = std::function<uint64_t(uint64_t measured)>;

  DocHandle();
  DocHandle(const DocHandle&) = delete;
  DocHandle& operator=(const DocHandle&) = delete;

  kesu::KesuDoc& doc() { return doc_; }
  void set_measure_seam(MeasureSeam seam) { measure_seam_ = std::move(seam); }

  // The version over committed and imported changes.
  kesu::VersionVector current_version() const { return doc_.oplog_vv(); }
  Bytes version_bytes() const;
  void mark_exported() { exported_version_ = current_version(); }

  // Commits, then the updates since the exported version; none when nothing
  // changed since. An engine failure is Failed and changes nothing.
  Result<std::optional<Bytes>, DataStoreError> export_delta();
  // Undoes the last export_delta (after its record failed to be written).
  void rollback_export();
  // The document's state at its current version with the history before
  // that version left out: a shallow snapshot blob (commits first). What
  // the size is measured on, and what a snapshot record keeps of a history
  // too large for one record.
  Result<Bytes, DataStoreError> export_snapshot();
  // The engine's snapshot mode (the whole history the document holds, and
  // its state): what export_raw and a peer's catch-up get (commits first).
  Result<Bytes, DataStoreError> export_raw();
  // What a snapshot record keeps: the whole history (export_raw) while it
  // is at most `limit` bytes (one record, kSnapshotRecordLimit), so that a
  // restart brings back every change a peer may still be caught up from;
  // else the trimmed export_snapshot, and `*trimmed` (when given) is set.
  Result<Bytes, DataStoreError> export_record(uint64_t limit, bool* trimmed = nullptr);
  // export_snapshot's length becomes size_base; pending_bytes 0.
  Result<uint64_t, DataStoreError> measure();
  // Below the warning size by estimate: Normal without measuring.
  Result<std::pair<SizeLevel, std::optional<uint64_t>>, DataStoreError> measure_if_near_cap();
  // Imports a blob from storage or a peer; true when changes now wait on
  // predecessors the document lacks. A blob the engine refuses is Corrupt
  // and leaves the document as it was.
  Result<bool, DataStoreError> import(ByteView blob);
  // Reads the blob's header against the document; an unreadable one is
  // Corrupt. Nothing is imported.
  Result<BlobAssessment, DataStoreError> assess_blob(ByteView blob) const;
  // Imports a peer's blob unless it is covered or blocked (then nothing is
  // imported) and says what it did. `spans`, when given, are what
  // read_change_spans read from these very bytes; when absent they are read
  // here.
  Result<RemoteOutcome, DataStoreError> apply_remote(
      ByteView blob, const std::vector<ChangeSpan>* spans = nullptr);

  uint64_t size_base = 0;
  uint64_t pending_bytes = 0;
  uint32_t deltas_since_compaction = 0;
  const kesu::VersionVector& exported_version() const { return exported_version_; }

 private:
  kesu::KesuDoc doc_;
  kesu::VersionVector exported_version_;
  std::optional<kesu::VersionVector> previous_exported_version_;
  MeasureSeam measure_seam_;

  // True when the blob is of updates, this document keeps its whole history
  // and the blob's block headers reach beyond its version: apply_remote's
  // judgement would admit it, or the import refuses it as the judgement
  // would have. False decides nothing.
  bool imports_on_headers(ByteView blob, const std::vector<ChangeSpan>* spans) const;
};

}  // namespace brenvik::datastore
