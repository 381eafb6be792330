/*
 * Fetches attachment bytes by hash and handles the same question from others. fetch (1:1) and
 * fetch_from (group) record an entry in fetches_, keyed by space and hash, and then send a
 * request. The entry ends when bytes arrive as a media transfer or as a full set of chunks, when
 * the other side declines, or by timeout, eviction or a lost peer, and the outcome is raised as an
 * event. Incoming requests are filtered through requests_ and raised as events; provide and
 * decline send the answers. Entries are taken out of the table before their event is raised.
 */
#include "protocol/data/attachments.h"

#include <algorithm>

#include "datastore/names.h"
#include "protocol/data/data_capabilities.h"
#include "protocol/data/data_events.h"
#include "protocol/data/data_media_path.h"
#include "protocol/data/group_rosters.h"
#include "protocol/events/protocol_event.h"
#include "protocol/records/data_purpose_json.h"
#include "protocol/records/sync_body.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik {

namespace {

using datastore::blob_fetch_key;
using datastore::BlobAssembly;
using datastore::BlobRequestTable;
using datastore::compute_attachment_hash;
using datastore::elapsed_whole_seconds;
using datastore::kBlobChunkBytes;
using datastore::kGroupAttachmentLimit;

constexpr std::string_view kAttachmentLogTarget = "brenvik_protocol::protocol::data_sync";

bool is_listed_member(const std::vector<std::string>& members, const std::string& who) {
  return std::find(members.begin(), members.end(), who) != members.end();
}

ProtocolError attachment_not_a_member(const std::string& who, const std::string& space) {
  return ProtocolError::invalid_input(who + " is not a member of " + space);
}

ProtocolError attachment_no_carriage(const std::string& peer) {
  return ProtocolError::invalid_input("peer " + peer + " did not advertise attachment carriage");
}

// `to` stays empty in a 1:1 space. In a group it must name the member asked, because
// receive_blob_request ignores a group request that names nobody or somebody else.
SyncBody need_blob_body(const std::string& hash, std::optional<std::string> to) {
  return SyncBody{SyncBody::NeedBlob{hash, std::move(to)}};
}

}  // namespace

AttachmentSync::AttachmentSync(const DataSyncShared& shared, DataEvents& events,
                               CarriedSnapshots& snapshots, SyncFrameSender& sender)
    : shared_(shared), events_(events), snapshots_(snapshots), sender_(sender) {}

AttachmentSync::~AttachmentSync() = default;

// Shared first step of fetch, fetch_from, provide and decline. The data layer switch is tested
// before the hash, so a disabled layer is reported even when the hash is bad too.
Result<void, ProtocolError> AttachmentSync::check_hash(const std::string& hash) const {
  if (!shared_.capabilities.data_enabled()) return Err(ProtocolError::data_layer_disabled());
  if (auto r = datastore::validate_blob_hash(hash); !r.ok())
    return Err(ProtocolError::invalid_input(r.error().message()));
  return {};
}

// A 1:1 fetch stores no member, because there the space name is the peer's id. The result refers
// into one of the arguments, so it must not be used after the fetch is erased.
const std::string& AttachmentSync::waited_on(const std::string& space, const BlobFetch& f) {
  return f.member ? *f.member : space;
}

void AttachmentSync::make_room_for(const std::string& key) {
  // A key already in the table needs no room, since the caller's insert_or_assign replaces that
  // entry. With the table full, a repeated key therefore evicts nothing.
  if (fetches_.size() < kMaxFetches || fetches_.contains(key)) return;
  // Any fetch may make room; the one untouched longest is the least likely
  // to still be answered.
  auto victim = fetches_.begin();
  for (auto it = fetches_.begin(); it != fetches_.end(); ++it)
    if (it->second.touched < victim->second.touched) victim = it;
  // Key and member are taken out before the erase, which destroys both, because end_fetch still
  // needs them.
  std::string victim_key = victim->first;
  std::optional<std::string> member = std::move(victim->second.member);
  fetches_.erase(victim);
  end_fetch(victim_key, member, "evicted");
}

