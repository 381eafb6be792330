// DataLayer: construction, storage selection, loading spaces, opening
// documents, moving onto another storage, and the replication queries.
#include <algorithm>
#include <limits>
#include <set>

#include "datastore/data_layer_impl.h"
#include "datastore/names.h"
#include "datastore/record_keys.h"
#include "util/base64.h"

namespace brenvik::datastore {

namespace {
constexpr std::string_view kDisabledText = "Data layer is disabled";
constexpr std::string_view kNoStorageText =
    "Data layer has no storage; initialize_mls must run first";

}  // namespace

// Compares against the room left above b, so the test itself cannot overflow: with b = 5, any a
// above the maximum minus 5 gives the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

std::string DataOpError::message() const {
  switch (kind) {
    case Kind::Data:
      return data ? data->message() : text;
    case Kind::Disabled:
      return std::string(kDisabledText);
    case Kind::NoStorage:
      return std::string(kNoStorageText);
    case Kind::DocTooLarge:
      return "Document is " + std::to_string(size) + " bytes compacted, over the " +
             std::to_string(cap) + " byte cap";
    case Kind::Serialization:
      return "Serialization error: " + text;
    case Kind::Removed:
    case Kind::General:
    case Kind::InvalidRequest:
      return text;
  }
  return text;
}

DataLayer::DataLayer(bool enabled, DataEnv& env) : impl_(std::make_unique<Impl>(enabled, env)) {}
DataLayer::~DataLayer() = default;
bool DataLayer::enabled() const {
  return impl_->enabled;
}

// ------------------------------------------------------------ common steps

DataLayer::Impl::R<StoragePtr> DataLayer::Impl::select_storage() {
  // The storage given to with_storage wins over the protocol's own. The latter is asked for on
  // each call and not kept, so one that MLS initialisation installs later is picked up without a
  // restart.
  if (!enabled) return Err(DataOpError::with_text(DataOpError::Kind::Disabled, {}));
  if (data_storage) return data_storage;
  if (auto s = env.protocol_storage()) return s;
  return Err(DataOpError::with_text(DataOpError::Kind::NoStorage, {}));
}

// `doc` is null for work on a whole space. Names are checked before the storage, so a bad name is
// reported as such even when the layer is disabled or has no storage.
DataLayer::Impl::R<StoragePtr> DataLayer::Impl::start(const std::string& space,
                                                      const std::string* doc) {
  if (auto r = validate_space_name(space); !r.ok()) return Err(DataOpError::of(r.error()));
  if (doc)
    if (auto r = validate_name(*doc); !r.ok()) return Err(DataOpError::of(r.error()));
  return select_storage();
}

// The pointer leads into open_docs and lasts no longer than the entry. Code that calls out to
// storage or the environment should look the document up again afterwards, as flush_document does.
OpenDoc* DataLayer::Impl::find(const std::string& space, const std::string& doc) {
  auto it = open_docs.find(doc_key_view(space, doc));
  return it == open_docs.end() ? nullptr : &it->second;
}

DataLayer::Impl::R<std::pair<StoragePtr, OpenDoc*>> DataLayer::Impl::open_for_op(
    const std::string& space, const std::string& doc) {
  BRENVIK_TRY(StoragePtr storage, start(space, &doc));
  BRENVIK_TRY_VOID(open_document(*storage, space, doc));
  OpenDoc* od = find(space, doc);
  if (!od) return Err(DataOpError::general("document vanished after open"));
  return std::pair{std::move(storage), od};
}

// ------------------------------------------------------------ spaces

void DataLayer::Impl::load_space(DataStorage& storage, const std::string& space) {
  // A space is read once and then served from memory. The steps below depend on their order: the
  // document names, from the index or from the record keys; then the delta numbers per document;
  // then the removal records, which can strike names out again.
  if (space_index.contains(space)) return;
  // No value means that no index could be used and the names must be rebuilt. An index that reads
  // but lists nothing gives an empty set, which is taken as it is.
  std::optional<std::set<std::string>> names;
  auto loaded = storage.load(data_category::kSpaces, space);
  if (!loaded.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to read data space index"},
                {"space", space}, {"error", loaded.error()});
  } else if (loaded->kind == DataLoad::Kind::Found) {
    auto rec = read_space_record(loaded->bytes);
    if (rec.ok())
      names = std::move(rec->docs);
    else
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Unreadable data space index; rebuilding from records"},
                  {"space", space}, {"error", rec.error().to_string()});
  }
  const std::string prefix = space_prefix(space);
  // Listed even when the index is good, because the delta numbers found here spare each later
  // open_document a listing of its own.
  auto delta_keys = storage.list_keys(data_category::kDeltaLog);
  if (!names) {
    names.emplace();
    auto doc_keys = storage.list_keys(data_category::kDocs);
    for (const auto* keys : {&doc_keys, &delta_keys}) {
      if (!keys->ok()) continue;
      for (const auto& k : **keys)
        if (auto d = doc_of_key(k, prefix); d && validate_name(*d).ok()) names->emplace(*d);
    }
  }
  if (delta_keys.ok()) {
    // The listing notes which storage it was made from, and delta_seqs refuses it for any other.
    // Without a successful listing there is no entry, and each open lists for itself.
    DeltaListing& listing = listed_deltas[space];
    listing.storage = &storage;
    listing.seqs.clear();
    for (const auto& k : *delta_keys) {
      auto d = doc_of_key(k, prefix);
      if (!d) continue;
      // What follows the document name must be a slash and a number: for a document "notes", a key
      // ending in "notes/12" leaves "/12", and "12" is parsed.
      const std::string_view rest = std::string_view(k).substr(prefix.size() + d->size());
      if (rest.empty() || rest.front() != '/') continue;
      if (auto s = parse_delta_seq(rest.substr(1))) listing.seqs[std::string(*d)].push_back(*s);
    }
    for (auto& [doc, seqs] : listing.seqs) {
      // Numeric order matters because deltas are replayed in it, and key order as text would put
      // 10 before 9. Two spellings of one number would replay the same record twice, so duplicates
      // go.
      std::sort(seqs.begin(), seqs.end());
      seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    }
  }
  std::vector<std::string> finish;
  if (auto keys = storage.list_keys(data_category::kDocMeta); keys.ok()) {
    for (const auto& k : *keys) {
      if (!k.starts_with(prefix)) continue;
      std::string doc = k.substr(prefix.size());
      if (doc.empty() || doc.find('/') != std::string::npos) continue;
      auto rec = storage.load(data_category::kDocMeta, k);
      if (!rec.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Failed to read a document removal record"}, {"space", space},
                    {"doc", doc}, {"error", rec.error()});
        continue;
      }
      if (rec->kind != DataLoad::Kind::Found) continue;
      auto meta = read_doc_meta(rec->bytes);
      if (!meta.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Unreadable document removal record"},
                    {"space", space}, {"doc", doc}, {"error", meta.error().to_string()});
        continue;
      }
      // A document marked as removed but still listed shows a removal that stopped halfway. It is
      // struck from the names now, and its records are deleted once the space is in the index. A
      // removed document that is not listed needs no such work, but its record is kept in memory
      // like the others.
      if (!meta->alive && names->erase(doc) > 0) finish.push_back(doc);
      removal_records[DocKey{space, doc}] = std::move(meta).value();
    }
  }
  // Names are moved out here, so nothing below may use them.
  space_index[space] = SpaceRecord{std::move(*names)};
  for (const auto& doc : finish) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Finishing a removal a previous run did not complete"},
                {"space", space}, {"doc", doc});
    (void)delete_document_records(storage, space, doc, nullptr);
  }
}

