// GroupMesh: serverless MLS groups carried over the mesh. It owns the group
// state the core keeps beside the MLS layer (the proven rosters, the seen
// window of inbound group messages, the unproven-leaf report table, the
// early-arrival buffer and the rich-capability record of peers), all in
// memory but for the changes it owes while the outbox has no room, which it
// hands to GroupMeshEnv to write; it runs the group operations over two
// narrow doors: GroupMlsSource for the MLS layer and GroupMeshEnv for the
// rest of the core.
//
// Every operation runs on the caller's thread under the facade's lock, so
// nothing here is locked. The MLS lease is always dropped before a send or
// an event. Log records carry the target kLogTarget.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "message_model/message.h"
#include "mls/group_metadata.h"
#include "mls/group_store.h"
#include "protocol/common/protocol_error.h"
#include "protocol/control/control_sender.h"
#include "protocol/delivery/delivery_acks.h"
#include "protocol/groups/group_forks.h"
#include "protocol/groups/group_lost_branch.h"
#include "protocol/groups/group_membership_state.h"
#include "protocol/groups/group_mesh_env.h"
#include "protocol/groups/group_mls.h"
#include "protocol/groups/group_reach.h"
#include "protocol/groups/group_seen_window.h"
#include "protocol/groups/group_send_hooks.h"
#include "protocol/records/dispatch_outcome.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

// Rich-content readiness of a group: every member but the local user is
// known to read rich payloads, and those that are not known.
struct GroupRichReadiness {
  bool rich_ready = false;
  std::vector<std::string> unknown_members;
  bool operator==(const GroupRichReadiness&) const = default;
};

// What one per-member fan-out handed over and what failed.
struct GroupFanOut {
  std::vector<MessageId> message_ids;  // one per copy handed over, roster order
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;
};

// A copy set aside because it could not be decrypted yet.
struct PendingGroupMessage {
  std::string group_id;
  std::string sender;
  std::string wire_id;
  std::string ciphertext;  // base64 as received
  std::optional<std::string> message_id;
  std::optional<int64_t> timestamp_ms;
  std::optional<std::string> reply_to;
  std::optional<ForwardInfo> forward_info;
  MonoTime received_at;
  std::optional<TransportType> ack_transport;
  // The relay server's time of a relay copy, the event's timestamp as it
  // stands; none for mesh copies.
  std::optional<std::string> relay_timestamp{};
  // When its sender's latest copy of it came in, when a later one than the
  // first did.
  std::optional<MonoTime> last_copy_at{};
  // A drain passed it over: its sender's latest copy had come in too long
  // ago (GroupMesh::kFreshCopySecs).
  bool held_back = false;
};

// What the MLS layer made of one inbound group ciphertext.
struct GroupDecryptOutcome {
  enum class Kind : uint8_t {
    Plaintext,
    NoPlaintext,
    Refused,
    Retry,
    NotMls,
    Unauthorized,
    Dropped
  };
  Kind kind = Kind::Dropped;
  Bytes plaintext;                   // Plaintext
  std::string committer;             // Unauthorized
  std::vector<std::string> added;    // Unauthorized
  std::vector<std::string> removed;  // Unauthorized

  static GroupDecryptOutcome of(Kind kind, Bytes plaintext = {}) {
    GroupDecryptOutcome o;
    o.kind = kind;
    o.plaintext = std::move(plaintext);
    return o;
  }
};

// A decrypted group text as the host sees it.
struct DecodedGroupBody {
  std::string content;
  std::optional<MediaMetadata> media_metadata;
  std::optional<std::string> content_type;
  std::optional<ForwardInfo> forward_info;
};

// A rich payload's own forward info wins over the one beside the
// ciphertext, even when it has none; its reply context is not used.
DecodedGroupBody decode_group_message_body(std::string_view plaintext,
                                           const std::optional<ForwardInfo>& payload_forward,
                                           std::string_view sender);