// Only logs and raises the event; the caller must already have removed the entry from fetches_.
// Where no member was asked, the space itself is named as the one that failed to deliver. A key
// that cannot be split ends without an event.
void AttachmentSync::end_fetch(const std::string& key, const std::optional<std::string>& member,
                               std::string_view reason) {
  auto parts = datastore::split_blob_fetch_key(key);
  if (!parts) return;
  std::string space(parts->first);
  BRENVIK_LOG(LogLevel::Debug, kAttachmentLogTarget,
              {"message", "A blob fetch ended with no bytes"}, {"space", space},
              {"reason", reason});
  events_.raise(event::DataAttachmentUnavailable{space, member ? *member : space,
                                                 std::string(parts->second), std::string(reason)});
}

// ---------------------------------------------------------------- fetches

Result<void, ProtocolError> AttachmentSync::fetch(const std::string& space,
                                                  const std::string& hash) {
  BRENVIK_TRY_VOID(check_hash(hash));
  // The roster lookup yields a member list only for a group, so its presence is what tells the two
  // kinds of space apart here and in the methods below.
  if (shared_.rosters.sync_peers_of_conversation(space))
    return Err(ProtocolError::invalid_input(
        "space " + space +
        " is a group: a reference names bytes and not who holds them, so ask a member with "
        "data_fetch_attachment_from"));
  if (!shared_.capabilities.attachment_carriage(space)) return Err(attachment_no_carriage(space));
  // Runs before the lookup, so a timed-out fetch of this same hash gets its "timeout" event
  // instead of being silently replaced by the new one.
  expire_fetches();

  const MonoTime now = shared_.clock.monotonic();
  std::string key = blob_fetch_key(space, hash);
  // The window runs from the last activity, not from the first request: accepted chunks and
  // transfer progress renew `touched`. A repeat inside it succeeds without sending anything.
  if (auto it = fetches_.find(key);
      it != fetches_.end() && elapsed_whole_seconds(it->second.touched, now) < kFetchWindowSecs) {
    BRENVIK_LOG(LogLevel::Debug, kAttachmentLogTarget,
                {"message", "Blob fetch repeated inside its window; already asked"},
                {"space", space});
    return {};
  }
  make_room_for(key);
  // Recorded before the request goes out, because an answer with no matching entry is dropped.
  // Replacing an older entry also discards the chunks it had collected.
  fetches_.insert_or_assign(std::move(key), BlobFetch{std::nullopt, now, nullptr});
  sender_.send_sync_frame(space, SyncRoute::peer(), need_blob_body(hash, std::nullopt));
  return {};
}

Result<void, ProtocolError> AttachmentSync::fetch_from(const std::string& space,
                                                       const std::string& member,
                                                       const std::string& hash) {
  BRENVIK_TRY_VOID(check_hash(hash));
  auto members = shared_.rosters.sync_peers_of_conversation(space);
  if (!members)
    return Err(ProtocolError::invalid_input("space " + space +
                                            " is not a group; use data_fetch_attachment"));
  // Membership is tested before the self check, so this device's own id gets the second message
  // only when the roster lists it.
  if (!is_listed_member(*members, member)) return Err(attachment_not_a_member(member, space));
  if (member == shared_.local_user_id)
    return Err(ProtocolError::invalid_input(
        "a group fetch names another member to ask, and a device is not a peer of itself"));
  if (!shared_.capabilities.peer_data_capable(member))
    return Err(ProtocolError::invalid_input(
        "nothing is known about whether member " + member +
        " receives replication frames inside a group, and a question they cannot intercept "
        "would be shown to them as text"));
  // Unlike fetch, which requires carriage to be advertised, this refuses only when the member is
  // reported as lacking it.
  if (shared_.capabilities.lacks_group_carriage(member))
    return Err(ProtocolError::invalid_input("member " + member +
                                            " does not carry attachment bytes inside a group"));
  expire_fetches();

  const MonoTime now = shared_.clock.monotonic();
  std::string key = blob_fetch_key(space, hash);
  // The key holds no member, so a group has at most one fetch per hash. If bob was asked and carol
  // is asked next, bob's fetch ends as "evicted", and chunks he still sends are dropped because
  // the entry now waits on carol.
  if (auto it = fetches_.find(key); it != fetches_.end()) {
    if (it->second.member == member) {
      if (elapsed_whole_seconds(it->second.touched, now) < kFetchWindowSecs) {
        BRENVIK_LOG(LogLevel::Debug, kAttachmentLogTarget,
                    {"message", "Blob fetch repeated inside its window; already asked"},
                    {"space", space}, {"peer", member});
        return {};
      }
      // Older: replaced below without an event.
    } else {
      std::optional<std::string> old = std::move(it->second.member);
      fetches_.erase(it);
      end_fetch(key, old, "evicted");
    }
  }
  // Evicts only for a key that is new to the table. The same member's older entry is still
  // present, and ending another member's fetch has just freed a place.
  make_room_for(key);
  fetches_.insert_or_assign(key, BlobFetch{member, now, nullptr});
  sender_.send_sync_frame(space, SyncRoute::to_member(member), need_blob_body(hash, member));
  return {};
}

