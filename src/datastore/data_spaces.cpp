// DataLayer: creating, deleting and removing documents and spaces, removal
// records, the full wipe, listings and interest patterns.
#include <set>

#include "datastore/data_layer_impl.h"
#include "datastore/names.h"
#include "datastore/record_keys.h"
#include "datastore/value_convert.h"
#include "datastore/version_text.h"
#include "util/base64.h"

namespace brenvik::datastore {

namespace {
// The view borrows the string's bytes, so the string must outlive each use of the result.
ByteView text_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

// ------------------------------------------------------------ removal records

DataLayer::Impl::R<void> DataLayer::Impl::write_removal_record(DataStorage& storage,
                                                               const std::string& space,
                                                               const std::string& doc,
                                                               const DocMeta& meta) {
  // The body needs a name of its own: the store call gets only a view into it, and the string has
  // to live until that call returns.
  const std::string body = write_doc_meta(meta);
  auto r = storage.store(data_category::kDocMeta, doc_key(space, doc), text_bytes(body));
  if (!r.ok())
    return Err(DataOpError::general("failed to record the removal of " + doc_path(space, doc) +
                                    ": " + r.error()));
  return {};
}

// Storage goes first and memory second. When the store fails, removal_records keeps its earlier
// entry, so memory does not claim a removal or a revival that was not written.
DataLayer::Impl::R<void> DataLayer::Impl::set_removal_record(DataStorage& storage,
                                                             const std::string& space,
                                                             const std::string& doc, DocMeta meta) {
  BRENVIK_TRY_VOID(write_removal_record(storage, space, doc, meta));
  removal_records[DocKey{space, doc}] = std::move(meta);
  return {};
}

// Only flips a removed document back to alive and keeps its floor, since the floor still tells
// which old changes were removed. Without a record, or with one already alive, nothing is written.
DataLayer::Impl::R<void> DataLayer::Impl::revive_document(DataStorage& storage,
                                                          const std::string& space,
                                                          const std::string& doc) {
  auto it = removal_records.find(doc_key_view(space, doc));
  if (it == removal_records.end() || it->second.alive) return {};
  return set_removal_record(storage, space, doc, DocMeta{it->second.gone, true});
}

// A record alone does not mean removed: a revived document keeps its record, with alive set, for
// the sake of the floor.
bool DataLayer::Impl::is_removed(const std::string& space, const std::string& doc) const {
  auto it = removal_records.find(doc_key_view(space, doc));
  return it != removal_records.end() && !it->second.alive;
}

// Judges from memory only, so the space must be loaded first, as both callers do. The removal
// record is asked before the index, so a name still indexed but marked removed counts as not held.
bool DataLayer::Impl::holds_document(const std::string& space, const std::string& doc) const {
  if (is_removed(space, doc)) return false;
  if (auto it = space_index.find(space); it != space_index.end() && it->second.docs.contains(doc))
    return true;
  BRENVIK_LOG(LogLevel::Debug, kLogTarget,
              {"message", "Nothing to remove: this device does not hold the document"},
              {"space", space}, {"doc", doc});
  return false;
}

// Gives the floor of revived documents too, as later removals must build on it. No value means
// either no record or an undecodable one; callers then start a new floor from the version at hand,
// which replaces the bad text.
std::optional<Bytes> DataLayer::Impl::decode_removal_floor(const std::string& space,
                                                           const std::string& doc) const {
  auto it = removal_records.find(doc_key_view(space, doc));
  if (it == removal_records.end()) return std::nullopt;
  auto floor = base64_decode(it->second.gone);
  if (!floor.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Undecodable removal floor; treating the document as never removed"},
                {"space", space}, {"doc", doc}, {"error", codec_error_message(floor.error())});
    return std::nullopt;
  }
  return std::move(floor).value();
}

DataLayer::Impl::R<std::optional<std::string>> DataLayer::Impl::remove_document_with_floor(
    DataStorage& storage, const std::string& space, const std::string& doc,
    const std::vector<std::string>* delta_keys) {
  // The version held in memory: it includes edits a failed flush did not store.
  BRENVIK_TRY_VOID(open_document(storage, space, doc));
  // This pointer leads to the entry that is erased from open_docs below, so it must not be used
  // after that; the version is taken out first.
  OpenDoc* od = find(space, doc);
  if (!od) return Err(DataOpError::general("document vanished after open"));
  const Bytes current = od->handle->version_bytes();
  std::string floor_text = base64_encode(current);
  // An earlier floor may cover changes the version in memory lacks. Storing the current version
  // alone could lower the floor, so the two are merged. A floor that decodes as base64 but not as
  // a version ends the call before anything is recorded.
  if (auto recorded = decode_removal_floor(space, doc)) {
    auto now = decode_compact(current);
    if (!now.ok())
      return Err(DataOpError::with_text(DataOpError::Kind::Serialization,
                                        "undecodable document version: " + now.error()));
    auto before = decode_compact(*recorded);
    if (!before.ok())
      return Err(
          DataOpError::of(DataStoreError::corrupt("undecodable removal floor: " + before.error())));
    floor_text = base64_encode(encode_compact(merge_versions(*before, *now)));
  }
  // The point of no return. An error up to here leaves the document's records and index entry in
  // place; from here on the removal stands, and trouble is only returned as text. Recording before
  // deleting matters: if the deletion stops halfway, is_removed already answers true for what is
  // left.
  BRENVIK_TRY_VOID(set_removal_record(storage, space, doc, DocMeta{floor_text, false}));
  open_docs.erase(DocKey{space, doc});
  auto failure = delete_document_records(storage, space, doc, delta_keys);
  // The name leaves the index even when some records could not be deleted. The change is in memory
  // only, and the caller has to persist the space record.
  if (auto it = space_index.find(space); it != space_index.end()) it->second.docs.erase(doc);
  env.doc_removed_locally(space, doc);
  return failure;
}

// ------------------------------------------------------------ create / delete / remove

DataLayer::R<void> DataLayer::create_doc(const std::string& space, const std::string& doc) {
  // Also succeeds for a document that exists already, which is simply opened. Only one that was
  // marked removed gets the extra change below.
  Impl& d = *impl_;
  BRENVIK_TRY(StoragePtr storage, d.start(space, &doc));
  d.load_space(*storage, space);
  auto record = d.removal_records.find(doc_key_view(space, doc));
  // Must be read before revive_document, which sets alive and would make this false every time.
  const bool removed = record != d.removal_records.end() && !record->second.alive;
  BRENVIK_TRY_VOID(d.revive_document(*storage, space, doc));
  BRENVIK_TRY_VOID(d.open_document(*storage, space, doc));
  if (removed) {
    // The removal floor covers every change made before it, and an empty
    // document has none after it: without one change of its own, peers
    // would judge the document created again as content the removal covers
    // and never take it, and removing it again would leave the floor where
    // it was. One hidden entry is that change.
    if (OpenDoc* od = d.find(space, doc)) {
      kesu::KesuDoc& engine = od->handle->doc();
      auto marked = engine.get_counter(std::string(kRecreatedRoot)).increment(1);
      if (!marked.ok())
        return Err(DataOpError::of(DataStoreError::failed(marked.error().message())));
    }
  }
  return d.persist_space_record(*storage, space);
}

DataLayer::R<void> DataLayer::delete_doc(const std::string& space, const std::string& doc) {
  // Drops this device's copy without a floor: no removal record is written and no change is
  // announced, unlike remove_doc. An existing record stays as it was.
  Impl& d = *impl_;
  BRENVIK_TRY(StoragePtr storage, d.start(space, &doc));
  d.load_space(*storage, space);
  d.open_docs.erase(DocKey{space, doc});
  auto failure = d.delete_document_records(*storage, space, doc, nullptr);
  if (auto it = d.space_index.find(space); it != d.space_index.end()) it->second.docs.erase(doc);
  // The index is persisted before the deletion failure is reported, so the document is gone from
  // the listing even when the call returns an error.
  BRENVIK_TRY_VOID(d.persist_space_record(*storage, space));
  if (failure)
    return Err(DataOpError::general("failed to delete every record of document " +
                                    doc_path(space, doc) + ": " + *failure));
  return {};
}

DataLayer::R<void> DataLayer::remove_doc(const std::string& space, const std::string& doc) {
  // Removal that peers are to learn of: a floor is recorded, the records are deleted and the
  // change is announced. A document not held here is a success with no record written, so a second
  // call does nothing.
  Impl& d = *impl_;
  BRENVIK_TRY(StoragePtr storage, d.start(space, &doc));
  d.load_space(*storage, space);
  if (!d.holds_document(space, doc)) return {};
  if (auto r = flush(space, doc); !r.ok())
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message",
                 "Could not flush before removing; the floor is taken from the version held in "
                 "memory"},
                {"space", space}, {"doc", doc}, {"error", r.error().message()});
  // An error returned here means the removal was not recorded, so nothing is persisted or
  // announced. A value in failure means it was recorded but records remain; then both steps still
  // run and the error comes last.
  BRENVIK_TRY(auto failure, d.remove_document_with_floor(*storage, space, doc, nullptr));
  BRENVIK_TRY_VOID(d.persist_space_record(*storage, space));
  d.env.announce_space_change(space, std::nullopt, "document_removed");
  if (failure)
    return Err(
        DataOpError::general("document " + doc_path(space, doc) +
                             " is removed, but not every record could be deleted: " + *failure));
  return {};
}