DataLayer::Impl::R<void> DataLayer::Impl::persist_space_record(DataStorage& storage,
                                                               const std::string& space) {
  // Forgotten before the write: whether it succeeds or fails, the remembered copy may no longer
  // match what is stored, and persist_listing_after_import would skip a needed write on the
  // strength of it.
  stored_listings.erase(space);
  auto it = space_index.find(space);
  if (it == space_index.end()) return {};
  return store_space_body(storage, space, write_space_record(it->second));
}

DataLayer::Impl::R<void> DataLayer::Impl::store_space_body(DataStorage& storage,
                                                           const std::string& space,
                                                           const std::string& body) {
  auto r = storage.store(data_category::kSpaces, space, as_bytes(body));
  if (!r.ok()) return Err(DataOpError::general("failed to persist data space index: " + r.error()));
  // Reached only after a successful store; after a failure the space stays marked, and a later
  // flush or import tries again.
  unsaved_listings.erase(space);
  return {};
}

DataLayer::Impl::R<void> DataLayer::Impl::persist_listing_after_import(const StoragePtr& storage,
                                                                       const std::string& space) {
  auto it = space_index.find(space);
  if (it == space_index.end()) return {};
  // The remembered listing counts only for the storage it was written to. After a move to another
  // storage the stamp no longer holds, and the listing is written even if it is equal.
  if (auto known = stored_listings.find(space); known != stored_listings.end()) {
    // Equal listings write equal bodies, so the listing itself is compared
    // and nothing is encoded for the usual change that lists nothing new.
    if (known->second.stamp.holds(storage) && known->second.listing == it->second) {
      unsaved_listings.erase(space);
      return {};
    }
    // Dropped before the store and put back only after it, so a failed write leaves nothing that
    // claims to be on record.
    stored_listings.erase(known);
  }
  BRENVIK_TRY_VOID(store_space_body(*storage, space, write_space_record(it->second)));
  stored_listings[space] = StoredListing{StorageStamp::of(storage), it->second};
  return {};
}