// --------------------------------------------------------------- answers

Result<void, ProtocolError> AttachmentSync::provide(const std::string& space,
                                                    const std::string& peer,
                                                    const std::string& hash, Bytes bytes) {
  BRENVIK_TRY_VOID(check_hash(hash));
  if (bytes.empty()) return Err(ProtocolError::invalid_input("an attachment must have bytes"));
  // In a group the peer must be a listed member; in a 1:1 space it must be the space itself.
  auto members = shared_.rosters.sync_peers_of_conversation(space);
  if (members) {
    if (!is_listed_member(*members, peer)) return Err(attachment_not_a_member(peer, space));
  } else if (peer != space) {
    return Err(
        ProtocolError::invalid_input("space " + space + " is not the 1:1 space with " + peer));
  }
  // Checked before anything is sent, since the receiver hashes the bytes as well and would end its
  // fetch with "hash_mismatch".
  std::string computed = compute_attachment_hash(bytes);
  if (computed != hash)
    return Err(
        ProtocolError::invalid_input("these bytes hash to " + computed + ", not to " + hash));

  if (!members) {
    // The purpose carries the hash, by which the receiving side finds its fetch again.
    DataPurpose purpose{DataPurpose::Attachment{hash}};
    // Counts as success: the copy already under way will answer the request.
    if (shared_.media.data_transfer_in_flight(peer, purpose)) {
      BRENVIK_LOG(
          LogLevel::Debug, kAttachmentLogTarget,
          {"message", "These bytes are already crossing to this peer; not starting a second copy"},
          {"peer", peer});
      return {};
    }
    BRENVIK_TRY_VOID(shared_.media.send_data_media(peer, bytes, hash, purpose));
    return {};
  }

  // Applies to the group path only; a 1:1 transfer has returned above and leaves size limits to
  // the media path.
  if (bytes.size() > kGroupAttachmentLimit)
    return Err(ProtocolError::invalid_input(
        "an attachment carried inside a group is at most " + std::to_string(kGroupAttachmentLimit) +
        " bytes, and these are " + std::to_string(bytes.size()) +
        ": send it over a 1:1 session instead"));
  // The pieces are views into `bytes`, which must stay unchanged until the loop has encoded the
  // last one.
  const std::vector<ByteView> pieces = datastore::cut_attachment(bytes);
  const uint32_t n = uint32_t(pieces.size());
  const SyncRoute route = SyncRoute::to_member(peer);
  // Every chunk repeats the same total and hash, because the receiver sizes its assembly from
  // whichever chunk comes first and drops one whose total differs.
  for (uint32_t i = 0; i < n; ++i)
    sender_.send_sync_frame(space, route,
                            SyncBody{SyncBody::Chunk{hash, i, n, base64_encode(pieces[i])}});
  return {};
}

