// GroupMls: the MLS operations the group mesh calls, and nothing else. The
// mesh takes the MLS lock through GroupMlsSource::lock() for each use and
// drops the lease before it sends or emits anything, so no MLS lock is
// ever held across a send or an event.
//
// Two implementations: the adapter over the MLS manager
// (mls_group_access.h) and the test fake, which can answer with every
// outcome the mesh tells apart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mls/group_metadata.h"
#include "mls/group_store.h"
#include "mls/kept_epochs.h"
#include "mls/mls_error.h"
#include "mls/seal_position.h"
#include "protocol/common/protocol_error.h"
#include "sealed/group_id.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik {

// The ciphertext of one group application message and the epoch it was
// made in.
struct GroupCiphertext {
  Bytes mls_message;
  uint64_t epoch = 0;
  // Where it sits in this member's sending ratchet of the group; none when
  // the layer does not tell.
  std::optional<mls::SealPosition> position{};
};

// A merged commit: its serialized MLS message and the epoch it was made in.
struct GroupCommit {
  Bytes mls_message;
  uint64_t epoch = 0;
};

// What adding a member hands back: the merged commit for the others and the
// Welcome for the newcomer.
struct GroupAddition {
  GroupCommit commit;
  Bytes welcome;
  std::optional<std::string> group_name;
};

// One Welcome for the MLS layer to join from.
struct GroupJoinRequest {
  std::string group_id;
  Bytes welcome;
  std::string inviter;
  std::optional<std::string> group_name;
  int64_t now_ms = 0;
  // The group is held here already: the Welcome replaces it, once it is
  // known to open (a Welcome that does not leaves the group as it was).
  bool replace_held = false;
};

class GroupMls {
 public:
  virtual ~GroupMls() = default;
  // A new group with the local user as only member, creator and admin;
  // its id is "group:" + a random version-4 UUID.
  virtual Result<mls::MlsGroupInfo, mls::MlsError> create_group(std::string_view name) = 0;
  // Stored groups outside the "session:" namespace, in storage order.
  virtual Result<std::vector<std::string>, mls::MlsError> list_groups() = 0;
  // None when the group is not stored.
  virtual Result<std::optional<mls::MlsGroupInfo>, mls::MlsError> group_info(
      std::string_view group_id) = 0;
  // None when no metadata record is stored.
  virtual Result<std::optional<mls::GroupMetadata>, mls::MlsError> group_metadata(
      std::string_view group_id) = 0;
  virtual Result<void, mls::MlsError> set_group_name(std::string_view group_id,
                                                     std::string_view name) = 0;
  virtual Result<GroupCiphertext, mls::MlsError> encrypt_group_message(std::string_view group_id,
                                                                       ByteView plaintext) = 0;
  // Where this member's next application message for the group would sit;
  // none when the group is not stored or the layer does not tell.
  virtual std::optional<mls::SealPosition> seal_position(std::string_view /*group_id*/) {
    return std::nullopt;
  }
  // An application message's plaintext, or none for a merged commit or a
  // stored proposal. `wire_sender` must be the MLS-authenticated sender.
  virtual Result<std::optional<Bytes>, mls::MlsError> process_group_message(
      std::string_view group_id, ByteView mls_message, std::string_view wire_sender,
      int64_t now_ms) = 0;
  // A commit leaving an epoch this member left by another commit: lost to
  // that one, or applied in its place (mls/kept_epochs.h). Not crossing for
  // anything else, which the caller then processes as usual.
  virtual Result<mls::CrossingCommit, mls::MlsError> settle_crossing_commit(
      std::string_view /*group_id*/, ByteView /*mls_message*/, std::string_view /*wire_sender*/) {
    return mls::CrossingCommit{};
  }
  // Whether a message of `wire_sender` sealed in an earlier epoch opens on
  // the state this member kept of that epoch (mls/kept_epochs.h): the
  // sender is merely behind on this member's branch. Nothing is stored.
  virtual bool opens_in_kept_epoch(std::string_view /*group_id*/, ByteView /*mls_message*/,
                                   std::string_view /*wire_sender*/) {
    return false;
  }
  // This member's own membership changes a crossing commit undid, waiting
  // to be made again; keep_undone_changes with those still waiting once
  // some are made (none: the record goes).
  virtual Result<std::vector<mls::CrossingCommit::Undone>, mls::MlsError> undone_changes(
      std::string_view /*group_id*/) {
    return std::vector<mls::CrossingCommit::Undone>();
  }
  virtual Result<void, mls::MlsError> keep_undone_changes(
      std::string_view /*group_id*/, const std::vector<mls::CrossingCommit::Undone>& /*waiting*/) {
    return {};
  }
  // Members this device added whose frames the outbox may not keep yet
  // (mls/kept_epochs.h, SentChange).
  virtual Result<std::vector<mls::SentChange>, mls::MlsError> sent_changes(
      std::string_view /*group_id*/) {
    return std::vector<mls::SentChange>();
  }
  virtual Result<void, mls::MlsError> forget_sent_changes(std::string_view /*group_id*/) {
    return {};
  }
  virtual Result<std::vector<std::string>, mls::MlsError> groups_with_sent_changes() {
    return std::vector<std::string>();
  }
  // Every other member showed it holds the epoch `confirmed` tags: when
  // that is still the current one, the kept states of the epochs before
  // the last few can go (mls/kept_epochs.h).
  virtual Result<void, mls::MlsError> release_confirmed_epochs(
      std::string_view /*group_id*/, const std::array<uint8_t, 8>& /*confirmed*/) {
    return {};
  }
  // Lets the MLS writes held back in this pass land now. A commit applied
  // is what a received commit gives: it must be in storage before its frame
  // can be answered as a duplicate after a kill.
  virtual void land_held_writes() {}
  // The epoch in the header of the MLS message `bytes` encode; an error
  // when they are not one MLS message.
  virtual Result<uint64_t, std::string> read_mls_message_epoch(ByteView bytes) = 0;

