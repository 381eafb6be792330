#include "datastore/doc_handle.h"

#include <algorithm>
#include <limits>

#include "datastore/version_text.h"
#include "kesu/encoding/blob_info.h"
#include "kesu/encoding/blob_spans.h"

namespace brenvik::datastore {

namespace {
constexpr uint8_t kBlobKindUpdates = 4;  // BlobInfo::kind of an updates blob

bool version_is_empty(const kesu::VersionVector& v) {
  for (const auto& [peer, counter] : v.entries())
    if (counter > 0) return false;
  return true;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}
}  // namespace

bool compaction_due(uint64_t delta_bytes, uint64_t compacted_size, uint32_t delta_count) {
  if (delta_count >= kCompactMaxDeltas) return true;
  const uint64_t four = compacted_size > std::numeric_limits<uint64_t>::max() / 4
                            ? std::numeric_limits<uint64_t>::max()
                            : compacted_size * 4;
  return delta_bytes > std::max(four, kCompactMinBytes);
}

DocHandle::DocHandle() = default;

Bytes DocHandle::version_bytes() const {
  return encode_compact(current_version());
}

Result<std::optional<Bytes>, DataStoreError> DocHandle::export_delta() {
  doc_.commit();
  // Most flushes find nothing new: that is told without copying the version.
  if (doc_.oplog_vv_equals(exported_version_)) return std::optional<Bytes>{};
  kesu::VersionVector now = current_version();
  auto blob = doc_.export_updates(exported_version_);
  if (!blob.ok()) return Err(DataStoreError::failed(blob.error().message()));
  previous_exported_version_ = std::move(exported_version_);
  exported_version_ = std::move(now);
  if (deltas_since_compaction != std::numeric_limits<uint32_t>::max()) ++deltas_since_compaction;
  pending_bytes = sat_add(pending_bytes, blob->size());
  return std::optional<Bytes>{std::move(blob).value()};
}

void DocHandle::rollback_export() {
  if (!previous_exported_version_) return;
  exported_version_ = std::move(*previous_exported_version_);
  previous_exported_version_.reset();
  if (deltas_since_compaction > 0) --deltas_since_compaction;
}

Result<Bytes, DataStoreError> DocHandle::export_snapshot() {
  doc_.commit();
  auto blob = doc_.export_blob(kesu::ExportMode::shallow_snapshot(doc_.oplog_frontiers()));
  if (!blob.ok()) return Err(DataStoreError::failed(blob.error().message()));
  return std::move(blob).value();
}

Result<Bytes, DataStoreError> DocHandle::export_raw() {
  auto blob = doc_.export_blob(kesu::ExportMode::snapshot());
  if (!blob.ok()) return Err(DataStoreError::failed(blob.error().message()));
  return std::move(blob).value();
}

Result<Bytes, DataStoreError> DocHandle::export_record(uint64_t limit, bool* trimmed) {
  // Trimmed, the document would come back from a restart without the
  // changes before its state, and a peer holding only some of them could
  // then be reached neither by updates (which build on the changes it
  // lacks) nor by a snapshot (whose changes build on ops it never had).
  BRENVIK_TRY(Bytes whole, export_raw());
  if (whole.size() <= limit) return whole;
  if (trimmed) *trimmed = true;
  return export_snapshot();
}

Result<uint64_t, DataStoreError> DocHandle::measure() {
  BRENVIK_TRY(Bytes blob, export_snapshot());
  uint64_t size = blob.size();
  if (measure_seam_) size = measure_seam_(size);
  size_base = size;
  pending_bytes = 0;
  return size;
}

Result<std::pair<SizeLevel, std::optional<uint64_t>>, DataStoreError>
DocHandle::measure_if_near_cap() {
  using Out = std::pair<SizeLevel, std::optional<uint64_t>>;
  if (sat_add(size_base, pending_bytes) < kDocSizeWarn) return Out{SizeLevel::Normal, std::nullopt};
  BRENVIK_TRY(uint64_t size, measure());
  const SizeLevel level = size > kDocSizeCap     ? SizeLevel::OverCap
                          : size >= kDocSizeWarn ? SizeLevel::Warning
                                                 : SizeLevel::Normal;
  return Out{level, size};
}

Result<bool, DataStoreError> DocHandle::import(ByteView blob) {
  doc_.commit();
  auto status = doc_.import(blob);
  if (!status.ok()) return Err(DataStoreError::corrupt(status.error().message()));
  return !status->parked.empty() || status->dropped > 0 || doc_.parked_changes() > 0;
}

Result<BlobAssessment, DataStoreError> DocHandle::assess_blob(ByteView blob) const {
  auto info = kesu::inspect_import_blob(blob, true);
  if (!info.ok()) return Err(DataStoreError::corrupt(info.error().message()));
  const kesu::VersionVector current = current_version();
  const kesu::VersionVector trimmed_root = doc_.shallow_root_version();
  BlobAssessment a;
  a.is_snapshot = info->kind != kBlobKindUpdates;
  a.change_count = info->change_count;
  a.covered = version_includes(current, info->end_versions);
  if (!version_is_empty(trimmed_root)) {
    if (a.is_snapshot) {
      a.blocked = !version_includes(info->end_versions, current);
    } else if (info->change_count > 0) {
      // Updates are blocked when their changes build on ops this document
      // trimmed away (or on nothing at all, beside all of its history);
      // updates that build on the retained history are not, whatever
      // counters they start at.
      bool on_trimmed = info->base_frontiers.empty();
      for (kesu::ID d : info->base_frontiers.to_sorted_vec())
        if (d.counter < trimmed_root.get(d.peer)) on_trimmed = true;
      a.blocked = on_trimmed;
    }
  }
  return a;
}

bool DocHandle::imports_on_headers(ByteView blob, const std::vector<ChangeSpan>* given) const {
  // Blocked needs the dependencies of every change; only a document that
  // keeps its whole history is never blocked.
  if (!version_is_empty(doc_.shallow_root_version())) return false;
  // The spans are read from each block's leading integers, which the
  // import's decoding holds its changes to: a blob that decodes ends where
  // its spans end, and one that does not fails the import with the error
  // the judgement would have given.
  std::optional<std::vector<ChangeSpan>> read;
  if (!given) {
    read = read_change_spans(blob);
    if (!read) return false;
    given = &*read;
  }
  for (const ChangeSpan& s : *given)
    if (s.end > 0 && doc_.oplog_vv_get(s.peer) < s.end) return true;
  return false;
}

Result<RemoteOutcome, DataStoreError> DocHandle::apply_remote(
    ByteView blob, const std::vector<ChangeSpan>* spans) {
  // The usual peer blob: a few changes beyond this document's version. Its
  // block headers tell that it is neither covered nor blocked, and the
  // import decodes it once; any other blob is judged on its decoded changes
  // first.
  if (imports_on_headers(blob, spans)) {
    BRENVIK_TRY(bool pending, import(blob));
    return pending ? RemoteOutcome::ImportedWithPending : RemoteOutcome::Imported;
  }
  BRENVIK_TRY(BlobAssessment a, assess_blob(blob));
  if (a.covered) return RemoteOutcome::Covered;
  if (a.blocked) return RemoteOutcome::Blocked;
  BRENVIK_TRY(bool pending, import(blob));
  return pending ? RemoteOutcome::ImportedWithPending : RemoteOutcome::Imported;
}

}  // namespace brenvik::datastore