// The time of delivery to the host: RFC 3339 in UTC with the offset
// "+00:00" and a fraction of 3, 6 or 9 digits only when it is not zero.
std::string group_event_timestamp(int64_t unix_ns);

// The text without Unicode white space at either end (a byte that does not
// start a valid UTF-8 sequence counts as text).
std::string_view trim_unicode_space(std::string_view s);

class GroupMesh {
 public:
  // The longest group name create_group and rename_group take, in bytes.
  static constexpr size_t kMaxGroupNameBytes = 1024;
  static constexpr std::string_view kLogTarget = "brenvik_protocol::group_mesh";
  // Reading the stored rosters was the core's own step; hosts filter its
  // warning under the target it has always had.
  static constexpr std::string_view kRosterReadLogTarget = "brenvik_protocol::protocol";
  // Seen-window entries older than this are pruned; buffered copies and
  // leaf reports live as long.
  static constexpr int64_t kBufferLifetimeSecs = 300;
  static constexpr size_t kSeenWindowLimit = 10'000;
  static constexpr size_t kLeafReportLimit = 256;
  static constexpr size_t kPendingPerGroup = 16;
  // A buffered copy owed an acknowledgement is read only this soon after
  // its sender's latest copy of it came in. Later, its sender may have
  // given it up and told its host so; the copy then waits for the next one
  // (which it reads at once) or ages out unread.
  static constexpr int64_t kFreshCopySecs = 5;
  // Longest base64 ciphertext every receiver decodes: a longer one would be
  // refused and acknowledged by all of them, so the sender refuses it.
  static constexpr size_t kMaxCiphertextChars = 1'048'576;
  // Report sites of unproven leaves.
  static constexpr uint8_t kSiteWelcome = 0;
  static constexpr uint8_t kSiteCommit = 1;
  static constexpr uint8_t kSiteLocalState = 2;

  // Both must outlive the mesh.
  // REQUIRES: every argument outlives the mesh.
  GroupMesh(GroupMeshEnv& env, ControlSender& control, DeliveryAcks& acks, GroupMlsSource& mls)
      : env_(env), control_(control), acks_(acks), mls_(mls) {}
  GroupMesh(const GroupMesh&) = delete;
  GroupMesh& operator=(const GroupMesh&) = delete;

  // ------------------------------------------------ queries and creation
  Result<std::vector<std::string>, ProtocolError> list_groups();
  // None when the MLS layer holds no such group.
  Result<std::optional<mls::MlsGroupInfo>, ProtocolError> get_group_info(
      const std::string& group_id);
  // A copy of the role map; empty without metadata; "Group not found: "
  // when the group does not exist.
  Result<std::map<std::string, mls::GroupRole>, ProtocolError> get_group_roles(
      const std::string& group_id);
  // The listed role, else member; never falls back to the creator.
  Result<mls::GroupRole, ProtocolError> get_member_role(const std::string& group_id,
                                                        const std::string& user_id);
  // Listed as admin; when the role map names no admin, whether the user is
  // the recorded creator; false without metadata.
  Result<bool, ProtocolError> is_group_admin(const std::string& group_id,
                                             const std::string& user_id);
  // Refuses a name that is empty once trimmed; stores it untrimmed, fills
  // the roster, raises group_created.
  Result<mls::MlsGroupInfo, ProtocolError> create_group(const std::string& name);
  // Admins only; the name is stored before any notice leaves, and a failed
  // notice is logged, never undone.
  Result<void, ProtocolError> rename_group(const std::string& group_id,
                                           const std::string& new_name);
  // The roster entry, else the proven roster, else empty.
  std::vector<std::string> member_list(const std::string& group_id);

