// DataSync: frames, routing, the tick and the tables it prunes.
#include "protocol/data/data_sync.h"

#include "crypto/sha256.h"
#include "datastore/change_key.h"
#include "datastore/data_layer.h"
#include "protocol/data/capability_probes.h"
#include "protocol/data/data_capabilities.h"
#include "protocol/data/group_rosters.h"
#include "protocol/data/replication_frames.h"
#include "protocol/data/sealed_peer_frames.h"
#include "protocol/records/sync_body.h"
#include "protocol/records/sync_frame_reader.h"
#include "protocol/reserved_markers.h"
#include "util/hex.h"
#include "util/log.h"

namespace brenvik {

// The shared and sender structs are copied, but what they refer to is not, so it must outlive this
// object. The attachment handler starts as null, and until it is set the attachment frames are
// logged and dropped.
DataSync::DataSync(datastore::DataLayer& layer, const DataSyncShared& shared, DataEvents& events,
                   DataSyncSenders senders)
    : layer_(layer), shared_(shared), events_(events), senders_(senders) {}
DataSync::~DataSync() = default;

std::string DataSync::blob_fingerprint(ByteView blob) {
  return blob_fingerprint(blob, datastore::read_change_spans(blob));
}

std::string DataSync::blob_fingerprint(
    ByteView blob, const std::optional<std::vector<datastore::ChangeSpan>>& spans) {
  // The same changes in other bytes are the same blob to the quarantine.
  if (spans)
    if (auto ids = datastore::change_identity_key(*spans)) return *ids;
  // Reached when the spans could not be read or gave no identity key. Such a blob is known by its
  // exact bytes alone, so the same content encoded differently gets another fingerprint.
  const auto digest = crypto::sha256(blob);
  return hex_encode(ByteView(digest.data(), 16));
}

// The one test of age behind the offer, reply, catch-up and probe tables. The cast to whole
// seconds rounds down, so a stamp 29.9 s old counts as 29 and is not due, while one exactly 30 s
// old is.
bool DataSync::is_due(MonoTime stamp, MonoTime now) const {
  // A clock that went backwards counts as no time elapsed.
  const Nanos elapsed = now > stamp ? now - stamp : Nanos(0);
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >= kOfferPeriodSecs;
}

// Member keys start with the member, so one prefix search finds everything held for that person
// across groups: member "bob" in group "g1" gives "bob", U+0001, "g1". Peer and Group routes use
// the bare space, which for a 1:1 space is the peer's own id.
std::string DataSync::gate_key(const std::string& space, const SyncRoute& route) {
  if (route.kind == SyncRoute::Kind::Member) return route.member + kKeyJoin + space;
  return space;
}

// ------------------------------------------------------------------ frames

void DataSync::send_sync_frame(const std::string& space, const SyncRoute& route,
                               const SyncBody& body) {
  // The marker goes in front of the JSON, and dispatch_sync_frame expects the bytes without it, so
  // the receiving side has to strip it first.
  std::string frame(kDataMarker);
  frame += write_sync_frame_json(body);
  switch (route.kind) {
    case SyncRoute::Kind::Peer:
      // Only a lost 1:1 frame reopens the gates. The group and member branches below just log a
      // failed send, so their stamps stay and a repeat waits until the period has run out.
      if (senders_.sealed.send_sealed_frame(space, frame) == SealedFrameEnd::Lost)
        frame_lost(space, route);
      return;
    case SyncRoute::Kind::Group:
      // No recipient is named, which addresses the whole group; the Member case passes one through
      // the same call.
      if (auto r = senders_.replication.send_directed_replication_frame(space, std::nullopt, frame);
          !r.ok())
        BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                    {"message", "Group replication frame not sent"}, {"space", space},
                    {"error", r.error().message()});
      return;
    case SyncRoute::Kind::Member:
      if (auto r = senders_.replication.send_directed_replication_frame(space, route.member, frame);
          !r.ok())
        BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                    {"message", "Directed replication frame not sent"}, {"space", space},
                    {"error", r.error().message()});
      return;
  }
}

void DataSync::receive_sync_frame(const std::string& group_id, const std::string& sender,
                                  ByteView json) {
  // The sender becomes the route as well as the peer, so whatever a handler sends back over this
  // route goes to that member and not to the whole group.
  dispatch_sync_frame(group_id, SyncRoute::to_member(sender), sender, json);
}