// Tells the requester that no bytes will come, so its fetch ends at once with "declined" instead
// of waiting for the timeout. Carriage is required only in a 1:1 space; in a group, membership is
// enough.
Result<void, ProtocolError> AttachmentSync::decline(const std::string& space,
                                                    const std::string& peer,
                                                    const std::string& hash) {
  BRENVIK_TRY_VOID(check_hash(hash));
  SyncRoute route;
  if (auto members = shared_.rosters.sync_peers_of_conversation(space)) {
    if (!is_listed_member(*members, peer)) return Err(attachment_not_a_member(peer, space));
    route = SyncRoute::to_member(peer);
  } else {
    if (peer != space)
      return Err(
          ProtocolError::invalid_input("space " + space + " is not the 1:1 space with " + peer));
    if (!shared_.capabilities.attachment_carriage(peer)) return Err(attachment_no_carriage(peer));
    route = SyncRoute::peer();
  }
  sender_.send_sync_frame(space, route, SyncBody{SyncBody::BlobGone{hash}});
  return {};
}

// ------------------------------------------------------------ core hooks

void AttachmentSync::expire_fetches() {
  const MonoTime now = shared_.clock.monotonic();
  // Ended fetches are gathered first and reported after the loop, so no event is raised while the
  // table is being walked. A listener that started a new fetch in between could invalidate the
  // iterator.
  std::vector<std::pair<std::string, std::optional<std::string>>> ended;
  for (auto it = fetches_.begin(); it != fetches_.end();) {
    // Whole seconds are compared and the limit itself counts as expired: with 900 s, a fetch idle
    // for 899 stays and one idle for 900 ends.
    if (elapsed_whole_seconds(it->second.touched, now) >= kFetchTimeoutSecs) {
      ended.emplace_back(it->first, std::move(it->second.member));
      it = fetches_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [key, member] : ended) end_fetch(key, member, "timeout");
}

void AttachmentSync::end_fetches_for_peer(const std::string& peer) {
  // The separator keeps "ann" from matching the space "anna". It must stay in step with the keys
  // blob_fetch_key builds.
  const std::string prefix = peer + '\x01';
  std::vector<std::pair<std::string, std::optional<std::string>>> ended;
  for (auto it = fetches_.begin(); it != fetches_.end();) {
    // The prefix finds fetches in the peer's 1:1 space; the second test finds group fetches put to
    // that member. An empty member equals no peer.
    if (it->first.starts_with(prefix) || it->second.member == peer) {
      ended.emplace_back(it->first, std::move(it->second.member));
      it = fetches_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [key, member] : ended) end_fetch(key, member, "peer_gone");
}

// Unlike clear, this reports each fetch as "peer_gone". The request table is emptied too, so
// earlier requests no longer count against their senders.
void AttachmentSync::end_all_fetches() {
  std::vector<std::pair<std::string, std::optional<std::string>>> ended;
  for (auto& [key, fetch] : fetches_) ended.emplace_back(key, std::move(fetch.member));
  fetches_.clear();
  requests_.clear();
  for (const auto& [key, member] : ended) end_fetch(key, member, "peer_gone");
}

void AttachmentSync::receive_data_transfer(const std::string& peer, const DataPurpose& purpose,
                                           Bytes bytes) {
  if (!shared_.capabilities.data_enabled()) {
    BRENVIK_LOG(LogLevel::Debug, kAttachmentLogTarget,
                {"message", "Document-layer transfer dropped: the data layer is off"},
                {"peer", peer});
    return;
  }
  if (const auto* a = std::get_if<DataPurpose::Attachment>(&purpose.v)) {
    // Looked up under the peer's own 1:1 space, so a group fetch for the same hash is not settled
    // by a media transfer.
    auto it = fetches_.find(blob_fetch_key(peer, a->hash));
    if (it == fetches_.end()) {
      BRENVIK_LOG(
          LogLevel::Warn, kAttachmentLogTarget,
          {"message", "Attachment bytes arrived for a fetch this device never made; dropping"},
          {"peer", peer});
      return;
    }
    // Erased before the hash is checked: right or wrong, these bytes settle the fetch, and a
    // second arrival finds no entry.
    fetches_.erase(it);
    if (compute_attachment_hash(bytes) == a->hash) {
      events_.raise(event::DataAttachmentReceived{peer, peer, a->hash, base64_encode(bytes)});
      return;
    }
    BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget,
                {"message", "Attachment bytes do not hash to what was asked for; dropping"},
                {"peer", peer});
    events_.raise(event::DataAttachmentUnavailable{peer, peer, a->hash, "hash_mismatch"});
    return;
  }
  // std::get throws if the purpose is neither of the two kinds, so a new kind needs its own branch
  // above.
  const auto& snap = std::get<DataPurpose::Snapshot>(purpose.v);
  if (bytes.size() > kCarriedSnapshotLimit) {
    BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget,
                {"message", "A carried snapshot is larger than a record can hold; refusing"},
                {"peer", peer}, {"bytes", uint64_t(bytes.size())});
    return;
  }
  if (auto applied = snapshots_.apply_carried_snapshot(peer, snap.doc, std::move(bytes));
      !applied.ok())
    BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget, {"message", "A carried snapshot was refused"},
                {"peer", peer}, {"doc", snap.doc}, {"error", applied.error()});
}

