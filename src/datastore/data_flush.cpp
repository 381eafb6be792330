// DataLayer: flushing a document into one delta record, compacting it into
// a snapshot, and importing a peer's change.
#include "datastore/data_layer_impl.h"
#include "datastore/names.h"
#include "datastore/record_keys.h"

namespace brenvik::datastore {

namespace {
std::string slash(const std::string& space, const std::string& doc) {
  return space + "/" + doc;
}
}  // namespace

void log_trimmed_record(const std::string& space, const std::string& doc) {
  BRENVIK_LOG(LogLevel::Warn, kLogTarget,
              {"message",
               "Document history is too large for one record; keeping its state alone: after a "
               "restart, a peer holding only part of that history cannot be caught up from here"},
              {"space", space}, {"doc", doc});
}

// Opening comes first, so a document that is not loaded yet has its stored records replayed before
// anything is exported from it.
DataLayer::R<void> DataLayer::flush(const std::string& space, const std::string& doc) {
  Impl& d = *impl_;
  BRENVIK_TRY(StoragePtr storage, d.start(space, &doc));
  BRENVIK_TRY_VOID(d.open_document(*storage, space, doc));
  return d.flush_document(*storage, space, doc, std::nullopt);
}

void DataLayer::flush_all() {
  Impl& d = *impl_;
  auto storage = d.select_storage();
  if (!storage.ok()) return;
  // Flushing calls out to the environment, so the loop walks a copy of the keys and not the live
  // map. A document that is gone by its turn counts as flushed.
  std::vector<DocKey> keys;
  keys.reserve(d.open_docs.size());
  for (const auto& [k, od] : d.open_docs) keys.push_back(k);
  for (const auto& [space, doc] : keys) {
    auto r = d.flush_document(**storage, space, doc, std::nullopt);
    if (r.ok()) continue;
    if (r.error().kind == DataOpError::Kind::DocTooLarge)
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message", "Flushed a document that is over its cap on shutdown"},
                  {"space", space}, {"doc", doc});
    else
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to flush document"},
                  {"space", space}, {"doc", doc}, {"error", r.error().message()});
  }
  // Documents listed by an open alone (an empty one a peer brought, one
  // only read) have nothing to flush, but their listing must outlive us.
  const std::vector<std::string> unsaved(d.unsaved_listings.begin(), d.unsaved_listings.end());
  // Storing a listing erases its space from unsaved_listings, hence the copy. One that fails to
  // store keeps its mark, and the loop goes on to the next space.
  for (const auto& space : unsaved)
    if (auto r = d.persist_space_record(**storage, space); !r.ok())
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to persist a space's listing"},
                  {"space", space}, {"error", r.error().message()});
}

// Takes the pending change out of the handle and stores it as one delta record, or inside a fresh
// snapshot when it is too large for one. Only after that do the counters move and the replication
// hooks and the host hear of it; regular compaction and the cap verdict come last. `origin` is
// just passed on to the replication hooks.
DataLayer::Impl::R<void> DataLayer::Impl::flush_document(DataStorage& storage,
                                                         const std::string& space,
                                                         const std::string& doc,
                                                         const std::optional<std::string>& origin) {
  OpenDoc* od = find(space, doc);
  if (!od) return {};
  auto exported = od->handle->export_delta();
  if (!exported.ok()) return Err(DataOpError::of(exported.error()));
  if (!exported->has_value()) return {};
  const Bytes delta = std::move(**exported);
  // The seam replaces the size that the limits and counters see; the bytes stored and pushed stay
  // the same.
  const uint64_t delta_size = delta_seam ? delta_seam(delta.size()) : delta.size();
  // Used when the change could not be stored, so that the handle does not go on counting it as
  // exported. The document is looked up by name again, since it may have gone in the meantime.
  auto rollback = [&] {
    if (OpenDoc* again = find(space, doc)) again->handle->rollback_export();
  };

  const bool as_record = delta_size <= kDeltaRecordLimit;
  if (as_record) {
    // next_seq moves on only after the store has succeeded, so a failed write leaves no gap and
    // its number is used again.
    auto r = storage.store(data_category::kDeltaLog, delta_key(space, doc, od->next_seq), delta);
    if (!r.ok()) {
      rollback();
      return Err(DataOpError::general("failed to persist document delta: " + r.error()));
    }
  } else if (!od->log_applied) {
    // compact_document skips a document with an incomplete log and still reports success. Going on
    // to it from here would pass the commit off as saved with nothing written, so this case must
    // fail first.
    rollback();
    return Err(DataOpError::general(
        "commit for document " + slash(space, doc) + " is " + std::to_string(delta_size) +
        " bytes, over the " + std::to_string(kDeltaRecordLimit) +
        " byte record limit, and its delta log is incomplete so it cannot be compacted"));
  } else {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Commit is too large for one delta record; compacting instead"},
                {"space", space}, {"doc", doc}, {"delta_bytes", delta_size});
    // The snapshot is taken from the live document and so holds this commit too; no delta record
    // is written for it.
    if (auto r = compact_document(storage, space, doc); !r.ok()) {
      rollback();
      return r;
    }
  }

  // The record just written is found after a restart only through the
  // listing, which a stored space record answers without looking further.
  if (auto r = save_listing_if_unsaved(storage, space); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to persist a space's listing"},
                {"space", space}, {"error", r.error().message()});

  od = find(space, doc);
  if (!od) return Err(DataOpError::general("document vanished during flush"));
  if (as_record) {
    if (od->next_seq != UINT64_MAX) ++od->next_seq;
    od->bytes_since_compaction = saturating_add(od->bytes_since_compaction, delta_size);
  }
  auto level = od->handle->measure_if_near_cap();
  if (!level.ok()) return Err(DataOpError::of(level.error()));
  // A size comes back only when the document was really measured; otherwise the last known one
  // stands.
  if (level->second) od->compacted_size = *level->second;

  bool due = false;
  if (!as_record) {
    // There is no delta record to push here, so the space's versions are offered instead. The
    // snapshot was written a moment ago, so `due` stays false.
    env.announce_space_change(space, origin, "oversized_commit");
  } else {
    env.push_local_delta(space, doc, delta, origin);
    due = od->log_applied && compaction_due(od->bytes_since_compaction, od->compacted_size,
                                            od->handle->deltas_since_compaction);
  }
  // The host is told before the compaction, so it hears of a stored change even when compacting
  // then fails. Such a failure is returned without a rollback, as the delta is already on record.
  env.data_changed(space, doc, delta_size);
  if (due) BRENVIK_TRY_VOID(compact_document(storage, space, doc));

  od = find(space, doc);
  if (!od) return Err(DataOpError::general("document vanished during flush"));
  // The verdict describes a change that is already stored and announced: DocTooLarge from here
  // does not mean the change was lost, and flush_all and import_remote_change both treat it apart
  // from other errors. Warning and OverCap read the measured size, so they must come with one.
  switch (level->first) {
    case SizeLevel::Warning:
      od->over_cap = false;
      env.doc_size_warning(space, doc, *level->second, kDocSizeCap);
      return {};
    case SizeLevel::OverCap:
      od->over_cap = true;
      return Err(DataOpError::too_large(*level->second, kDocSizeCap));
    case SizeLevel::Normal:
      od->over_cap = false;
      return {};
  }
  return {};
}