  // -------------------------------------------------------- leaf identity
  // The proven roster, stored as the group's roster entry on every call;
  // unproven leaves are reported (site 2). A failure changes nothing.
  Result<std::vector<std::string>, ProtocolError> check_group_leaf_identities(
      const std::string& group_id);
  // Reads the proven roster of every stored group that has no roster entry
  // yet, once per mesh: rosters are learned from group traffic and are not
  // kept across a restart, so until then a rediscovered member would be
  // offered none of its groups. A failed listing (no MLS layer yet) is tried
  // again at the next call; an unreadable roster is logged.
  void read_stored_rosters();
  // At most one report per (group, subject, site) in 300 s, in a table of
  // at most 256 keys; true when the security_warning was raised.
  bool report_unproven_leaves(const std::string& group_id, const std::string& subject, uint8_t site,
                              std::string reason);

  // ------------------------------------------------------------ receiving
  // One "__GRP_MLS_MSG__" copy: `body` is the text after the marker.
  DispatchOutcome handle_group_message(const Message& message, const std::string& sender,
                                       std::string_view body, std::optional<TransportType> arrival);
  // Logs every outcome but Plaintext and Unauthorized.
  GroupDecryptOutcome decrypt_group_message(const std::string& group_id, Bytes ciphertext,
                                            const std::string& sender);

  // ----------------------------------------------- early-arrival buffer
  // The buffer's intake (group_pending.cpp). After it, at most 32 groups,
  // kPendingPerGroup copies per group, 256 copies and 8 MiB of ciphertext
  // text in all: full buffers evict (the largest group first), and every
  // evicted copy's wire id is forgotten so that its resend counts as new.
  // A copy larger than the whole budget is dropped with its id kept.
  void buffer_pending_group_message(PendingGroupMessage pending);
  // Whether the group's queue holds a copy whose wire or logical id is one
  // of the two given.
  bool is_pending(const std::string& group_id, std::string_view wire_id,
                  const std::optional<std::string>& message_id) const;
  // Entries of the seen window, buffered commits and buffered copies 300 s
  // old or older go, and above 10,000 window entries only the newest
  // 10,000 stay; a group that lost a retried commit becomes a fork suspect.
  // Sends no acknowledgement.
  void prune_group_buffers();
  // Whether the group's queue holds a copy whose wire id, or logical id,
  // is `id`.
  bool is_group_message_pending(const std::string& group_id, std::string_view id) const;
  // Whether the group's queue holds a copy of `wire_id` from `sender` with
  // another ciphertext than `ciphertext` and none with this one (its sender
  // sealed it again, or a carrier replays an older seal: either may be the
  // one that opens, so the arriving copy is read and kept beside it).
  bool has_pending_sealed_otherwise(const std::string& group_id, std::string_view wire_id,
                                    const std::string& sender, const std::string& ciphertext) const;
  // Notes that `sender` sent `wire_id` again, arriving over `arrival`;
  // true when a drain had held such a copy back, so that it may be read now.
  bool note_copy_again(const std::string& group_id, std::string_view wire_id,
                       const std::string& sender, std::optional<TransportType> arrival);
  // Takes every copy of `wire_id` from `sender` out of the group's queue
  // (one of its copies was read).
  void drop_pending_copies(const std::string& group_id, std::string_view wire_id,
                           const std::string& sender);
  // The delivery acknowledgement withheld while a copy waited; nothing
  // without a transport (relay copies owe none). Failures are logged.
  void send_deferred_group_ack(const std::string& recipient, const std::string& msg_id,
                               std::optional<TransportType> transport);