// Drops all state without raising events, so listeners hear nothing about fetches that were still
// open.
void AttachmentSync::clear() {
  fetches_.clear();
  requests_.clear();
}

// ---------------------------------------------------------- inbound frames

void AttachmentSync::receive_blob_request(const std::string& space, const SyncRoute& route,
                                          const std::string& hash,
                                          const std::optional<std::string>& to) {
  if (!datastore::validate_blob_hash(hash).ok()) {
    BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget,
                {"message", "Blob request names something that is not a hash"}, {"space", space});
    return;
  }
  std::string requester;
  switch (route.kind) {
    case SyncRoute::Kind::Peer:
      if (!shared_.capabilities.attachment_carriage(space)) {
        BRENVIK_LOG(
            LogLevel::Warn, kAttachmentLogTarget,
            {"message", "A blob request came from a peer that never advertised carriage; ignoring"},
            {"space", space});
        return;
      }
      // In a 1:1 space the requester is the space itself; in a group it is the member the route
      // names.
      requester = space;
      break;
    case SyncRoute::Kind::Member:
      if (!to) {
        BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget,
                    {"message", "A blob request inside a group names no member; ignoring"},
                    {"space", space});
        return;
      }
      if (*to != shared_.local_user_id) {
        BRENVIK_LOG(LogLevel::Debug, kAttachmentLogTarget,
                    {"message", "A blob request names another member; not ours to answer"},
                    {"space", space});
        return;
      }
      requester = route.member;
      break;
    case SyncRoute::Kind::Group:
      // Not produced by the receive paths: a request always has a sender.
      return;
  }
  // Asked last, so malformed requests and those meant for another member do not use up the
  // requester's budget.
  switch (requests_.admit(requester, hash, shared_.clock.monotonic())) {
    case BlobRequestTable::Verdict::Repeated:
      BRENVIK_LOG(LogLevel::Debug, kAttachmentLogTarget,
                  {"message", "Blob request repeated inside its window; ignoring"},
                  {"peer", requester});
      return;
    case BlobRequestTable::Verdict::OverBudget:
      BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget,
                  {"message", "Peer is over its blob-request budget; ignoring"},
                  {"peer", requester}, {"budget", uint64_t(BlobRequestTable::kBudget)});
      return;
    case BlobRequestTable::Verdict::Accepted:
      break;
  }
  // No bytes are sent from here; an answer goes out only through a later provide or decline.
  events_.raise(event::DataAttachmentRequested{space, requester, hash});
}

void AttachmentSync::receive_blob_gone(const std::string& space, const std::string& sender,
                                       const std::string& hash) {
  if (!datastore::validate_blob_hash(hash).ok()) {
    BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget,
                {"message", "Blob refusal names something that is not a hash"}, {"space", space});
    return;
  }
  auto it = fetches_.find(blob_fetch_key(space, hash));
  // The missing entry must be tested first, as waited_on reads it. The sender test keeps one
  // member from ending a fetch that was put to another.
  if (it == fetches_.end() || waited_on(space, it->second) != sender) {
    BRENVIK_LOG(LogLevel::Debug, kAttachmentLogTarget,
                {"message", "A blob refusal answers no question we put to this peer"},
                {"space", space}, {"sender", sender});
    return;
  }
  fetches_.erase(it);
  events_.raise(event::DataAttachmentUnavailable{space, sender, hash, "declined"});
}

