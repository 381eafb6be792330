// DataSync: replication of the data layer's spaces between devices. It
// sends and reads "__DATA_V1__" frames, offers document versions, catches
// peers up by delta or snapshot, applies their changes under the in-flight
// guard and quarantine, applies their removals, routes changes to a 1:1 peer
// or a group, and owns the tables of the data-sync tick (quiet commits, the
// 30-second offer stamps, the inbound offer gate).
//
// Not thread-safe: like the data layer it runs under the facade's `inner`
// lock. Every handler logs its refusals and never answers a peer with an
// error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "datastore/change_key.h"
#include "datastore/offer_cut.h"
#include "protocol/data/data_sync_parts.h"
#include "protocol/data/sync_route.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

namespace datastore {
class DataLayer;
}
class DataEvents;

inline constexpr std::string_view kDataSyncLogTarget = "brenvik_protocol::protocol::data_sync";

class DataSync final : public SyncFrameSender, public CarriedSnapshots {
 public:
  static constexpr int64_t kOfferPeriodSecs = 30;
  static constexpr int64_t kQuietCommitSecs = 3;
  static constexpr size_t kMaxInterestPatterns = 32;
  static constexpr size_t kMaxFloorTextBytes = 87'385;
  // Joins the parts of a gate key (member U+0001 group id, key U+0001 doc).
  static constexpr char kKeyJoin = '\x01';

  // What the inbound offer gate held back (each also logged at DEBUG).
  struct Counters {
    uint64_t replies_deferred = 0;   // non-reply offers answered later, once
    uint64_t owed_replies_sent = 0;  // deferred replies the tick sent
    uint64_t catch_ups_skipped = 0;  // catch-ups repeated within the period
    uint64_t probes_suppressed = 0;  // members not probed again within the period
    uint64_t frames_lost = 0;        // sealed frames lost for want of room (frame_lost)
  };

  // REQUIRES: `layer`, `events` and what `shared` and `senders` refer to
  // outlive the component.
  DataSync(datastore::DataLayer& layer, const DataSyncShared& shared, DataEvents& events,
           DataSyncSenders senders);
  ~DataSync() override;
  DataSync(const DataSync&) = delete;
  DataSync& operator=(const DataSync&) = delete;

  // The handlers of "need_blob", "blob_gone" and "chunk"; null drops them.
  void set_attachment_frames(AttachmentFrames* frames) { attachments_ = frames; }

  // ---- frames
  void send_sync_frame(const std::string& space, const SyncRoute& route,
                       const SyncBody& body) override;
  // The bytes after the marker. `peer` names the sender.
  void dispatch_sync_frame(const std::string& space, const SyncRoute& route,
                           const std::string& peer, ByteView json);
  // A group frame: route Member(sender), space = group id.
  void receive_sync_frame(const std::string& group_id, const std::string& sender, ByteView json);

  // ---- offers
  // True (and the key stamped now) when the key has no stamp younger than 30 s.
  bool version_offer_due(const std::string& key);
  void offer_versions_to_peer(const std::string& peer, const std::string& cause);
  void send_version_offer(const std::string& space, const SyncRoute& route,
                          const std::string& cause);
  void send_offer_frames(const std::string& space, const SyncRoute& route,
                         const datastore::VersionOffer& offer, bool reply, bool partial);
  std::map<std::string, std::string> removals_for_offer(const std::string& space,
                                                        const SyncRoute& route);
  std::optional<std::vector<std::string>> interest_for_offer(const std::string& space,
                                                             const SyncRoute& route);
  // The data layer's hooks: a flushed delta and a change to offer.
  void push_local_delta(const std::string& space, const std::string& doc, ByteView delta,
                        const std::optional<std::string>& origin);
  void announce_space_change(const std::string& space, const std::optional<std::string>& origin,
                             std::string_view cause);
  // A trigger of the 1:1 table (a session confirmed, the peer rediscovered):
  // the peer's space is offered when the peer takes data and its gate is open.
  void offer_to_peer_when_due(const std::string& peer, std::string_view cause);
  void on_session_confirmed(const std::string& peer, std::string_view trigger) {
    offer_to_peer_when_due(peer, trigger);
  }
  // Start of the protocol: every stored space named by a peer is offered.
  void offer_stored_peer_spaces(std::string_view cause);

  // ---- catch-up
  void catch_up_doc(const std::string& space, const SyncRoute& route, const std::string& doc,
                    const std::optional<Bytes>& peer_version);
  void catch_up_by_snapshot(const std::string& space, const SyncRoute& route,
                            const std::string& doc);
  void serve_snapshot_request(const std::string& space, const SyncRoute& route,
                              const std::string& doc);

  // ---- receiving
  void receive_version_offer(const std::string& space, const SyncRoute& route, bool reply,
                             bool partial, std::optional<std::vector<std::string>> want,
                             const std::map<std::string, std::string>& docs,
                             const std::map<std::string, std::string>& gone);
  void receive_blob_frame(const std::string& space, const SyncRoute& route, const std::string& doc,
                          const std::string& blob_text, bool snapshot);
  // Also the entry of a snapshot carried over the media path (route Peer).
  // Why the blob was refused, when it was; a blob already held, or one whose
  // gap or snapshot was asked for, is not refused.
  Result<void, std::string> apply_remote_blob(const std::string& space, const SyncRoute& route,
                                              const std::string& doc, Bytes blob, bool snapshot);
  // A snapshot that came over the media path: apply_remote_blob in the
  // peer's 1:1 space, route Peer.
  Result<void, std::string> apply_carried_snapshot(const std::string& peer, const std::string& doc,
                                                   Bytes snapshot) override;
  void request_gap(const std::string& space, const SyncRoute& route, const std::string& doc);

