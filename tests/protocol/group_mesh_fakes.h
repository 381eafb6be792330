// Fakes of the group mesh's two doors: an MLS layer that answers each call
// with whatever the test sets (every outcome the mesh tells apart), and an
// environment that records sends, events, backfills and data frames and
// fails sends on demand.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "message_model/message_id.h"
#include "protocol/groups/group_mesh.h"
#include "util/clock.h"
#include "util/uuid.h"

namespace brenvik::testing {

// Stands in for both the MLS source and the MLS layer: lock() hands out a lease on this same
// object, so calls made through the lease read and change the state that a test sets and inspects
// directly. Groups live in `groups` under their id. The optional error and result fields override
// the normal answers, and most calls are recorded before such an override is applied.
class FakeGroupMls final : public GroupMls, public GroupMlsSource {
 public:
  // What the fake holds for one group. `metadata` stays empty after join_group; the name, role and
  // creator setters fill it in on first use.
  struct Group {
    mls::MlsGroupInfo info;
    std::optional<mls::GroupMetadata> metadata;
  };

  // GroupMlsSource
  Result<GroupMlsLease, ProtocolError> lock() override {
    // Counted before the initialized check, so refused locks count too.
    ++locks;
    if (!initialized) return Err(ProtocolError::mls_not_initialized());
    // The lease refers to this fake and does not own it, so the fake must outlive every lease it
    // gives out.
    return GroupMlsLease(*this, nullptr);
  }