DataLayer::Impl::R<void> DataLayer::Impl::save_listing_if_unsaved(DataStorage& storage,
                                                                  const std::string& space) {
  if (!unsaved_listings.contains(space)) return {};
  return persist_space_record(storage, space);
}

// Deletes the snapshot and the deltas of one document and goes on after a failure, so that as much
// as possible is gone; the first error is returned, or none when all went well. `delta_keys` may
// be a listing the caller already has, covering other documents too; with null the keys are listed
// here.
std::optional<std::string> DataLayer::Impl::delete_document_records(
    DataStorage& storage, const std::string& space, const std::string& doc,
    const std::vector<std::string>* delta_keys) {
  std::optional<std::string> first;
  auto remember = [&](std::string e) {
    if (!first) first = std::move(e);
  };
  if (auto r = storage.remove(data_category::kDocs, doc_key(space, doc)); !r.ok())
    remember(r.error());
  std::vector<std::string> listed;
  if (!delta_keys) {
    auto keys = storage.list_keys(data_category::kDeltaLog);
    if (!keys.ok()) {
      remember(keys.error());
      // Without a listing it is unknown which deltas remain, so the cached numbers for the whole
      // space are dropped too.
      forget_listed_deltas(space, doc, true);
      return first;
    }
    listed = std::move(keys).value();
    delta_keys = &listed;
  }
  const std::string prefix = delta_prefix(space, doc);
  for (const auto& k : *delta_keys)
    if (k.starts_with(prefix))
      if (auto r = storage.remove(data_category::kDeltaLog, k); !r.ok()) remember(r.error());
  forget_listed_deltas(space, doc, first.has_value());
  return first;
}

// Keeps the cached delta numbers in step with a deletion. After a complete one, only this
// document's numbers go, and delta_seqs then reads their absence as "no deltas" without asking the
// storage.
void DataLayer::Impl::forget_listed_deltas(const std::string& space, const std::string& doc,
                                           bool records_may_remain) {
  auto it = listed_deltas.find(space);
  if (it == listed_deltas.end()) return;
  if (records_may_remain)
    listed_deltas.erase(it);  // what is left is unknown: list again per open
  else
    it->second.seqs.erase(doc);
}

// ------------------------------------------------------------ opening