DataLayer::R<void> DataLayer::remove_space(const std::string& space) {
  // A space has no removal record of its own; it is removed as the sum of its held documents, each
  // with its own floor.
  Impl& d = *impl_;
  BRENVIK_TRY(StoragePtr storage, d.start(space, nullptr));
  d.load_space(*storage, space);
  // A copy of the names, needed because each removal below erases from the index they come from.
  BRENVIK_TRY(std::vector<std::string> names, list_docs(space));
  std::vector<std::string> held;
  for (auto& n : names)
    if (d.holds_document(space, n)) held.push_back(std::move(n));
  if (held.empty()) return {};
  for (const auto& n : held)
    if (auto r = flush(space, n); !r.ok())
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message",
                   "Could not flush before removing; the floor is taken from the version held in "
                   "memory"},
                  {"space", space}, {"doc", n}, {"error", r.error().message()});
  // One listing serves all the documents, instead of one listing for each. It is taken after the
  // flushes, so that delta records they wrote are in it. If it fails, a null pointer is passed on
  // and each document is handled as in remove_doc.
  std::optional<std::vector<std::string>> delta_keys;
  if (auto keys = storage->list_keys(data_category::kDeltaLog); keys.ok())
    delta_keys = std::move(keys).value();
  else
    BRENVIK_LOG(
        LogLevel::Warn, kLogTarget,
        {"message", "Could not list the delta log once for the space; listing per document"},
        {"space", space}, {"error", keys.error()});
  // Only the first error is kept, and the loop goes on past it. With three documents where the
  // second cannot be recorded, the first and third are still removed, the second stays in the
  // index, the space is persisted and announced, and the second's error is returned.
  std::optional<DataOpError> first;
  for (const auto& n : held) {
    auto r = d.remove_document_with_floor(*storage, space, n, delta_keys ? &*delta_keys : nullptr);
    if (!r.ok()) {
      if (!first) first = r.error();
    } else if (r->has_value() && !first) {
      first = DataOpError::general("document " + doc_path(space, n) +
                                   " is removed, but not every record could be deleted: " + **r);
    }
  }
  if (auto r = d.persist_space_record(*storage, space); !r.ok() && !first) first = r.error();
  d.env.announce_space_change(space, std::nullopt, "space_removed");
  if (first) return Err(std::move(*first));
  return {};
}