// Replaces the document's snapshot and delta log by one new snapshot. The snapshot is stored
// before any delta is removed, so an interruption between the two leaves surplus deltas and not a
// hole in the history.
DataLayer::Impl::R<void> DataLayer::Impl::compact_document(DataStorage& storage,
                                                           const std::string& space,
                                                           const std::string& doc) {
  OpenDoc* od = find(space, doc);
  if (!od) return {};
  // Part of the stored log is not in the open document. A snapshot taken now would lack it, and
  // removing the deltas would then lose it for good.
  if (!od->log_applied) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Skipping compaction: the document's delta log did not fully apply"},
                {"space", space}, {"doc", doc});
    return {};
  }
  bool trimmed = false;
  auto snap = od->handle->export_record(snapshot_record_limit, &trimmed);
  if (!snap.ok()) return Err(DataOpError::of(snap.error()));
  if (trimmed) log_trimmed_record(space, doc);
  if (auto r = storage.store(data_category::kDocs, doc_key(space, doc), *snap); !r.ok())
    return Err(DataOpError::general("failed to persist compacted document: " + r.error()));
  // Failures here are ignored because the snapshot already covers these deltas. next_seq is not
  // reset, so a delta left behind does not have its key taken by a new one.
  if (auto keys = storage.list_keys(data_category::kDeltaLog); keys.ok()) {
    const std::string prefix = delta_prefix(space, doc);
    for (const auto& k : *keys)
      if (k.starts_with(prefix)) (void)storage.remove(data_category::kDeltaLog, k);
  }
  uint64_t size = snap->size();
  if (measure_seam) size = measure_seam(size);
  if ((od = find(space, doc))) {
    // The handle's size estimate starts again from the new snapshot, with no delta bytes on top,
    // just as when a document is opened.
    od->bytes_since_compaction = 0;
    od->compacted_size = size;
    od->handle->size_base = size;
    od->handle->pending_bytes = 0;
    od->handle->deltas_since_compaction = 0;
  }
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Compacted document"}, {"space", space},
              {"doc", doc}, {"bytes", size});
  return {};
}

DataLayer::R<RemoteChange> DataLayer::import_remote_change(const std::string& space,
                                                           const std::string& doc, ByteView update,
                                                           const std::vector<ChangeSpan>* spans) {
  Impl& d = *impl_;
  BRENVIK_TRY(auto opened, d.open_for_op(space, doc));
  auto& [storage, od] = opened;
  auto outcome = od->handle->apply_remote(update, spans);
  if (!outcome.ok()) return Err(DataOpError::of(outcome.error()));
  RemoteChange change = RemoteChange::Covered;
  switch (*outcome) {
    case RemoteOutcome::Imported: {
      // The space is named as the origin, where a local flush names none, so the replication hooks
      // can tell that this change came from there.
      auto r = d.flush_document(*storage, space, doc, space);
      if (!r.ok()) {
        // Over the cap the change is stored all the same, so the import still counts as done. Any
        // other error means that it may not be on record and goes to the caller.
        if (r.error().kind != DataOpError::Kind::DocTooLarge) return Err(std::move(r).error());
        BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                    {"message", "Applied a remote change into a document that is over its cap"},
                    {"space", space}, {"doc", doc});
      }
      BRENVIK_TRY_VOID(d.persist_listing_after_import(storage, space));
      return RemoteChange::Imported;
    }
    case RemoteOutcome::ImportedWithPending:
      // Something this change builds on has not arrived. Marking the log as incomplete stops
      // compaction and makes a commit too large for one record fail.
      od->log_applied = false;
      change = RemoteChange::ImportedWithPending;
      break;
    case RemoteOutcome::Covered:
      change = RemoteChange::Covered;
      break;
    case RemoteOutcome::Blocked:
      change = RemoteChange::Blocked;
      break;
  }
  // Opening the document listed it; a change that wrote nothing (an empty
  // document's blob, one parked or already held) must keep it listed too.
  BRENVIK_TRY_VOID(d.save_listing_if_unsaved(*storage, space));
  return change;
}

}  // namespace brenvik::datastore