void DataSync::dispatch_sync_frame(const std::string& space, const SyncRoute& route,
                                   const std::string& peer, ByteView json) {
  // Checked before parsing, so a switched-off data layer spends nothing on the frame and none of
  // the handlers below has to expect that state from here.
  if (!layer_.enabled()) {
    BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                {"message", "Sync frame dropped: the data layer is off"}, {"peer", peer});
    return;
  }
  auto read = read_sync_frame(json);
  if (!read.ok()) {
    const SyncFrameError& e = read.error();
    switch (e.kind) {
      case SyncFrameError::Kind::Malformed:
        BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget, {"message", "Malformed sync frame"},
                    {"peer", peer}, {"error", e.error});
        return;
      case SyncFrameError::Kind::UnsupportedVersion:
        if (e.version)
          BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                      {"message", "Sync frame from an unsupported version"}, {"peer", peer},
                      {"version", *e.version});
        else
          BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                      {"message", "Sync frame from an unsupported version"}, {"peer", peer});
        return;
      case SyncFrameError::Kind::UnreadableBody:
        BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget, {"message", "Unreadable sync frame body"},
                    {"peer", peer}, {"error", e.error});
        return;
    }
    // Reached only if the error kind matches none of the cases; without it the code below would
    // read a value from a failed result.
    return;
  }
  SyncBody& body = *read;
  // The handlers get a string of their own, so they do not depend on the caller's reference
  // staying valid while they change tables or send frames.
  const std::string space_copy = space;
  // At most one branch runs, since the body holds a single alternative. The wanted patterns are
  // moved out of it, so they must not be read from the body afterwards.
  if (auto* vv = std::get_if<SyncBody::Versions>(&body.v)) {
    receive_version_offer(space_copy, route, vv->reply, vv->partial, std::move(vv->want), vv->docs,
                          vv->gone);
  } else if (auto* d = std::get_if<SyncBody::Delta>(&body.v)) {
    receive_blob_frame(space_copy, route, d->doc, d->blob, false);
  } else if (auto* s = std::get_if<SyncBody::Snapshot>(&body.v)) {
    receive_blob_frame(space_copy, route, s->doc, s->blob, true);
  } else if (auto* ns = std::get_if<SyncBody::NeedSnapshot>(&body.v)) {
    serve_snapshot_request(space_copy, route, ns->doc);
  } else if (auto* nb = std::get_if<SyncBody::NeedBlob>(&body.v)) {
    if (attachments_)
      attachments_->receive_blob_request(space_copy, route, nb->hash, nb->to);
    else
      BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                  {"message", "Attachment frame dropped: no attachment handler"}, {"peer", peer},
                  {"kind", "need_blob"});
  } else if (auto* bg = std::get_if<SyncBody::BlobGone>(&body.v)) {
    if (attachments_)
      attachments_->receive_blob_gone(space_copy, peer, bg->hash);
    else
      BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                  {"message", "Attachment frame dropped: no attachment handler"}, {"peer", peer},
                  {"kind", "blob_gone"});
  } else if (auto* c = std::get_if<SyncBody::Chunk>(&body.v)) {
    // Refused before the handler is looked at, so a chunk on a 1:1 route is dropped even when
    // attachments are wired up. Group chunks go on to the handler.
    if (route.kind == SyncRoute::Kind::Peer) {
      BRENVIK_LOG(
          LogLevel::Warn, kDataSyncLogTarget,
          {"message", "A blob chunk arrived on a 1:1 session, where bytes ride the media path"},
          {"peer", peer});
    } else if (attachments_) {
      attachments_->receive_blob_chunk(space_copy, peer, c->hash, c->i, c->n, c->blob);
    } else {
      BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                  {"message", "Attachment frame dropped: no attachment handler"}, {"peer", peer},
                  {"kind", "chunk"});
    }
  }
}

// ----------------------------------------------------------------- routing

bool DataSync::group_gate_open(const std::vector<std::string>& roster) const {
  // One member of unknown capability closes the gate for the whole group: with a roster of self, A
  // and B, where only A is known to take data, the result is false. The local user is skipped, so
  // a roster holding nobody else counts as open.
  for (const auto& m : roster)
    if (m != shared_.local_user_id && !shared_.capabilities.peer_data_capable(m)) return false;
  return true;
}