DataLayer::R<void> DataLayer::wipe_all() {
  Impl& d = *impl_;
  // Falls back to the protocol's storage when none has been selected yet, so a wipe works before
  // any other operation. With neither, there is nothing to delete and the call succeeds.
  StoragePtr storage = d.data_storage ? d.data_storage : d.env.protocol_storage();
  if (!storage) return {};
  // Memory must go along with the records. The deletes below bypass these maps, so a remembered
  // sync record, for one, could otherwise still be served by load_sync_record after its stored
  // copy was gone.
  d.open_docs.clear();
  d.space_index.clear();
  d.listed_deltas.clear();
  d.removal_records.clear();
  d.unsaved_listings.clear();
  d.stored_listings.clear();
  d.stored_sync_records.clear();
  d.interest.clear();
  std::optional<std::string> first;
  if (auto r = d.env.erase_custody(); !r.ok()) first = r.error();
  for (auto category : {data_category::kDocs, data_category::kDeltaLog, data_category::kSpaces,
                        data_category::kSync, data_category::kDocMeta}) {
    // A category that cannot be listed does not stop the others, and neither does a single failed
    // delete. As deleting an absent record succeeds, the wipe can be repeated after an error.
    auto keys = storage->list_keys(category);
    if (!keys.ok()) {
      if (!first) first = keys.error();
      continue;
    }
    for (const auto& k : *keys)
      if (auto r = storage->remove(category, k); !r.ok() && !first) first = r.error();
  }
  if (first) return Err(DataOpError::general("failed to delete every data record: " + *first));
  return {};
}

// ------------------------------------------------------------ listings