  // -------------------------------------------------------------- sending
  // Refuses content beginning with a reserved marker; never builds a rich
  // payload. Returns the ids of the copies handed over.
  Result<std::vector<MessageId>, ProtocolError> send_group_message(
      const std::string& group_id, const std::string& content,
      std::optional<MessagePriority> priority, std::optional<std::string> reply_to);
  // The forward checks, then the rich decision over the roster.
  Result<std::vector<MessageId>, ProtocolError> forward_message_to_group(
      const Message& message, const std::string& group_id, std::optional<MessagePriority> priority);
  Result<GroupRichReadiness, ProtocolError> group_rich_readiness(const std::string& group_id);
  // The one door every group send seals through: when the next generation
  // would fall past what some member can open (its acknowledged generation
  // in this epoch, or the epoch's start, plus GroupReach::kSealReach), an
  // empty commit goes to every member first and the text is sealed in the
  // new epoch. A commit that cannot be made leaves the text sealed as before.
  Result<GroupCiphertext, ProtocolError> seal_group_text(const std::string& group_id,
                                                         const std::string& plaintext);
  // Encrypts once, then one copy per member.
  Result<std::vector<MessageId>, ProtocolError> send_group_payload(
      const std::string& group_id, const std::string& content, MessagePriority priority,
      std::optional<std::string> reply_to, std::optional<ForwardInfo> forward,
      std::optional<MediaMetadata> media, ContentType content_type);
  // Keeps beside each member copy of `out` how to seal `plaintext` again
  // as a new copy, should the member fall too far behind to open this one.
  void note_resealable_copies(const GroupFanOut& out, const std::string& group_id,
                              const mls::SealPosition& seal, const std::string& plaintext,
                              const std::optional<std::string>& reply_to,
                              const std::optional<ForwardInfo>& forward);
  // Gives `copy` (its group id and plaintext set) the two functions a resend
  // asks: where the group seals next, and a copy sealed now. Also how a copy
  // restored from storage regains them.
  void bind_resealable(ResealableCopy& copy);
  // One "__GRP_MLS_MSG__" per recipient other than the local user; a data
  // layer's frame (`replication`) waits in the room of replication frames.
  GroupFanOut send_group_member_copy(const std::string& group_id,
                                     const std::vector<std::string>& recipients,
                                     std::optional<std::string> logical_id,
                                     const std::string& ciphertext, uint64_t epoch,
                                     const std::optional<std::string>& reply_to,
                                     const std::optional<ForwardInfo>& forward,
                                     MessagePriority priority, bool replication = false);
  // Whether `count` copies of a replication frame may be sealed now
  // (ControlSender::replication_copies_fit).
  bool replication_copies_fit(size_t count) const { return control_.replication_copies_fit(count); }

  // ------------------------------------------------- rich capabilities
  // Peers able to read rich payloads: announced so in their last key
  // package, or attested by a group since. The environment keeps that
  // knowledge, so the key-package road and a restart see the same;
  // `mark_rich_capable` records an attestation as a group payload would.
  void mark_rich_capable(const std::string& peer) { record_attested(peer, VersionList{1}, true); }
  bool is_rich_capable(const std::string& peer) const { return env_.peer_rich_capable(peer); }
  // Members other than the local user not recorded as rich-capable, in
  // list order.
  std::vector<std::string> rich_unknown_members(const std::vector<std::string>& members) const;

  // --------------------------------------------------- membership changes
  // Admins only. Checks run before the MLS change; once it is merged the
  // commit goes to the other members whatever fails later, and the error
  // still comes back so the host knows the invitee is not in yet.
  Result<void, ProtocolError> invite_to_group(const std::string& group_id,
                                              const std::string& invitee);
  Result<void, ProtocolError> set_member_role(const std::string& group_id,
                                              const std::string& target, mls::GroupRole role);
  Result<void, ProtocolError> remove_from_group(const std::string& group_id,
                                                const std::string& member);
  // Tells every other member first; the local group goes only when a notice
  // went out (or there was nobody to tell).
  Result<void, ProtocolError> leave_group(const std::string& group_id);
  // Resends Welcomes whose first send failed (a tick step).
  void resend_undelivered_welcomes();
  // Lets go of the copies membership changes kept of their frames once the
  // outbox wrote every one of them (a tick step, first of the tick); one
  // whose frame never reached the outbox is kept for the next launch.
  void confirm_sent_changes();
  // Sends again, once per run, the frames of additions a kill may have cut
  // from the outbox (a tick step).
  void resend_sent_changes_after_launch();
  // Makes again, once per run, the membership changes a crossing commit
  // undid that a kill or a restart left unmade (a tick step).
  void remake_undone_changes_after_launch();
  // Makes the undone changes still waiting (for a key package of the
  // member, or for room in the outbox) once a key package arrived, or
  // every minute (a tick step).
  void remake_waiting_undone_changes();