DataLayer::Impl::R<void> DataLayer::Impl::open_document(DataStorage& storage,
                                                        const std::string& space,
                                                        const std::string& doc) {
  // Builds the document from its snapshot and then its deltas in ascending order, all in a local
  // handle. It enters open_docs only at the end, so an open that fails halfway leaves no partly
  // loaded document behind. Opening one that is already open does nothing.
  if (open_docs.contains(doc_key_view(space, doc))) return {};
  // Must come before the removal check, since this is what brings the stored removal records into
  // memory.
  load_space(storage, space);
  if (is_removed(space, doc))
    return Err(DataOpError::with_text(
        DataOpError::Kind::Removed,
        "document " + doc_path(space, doc) + " was removed; create it again to reuse the name"));
  auto handle = std::make_unique<DocHandle>();
  if (measure_seam) handle->set_measure_seam(measure_seam);
  // Turns false as soon as any stored part is missing from the result, and ends up as log_applied.
  // Compaction then leaves the records alone and does not replace them by a snapshot that lacks
  // that part.
  bool applied = true;
  std::optional<uint64_t> snapshot_size;

  auto snap = storage.load(data_category::kDocs, doc_key(space, doc));
  if (!snap.ok()) return Err(DataOpError::general("failed to read document: " + snap.error()));
  // Unavailable may pass, so the open fails and can be tried again. Unreadable is permanent: the
  // document opens with what its deltas give. Absent is the normal state of a document that was
  // not compacted yet.
  switch (snap->kind) {
    case DataLoad::Kind::Unavailable:
      return Err(DataOpError::general("document " + doc_path(space, doc) +
                                      " could not be read this session"));
    case DataLoad::Kind::Absent:
      break;
    case DataLoad::Kind::Unreadable:
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Document snapshot is permanently unreadable"}, {"space", space},
                  {"doc", doc});
      applied = false;
      break;
    case DataLoad::Kind::Found: {
      auto pending = handle->import(snap->bytes);
      // A snapshot that does not decode fails the open, whereas a delta that does not decode is
      // skipped further down.
      if (!pending.ok()) return Err(DataOpError::of(pending.error()));
      if (*pending) {
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Document snapshot did not fully apply"}, {"space", space},
                    {"doc", doc});
        applied = false;
      }
      snapshot_size = snap->bytes.size();
      if (measure_seam) snapshot_size = measure_seam(*snapshot_size);
      break;
    }
  }

  const std::vector<uint64_t> seqs = delta_seqs(storage, space, doc);
  uint64_t next_seq = 0, delta_bytes = 0;
  uint32_t delta_count = 0;
  for (uint64_t s : seqs) {
    // Ends up one past the highest number listed, so 3 and 7 give 8. Records that turn out to be
    // missing or unreadable count as well, so a new delta does not overwrite one of them. The
    // largest number stays as it is and does not wrap to 0.
    next_seq = std::max(next_seq, s == std::numeric_limits<uint64_t>::max() ? s : s + 1);
    // Read under the canonical key of the number, whatever spelling was listed.
    auto rec = storage.load(data_category::kDeltaLog, delta_key(space, doc, s));
    if (!rec.ok())
      return Err(DataOpError::general("failed to read delta " + std::to_string(s) +
                                      " of document " + doc_path(space, doc) + ": " + rec.error()));
    if (rec->kind == DataLoad::Kind::Unavailable)
      return Err(DataOpError::general("delta " + std::to_string(s) + " of document " +
                                      doc_path(space, doc) + " could not be read this session"));
    // The later deltas are still tried, since they may not depend on this one.
    if (rec->kind != DataLoad::Kind::Found) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Document delta is missing or unreadable"}, {"space", space},
                  {"doc", doc}, {"seq", s});
      applied = false;
      continue;
    }
    // Only deltas that could be read are counted, in number and in bytes, even if their import
    // then fails; both totals stop at their maximum.
    if (delta_count != std::numeric_limits<uint32_t>::max()) ++delta_count;
    delta_bytes = saturating_add(delta_bytes, rec->bytes.size());
    auto pending = handle->import(rec->bytes);
    if (!pending.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Skipping undecodable document delta"},
                  {"space", space}, {"doc", doc}, {"seq", s},
                  {"error", DataOpError::of(pending.error()).message()});
      applied = false;
    } else if (*pending) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message",
                   "Document delta is waiting on a predecessor that never arrived; compaction is "
                   "disabled for this document"},
                  {"space", space}, {"doc", doc}, {"seq", s});
      applied = false;
    }
  }
  // What was just replayed is already on record. Left unmarked, the next flush would export it as
  // a new change and store it a second time.
  handle->mark_exported();
  // With no snapshot to give a size, the document itself is measured, so the estimate has a base
  // to start from.
  if (!snapshot_size) {
    auto m = handle->measure();
    if (!m.ok()) return Err(DataOpError::of(m.error()));
    snapshot_size = *m;
  }
  // Opening a name that is not listed yet lists it in memory only. The mark makes the next flush
  // or import write the listing; without that, a restart could not find the document through it.
  if (auto sp = space_index.find(space); sp != space_index.end())
    if (sp->second.docs.insert(doc).second) unsaved_listings.insert(space);
  OpenDoc od;
  od.next_seq = next_seq;
  od.bytes_since_compaction = delta_bytes;
  od.compacted_size = *snapshot_size;
  // The estimate is the base plus the pending delta bytes, so the handle gets the same figures as
  // the OpenDoc.
  handle->size_base = *snapshot_size;
  handle->pending_bytes = delta_bytes;
  handle->deltas_since_compaction = delta_count;
  od.handle = std::move(handle);
  od.log_applied = applied;
  open_docs.emplace(DocKey{space, doc}, std::move(od));
  // From now on the open document knows its log; a failed open keeps the
  // entry for the next try.
  if (auto it = listed_deltas.find(space); it != listed_deltas.end()) it->second.seqs.erase(doc);
  return {};
}