// Chooses where a change in a space may go, or nothing when it must stay here. A missing member
// list means a 1:1 space, whose name is the peer's id. The call is not a pure query: a closed
// group gate makes it probe the unknown members.
std::optional<SyncRoute> DataSync::route_for_space(const std::string& space,
                                                   const std::optional<std::string>& origin) {
  auto members = shared_.rosters.sync_peers_of_conversation(space);
  if (!members) {
    // The change came from this very peer, so sending it back would only echo it. A change with a
    // different origin, or none, still goes to the peer.
    if (origin && *origin == space) return std::nullopt;
    if (shared_.capabilities.peer_supports_data_layer(space)) return SyncRoute::peer();
    return std::nullopt;
  }
  // A change that came from a member is never forwarded into the group.
  if (origin) return std::nullopt;
  // Tested after the origin, so a change received from a member neither opens a route nor sets off
  // probes.
  if (group_gate_open(*members)) return SyncRoute::group();
  probe_unknown_members(space, *members);
  return std::nullopt;
}

// Stamps are kept per member and not per group, so someone who sits in two closed groups is probed
// once per period for both. If A was stamped 10 s ago and B never, only B is due.
void DataSync::probe_unknown_members(const std::string& space,
                                     const std::vector<std::string>& roster) {
  std::vector<std::string> unknown;
  for (const auto& m : roster)
    if (m != shared_.local_user_id && !shared_.capabilities.peer_data_capable(m))
      unknown.push_back(m);
  if (unknown.empty()) return;
  const MonoTime now = shared_.clock.monotonic();
  std::vector<std::string> due;
  for (const std::string& m : unknown) {
    auto it = probe_stamps_.find(m);
    if (it != probe_stamps_.end() && !is_due(it->second, now)) continue;
    // Stamped before anything is sent. A member skipped below because a key package was already
    // pushed, or whose send fails, therefore also waits a full period before being considered
    // again.
    probe_stamps_[m] = now;
    due.push_back(m);
  }
  if (due.empty()) {
    // Counts a call in which every unknown member was held back, adding one however many there
    // were.
    ++counters_.probes_suppressed;
    BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                {"message",
                 "Group replication is held closed; its unknown members were probed within the "
                 "offer period"},
                {"space", space}, {"unknown", uint64_t(unknown.size())});
    return;
  }
  BRENVIK_LOG(
      LogLevel::Debug, kDataSyncLogTarget,
      {"message", "Group replication is held closed by members of unknown capability; probing"},
      {"space", space}, {"unknown", uint64_t(unknown.size())});
  for (const std::string& peer : due) {
    if (shared_.capabilities.key_package_pushed(peer)) continue;
    if (auto sent = senders_.probes.send_key_package(peer); !sent.ok())
      BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                  {"message", "Key package for a group replication probe deferred"}, {"peer", peer},
                  {"error", sent.error().message()});
  }
}

void DataSync::offer_versions_to_member(const std::string& group_id, const std::string& member,
                                        const std::string& cause) {
  if (!layer_.enabled() || member == shared_.local_user_id) return;
  auto roster = shared_.rosters.group_roster(group_id);
  if (!roster.ok()) return;
  // The gate covers the whole roster even though the offer goes to one member, so a capable member
  // also waits while another is unknown.
  if (!group_gate_open(*roster)) {
    probe_unknown_members(group_id, *roster);
    return;
  }
  // This check stamps the key when it passes, so it comes after every other refusal; run earlier,
  // it would use up the period on an offer never sent. The key has the form gate_key gives a
  // member route, which lets forget_peer find it by prefix.
  if (!version_offer_due(member + kKeyJoin + group_id)) return;
  send_version_offer(group_id, SyncRoute::to_member(member), cause);
}

// ---------------------------------------------------------------- the tick