DataLayer::R<std::vector<std::string>> DataLayer::list_docs(const std::string& space) {
  Impl& d = *impl_;
  BRENVIK_TRY(StoragePtr storage, d.start(space, nullptr));
  d.load_space(*storage, space);
  // Relies on load_space having made an entry for the space; at() would throw without one. The
  // names are copied out, so the result stays valid when the index changes.
  const auto& docs = d.space_index.at(space).docs;
  return std::vector<std::string>(docs.begin(), docs.end());
}

DataLayer::R<std::vector<std::string>> DataLayer::list_spaces() {
  // Joins the spaces named by stored keys with those known in memory. The set drops duplicates and
  // sorts, since one space usually shows up in several categories. Replication records are not
  // consulted, so a space that has nothing else is not listed.
  Impl& d = *impl_;
  BRENVIK_TRY(StoragePtr storage, d.select_storage());
  std::set<std::string> out;
  for (auto category : {data_category::kSpaces, data_category::kDocs, data_category::kDeltaLog,
                        data_category::kDocMeta}) {
    auto keys = storage->list_keys(category);
    // Skipped without an error, so the result can be shorter than what is stored.
    if (!keys.ok()) continue;
    for (const auto& k : *keys)
      if (auto s = space_of_key(k); !s.empty()) out.emplace(s);
  }
  // Adds spaces that have been loaded or created but have no stored record yet.
  for (const auto& [space, rec] : d.space_index) out.insert(space);
  return std::vector<std::string>(out.begin(), out.end());
}

// ------------------------------------------------------------ interest

DataLayer::R<void> DataLayer::set_interest(const std::string& space,
                                           std::vector<std::string> patterns) {
  // Replaces the whole list for the space. Every pattern is checked before the map is touched, so
  // a refused call leaves the earlier interest in force.
  Impl& d = *impl_;
  BRENVIK_TRY(StoragePtr storage, d.start(space, nullptr));
  (void)storage;
  if (patterns.size() > kMaxInterestPatterns)
    return Err(DataOpError::with_text(DataOpError::Kind::InvalidRequest,
                                      "at most " + std::to_string(kMaxInterestPatterns) +
                                          " interest patterns per space, got " +
                                          std::to_string(patterns.size())));
  for (const auto& p : patterns) {
    // Taken as it is, because removing the star would leave an empty name to validate.
    if (p == "*") continue;
    std::string_view name = p;
    // Only one star is taken off: "note*" is checked as "note", and "a**" as "a*".
    if (name.ends_with('*')) name.remove_suffix(1);
    if (auto r = validate_name(name); !r.ok())
      return Err(DataOpError::with_text(
          DataOpError::Kind::InvalidRequest,
          "an interest pattern is a document name with an optional trailing `*`: " + quote_name(p) +
              " " + r.error().message()));
  }
  // No value stands for no restriction, the same as a missing map entry.
  std::optional<std::vector<std::string>> before;
  if (auto it = d.interest.find(space); it != d.interest.end()) before = it->second;
  std::optional<std::vector<std::string>> after;
  // A lone "*" is kept as no entry at all, so setting it on a space that had no interest compares
  // equal and announces nothing. An empty list is stored and matches no document.
  if (patterns.size() == 1 && patterns[0] == "*")
    d.interest.erase(space);
  else
    after = d.interest[space] = std::move(patterns);
  // The comparison minds order: the same patterns in another order count as a change.
  if (before != after && d.env.protocol_running())
    d.env.announce_space_change(space, std::nullopt, "interest_changed");
  return {};
}

// Without an entry the space is unrestricted. Otherwise one matching pattern is enough.
bool DataLayer::interest_matches(const std::string& space, const std::string& doc) const {
  auto it = impl_->interest.find(space);
  if (it == impl_->interest.end()) return true;
  for (const auto& p : it->second) {
    if (!p.empty() && p.back() == '*') {
      // For "note*" the prefix is "note", which matches "note" and "notebook" but not "not". A "*"
      // among other patterns leaves an empty prefix and matches every document.
      if (std::string_view(doc).starts_with(std::string_view(p).substr(0, p.size() - 1)))
        return true;
    } else if (p == doc) {
      return true;
    }
  }
  return false;
}

// No value means everything is wanted, while an empty list means nothing is; callers must keep the
// two apart.
std::optional<std::vector<std::string>> DataLayer::interest_of(const std::string& space) const {
  auto it = impl_->interest.find(space);
  if (it == impl_->interest.end()) return std::nullopt;
  return it->second;
}

}  // namespace brenvik::datastore
