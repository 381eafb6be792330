// DataSync: applying a peer's delta or snapshot under the in-flight guard.
#include "datastore/catch_up.h"
#include "datastore/change_key.h"
#include "datastore/data_layer.h"
#include "datastore/names.h"
#include "datastore/sync_record.h"
#include "datastore/sync_versions.h"
#include "protocol/data/data_sync.h"
#include "protocol/records/sync_body.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik {

namespace {

// Merges a change or snapshot from a peer into the local document. Frame text is bounded and
// decoded in receive_blob_frame, while apply_carried_snapshot and apply_remote_blob bring raw
// bytes; the paths meet in apply_admitted_blob, which judges the blob, flushes local edits and
// imports. The space's sync record carries the crash guard: a blob's fingerprint is stored before
// its bytes are worked on and cleared after, so one found by a later apply marks a run that died.
// A delta that does not fit leads to a request to the peer, a snapshot that does not fit to an
// error.
void store_record(datastore::DataLayer& layer, const std::string& space,
                  const datastore::SyncRecord& record) {
  // A failed save is only logged; the caller goes on with the record it holds in memory.
  if (auto r = layer.store_sync_record(space, record); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "Could not persist replication bookkeeping"}, {"space", space},
                {"error", r.error()});
}

}  // namespace

void DataSync::receive_blob_frame(const std::string& space, const SyncRoute& route,
                                  const std::string& doc, const std::string& blob_text,
                                  bool snapshot) {
  // Refused before the blob is decoded.
  if (!admits_remote_document(space, doc)) return;
  // The text length is tested first, so an overlong text costs no decoding and no second buffer.
  if (blob_text.size() > datastore::kMaxBlobTextBytes) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "Sync frame carries an oversized blob"}, {"space", space},
                {"doc", doc});
    return;
  }
  auto blob = base64_decode(blob_text);
  if (!blob.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget, {"message", "Undecodable blob in a sync frame"},
                {"space", space}, {"doc", doc}, {"error", codec_error_message(blob.error())});
    return;
  }
  // The text limit bounds the encoded form, this one the bytes themselves; a blob of exactly
  // kInlineBlobLimit bytes still passes. Blobs that enter through apply_remote_blob skip this
  // test, because a snapshot carried over the media path may be larger than a frame allows.
  if (blob->size() > datastore::kInlineBlobLimit) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget, {"message", "Sync blob over the frame budget"},
                {"space", space}, {"doc", doc}, {"bytes", uint64_t(blob->size())});
    return;
  }
  // Every refusal was logged where it was made.
  (void)apply_admitted_blob(space, route, doc, std::move(blob).value(), snapshot);
}

// Both ways in call this once before apply_admitted_blob, which does not repeat it. The name is
// validated first, so the layer is never asked about a malformed one.
bool DataSync::admits_remote_document(const std::string& space, const std::string& doc) {
  if (!datastore::validate_name(doc).ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "Sync frame names an invalid document"}, {"space", space},
                {"doc", doc});
    return false;
  }
  if (!layer_.space_admits_document(space, doc)) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "Space is at its document ceiling; refusing a new one"},
                {"space", space}, {"doc", doc}, {"cap", uint64_t(datastore::kSpaceDocCeiling)});
    return false;
  }
  return true;
}

// The peer's id doubles as the name of its 1:1 space. The snapshot flag makes an import that
// leaves changes pending, or is blocked, come back as an error and not as a further request to the
// peer.
Result<void, std::string> DataSync::apply_carried_snapshot(const std::string& peer,
                                                           const std::string& doc, Bytes snapshot) {
  // Judged like an inline snapshot of the peer's 1:1 space.
  return apply_remote_blob(peer, SyncRoute::peer(), doc, std::move(snapshot), /*snapshot=*/true);
}

Result<void, std::string> DataSync::apply_remote_blob(const std::string& space,
                                                      const SyncRoute& route,
                                                      const std::string& doc, Bytes blob,
                                                      bool snapshot) {
  if (!admits_remote_document(space, doc))
    return Err(std::string("the space does not admit the document"));
  return apply_admitted_blob(space, route, doc, std::move(blob), snapshot);
}