  // ------------------------------------------------------- commit intake
  // One "__GRP_MLS_COMMIT__" copy. A commit kept for later is Deferred:
  // its acknowledgement goes once it applies or is dropped for good.
  DispatchOutcome handle_group_commit(const Message& message, const std::string& sender,
                                      std::string_view body, std::optional<TransportType> arrival);
  // Retries the group's buffered commits, at most 8 passes.
  void drain_pending_commits(const std::string& group_id);
  CommitOutcome apply_group_commit(const std::string& sender, std::string_view body);
  // {committer is admin, change authorized}.
  std::pair<bool, bool> judge_roster_delta(const std::string& group_id,
                                           const std::string& committer,
                                           const std::vector<std::string>& added,
                                           const std::vector<std::string>& removed, bool matched);
  // At most one per (group, committer, enforced) in 300 s, 256 keys.
  void report_unauthorized_membership_change(const std::string& group_id,
                                             const std::string& committer,
                                             const std::vector<std::string>& added,
                                             const std::vector<std::string>& removed,
                                             std::string_view reason, bool enforced);
  // When no admin is left, the candidate smallest by bytes becomes admin.
  void auto_promote_admin(const std::string& group_id, const std::vector<std::string>& candidates);
  // Removes an id from the seen window and the deduplicator, so that a
  // re-delivery is processed as new.
  void forget_group_message_id(const std::string& id);
  // Retries the group's buffered copies after its state may have advanced:
  // delivers (and then acknowledges) what decrypts, one event per logical
  // message however many copies wait; a buffered commit that the MLS layer
  // consumes runs the commit drain and another pass.
  void drain_pending_group_messages(const std::string& group_id);
  void set_epoch_fork_hooks(EpochForkHooks* hooks) { fork_hooks_ = hooks; }
  // The relay side's hooks (send counters, relay broadcast, departures).
  void set_send_hooks(GroupSendHooks* hooks) { send_hooks_ = hooks; }

  // ------------------------------------------- relay-side window and roster
  // Whether the seen window holds the id; recording one prunes the window
  // when it passes its limit.
  bool group_message_seen(const std::string& id) const { return group_seen_window_.contains(id); }
  void note_group_message_seen(const std::string& id) { record_seen_pruned(id); }
  // The group's roster entry, or null; valid until the next mesh call.
  std::vector<std::string>* roster_entry(const std::string& group_id) {
    auto it = group_rosters_.find(group_id);
    return it == group_rosters_.end() ? nullptr : &it->second;
  }
  // Ids of the groups that have a roster entry.
  std::vector<std::string> roster_group_ids() const;

  // ------------------------------------------ Welcome and control notices
  void handle_group_welcome(const std::string& msg_id, const std::string& sender,
                            std::string_view body);
  void handle_group_leave(const std::string& msg_id, const std::string& sender,
                          std::string_view body);
  void handle_group_rename(const std::string& msg_id, const std::string& sender,
                           std::string_view body);
  void handle_group_role_change(const std::string& msg_id, const std::string& sender,
                                std::string_view body);
  // "__GROUP_MEMBER_REMOVED__" from an admin: when it names this device,
  // the group is deleted locally. `sender_proven` is false for a notice that
  // carried no verified signature: its sender is only claimed, so it is
  // judged and logged like any other but never acted on or reported.
  void handle_group_member_removed(const std::string& sender, std::string_view body,
                                   bool sender_proven);
  // The maintenance pass over the recorded leave elections.
  void run_leave_elections();
  // What a previous run owed its groups and wrote (GroupMeshEnv::
  // keep_owed_change), at launch: each waits again for room, a removal as
  // an election this device owes, a key update as a suspicion it leads.
  void restore_owed_changes(const std::vector<OwedGroupChange>& owed);