  // ---- routing and the tick
  std::optional<SyncRoute> route_for_space(const std::string& space,
                                           const std::optional<std::string>& origin);
  // Sends a key package to each member of unknown capability that was not
  // probed within the offer period: a member's answer can itself trigger
  // another offer, so an unthrottled probe would feed on its own answers.
  void probe_unknown_members(const std::string& space, const std::vector<std::string>& roster);
  // A full offer of the group's space to one member ("member_added",
  // "group_joined", "peer_rediscovered"), under the group gate and the
  // member's 30-second stamp; nothing while the data layer is off.
  void offer_versions_to_member(const std::string& group_id, const std::string& member,
                                const std::string& cause);
  // The data-sync step of the tick: quiet commits, owed replies, pruning.
  void settle_data_sync(MonoTime now);
  // A frame to `space` over `route` was sealed but lost (no transport took
  // it and the outbox had no room): the offer stamp and the catch-up memo
  // of that key go, so its repeat is not held back.
  void frame_lost(const std::string& space, const SyncRoute& route);
  // The capability bookkeeping forgot the peer: its stamps and gates go.
  void forget_peer(const std::string& peer);
  // The capability bookkeeping forgot every peer: all stamps and gates go.
  void forget_all_peers();
  // Empties every data-sync table (DataStore::wipe_all).
  void clear();

  const Counters& counters() const { return counters_; }
  // Runs between the in-flight write and the import (a crash test stops
  // the process there).
  void TEST_set_import_hook(std::function<void()> hook) { import_hook_ = std::move(hook); }
  size_t TEST_offer_stamp_count() const { return offer_stamps_.size(); }
  std::optional<MonoTime> TEST_offer_stamp(const std::string& key) const {
    auto it = offer_stamps_.find(key);
    if (it == offer_stamps_.end()) return std::nullopt;
    return it->second;
  }
  size_t TEST_inbound_gate_count() const { return inbound_.size() + catch_up_memo_.size(); }
  size_t TEST_probe_stamp_count() const { return probe_stamps_.size(); }

  // The quarantine key of a blob: for an updates blob, the identity of the
  // changes it carries (datastore::change_identity_key), so that the same
  // changes re-sent in other bytes stay refused; otherwise the first 16
  // bytes of the blob's SHA-256, as 32 lowercase hex characters.
  static std::string blob_fingerprint(ByteView blob);
  // The same key from the blob's spans when they were already read
  // (datastore::read_change_spans on these bytes).
  static std::string blob_fingerprint(
      ByteView blob, const std::optional<std::vector<datastore::ChangeSpan>>& spans);

 private:
  // The document name and the space's ceiling, checked once per remote blob
  // (for a frame, before its blob is decoded).
  bool admits_remote_document(const std::string& space, const std::string& doc);
  // A blob whose document was admitted: interest, quarantine, removal floor,
  // import.
  Result<void, std::string> apply_admitted_blob(const std::string& space, const SyncRoute& route,
                                                const std::string& doc, Bytes blob, bool snapshot);

  struct QuietCommits {
    MonoTime deadline;
    std::set<std::string> docs;
  };
  // The last full reply sent toward a key for a space, and whether one is owed.
  struct InboundGate {
    MonoTime replied_at;
    bool owed = false;
    SyncRoute route;
  };
  struct CatchUpStamp {
    MonoTime at;
    std::optional<std::string> offered;  // the version text; none: not listed
  };

  bool is_due(MonoTime stamp, MonoTime now) const;
  static std::string gate_key(const std::string& space, const SyncRoute& route);
  void send_full_reply(const std::string& space, const SyncRoute& route);
  bool catch_up_allowed(const std::string& key, const std::string& doc,
                        const std::optional<std::string>& offered);
  std::map<std::string, std::string> document_versions(const std::string& space, const char* cause,
                                                       bool* failed);
  void apply_offered_removal(const std::string& space, const std::string& doc,
                             const std::string& floor_text);
  bool group_gate_open(const std::vector<std::string>& roster) const;

  datastore::DataLayer& layer_;
  DataSyncShared shared_;
  DataEvents& events_;
  DataSyncSenders senders_;
  AttachmentFrames* attachments_ = nullptr;
  std::map<std::string, MonoTime> offer_stamps_;
  std::map<std::string, QuietCommits> quiet_commits_;
  // Key: gate key, U+0001, space.
  std::map<std::string, InboundGate> inbound_;
  // Key: gate key, U+0001, space, U+0001, document.
  std::map<std::string, CatchUpStamp> catch_up_memo_;
  // Member -> when it was last sent a key package as a capability probe.
  std::map<std::string, MonoTime> probe_stamps_;
  Counters counters_;
  std::function<void()> import_hook_;
};

}  // namespace brenvik