void AttachmentSync::receive_blob_chunk(const std::string& space, const std::string& sender,
                                        const std::string& hash, uint32_t i, uint32_t n,
                                        const std::string& blob) {
  if (!datastore::validate_blob_hash(hash).ok()) {
    BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget,
                {"message", "A blob chunk names something that is not a hash"}, {"space", space});
    return;
  }
  // Tested before the total is used to build an assembly below.
  if (!datastore::blob_chunk_shape_ok(i, n)) {
    BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget,
                {"message", "A blob chunk declares a shape this layer does not carry"},
                {"space", space}, {"index", i}, {"total", n});
    return;
  }
  const std::string key = blob_fetch_key(space, hash);
  auto it = fetches_.find(key);
  if (it == fetches_.end()) {
    BRENVIK_LOG(LogLevel::Debug, kAttachmentLogTarget,
                {"message", "Discarding a blob chunk nothing asked for"}, {"space", space});
    return;
  }
  // Refers into the table, so it is valid only until the entry is erased further down.
  BlobFetch& fetch = it->second;
  if (waited_on(space, fetch) != sender) {
    BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget,
                {"message", "Discarding a blob chunk from a member this fetch was not put to"},
                {"space", space}, {"sender", sender});
    return;
  }
  // Base64 of 32768 bytes is 43692 characters: anything longer is refused
  // before a byte is decoded.
  if (blob.size() > (kBlobChunkBytes + 2) / 3 * 4) {
    BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget,
                {"message", "A blob chunk is over the frame budget"}, {"space", space},
                {"bytes", uint64_t(blob.size() / 4 * 3)});
    return;
  }
  auto piece = base64_decode(blob);
  if (!piece.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget, {"message", "Undecodable blob chunk"},
                {"space", space}, {"error", codec_error_message(piece.error())});
    return;
  }
  // The length test above lets one size too many through: (32768 + 2) / 3 * 4 is 43692 characters,
  // which without padding decode to 32769 bytes. That extra byte is caught here.
  if (piece->size() > kBlobChunkBytes) {
    BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget,
                {"message", "A blob chunk is over the frame budget"}, {"space", space},
                {"bytes", uint64_t(piece->size())});
    return;
  }
  // From here the piece counts as activity, even when it is then dropped.
  fetch.touched = shared_.clock.monotonic();
  // The first chunk to arrive fixes the total. A later one with another total is dropped, and the
  // pieces collected so far are kept.
  if (!fetch.receiving) {
    fetch.receiving = std::make_unique<BlobAssembly>(n);
  } else if (fetch.receiving->total() != n) {
    BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget,
                {"message", "A blob chunk contradicts the count its siblings declared"},
                {"space", space}, {"declared", fetch.receiving->total()}, {"arriving", n});
    return;
  }
  fetch.receiving->put(i, std::move(piece).value());
  if (!fetch.receiving->complete()) return;

  Bytes bytes = fetch.receiving->assemble();
  // Saved for end_fetch, because the erase below invalidates both `fetch` and `it`.
  std::optional<std::string> member = std::move(fetch.member);
  fetches_.erase(it);
  // Chunks carry no check of their own, so a wrong piece shows only here, over the whole. All
  // pieces are then lost, and the fetch has to be asked for again.
  if (compute_attachment_hash(bytes) == hash) {
    events_.raise(event::DataAttachmentReceived{space, sender, hash, base64_encode(bytes)});
    return;
  }
  BRENVIK_LOG(LogLevel::Warn, kAttachmentLogTarget,
              {"message", "Assembled blob does not hash to what was asked for"}, {"space", space},
              {"sender", sender});
  end_fetch(key, member, "hash_mismatch");
}

}  // namespace brenvik