  // ---- membership: each change is merged before it returns ----
  // Adds the member from its key package; refuses an unusable package.
  virtual Result<GroupAddition, mls::MlsError> add_member(std::string_view group_id,
                                                          std::string_view user_id,
                                                          ByteView key_package) = 0;
  // Fails when the member is not in the group.
  virtual Result<GroupCommit, mls::MlsError> remove_member(std::string_view group_id,
                                                           std::string_view user_id) = 0;
  // Joins the group the Welcome carries; the proven roster of the joined
  // group, in leaf order.
  virtual Result<std::vector<std::string>, mls::MlsError> join_group(
      const GroupJoinRequest& request) = 0;
  // Deletes the group and its stored MLS state.
  virtual Result<void, mls::MlsError> leave_group(std::string_view group_id) = 0;
  virtual Result<void, mls::MlsError> set_member_role(std::string_view group_id,
                                                      std::string_view user_id,
                                                      mls::GroupRole role) = 0;
  virtual Result<void, mls::MlsError> remove_member_role(std::string_view group_id,
                                                         std::string_view user_id) = 0;
  // Keeps a creator already recorded.
  virtual Result<void, mls::MlsError> set_group_creator(std::string_view group_id,
                                                        std::string_view creator) = 0;
  // A key-update commit of the local leaf, merged; the commit and the
  // group's new epoch.
  virtual Result<GroupCommit, mls::MlsError> self_update(std::string_view group_id) = 0;

  // ---- what the mesh keeps beside a group's MLS state ----
  // A key update (as self_update) whose promise lands with it: `kept` is
  // given the merged commit and returns the group's kept record, stored in
  // the same operation of the MLS storage as the new epoch, so that a kill
  // leaves both or neither. An error leaves neither.
  virtual Result<GroupCommit, mls::MlsError> self_update_keeping(
      std::string_view group_id, const std::function<Bytes(const GroupCommit&)>& kept) = 0;
  // The group's kept record; none when none is stored.
  virtual Result<std::optional<Bytes>, mls::MlsError> load_kept(std::string_view group_id) = 0;
  // Replaces the group's kept record; an empty `value` deletes it.
  virtual Result<void, mls::MlsError> store_kept(std::string_view group_id, ByteView value) = 0;
};

// What lock() hands out: the operations, usable while the lease lives.
class GroupMlsLease {
 public:
  GroupMlsLease(GroupMls& mls, std::shared_ptr<void> hold) : mls_(&mls), hold_(std::move(hold)) {}
  GroupMls* operator->() const { return mls_; }

 private:
  GroupMls* mls_;
  std::shared_ptr<void> hold_;  // the read lock, released with the lease
};

class GroupMlsSource {
 public:
  virtual ~GroupMlsSource() = default;
  // "MLS encryption not initialized" (MlsNotInitialized) before MLS is set
  // up; "MLS lock poisoned" when the manager's lock is.
  virtual Result<GroupMlsLease, ProtocolError> lock() = 0;
};

// An MLS error as the core reports it ("MLS error: " + the MLS text).
ProtocolError group_mls_error(const mls::MlsError& e);
// A group id from its text, copied: the checked GroupId, or the check's own
// refusal (SealedError::InvalidGroupId, e.g. "Group ID cannot be empty").
// The two names take a borrowed view and a borrowed string; they agree.
Result<GroupId, SealedError> group_id_from_str(std::string_view text);
Result<GroupId, SealedError> group_id_from_string(const std::string& text);
// The group id checked as the MLS layer checks it; its refusal is an MLS
// error.
Result<void, ProtocolError> validate_group_id(std::string_view group_id);

}  // namespace brenvik