  // ---------------------------------------------------------- epoch forks
  // Records a suspicion for the group (replacing one it had; at 32 records
  // the earliest goes first) and raises group_epoch_fork_detected with the
  // local epoch, or null when it cannot be read. Callers skip a group that
  // already has a record.
  void detect_epoch_fork(const std::string& group_id);
  // The maintenance pass over the suspicions (group_forks.cpp): past 30 s
  // each is considered once; the smallest id of the roster issues a
  // key-update commit to every member; records 300 s old go, but for one
  // whose key update waits for room in the outbox, which is owed until it
  // is made or the fork closes otherwise.
  void resolve_epoch_forks();

  // ------------------------------------------- members of another branch
  // (group_lost_branch.cpp; see group_lost_branch.h.) A buffered frame of
  // `sender` (wire id `frame_id`, MLS message `ciphertext` in base64) that
  // arrived at `received_at` aged out unopened: when this device is the
  // group's first admin and the frame was sealed at an epoch not above its
  // own, the sender is owed a re-add.
  void note_unopened_expiry(const std::string& group_id, const std::string& sender,
                            const std::string& frame_id, std::string_view ciphertext,
                            MonoTime received_at);
  // A frame of `sender` opened here: it shares this device's branch.
  void note_frame_opened(const std::string& group_id, const std::string& sender);
  // The maintenance pass over the re-adds owed: each member whose key
  // package is held is removed and added again (its Welcome takes it onto
  // this device's branch); the others wait for one.
  void readd_lost_branch_members();
  // The base64 MLS message of a commit payload; empty when it does not read.
  static std::string commit_ciphertext(std::string_view body);

  // ----------------------------------------------------------- test hooks
  const std::unordered_map<std::string, std::vector<std::string>>& TEST_rosters() const {
    return group_rosters_;
  }
  const std::unordered_map<std::string, MonoTime>& TEST_seen_window() const {
    return group_seen_window_.entries();
  }
  size_t TEST_leaf_report_count() const { return unproven_leaf_reports_.size(); }
  size_t TEST_pending_count(const std::string& group_id) const;
  const GroupMembershipState& TEST_membership() const { return membership_; }
  const EpochForkSuspects& TEST_fork_suspects() const { return epoch_fork_suspects_; }
  // REQUIRES: `at` is not earlier than any time noted before.
  void TEST_note_seen(const std::string& id, MonoTime at) { group_seen_window_.record(id, at); }