std::vector<uint64_t> DataLayer::Impl::delta_seqs(DataStorage& storage, const std::string& space,
                                                  const std::string& doc) {
  if (auto it = listed_deltas.find(space); it != listed_deltas.end()) {
    // A document that is absent from a valid listing simply has no deltas. A listing made from
    // another storage says nothing about this one and is thrown away.
    if (it->second.storage == &storage) {
      auto found = it->second.seqs.find(doc);
      return found == it->second.seqs.end() ? std::vector<uint64_t>{} : found->second;
    }
    listed_deltas.erase(it);
  }
  std::vector<uint64_t> seqs;
  if (auto keys = storage.list_keys(data_category::kDeltaLog); keys.ok()) {
    const std::string prefix = delta_prefix(space, doc);
    for (const auto& k : *keys)
      if (k.starts_with(prefix))
        if (auto s = parse_delta_seq(std::string_view(k).substr(prefix.size()))) seqs.push_back(*s);
  }
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  return seqs;
}

// ------------------------------------------------------------ storage move

DataLayer::R<void> DataLayer::with_storage(std::shared_ptr<DataStorage> storage) {
  Impl& d = *impl_;
  // The cached numbers describe the old storage's log. They go first, so that nothing opened later
  // is replayed by them.
  d.listed_deltas.clear();
  StoragePtr previous = std::exchange(d.data_storage, storage);
  // Writing a listing to the new storage clears its mark, so the marks are kept here for the case
  // that the move fails.
  const std::set<std::string> unsaved_before = d.unsaved_listings;
  std::vector<DocKey> rollback;
  std::vector<std::pair<DocKey, uint64_t>> moved;
  // Every failure below leaves through here. It rolls back the exports made so far and puts back
  // the previous storage and the unsaved marks; the counters need no repair, as they change only
  // after the last write.
  auto fail = [&](DataOpError e) -> R<void> {
    for (const auto& k : rollback)
      if (auto it = d.open_docs.find(k); it != d.open_docs.end())
        it->second.handle->rollback_export();
    d.data_storage = previous;
    d.unsaved_listings = unsaved_before;  // the previous storage still lacks them
    return Err(std::move(e));
  };
  // One listing serves every document: the move writes no delta record.
  auto stale_deltas = storage->list_keys(data_category::kDeltaLog);
  for (auto& [key, od] : d.open_docs) {
    // The delta's bytes are not used, because the full snapshot below holds them. The export is
    // made so that the pending change counts as saved once the move is done.
    auto delta = od.handle->export_delta();
    if (!delta.ok()) return fail(DataOpError::of(delta.error()));
    // Only documents that had something to export are noted, so a rollback does not touch the
    // others.
    if (delta->has_value()) rollback.push_back(key);
    bool trimmed = false;
    auto snap = od.handle->export_record(d.snapshot_record_limit, &trimmed);
    if (!snap.ok()) return fail(DataOpError::of(snap.error()));
    if (trimmed) log_trimmed_record(key.first, key.second);
    if (auto r = storage->store(data_category::kDocs, doc_key(key.first, key.second), *snap);
        !r.ok())
      return fail(DataOpError::general("failed to move document " +
                                       doc_path(key.first, key.second) +
                                       " into the new backend: " + r.error()));
    // The new storage may hold deltas under the same name from earlier use, and the next open
    // would replay them on top of this snapshot. They are removed only after the snapshot has been
    // stored.
    if (stale_deltas.ok()) {
      const std::string prefix = delta_prefix(key.first, key.second);
      for (const auto& k : *stale_deltas)
        if (k.starts_with(prefix)) (void)storage->remove(data_category::kDeltaLog, k);
    }
    // Sizes are set aside and not applied yet: until the remaining writes succeed, the counters
    // must still describe the previous storage.
    moved.emplace_back(key, snap->size());
  }
  // The listings of all loaded spaces are written, marked as unsaved or not, because the new
  // storage may have none of them.
  for (const auto& [space, rec] : d.space_index)
    if (auto r = d.persist_space_record(*storage, space); !r.ok()) return fail(r.error());
  for (const auto& [key, meta] : d.removal_records)
    if (auto r = d.write_removal_record(*storage, key.first, key.second, meta); !r.ok())
      return fail(r.error());
  // The move can no longer fail. Each snapshot now stands for the whole log, so numbering starts
  // again at 0, unlike after a compaction, which keeps its numbers.
  for (const auto& [key, size] : moved) {
    OpenDoc& od = d.open_docs.at(key);
    od.next_seq = 0;
    od.bytes_since_compaction = 0;
    od.compacted_size = size;
    od.handle->size_base = size;
    od.handle->pending_bytes = 0;
    od.handle->deltas_since_compaction = 0;
  }
  return {};
}

