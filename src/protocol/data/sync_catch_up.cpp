// DataSync: catching a peer up by delta or snapshot.
#include "datastore/catch_up.h"
#include "datastore/data_layer.h"
#include "datastore/names.h"
#include "protocol/data/data_capabilities.h"
#include "protocol/data/data_events.h"
#include "protocol/data/data_media_path.h"
#include "protocol/data/data_sync.h"
#include "protocol/records/data_purpose_json.h"
#include "protocol/records/sync_body.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik {

// Brings a peer up to date on one document. catch_up_doc compares the peer's version with ours and
// sends a delta, or falls back to catch_up_by_snapshot, which decides whether the whole document
// goes inline, over the media path or not at all. serve_snapshot_request reaches that same step
// for a peer that asked outright, after checking that the document is held here. A failure is
// logged and ends the attempt; nothing here retries it.
void DataSync::catch_up_doc(const std::string& space, const SyncRoute& route,
                            const std::string& doc, const std::optional<Bytes>& peer_version) {
  // No version means the peer does not have the document, so there is no base to compute a delta
  // from.
  if (!peer_version) {
    catch_up_by_snapshot(space, route, doc);
    return;
  }
  auto catch_up = layer_.updates_since(space, doc, *peer_version);
  if (!catch_up.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget, {"message", "Could not compute catch-up"},
                {"space", space}, {"doc", doc}, {"error", catch_up.error().message()});
    return;
  }
  switch (catch_up->kind) {
    case datastore::CatchUp::Kind::UpToDate:
      return;
    case datastore::CatchUp::Kind::NeedsSnapshot:
      catch_up_by_snapshot(space, route, doc);
      return;
    case datastore::CatchUp::Kind::Delta:
      // A large delta is answered with the whole document, not an offer.
      if (catch_up->delta.size() > datastore::kInlineBlobLimit) {
        // The limit counts raw bytes, before base64 adds about a third, which matches the
        // receiver's test after decoding. A delta of exactly the limit is sent as it is; one byte
        // more leads here.
        catch_up_by_snapshot(space, route, doc);
        return;
      }
      SyncBody body{SyncBody::Delta{doc, base64_encode(catch_up->delta)}};
      send_sync_frame(space, route, body);
      return;
  }
}

void DataSync::catch_up_by_snapshot(const std::string& space, const SyncRoute& route,
                                    const std::string& doc) {
  auto snapshot = layer_.export_raw(space, doc);
  if (!snapshot.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "Could not export document for catch-up"}, {"space", space},
                {"doc", doc}, {"error", snapshot.error().message()});
    return;
  }
  const uint64_t size = snapshot->size();
  const bool peer_route = route.kind == SyncRoute::Kind::Peer;
  // Carriage and the transfer table are asked only once the earlier tests pass.
  const bool small = size <= datastore::kInlineBlobLimit;
  // The same purpose is used to look for a running transfer and to start a new one, so both speak
  // of the same document.
  const DataPurpose purpose{DataPurpose::Snapshot{doc}};
  // False also for a small document, a group route or a size over the media limit, not only for a
  // peer without carriage. That is why the size and the route are handed to
  // choose_snapshot_carrier as well. On a peer route the space name is the peer's id, so it can be
  // asked about directly.
  const bool carriage = !small && peer_route && size <= datastore::kMediaSnapshotLimit &&
                        shared_.capabilities.attachment_carriage(space);
  const bool in_flight = carriage && shared_.media.data_transfer_in_flight(space, purpose);
  const auto carrier = datastore::choose_snapshot_carrier(size, peer_route, carriage, in_flight);
  switch (carrier) {
    case datastore::SnapshotCarrier::Inline: {
      SyncBody body{SyncBody::Snapshot{doc, base64_encode(*snapshot)}};
      send_sync_frame(space, route, body);
      return;
    }
    case datastore::SnapshotCarrier::AlreadyCrossing:
      BRENVIK_LOG(
          LogLevel::Debug, kDataSyncLogTarget,
          {"message", "This document is already crossing to the peer; not starting a second copy"},
          {"space", space}, {"doc", doc});
      return;
    case datastore::SnapshotCarrier::Media: {
      BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                  {"message", "Carrying a snapshot over the media path"}, {"space", space},
                  {"doc", doc}, {"bytes", size});
      // A transfer that does not start is only logged. The document gets another chance when a
      // later offer or request leads here.
      if (auto r = shared_.media.send_data_media(space, *snapshot, doc, purpose); !r.ok())
        BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget, {"message", "Snapshot carriage deferred"},
                    {"space", space}, {"doc", doc}, {"error", r.error().message()});
      return;
    }
    // The three refusals share one path; the reason text derived from the carrier tells them
    // apart. No frame goes to the peer, so the host event is the only sign besides the log.
    case datastore::SnapshotCarrier::RefuseGroup:
    case datastore::SnapshotCarrier::RefuseCeiling:
    case datastore::SnapshotCarrier::RefuseCarriage: {
      const std::string reason(datastore::unsyncable_reason(carrier));
      BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget, {"message", "Document cannot be replicated"},
                  {"space", space}, {"doc", doc}, {"bytes", size}, {"reason", reason});
      events_.raise(event::DataDocUnsyncable{space, doc, size, reason});
      return;
    }
  }
}

void DataSync::serve_snapshot_request(const std::string& space, const SyncRoute& route,
                                      const std::string& doc) {
  // The name comes from the peer, so it is validated before the layer sees it.
  if (!datastore::validate_name(doc).ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "Snapshot request names an invalid document"}, {"space", space},
                {"doc", doc});
    return;
  }
  // An unknown space and a failed listing both leave this false, so they are treated like a
  // document that is not held.
  bool listed = false;
  if (layer_.space_known(space))
    if (auto docs = layer_.list_docs(space); docs.ok())
      listed = std::find(docs->begin(), docs->end(), doc) != docs->end();
  if (!listed) {
    BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                {"message", "Snapshot request for a document we do not hold"}, {"space", space},
                {"doc", doc});
    return;
  }
  BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
              {"message", "Serving a snapshot the peer asked for"}, {"space", space}, {"doc", doc});
  // This does not pass through catch_up_allowed, so an explicit request is served even if a
  // catch-up for the document went out a moment ago.
  catch_up_by_snapshot(space, route, doc);
}

}  // namespace brenvik