void DataSync::settle_data_sync(MonoTime now) {
  // 1. Quiet commits whose deadline has come.
  std::vector<std::string> due;
  // The due spaces are collected first because the next loop takes entries out of the map, which
  // would invalidate an iterator standing on them.
  for (const auto& [space, entry] : quiet_commits_)
    if (entry.deadline <= now) due.push_back(space);
  for (const std::string& space : due) {
    // The entry leaves the table before the route is known, so a space without a route is not
    // tried again on the next tick. The extracted node keeps the document names alive for the loop
    // below.
    auto node = quiet_commits_.extract(space);
    auto route = route_for_space(space, std::nullopt);
    if (!route) continue;
    datastore::VersionOffer offer;
    const bool known = layer_.space_known(space);
    std::set<std::string> listed;
    if (known)
      if (auto docs = layer_.list_docs(space); docs.ok()) listed.insert(docs->begin(), docs->end());
    // Only documents still listed are offered, so one removed since its commit is passed over. For
    // an unknown space, or when listing fails, the set is empty and no offer goes out.
    for (const std::string& doc : node.mapped().docs) {
      if (!listed.contains(doc)) continue;
      auto version = layer_.doc_version(space, doc);
      if (!version.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                    {"message", "Could not read a version to settle"}, {"space", space},
                    {"doc", doc}, {"error", version.error().message()});
        continue;
      }
      offer.docs.emplace(doc, std::move(version).value());
    }
    if (offer.docs.empty()) continue;
    BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                {"message", "Local commits went quiet; offering their versions"}, {"space", space},
                {"cause", "settle"}, {"docs", uint64_t(offer.docs.size())});
    // Sent as a non-reply and marked partial, because it names only the documents that went quiet
    // and not all that the space holds.
    send_offer_frames(space, *route, offer, false, true);
  }

  // 2. Full replies owed to offers that came inside the gate's window: one
  //    each, however many offers arrived.
  std::vector<std::string> owed;
  for (const auto& [key, gate] : inbound_)
    if (gate.owed && is_due(gate.replied_at, now)) owed.push_back(key);
  for (const std::string& key : owed) {
    // The reference stays in use through send_full_reply, which takes the route from it, so
    // nothing reached from that call may erase this gate. Losing a frame is no problem here, as
    // frame_lost leaves this table alone.
    InboundGate& gate = inbound_.at(key);
    // Settled before sending, so the debt is paid once and a new period starts now. A gate last
    // answered at 0 s and owing a reply is answered at 30 s, and is due again at 60 s.
    gate.owed = false;
    gate.replied_at = now;
    // The key is the gate key, U+0001 and the space, and a member's gate key contains a separator
    // itself. The last one is therefore the right place to cut: "bob", "g1", "g1" yields "g1".
    const std::string space = key.substr(key.rfind(kKeyJoin) + 1);
    ++counters_.owed_replies_sent;
    send_full_reply(space, gate.route);
  }

  // 3. Pruning: a stamp 30 s old answers the gate as a missing one does.
  std::erase_if(offer_stamps_, [&](const auto& kv) { return is_due(kv.second, now); });
  // A gate that still owes a reply is kept whatever its age, since dropping it would lose the
  // reply. Those answered in step 2 carry a fresh time and survive this tick too.
  std::erase_if(inbound_, [&](const auto& kv) {
    return !kv.second.owed && is_due(kv.second.replied_at, now);
  });
  std::erase_if(catch_up_memo_, [&](const auto& kv) { return is_due(kv.second.at, now); });
  std::erase_if(probe_stamps_, [&](const auto& kv) { return is_due(kv.second, now); });
}

void DataSync::frame_lost(const std::string& space, const SyncRoute& route) {
  // The frame was an offer or a catch-up whose repeat the gates would hold
  // back for the offer period, though the peer never got it: they open, so
  // the next trigger sends it again.
  ++counters_.frames_lost;
  const std::string key = gate_key(space, route);
  offer_stamps_.erase(key);
  // The offer stamp is a single exact entry, but the memo has one per document behind this prefix,
  // so they all have to go.
  const std::string prefix = key + kKeyJoin;
  std::erase_if(catch_up_memo_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
              {"message", "Sync frame lost; its offer and catch-up gates are opened again"},
              {"space", space});
}

// The 1:1 offer stamp is the bare peer id and needs an exact erase; the member stamps start with
// the id and a separator. Keys of the inbound and memo tables continue past the gate key, so the
// prefix covers their 1:1 entries too.
void DataSync::forget_peer(const std::string& peer) {
  offer_stamps_.erase(peer);
  const std::string member_prefix = peer + kKeyJoin;
  std::erase_if(offer_stamps_, [&](const auto& kv) { return kv.first.starts_with(member_prefix); });
  std::erase_if(inbound_, [&](const auto& kv) { return kv.first.starts_with(member_prefix); });
  std::erase_if(catch_up_memo_,
                [&](const auto& kv) { return kv.first.starts_with(member_prefix); });
  probe_stamps_.erase(peer);
}

// Quiet commits stay, because they record local changes still to be offered and not anything
// learned about a peer.
void DataSync::forget_all_peers() {
  offer_stamps_.clear();
  inbound_.clear();
  catch_up_memo_.clear();
  probe_stamps_.clear();
}

// Unlike forget_all_peers this also drops the quiet commits, so no later tick offers documents
// noted before the wipe. The counters keep their values.
void DataSync::clear() {
  offer_stamps_.clear();
  quiet_commits_.clear();
  inbound_.clear();
  catch_up_memo_.clear();
  probe_stamps_.clear();
}

}  // namespace brenvik
