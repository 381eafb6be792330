// DataLayer: what replication asks of the documents: a peer's removal
// floors, catch-up exports, revival and the replication bookkeeping record.
#include <algorithm>

#include "datastore/data_layer_impl.h"
#include "datastore/names.h"
#include "datastore/record_keys.h"
#include "datastore/sync_versions.h"
#include "datastore/version_text.h"
#include "util/base64.h"

namespace brenvik::datastore {

std::string_view removal_outcome_name(RemovalOutcome o) {
  switch (o) {
    case RemovalOutcome::Deleted:
      return "Deleted";
    case RemovalOutcome::Kept:
      return "Kept";
    case RemovalOutcome::Recorded:
      return "Recorded";
    case RemovalOutcome::Unchanged:
      return "Unchanged";
  }
  // For a value that matches no case, so that the function returns a name on every path.
  return "Unchanged";
}

DataLayer::R<AppliedRemoval> DataLayer::apply_peer_removal(const std::string& space,
                                                           const std::string& doc,
                                                           ByteView received) {
  // Raises the local floor by the peer's, then deletes the document only if the new floor covers
  // all of its changes. The names and the received version are checked before any storage is
  // touched, as they come from a peer.
  Impl& d = *impl_;
  if (auto r = validate_space_name(space); !r.ok()) return Err(DataOpError::of(r.error()));
  if (auto r = validate_name(doc); !r.ok()) return Err(DataOpError::of(r.error()));
  if (auto r = check_version(received); !r.ok()) return Err(DataOpError::of(r.error()));
  BRENVIK_TRY(StoragePtr storage, d.select_storage());
  d.load_space(*storage, space);
  const bool held = d.space_index.at(space).docs.contains(doc);

  Bytes next(received.begin(), received.end());
  // A floor only grows. If the recorded one is at peer A 5 and the peer sends A 3, nothing is new
  // and the call ends as Unchanged without a write. If the peer sends B 2, the two are merged and
  // judged together.
  if (auto floor = d.decode_removal_floor(space, doc)) {
    auto includes = version_includes(*floor, received);
    if (!includes.ok()) return Err(DataOpError::of(includes.error()));
    if (*includes) return AppliedRemoval{RemovalOutcome::Unchanged, {}};
    auto merged = merge_versions(*floor, received);
    if (!merged.ok()) return Err(DataOpError::of(merged.error()));
    next = std::move(merged).value();
  }
  // Measured after the merge and before any write: two floors that fit on their own can exceed the
  // limit together.
  if (next.size() > kMaxRecordedFloorBytes)
    return Err(DataOpError::general("removal floor for " + doc_path(space, doc) + " would exceed " +
                                    std::to_string(kMaxRecordedFloorBytes) + " bytes"));
  const std::string floor_text = base64_encode(next);

  // With no document to judge, only the floor is raised. The alive flag is carried over, so a
  // peer's removal does not undo a local revival; without an earlier record the document is noted
  // as removed.
  if (!held) {
    auto it = d.removal_records.find(doc_key_view(space, doc));
    const bool alive = it != d.removal_records.end() && it->second.alive;
    BRENVIK_TRY_VOID(d.set_removal_record(*storage, space, doc, DocMeta{floor_text, alive}));
    return AppliedRemoval{RemovalOutcome::Recorded, {}};
  }
  // Local edits first, so that the version judged includes them.
  if (auto r = flush(space, doc); !r.ok())
    BRENVIK_LOG(
        LogLevel::Debug, kLogTarget,
        {"message", "Could not flush before judging a removal; judging the last durable version"},
        {"space", space}, {"doc", doc}, {"error", r.error().message()});
  BRENVIK_TRY(std::string version_text, doc_version(space, doc));
  auto version = base64_decode(version_text);
  if (!version.ok())
    return Err(DataOpError::with_text(DataOpError::Kind::Serialization,
                                      std::string("undecodable document version: ") +
                                          std::string(codec_error_message(version.error()))));
  // Asks whether the floor includes the document, not the reverse. With a floor at A 5 and the
  // document at A 7, changes 6 and 7 are not covered, so it is kept; at A 5 or below it is
  // deleted.
  auto covered = version_includes(next, *version);
  if (!covered.ok()) return Err(DataOpError::of(covered.error()));
  if (!*covered) {
    // The floor is recorded even though the document stays, with alive set so that is_removed does
    // not hide it.
    BRENVIK_TRY_VOID(d.set_removal_record(*storage, space, doc, DocMeta{floor_text, true}));
    return AppliedRemoval{RemovalOutcome::Kept, {}};
  }
  // Same order as a local removal: the record is written first, so that a deletion that stops
  // partway still leaves the document marked as removed.
  BRENVIK_TRY_VOID(d.set_removal_record(*storage, space, doc, DocMeta{floor_text, false}));
  d.open_docs.erase(DocKey{space, doc});
  auto failure = d.delete_document_records(*storage, space, doc, nullptr);
  if (auto it = d.space_index.find(space); it != d.space_index.end()) it->second.docs.erase(doc);
  BRENVIK_TRY_VOID(d.persist_space_record(*storage, space));
  // Leftover records do not undo the removal, so they are logged and handed back within a
  // successful result instead of failing the call.
  if (failure)
    BRENVIK_LOG(
        LogLevel::Warn, kLogTarget,
        {"message", "Removed a document a peer removed, but not every record could be deleted"},
        {"space", space}, {"doc", doc}, {"detail", *failure});
  return AppliedRemoval{RemovalOutcome::Deleted, std::move(failure)};
}

// Picks one of three answers: the untouched default when the peer already has everything, updates
// when they can bridge the gap, or the demand for a snapshot.
DataLayer::R<CatchUp> DataLayer::updates_since(const std::string& space, const std::string& doc,
                                               ByteView peer_version) {
  BRENVIK_TRY(auto opened, impl_->open_for_op(space, doc));
  DocHandle& h = *opened.second->handle;
  auto theirs = decode_version(peer_version);
  if (!theirs.ok()) return Err(DataOpError::of(theirs.error()));
  // Commit the open transaction so that local edits count.
  h.doc().commit();
  const kesu::VersionVector ours = h.current_version();
  CatchUp out;
  if (version_includes(*theirs, ours)) return out;
  // A document loaded from its snapshot record keeps no history before it:
  // a peer that lacks part of the trimmed history cannot be reached by
  // updates, only by the whole document.
  const kesu::VersionVector trimmed_root = h.doc().shallow_root_version();
  // A document whose history was never trimmed has no entry above zero here, and updates can then
  // serve a peer at any version.
  const bool trimmed =
      std::ranges::any_of(trimmed_root.entries(), [](const auto& e) { return e.second > 0; });
  // Say history is trimmed up to A 4 and the document is at A 9: a peer at A 6 gets updates, while
  // one at A 2 lacks changes 3 and 4, which can no longer be exported.
  if (trimmed && !version_includes(*theirs, trimmed_root)) {
    out.kind = CatchUp::Kind::NeedsSnapshot;
    return out;
  }
  auto updates = h.doc().export_updates(*theirs);
  if (!updates.ok()) return Err(DataOpError::of(DataStoreError::failed(updates.error().message())));
  out.kind = CatchUp::Kind::Delta;
  out.delta = std::move(updates).value();
  return out;
}

// Clears the removed mark only. Unlike create_doc it neither opens the document nor adds a change
// of its own.
DataLayer::R<void> DataLayer::revive_document(const std::string& space, const std::string& doc) {
  Impl& d = *impl_;
  BRENVIK_TRY(StoragePtr storage, d.start(space, &doc));
  d.load_space(*storage, space);
  return d.revive_document(*storage, space, doc);
}

DataLayer::R<std::map<std::string, std::string>> DataLayer::removal_floors(
    const std::string& space) {
  Impl& d = *impl_;
  BRENVIK_TRY(StoragePtr storage, d.start(space, nullptr));
  d.load_space(*storage, space);
  std::map<std::string, std::string> out;
  // Keys sort by space and then by document, and an empty document name sorts first, so the walk
  // starts at the space's first record and ends at the next space. Revived documents are included,
  // as their floors still hold.
  for (auto it = d.removal_records.lower_bound(DocKey{space, {}});
       it != d.removal_records.end() && it->first.first == space; ++it)
    out.emplace(it->first.second, it->second.gone);
  return out;
}

bool DataLayer::has_storage() {
  return impl_->select_storage().ok();
}

// Never reports an error: missing storage, a failed load and an absent or unreadable record all
// give an empty record, so a caller cannot tell them apart.
SyncRecord DataLayer::load_sync_record(const std::string& space) {
  Impl& d = *impl_;
  auto storage = d.select_storage();
  if (!storage.ok()) return {};
  // Every applied blob stores the record twice and reads it once: the read
  // answers from what was stored last while that still stands.
  if (auto known = d.stored_sync_records.find(space);
      known != d.stored_sync_records.end() && known->second.stamp.holds(*storage))
    return known->second.record;
  auto loaded = (*storage)->load(data_category::kSync, space);
  if (!loaded.ok() || loaded->kind != DataLoad::Kind::Found) return {};
  return read_sync_record_json(loaded->bytes);
}

Result<void, std::string> DataLayer::store_sync_record(const std::string& space,
                                                       const SyncRecord& record) {
  Impl& d = *impl_;
  auto storage = d.select_storage();
  // Without storage the record is dropped and the call still succeeds.
  if (!storage.ok()) return {};
  const std::string body = write_sync_record_json(record);
  if (auto r = (*storage)->store(data_category::kSync, space, as_bytes(body)); !r.ok()) {
    // After a failed store it is uncertain what storage holds, so the remembered copy is dropped
    // and the next load reads the record itself.
    d.stored_sync_records.erase(space);
    return r;
  }
  // Remembered as a load would read these bytes back, not as given.
  Impl::StoredSyncRecord& known = d.stored_sync_records[space];
  // Stamped after the store, so the copy is tied to the storage state its bytes were written
  // under; load_sync_record stops using it once the stamp no longer holds.
  known.stamp = Impl::StorageStamp::of(*storage);
  known.record = sync_record_read_back(record, body);
  return {};
}

}  // namespace brenvik::datastore