 private:
  // The roster of a send: the entry, else the MLS layer's member list
  // (stored as the entry when `cache`).
  Result<std::vector<std::string>, ProtocolError> send_roster(const std::string& group_id,
                                                              bool cache);
  // The metadata of an existing group (none without a record), or "Group
  // not found: ".
  Result<std::optional<mls::GroupMetadata>, ProtocolError> role_lookup(const std::string& group_id);
  // Writes the ids of a group message about to be given to the host
  // (GroupMeshEnv::give_received_id), the logical one too when it differs.
  void give_ids(const std::string& wire_id, const std::string& logical_id);
  void record_seen(const std::string& id);
  // Records the id and prunes when the window passes its limit.
  void record_seen_pruned(const std::string& id);
  // Refuses a change made here whose frames the outbox could not all keep
  // should no carrier take them: one to each of `members` but this device,
  // and `extra` more. Asked before the change, so a refusal changes
  // nothing; once made, a change whose frame was lost would leave a member
  // unable to read the group.
  Result<void, ProtocolError> room_for_fan_out(const std::vector<std::string>& members,
                                               size_t extra) const;
  // Where the group seals next; none when the layer does not tell.
  std::optional<mls::SealPosition> next_seal(const std::string& group_id);
  // The check seal_group_text makes before it seals (group_reach.cpp).
  void keep_members_in_reach(const std::string& group_id);
  // The frames of an addition: the Welcome to the invitee and the commit
  // to the other members.
  std::string welcome_frame(const std::string& group_id, const std::string& invitee,
                            const std::optional<std::string>& group_name,
                            const Bytes& welcome_message, const std::vector<std::string>& roster,
                            std::map<std::string, GroupRole> roles,
                            std::optional<std::string> creator);
  std::string add_commit_frame(const std::string& group_id, const std::string& invitee,
                               const Bytes& commit_message, uint64_t epoch);
  // A removal's commit to every member who stays and, with
  // `notify_removed`, its notice to the member removed.
  void send_removal_frames(const std::string& group_id, const std::string& member,
                           const Bytes& commit_message, uint64_t epoch,
                           const std::vector<std::string>& roster, bool notify_removed = true);
  // This member's own membership changes that a crossing commit undid
  // (the branch they were on was given up), stored with the commit that
  // undid them, made again on the winning one.
  void remake_undone_changes(const std::string& group_id);
  // A member whose undone addition waits here is no longer to be added
  // (it left, or another admin removed it): the change goes; true when it
  // waited.
  bool forget_undone_addition(const std::string& group_id, const std::string& member);
  // Writes (owed) or drops the addition of `member` among the group's
  // undone changes: a re-add's addition is owed from before its removal
  // until it is made, so that a kill in between leaves it to the next
  // launch. False when the record could not be read or written.
  bool keep_owed_addition(const std::string& group_id, const std::string& member, bool owed);
  // Whether the addition of `member` is owed among the group's undone
  // changes.
  bool addition_owed(const std::string& group_id, const std::string& member);
  // Every other member acknowledged a copy sealed in the epoch `epoch_tag`
  // tags: the states kept from the epochs before the last few may go.
  void release_confirmed_epochs(const std::string& group_id,
                                const std::array<uint8_t, 8>& epoch_tag);
  // Makes the empty commit, sends it to every member but this device and
  // keeps it for the members that may miss it.
  // The "__GRP_COMMIT__" frame of an empty commit (a key update) this device
  // made for `group_id`, as every member is sent it.
  static std::string key_update_frame(const std::string& group_id, const GroupCommit& commit);
  void commit_for_reach(const std::string& group_id, const std::vector<std::string>& roster,
                        const std::vector<std::string>& behind, const mls::SealPosition& before);
  // Forgets the members that acknowledged a copy of the current epoch (and
  // the group's record once none is left); sends the kept commits again to
  // a member none of whose copies waits any more, at most once per pause.
  // The group's kept commits: those of this run, else the stored ones
  // (read once per run); null when none are kept.
  GroupReach* kept_reach(const std::string& group_id);
  // Replaces the group's stored record by `reach` (deletes it when null or
  // when nothing is owed).
  void store_reach(const std::string& group_id, const GroupReach* reach);
  // After a commit that crossed the one applied here settled it: tells the
  // host, and drops the kept commits of the branch given up.
  void settle_crossed_branch(const std::string& group_id, const mls::CrossingCommit& crossing);
  void resend_missed_commits(const std::string& group_id, GroupReach& reach,
                             const std::vector<std::string>& roster,
                             const mls::SealPosition& now_at);
  // Records a leave election (at 64 the earliest started goes first); one
  // this device owes (awaiting_room) is written.
  void hold_leave_election(PendingLeaveElection election);
  // Ends the election of (group, leaver); one this device owed is deleted.
  void end_leave_election(const std::pair<std::string, std::string>& key);
  // The election this device owes from now on: written, and kept past its
  // lifetime until the removal is made.
  void owe_removal(PendingLeaveElection& e);
  static OwedGroupChange owed_removal(const PendingLeaveElection& e);
  // One pass over an election whose removal this device owes (awaiting
  // room): made once the outbox has room for it, dropped once the leaver is
  // gone from the roster.
  void run_owed_removal(const PendingLeaveElection& e);
  // Sends `content` to each recipient; a failed copy gets one more try
  // after the pass. `log` names the first failure. Each copy is a frame of
  // a membership change (note_change_frame).
  void fan_out_commit(const std::string& group_id, const std::vector<std::string>& recipients,
                      const std::string& content, std::string_view log);
  // Notes where a frame of a membership change of `group_id` went; the
  // kept copy of the change waits for it (confirm_sent_changes).
  void note_change_frame(const std::string& group_id, const Result<MessageId, ProtocolError>& sent);
  // Buffers a commit the applier asked to retry; false when it was dropped.
  bool buffer_pending_commit(const std::string& group_id, PendingCommit commit);
  // Forgets the group's per-group state after it left this device.
  void drop_local_group_state(const std::string& group_id);
  // Acknowledges a buffered commit that leaves the buffer for good.
  void settle_commit_ack(const PendingCommit& commit);
  // The capability maps a Welcome carries for the roster, `skip` left out.
  void welcome_capabilities(const std::vector<std::string>& roster, const std::string& skip,
                            std::map<std::string, VersionList>& rich,
                            std::map<std::string, VersionList>& data) const;
  void record_attested(const std::string& peer, const VersionList& versions, bool rich);
  // The roster the maintenance pass goes by: the proven roster, else the
  // roster entry, else none.
  std::optional<std::vector<std::string>> maintenance_roster(const std::string& group_id);
  // One buffered copy that decrypted: the event, then the acknowledgement.
  void deliver_buffered(const std::string& group_id, PendingGroupMessage& entry,
                        std::string_view text, std::unordered_set<std::string>& delivered);