// Expects admits_remote_document to have passed. Success does not mean the document changed: a
// covered blob, a delta parked for its gap and a delta waiting for a snapshot all return success
// too.
Result<void, std::string> DataSync::apply_admitted_blob(const std::string& space,
                                                        const SyncRoute& route,
                                                        const std::string& doc, Bytes blob,
                                                        bool snapshot) {
  // Tested before the blob is parsed or the sync record loaded, so a document nobody here wants
  // leaves no trace in the bookkeeping.
  if (!layer_.interest_matches(space, doc)) {
    BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                {"message", "Refusing a blob for a document outside this space's interest"},
                {"space", space}, {"doc", doc});
    return Err(std::string("the document is outside this space's interest"));
  }
  // 4-6. A fingerprint left in flight by a run that died is quarantined.
  // The blob's block spans are read once: they key the quarantine and tell
  // the import that the blob reaches beyond the document.
  const auto spans = datastore::read_change_spans(blob);
  const std::string fingerprint = blob_fingerprint(blob, spans);
  datastore::SyncRecord record = layer_.load_sync_record(space);
  // This must come before the guard is first set, which would overwrite the stale fingerprint. The
  // changed record is stored at once, so the quarantine outlasts another crash in the steps below.
  if (datastore::quarantine_stale_in_flight(record)) {
    BRENVIK_LOG(
        LogLevel::Warn, kDataSyncLogTarget,
        {"message", "A previous run did not survive applying a remote change; quarantining it"},
        {"space", space});
    store_record(layer_, space, record);
  }
  // Asked after the stale mark was moved, so a blob that brought down the last run is already on
  // record if the peer sends it again now.
  if (datastore::quarantine_refuses(record, fingerprint)) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget, {"message", "Refusing a quarantined blob"},
                {"space", space}, {"doc", doc});
    return Err(std::string("the blob is quarantined"));
  }
  // Sets or clears the fingerprint in the one loaded record and stores that record. No path may
  // return between guard(true) and guard(false), or the next apply would take this run for a dead
  // one.
  auto guard = [&](bool on) {
    if (on)
      record.in_flight = fingerprint;
    else
      record.in_flight.reset();
    store_record(layer_, space, record);
  };
  // 7. A blob that carries only content a removal covers, while the
  //    document is removed. Once it lives again (kept by changes beyond the
  //    floor, or brought back) its covered history is accepted like any
  //    other: a device that kept the document holds that history, and a
  //    replica that refused it would never agree with it again.
  if (layer_.removal_floor(space, doc) && layer_.is_document_removed(space, doc)) {
    // Reading the end version parses the peer's bytes, so it runs under the guard just as the
    // import does.
    guard(true);
    auto floor = layer_.removal_floor(space, doc);
    auto end = datastore::blob_end_version(blob);
    if (!end.ok())
      BRENVIK_LOG(LogLevel::Debug, datastore::kLogTarget,
                  {"message", "Could not read a blob's version to judge it against a removal"},
                  {"space", space}, {"doc", doc}, {"error", end.error().message()});
    // Stays false when the floor is gone, the end version is unreadable or the comparison fails.
    // In doubt the blob goes on, and the import decides.
    bool covered = false;
    if (floor && end.ok())
      if (auto inc = datastore::version_includes(*floor, *end); inc.ok()) covered = *inc;
    guard(false);
    if (covered) {
      BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                  {"message", "Refusing a blob that carries only content a removal covers"},
                  {"space", space}, {"doc", doc});
      return Err(std::string("the blob carries only content a removal covers"));
    }
  }
  // 8. A change that outlives the removal brings the document back.
  if (auto r = layer_.revive_document(space, doc); !r.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message",
                 "Could not bring back a removed document for a change that outlives its removal"},
                {"space", space}, {"doc", doc}, {"error", r.error().message()});
    // The guard is off at this point and nothing was imported, so the early return leaves no mark
    // behind.
    return Err(r.error().message());
  }
  // 9. Local edits are written and pushed before the import.
  bool pending = false;
  if (auto r = layer_.flush(space, doc); !r.ok()) {
    // Over the cap the edits have still been written and pushed, so nothing is owed to the peer.
    // Any other error may leave edits unsent.
    if (r.error().kind == datastore::DataOpError::Kind::DocTooLarge) {
      BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                  {"message",
                   "Local edits were flushed and pushed before applying a remote change; the "
                   "document is over its cap and refuses further growth"},
                  {"space", space}, {"doc", doc});
    } else {
      BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                  {"message",
                   "Could not flush local edits before applying a remote change; they may still be "
                   "pending"},
                  {"space", space}, {"doc", doc}, {"error", r.error().message()});
      // The import goes ahead all the same; once it succeeds, this flag triggers a new version
      // offer.
      pending = true;
    }
  }
  // 10. The import, under the in-flight guard.
  guard(true);
  // Runs after the mark is stored and before the import, so a run that ends inside the hook leaves
  // the same trace as one that ends inside the import.
  if (import_hook_) import_hook_();
  auto result = layer_.import_remote_change(space, doc, blob, spans ? &*spans : nullptr);
  // Cleared before the result is looked at: a refused import is one the process survived, and only
  // a run that never gets here should lead to quarantine.
  guard(false);
  // 11. Follow-up.
  if (!result.ok()) {
    BRENVIK_LOG(
        LogLevel::Warn, kDataSyncLogTarget,
        {"message", snapshot ? "A snapshot from the peer was unreadable" : "Remote change refused"},
        {"space", space}, {"doc", doc}, {"error", result.error().message()});
    return Err(result.error().message());
  }
  switch (*result) {
    case datastore::RemoteChange::Imported:
      BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget, {"message", "Applied a remote change"},
                  {"space", space}, {"doc", doc});
      // 12. Offer again what the failed flush may have left unsent.
      if (pending) announce_space_change(space, std::nullopt, "preflush_failure");
      return {};
    case datastore::RemoteChange::ImportedWithPending:
      // A snapshot is already the whole document, so asking the peer for a gap would bring nothing
      // more.
      if (snapshot) {
        BRENVIK_LOG(
            LogLevel::Warn, kDataSyncLogTarget,
            {"message",
             "A snapshot from the peer did not apply; these replicas cannot be reconciled inline"},
            {"space", space}, {"doc", doc});
        return Err(std::string("the snapshot leaves changes pending"));
      }
      BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                  {"message", "Remote change parked; asking for the gap"}, {"space", space},
                  {"doc", doc});
      request_gap(space, route, doc);
      return {};
    case datastore::RemoteChange::Covered:
      return {};
    case datastore::RemoteChange::Blocked: {
      // Answering a snapshot with a request for a snapshot could go round without end, so only a
      // delta leads to that request.
      if (snapshot) {
        BRENVIK_LOG(
            LogLevel::Warn, kDataSyncLogTarget,
            {"message",
             "A snapshot from the peer cannot merge into this replica; the two have diverged "
             "past what replication can reconcile"},
            {"space", space}, {"doc", doc});
        return Err(std::string("the snapshot cannot merge into this replica"));
      }
      BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                  {"message", "Remote change needs a snapshot; asking for one"}, {"space", space},
                  {"doc", doc});
      SyncBody body{SyncBody::NeedSnapshot{doc}};
      send_sync_frame(space, route, body);
      return {};
    }
  }
  // Each case above returns, so only a value the switch does not list gets here.
  return {};
}

// Asks by offering: the frame holds only this document with our present version. The peer sees a
// version unlike its own and sends what we lack. The reply flag keeps it from adding a full reply,
// and the partial flag keeps it from taking every unlisted document as missing here.
void DataSync::request_gap(const std::string& space, const SyncRoute& route,
                           const std::string& doc) {
  auto version = layer_.doc_version(space, doc);
  if (!version.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "Could not read our version to ask for the gap"}, {"space", space},
                {"doc", doc}, {"error", version.error().message()});
    return;
  }
  datastore::VersionOffer offer;
  offer.docs.emplace(doc, std::move(version).value());
  send_offer_frames(space, route, offer, true, true);
}

}  // namespace brenvik