// ------------------------------------------------------------ queries

bool DataLayer::space_known(const std::string& space) {
  if (!validate_space_name(space).ok()) return false;
  auto storage = impl_->select_storage();
  if (!storage.ok()) return false;
  // The answer comes from the index, which is loaded here if it was not already; the call can
  // therefore read storage and finish a removal that was cut short.
  impl_->load_space(**storage, space);
  return impl_->space_index.contains(space);
}

std::optional<Bytes> DataLayer::removal_floor(const std::string& space, const std::string& doc) {
  if (!validate_space_name(space).ok()) return std::nullopt;
  auto storage = impl_->select_storage();
  if (!storage.ok()) return std::nullopt;
  // Loads the space first, so that a removal recorded in an earlier run is found as well.
  impl_->load_space(**storage, space);
  return impl_->decode_removal_floor(space, doc);
}

bool DataLayer::is_document_removed(const std::string& space, const std::string& doc) const {
  // Unlike removal_floor, this does not load the space first.
  return impl_->is_removed(space, doc);
}

// Tells whether a document may be added without taking the space past its ceiling. One that is
// listed or has a removal record already takes up a place, so it is admitted even when the space
// is full.
bool DataLayer::space_admits_document(const std::string& space, const std::string& doc) {
  if (!space_known(space)) return true;
  const SpaceRecord& rec = impl_->space_index.at(space);
  if (rec.docs.contains(doc)) return true;
  if (impl_->removal_records.contains(doc_key_view(space, doc))) return true;
  // Removed documents count too, but one that has a record and is also listed counts once: three
  // listed names and two records, one of them for a listed name, make four.
  size_t count = rec.docs.size();
  // Records are ordered by space and then by document, so the empty name leads to the first one of
  // this space, and the walk ends where the next space begins.
  for (auto it = impl_->removal_records.lower_bound(DocKey{space, {}});
       it != impl_->removal_records.end() && it->first.first == space; ++it)
    if (!rec.docs.contains(it->first.second)) ++count;
  // Strictly below, so the new document itself still fits under the ceiling.
  return count < kSpaceDocCeiling;
}

// ------------------------------------------------------------ test hooks

std::optional<DataLayer::DocStats> DataLayer::TEST_doc_stats(const std::string& space,
                                                             const std::string& doc) const {
  auto it = impl_->open_docs.find(doc_key_view(space, doc));
  if (it == impl_->open_docs.end()) return std::nullopt;
  const OpenDoc& od = it->second;
  return DocStats{od.next_seq,
                  od.bytes_since_compaction,
                  od.compacted_size,
                  od.over_cap,
                  od.log_applied,
                  od.handle->size_base,
                  od.handle->pending_bytes,
                  od.handle->deltas_since_compaction};
}

void DataLayer::TEST_set_delta_size_seam(std::function<uint64_t(uint64_t)> seam) {
  impl_->delta_seam = std::move(seam);
}
void DataLayer::TEST_set_snapshot_record_limit(uint64_t bytes) {
  impl_->snapshot_record_limit = bytes;
}
void DataLayer::TEST_set_measure_seam(std::function<uint64_t(uint64_t)> seam) {
  // Kept for documents opened later and also handed to those already open, hence a copy and not a
  // move.
  impl_->measure_seam = seam;
  for (auto& [k, od] : impl_->open_docs) od.handle->set_measure_seam(seam);
}
size_t DataLayer::TEST_open_doc_count() const {
  return impl_->open_docs.size();
}

}  // namespace brenvik::datastore