  GroupMeshEnv& env_;
  // Control frames to members, and the acknowledgements of held-back
  // messages, leave through the send path below.
  ControlSender& control_;
  DeliveryAcks& acks_;
  GroupMlsSource& mls_;
  std::unordered_map<std::string, std::vector<std::string>> group_rosters_;
  GroupSeenWindow group_seen_window_;
  std::map<std::tuple<std::string, std::string, uint8_t>, MonoTime> unproven_leaf_reports_;
  std::unordered_map<std::string, std::deque<PendingGroupMessage>> pending_group_messages_;
  GroupMembershipState membership_;
  EpochForkSuspects epoch_fork_suspects_{*this, env_};
  EpochForkHooks* fork_hooks_ = &epoch_fork_suspects_;
  GroupSendHooks* send_hooks_ = nullptr;
  // The commits made to keep members within reach, by group id.
  std::unordered_map<std::string, GroupReach> reach_;
  // The groups whose stored record of kept commits this run has read.
  std::unordered_set<std::string> reach_read_;
  // The epoch (by tag) of each group every other member was last seen to
  // hold, once its older kept states were let go: let go once per epoch.
  std::unordered_map<std::string, std::array<uint8_t, 8>> confirmed_epoch_;
  // Members of another branch this device, as first admin, adds again.
  LostBranchMembers lost_branch_;
  // Set once this run looked for undone changes a kill left unmade.
  bool undone_checked_ = false;
  // Groups with undone changes that could not be made yet, the count of
  // key packages received when they were last tried, and when.
  std::unordered_set<std::string> undone_waiting_;
  uint64_t undone_packages_seen_ = 0;
  MonoTime undone_tried_at_{};
  // The frames of the membership changes that kept a copy of them this
  // run, by group: the copy goes once the outbox keeps every one of them.
  struct ChangeFrames {
    std::vector<MessageId> handed;
    bool all_handed = true;  // false once one never reached the outbox
  };
  std::unordered_map<std::string, ChangeFrames> changes_sent_;
  // Set by the first read_stored_rosters whose group listing succeeded.
  bool stored_rosters_read_ = false;
  // Held by the ways to seal a copy again that the outbox keeps: they do
  // nothing once this mesh is gone.
  std::shared_ptr<const GroupMesh*> self_ = std::make_shared<const GroupMesh*>(this);
};

}  // namespace brenvik