  // GroupMls
  Result<mls::MlsGroupInfo, mls::MlsError> create_group(std::string_view name) override {
    Group g;
    // The id is random, so a test has to take it from the returned info. Two groups with the same
    // name remain separate entries.
    g.info.group_id = "group:" + Uuid::random_v4().to_string();
    g.info.members = {local};
    g.info.name = std::string(name);
    g.metadata = mls::GroupMetadata::new_for_creator(std::string(name), local, 1);
    groups[g.info.group_id] = g;
    return g.info;
  }
  // Ids come out in the map's sorted order, not in the order the groups were created.
  Result<std::vector<std::string>, mls::MlsError> list_groups() override {
    std::vector<std::string> out;
    for (const auto& [id, g] : groups) out.push_back(id);
    return out;
  }
  Result<std::optional<mls::MlsGroupInfo>, mls::MlsError> group_info(std::string_view id) override {
    ++info_reads;
    // A set error wins over the lookup. An unknown group is a success with an empty optional, so
    // callers can tell a failing store from a group that is not held.
    if (info_error) return Err(*info_error);
    auto it = groups.find(std::string(id));
    if (it == groups.end()) return std::optional<mls::MlsGroupInfo>();
    return std::optional<mls::MlsGroupInfo>(it->second.info);
  }
  Result<std::optional<mls::GroupMetadata>, mls::MlsError> group_metadata(
      std::string_view id) override {
    auto it = groups.find(std::string(id));
    if (it == groups.end()) return std::optional<mls::GroupMetadata>();
    return it->second.metadata;
  }
  Result<void, mls::MlsError> set_group_name(std::string_view id, std::string_view name) override {
    // operator[] adds an entry for an id not yet held, so naming an unknown group succeeds and
    // group_info finds it from then on.
    auto& md = groups[std::string(id)].metadata;
    if (!md) md = mls::GroupMetadata::new_group(std::nullopt, 1);
    md->name = std::string(name);
    return {};
  }
  Result<GroupCiphertext, mls::MlsError> encrypt_group_message(std::string_view,
                                                               ByteView plaintext) override {
    // The plaintext is recorded first, so a test can read what was sealed even when the ciphertext
    // is replaced by filler.
    encrypted.emplace_back(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    // With ciphertext_size set to 5000, for example, the result is 5000 filler bytes whatever the
    // plaintext was. Otherwise the plaintext doubles as the ciphertext, which
    // process_group_message hands back unchanged by default.
    if (ciphertext_size) return GroupCiphertext{Bytes(*ciphertext_size, 0x5a), epoch};
    return GroupCiphertext{Bytes(plaintext.begin(), plaintext.end()), epoch};
  }
  Result<std::optional<Bytes>, mls::MlsError> process_group_message(std::string_view,
                                                                    ByteView mls_message,
                                                                    std::string_view sender,
                                                                    int64_t) override {
    // Recorded before any answer is chosen, so failed calls show up as well. After that the hook
    // goes first, then the fixed result, which is copied and so repeats on each call, and last the
    // echo of the input.
    processed.emplace_back(sender);
    if (process_hook) return process_hook(mls_message);
    if (process_result) return *process_result;
    return std::optional<Bytes>(Bytes(mls_message.begin(), mls_message.end()));
  }
  // Looks only at mls_framing, never at the bytes. The epoch is the one encrypt_group_message
  // stamps, so a fake ciphertext reads back as current until a test changes `epoch`.
  Result<uint64_t, std::string> read_mls_message_epoch(ByteView) override {
    if (mls_framing) return epoch;
    return Err(std::string("not an MLS message"));
  }
  Result<GroupAddition, mls::MlsError> add_member(std::string_view id, std::string_view user,
                                                  ByteView) override {
    if (membership_error) return Err(*membership_error);
    // Assigned whether or not the replacement is set: with info_error_after_change unset, this
    // clears an error that was set earlier.
    info_error = info_error_after_change;
    // at() throws std::out_of_range for an unknown id, so the group must exist before a member is
    // added.
    Group& g = groups.at(std::string(id));
    g.info.members.emplace_back(user);
    // Raised before the commit is built, so the commit carries the new epoch: adding "bob" at
    // epoch 4 returns the bytes "add:bob" with epoch 5.
    ++g.info.epoch;
    return GroupAddition{GroupCommit{as_bytes_copy("add:" + std::string(user)), g.info.epoch},
                         as_bytes_copy("welcome"), g.info.name};
  }
  Result<GroupCommit, mls::MlsError> remove_member(std::string_view id,
                                                   std::string_view user) override {
    if (membership_error) return Err(*membership_error);
    info_error = info_error_after_change;
    Group& g = groups.at(std::string(id));
    // std::erase returns how many entries it removed. Zero means the user was not a member, and
    // the epoch then stays as it was.
    if (std::erase(g.info.members, std::string(user)) == 0)
      return Err(mls::MlsError::with_text(mls::MlsError::Kind::UserNotInGroup, std::string(user)));
    ++g.info.epoch;
    return GroupCommit{as_bytes_copy("remove:" + std::string(user)), g.info.epoch};
  }
  // Holds Welcome bytes across all groups, so the same bytes are refused a second time even under
  // another group id.
  std::set<Bytes> opened_welcomes;
  Result<std::vector<std::string>, mls::MlsError> join_group(
      const GroupJoinRequest& request) override {
    // Recorded before any check, so refused joins are listed too.
    joins.push_back(request);
    // Returns before the Welcome is marked as opened, so the same request can succeed once the
    // test clears the error.
    if (membership_error) return Err(*membership_error);
    // As the MLS layer: a Welcome opens once (its key package is spent).
    if (!opened_welcomes.insert(request.welcome).second)
      return Err(mls::MlsError::with_text(mls::MlsError::Kind::WelcomeProcessing,
                                          "key package already spent"));
    Group g;
    g.info.group_id = request.group_id;
    // The roster is exactly what the test set; the local user is not added. An entry already held
    // under this id is replaced, along with its metadata.
    g.info.members = join_roster;
    groups[request.group_id] = g;
    return join_roster;
  }
  Result<void, mls::MlsError> leave_group(std::string_view id) override {
    // Leaving an unknown group also succeeds. The group's entry in kept_records is not touched.
    groups.erase(std::string(id));
    return {};
  }
  Result<void, mls::MlsError> set_member_role(std::string_view id, std::string_view user,
                                              mls::GroupRole role) override {
    auto& md = groups[std::string(id)].metadata;
    if (!md) md = mls::GroupMetadata::new_group(std::nullopt, 1);
    md->roles[std::string(user)] = role;
    return {};
  }
  Result<void, mls::MlsError> remove_member_role(std::string_view id,
                                                 std::string_view user) override {
    auto& md = groups[std::string(id)].metadata;
    if (md) md->roles.erase(std::string(user));
    return {};
  }
  Result<void, mls::MlsError> set_group_creator(std::string_view id,
                                                std::string_view creator) override {
    auto& md = groups[std::string(id)].metadata;
    if (!md) md = mls::GroupMetadata::new_group(std::nullopt, 1);
    // The first creator stays: setting "ann" and then "bob" leaves "ann", and both calls succeed.
    if (!md->created_by) md->created_by = std::string(creator);
    return {};
  }
  Result<GroupCommit, mls::MlsError> self_update(std::string_view id) override {
    if (membership_error) return Err(*membership_error);
    Group& g = groups.at(std::string(id));
    // Only the epoch moves; the roster is unchanged. From epoch 4 the commit is "update:5" with
    // epoch 5.
    ++g.info.epoch;
    return GroupCommit{as_bytes_copy("update:" + std::to_string(g.info.epoch)), g.info.epoch};
  }
  Result<GroupCommit, mls::MlsError> self_update_keeping(
      std::string_view id, const std::function<Bytes(const GroupCommit&)>& kept) override {
    BRENVIK_TRY(GroupCommit c, self_update(id));
    // The callback needs the finished commit, so the update runs first. Its bytes replace the
    // group's earlier record.
    kept_records[std::string(id)] = kept(c);
    return c;
  }
  Result<std::optional<Bytes>, mls::MlsError> load_kept(std::string_view id) override {
    auto it = kept_records.find(std::string(id));
    if (it == kept_records.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  Result<void, mls::MlsError> store_kept(std::string_view id, ByteView value) override {
    // An empty value means delete, so load_kept afterwards returns no record instead of an empty
    // one.
    if (value.empty())
      kept_records.erase(std::string(id));
    else
      kept_records[std::string(id)] = Bytes(value.begin(), value.end());
    return {};
  }
  std::map<std::string, Bytes> kept_records;
  static Bytes as_bytes_copy(const std::string& s) { return Bytes(s.begin(), s.end()); }

  // A group held by the fake; `admins` become the metadata's role map.
  std::string add_group(std::vector<std::string> members, uint32_t unproven = 0) {
    // The roster is taken as given, so a test that wants the local user in the group must list it.
    // The metadata names the local user as creator either way.
    Group g;
    g.info.group_id = "group:" + Uuid::random_v4().to_string();
    g.info.members = std::move(members);
    g.info.unproven_member_count = unproven;
    g.metadata = mls::GroupMetadata::new_for_creator("Team", local, 1);
    groups[g.info.group_id] = g;
    return g.info.group_id;
  }

  std::string local = "me";
  bool initialized = true;
  bool mls_framing = true;
  // The epoch of message ciphertexts. It is separate from each group's info.epoch, so membership
  // changes do not move it.
  uint64_t epoch = 3;
  std::optional<size_t> ciphertext_size;
  // Unset: the ciphertext bytes come back as the plaintext.
  std::optional<Result<std::optional<Bytes>, mls::MlsError>> process_result;
  // Set: answers every process_group_message (after recording the sender).
  std::function<Result<std::optional<Bytes>, mls::MlsError>(ByteView)> process_hook;
  // Set: add_member, remove_member, join_group and self_update return it before changing a group.
  // leave_group and the metadata setters ignore it.
  std::optional<mls::MlsError> membership_error;
  // Set: group_info fails with it. A successful add or remove sets it to
  // `info_error_after_change` (a store that fails right after a change).
  std::optional<mls::MlsError> info_error;
  std::optional<mls::MlsError> info_error_after_change;
  std::vector<std::string> join_roster;
  std::vector<GroupJoinRequest> joins;
  std::map<std::string, Group> groups;
  std::vector<std::string> encrypted;
  // The senders passed to process_group_message, in call order, not the messages.
  std::vector<std::string> processed;
  int locks = 0;
  int info_reads = 0;
};

// The mesh's environment, control sender and acknowledgements in one fake.
class FakeGroupEnv final : public GroupMeshEnv, public ControlSender, public DeliveryAcks {
 public:
  struct Sent {
    std::string recipient;
    std::string content;
    MessagePriority priority;
  };

  const std::string& local_user_id() const override { return local; }
  const Clock& clock() const override { return clock_; }
  bool rich_payloads_enabled() const override { return rich; }
  Result<MessageId, ProtocolError> send_control(const std::string& recipient, std::string content,
                                                MessagePriority priority) override {
    // A failed send leaves nothing in `sent`, so that list holds only sends that succeeded.
    if (failing.contains(recipient))
      return Err(ProtocolError::transport(TransportError::send_failed("link down")));
    sent.push_back({recipient, std::move(content), priority});
    return new_message_id();
  }
  // The outbox's free room for the library's frames; none: unbounded.
  Result<void, ProtocolError> room_for_frames(size_t count) const override {
    // With room at 3, a count of 3 passes and 4 is refused. Sending does not use up room; it
    // changes only when the test sets it.
    if (!room || count <= *room) return {};
    return Err(ProtocolError::invalid_state("Nothing was changed: no room for " +
                                            std::to_string(count) + " frames"));
  }
  void emit(ProtocolEvent event) override {
    // Must run before the event is moved below, because `g` points into it. An id missing from
    // given_ids at this moment is noted as raised too early, even if it is given later.
    if (auto* g = event.get_if<event::GroupMessageReceived>();
        g && std::find(given_ids.begin(), given_ids.end(), g->message_id) == given_ids.end())
      raised_before_given.push_back(g->message_id);
    events.push_back(std::move(event));
  }
  // The ids of group messages raised before their id was given
  // (give_received_id).
  std::vector<std::string> raised_before_given;
  Result<void, ProtocolError> send_key_package(const std::string& user) override {
    backfilled.push_back(user);
    return {};
  }
  void receive_sync_frame(const std::string& group_id, const std::string& sender,
                          ByteView frame) override {
    // Joined into one string for easy comparison: group "g1", sender "bob" and frame "x" become
    // "g1|bob|x".
    sync_frames.push_back(group_id + "|" + sender + "|" +
                          std::string(reinterpret_cast<const char*>(frame.data()), frame.size()));
  }

  Result<void, ProtocolError> require_running() const override {
    if (!running) return Err(ProtocolError::not_started());
    return {};
  }
  Result<void, ProtocolError> validate_recipient(const std::string&) const override { return {}; }
  uint64_t max_group_members() const override { return max_members; }
  std::optional<PeerKeyPackage> peer_key_package(const std::string& peer) override {
    auto it = key_packages.find(peer);
    if (it == key_packages.end()) return std::nullopt;
    return it->second;
  }
  void drop_peer_key_package(const std::string& peer, bool) override { key_packages.erase(peer); }
  // The package bytes are ignored: whatever the peer has stored is removed, just as
  // drop_peer_key_package does.
  void spend_peer_key_package(const std::string& peer, ByteView) override {
    key_packages.erase(peer);
  }
  Result<void, ProtocolError> push_fresh_key_package(const std::string& peer) override {
    pushed.push_back(peer);
    return {};
  }
  bool peer_rich_capable(const std::string& peer) const override {
    return rich_peers.contains(peer);
  }
  void record_attested_versions(const std::string& peer, const VersionList& v,
                                bool is_rich) override {
    attested.push_back({peer, v, is_rich});
    // A peer becomes rich-capable only if it attests so while this side has rich payloads on. A
    // later attestation without it does not take the peer out again.
    if (is_rich && rich) rich_peers.insert(peer);
  }
  VersionList peer_data_versions(const std::string&) const override { return {}; }
  bool data_layer_enabled() const override { return false; }
  void offer_versions_to_group(const std::string&, const std::string&, std::string_view) override {}
  void give_received_id(const std::string& message_id) override { given_ids.push_back(message_id); }
  // The owed changes as a store holds them (one per change).
  void keep_owed_change(const OwedGroupChange& change) override {
    // Any entry for the same change is dropped first, so keeping it again replaces it and moves it
    // to the back.
    std::erase_if(owed, [&](const OwedGroupChange& c) { return same_change(c, change); });
    owed.push_back(change);
  }
  void forget_owed_change(const OwedGroupChange& change) override {
    std::erase_if(owed, [&](const OwedGroupChange& c) { return same_change(c, change); });
  }
  // Kind, group and leaving member together identify an owed change; differences in other fields
  // do not make it a new one.
  static bool same_change(const OwedGroupChange& a, const OwedGroupChange& b) {
    return a.kind == b.kind && a.group_id == b.group_id && a.leaving_member == b.leaving_member;
  }
  std::vector<OwedGroupChange> owed;
  std::vector<std::string> given_ids;
  void forget_received_id(const std::string& id) override { forgotten.push_back(id); }
  Result<void, ProtocolError> send_delivery_ack(const Message& m, TransportType) override {
    acked.push_back(display_message_id(m.id));
    return {};
  }
  Result<void, ProtocolError> send_deferred_ack(const std::string& recipient,
                                                const std::string& msg_id, TransportType) override {
    // Obeys the same `failing` set as send_control, while send_delivery_ack always succeeds.
    if (failing.contains(recipient))
      return Err(ProtocolError::transport(TransportError::send_failed("link down")));
    deferred_acks.push_back(msg_id);
    return {};
  }

  template <typename T>
  std::vector<T> events_of() const {
    // Copies of the events of type T, in the order they were emitted.
    std::vector<T> out;
    for (const auto& e : events)
      if (auto p = e.get_if<T>()) out.push_back(*p);
    return out;
  }
  // The sends whose content begins with `marker`.
  std::vector<Sent> sent_with(std::string_view marker) const {
    std::vector<Sent> out;
    for (const Sent& x : sent)
      if (x.content.starts_with(marker)) out.push_back(x);
    return out;
  }

  struct Attested {
    std::string peer;
    VersionList versions;
    bool rich = false;
  };
  std::vector<Attested> attested;
  std::set<std::string> rich_peers;
  bool running = true;
  uint64_t max_members = 1000;
  std::map<std::string, PeerKeyPackage> key_packages;
  std::vector<std::string> pushed;
  std::vector<std::string> forgotten;
  std::vector<std::string> acked;
  std::vector<std::string> deferred_acks;  // "ack_for" of each deferred acknowledgement
  std::string local = "me";
  bool rich = true;
  // Recipients whose control sends and deferred acknowledgements fail; a test can add or remove
  // names between calls.
  std::set<std::string> failing;
  std::optional<size_t> room;
  std::vector<Sent> sent;
  std::vector<ProtocolEvent> events;
  std::vector<std::string> backfilled;
  std::vector<std::string> sync_frames;
  // Public so that a test can reach the clock directly, since clock() hands it out only as const.
  ManualClock clock_;
};

}  // namespace brenvik::testing
