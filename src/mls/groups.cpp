// MlsManager: group lifecycle, membership changes and the metadata setters.
#include "mls/leaf_identity.h"
#include "mls/mls_manager.h"
#include "mls/kept_epochs.h"
#include "rfc9420/tls_codec.h"
#include "util/log.h"
#include "util/uuid.h"

namespace brenvik::mls {
namespace {

// The id text is checked by GroupId::create, and its error becomes an MlsError here so that
// BRENVIK_TRY can pass it straight out of the operations below.
Result<GroupId, MlsError> group_id_of(std::string_view text) {
  auto id = GroupId::create(std::string(text));
  if (!id.ok()) return Err(mls_error_from(id.error()));
  return std::move(id).value();
}

MlsError group_not_found(std::string_view id) {
  return MlsError::with_text(MlsError::Kind::GroupNotFound, std::string(id));
}

}  // namespace

// The group records and marker are written first, by create_mls_group, and the metadata second.
// The local group keeps the group's lock until the lambda returns, so no other operation that
// loads this group runs between the two writes.
Result<MlsGroupInfo, MlsError> MlsManager::create_group(std::string_view name) const {
  return as_one_operation(storage(), [&]() -> Result<MlsGroupInfo, MlsError> {
    // The "group:" prefix matters: is_session_group_id looks for "session:" in the first eight
    // bytes, so a group made here is never taken for a 1:1 session and takes part in epoch
    // keeping.
    BRENVIK_TRY(GroupId id, group_id_of("group:" + Uuid::random_v4().to_string()));
    BRENVIK_TRY(rfc9420::CredentialWithKey credential, credential_with_key());
    BRENVIK_TRY(crypto::Ed25519PrivateKey signer, signing_key());
    // One clock reading serves the whole call. The engine gets whole seconds and the metadata
    // milliseconds, so 1700000000123 ms reaches create_mls_group as 1700000000 s.
    const uint64_t now_ms = uint64_t(clock_.wall_unix_ms());
    BRENVIK_TRY(rfc9420::StoredGroup group,
                groups_.create_mls_group(id.str(), credential, signer, now_ms / 1000));
    GroupMetadata metadata = GroupMetadata::new_for_creator(std::string(name), user_id_, now_ms);
    BRENVIK_TRY_VOID(store_group_metadata(id.str(), metadata));
    // proven_group_members leaves the name empty and created_at_ms at 0, so both are filled in
    // from the metadata just stored. A later group_info then reports the same values.
    MlsGroupInfo info = GroupStore::proven_group_members(group.group(), id.str(), now_ms);
    info.name = metadata.name;
    info.created_at_ms = metadata.created_at_ms;
    info.last_activity_ms = metadata.last_activity_ms;
    BRENVIK_LOG(LogLevel::Info, kManagerLogTarget, {"message", "Created new group"},
                {"group_id", id.str()}, {"name", name});
    return info;
  });
}

namespace {
// The state a commit of ours is about to leave, kept once it has left it
// (none for a 1:1 session, which never has two committers).
Result<std::optional<KeptEpoch>, MlsError> state_to_leave(MlsStorage& storage,
                                                          std::string_view group_id,
                                                          const rfc9420::StoredGroup& group) {
  // None inside a successful result means there is nothing to keep, and keep_if then returns
  // without writing.
  if (is_session_group_id(group_id)) return std::optional<KeptEpoch>();
  // Callers must come here before they commit. Afterwards the group stands in the new epoch, and
  // the epoch number and records read here would be the new ones instead of those being left.
  BRENVIK_TRY(KeptEpoch kept, read_epoch_state(storage, group_id, group.group().epoch(),
                                               group.group().own_leaf_index()));
  return std::optional<KeptEpoch>(std::move(kept));
}

// The kept state is moved out of left, which still tests as set afterwards. Callers therefore fill
// in own_change and changed_member before the call and do not read left after it.
Result<void, MlsError> keep_if(MlsStorage& storage, std::string_view group_id,
                               std::optional<KeptEpoch>& left, ByteView commit, int64_t now_ms) {
  if (!left) return {};
  return keep_left_epoch(storage, group_id, std::move(*left), commit, now_ms);
}
}  // namespace

// Leaving is local: no commit is built and no message is returned for the other members. A failed
// step returns its error at once and the steps after it do not run.
Result<void, MlsError> MlsManager::leave_group(std::string_view group_id) const {
  return as_one_operation(storage(), [&]() -> Result<void, MlsError> {
    BRENVIK_TRY_VOID(groups_.delete_group(group_id));
    // For a session state_to_leave keeps no epoch and keep_until_sent is ignored, so there are no
    // such records to drop.
    if (!is_session_group_id(group_id)) {
      BRENVIK_TRY_VOID(drop_all_kept_epochs(storage(), group_id));
      BRENVIK_TRY_VOID(forget_undone_changes(group_id));
      BRENVIK_TRY_VOID(forget_sent_changes(group_id));
    }
    BRENVIK_LOG(LogLevel::Info, kManagerLogTarget, {"message", "Left group"},
                {"group_id", group_id});
    return {};
  });
}

// An id without a stored group gives none, not an error. A group without metadata still gives a
// summary, with no name, created_at_ms 0 and the current time as last activity.
Result<std::optional<MlsGroupInfo>, MlsError> MlsManager::group_info(
    std::string_view group_id) const {
  // info is declared outside the block because the group, and the lock it holds, are released at
  // the end of the block. The summary is a copy, and the metadata is read without the lock.
  MlsGroupInfo info;
  {
    BRENVIK_TRY(auto group, groups_.load_group(group_id));
    if (!group) return std::optional<MlsGroupInfo>();
    info =
        GroupStore::proven_group_members(group->group(), group_id, uint64_t(clock_.wall_unix_ms()));
  }
  // Unlike in add_member, metadata that cannot be read fails the call, since nothing has been
  // changed that the caller would lose.
  BRENVIK_TRY(auto metadata, group_metadata(group_id));
  if (metadata) {
    info.name = metadata->name;
    info.created_at_ms = metadata->created_at_ms;
    info.last_activity_ms = metadata->last_activity_ms;
  }
  return std::optional<MlsGroupInfo>(std::move(info));
}

// The checks and reads that can refuse the request come before add_members. From that call on the
// engine has moved the group to a new epoch, and what follows records the step and packs the
// messages.
Result<MlsManager::AddMemberOutput, MlsError> MlsManager::add_member(
    std::string_view group_id, std::string_view user_id, ByteView key_package_bytes,
    bool keep_until_sent) const {
  return as_one_operation(storage(), [&]() -> Result<MlsManager::AddMemberOutput, MlsError> {
    // The key package is checked against user_id before the group is loaded, so a bad package is
    // refused without taking the group's lock.
    BRENVIK_TRY(rfc9420::ValidatedKeyPackage kp,
                check_peer_key_package(key_package_bytes, user_id));
    BRENVIK_TRY(GroupId id, group_id_of(group_id));
    BRENVIK_TRY(auto group, groups_.load_group(group_id));
    if (!group) return Err(group_not_found(group_id));
    BRENVIK_TRY(crypto::Ed25519PrivateKey signer, signing_key());
    // Read before the commit, and only for the Welcome's name: an unreadable
    // record must not keep a commit from being made and handed back.
    std::optional<std::string> name;
    if (auto md = group_metadata(group_id); !md.ok())
      BRENVIK_LOG(LogLevel::Warn, kManagerLogTarget,
                  {"message", "Group metadata unreadable; the Welcome carries no group name"},
                  {"group_id", group_id}, {"error", md.error().message()});
    else if (md.value())
      name = md.value()->name;
    const uint64_t now_ms = uint64_t(clock_.wall_unix_ms());
    // This has to stand before add_members. With the group at epoch 4, left holds epoch 4, while
    // the epoch read after the commit is 5.
    BRENVIK_TRY(std::optional<KeptEpoch> left, state_to_leave(storage(), group_id, *group));
    auto added = group->add_members(std::span(&kp, 1), signer);
    if (!added.ok()) return Err(mls_error_from_engine(added.error(), MlsError::Kind::AddMember));
    // Read after the commit, so this is the epoch the commit leads to. The message, the sent
    // record and the marker all carry this same number.
    const uint64_t epoch = group->group().epoch();
    // A missing Welcome is handed out as empty bytes. The name is moved into the WelcomeMessage
    // here, which is why the sent record below takes it from out.welcome and not from the local
    // variable.
    AddMemberOutput out{
        WelcomeMessage{
            id,
            added.value().welcome ? rfc9420::encode_mls_message(*added.value().welcome) : Bytes(),
            user_id_, std::move(name), now_ms},
        EncryptedMessage{id, MlsMessageType::Commit, epoch,
                         rfc9420::encode_mls_message(added.value().commit), user_id_, now_ms}};
    // Records what the commit did and to whom. It must come before keep_if, which moves the state
    // away.
    if (left) {
      left->own_change = KeptEpoch::OwnChange::Added;
      left->changed_member = std::string(user_id);
    }
    BRENVIK_TRY_VOID(
        keep_if(storage(), group_id, left, out.commit.ciphertext, clock_.wall_unix_ms()));
    // The whole list is read, extended and stored again. The group's lock is still held, so two
    // commits on the same group cannot overwrite each other's entry. For a session the flag has no
    // effect.
    if (keep_until_sent && !is_session_group_id(group_id)) {
      BRENVIK_TRY(std::vector<SentChange> sent, sent_changes(group_id));
      sent.push_back(SentChange{epoch, std::string(user_id), out.commit.ciphertext,
                                  out.welcome.welcome_data, out.welcome.group_name});
      if (auto st = storage().store(kSentChangesType, group_id, encode_sent_changes(sent));
          !st.ok())
        return Err(MlsError::storage(std::move(st).error()));
    }
    groups_.refresh_group_marker(group_id, epoch);
    return out;
  });
}

// Follows the same order as add_member: read the state being left, commit, keep that state, record
// the sent change, refresh the marker.
Result<EncryptedMessage, MlsError> MlsManager::remove_member(std::string_view group_id,
                                                             std::string_view user_id,
                                                             bool keep_until_sent) const {
  return as_one_operation(storage(), [&]() -> Result<EncryptedMessage, MlsError> {
    BRENVIK_TRY(GroupId id, group_id_of(group_id));
    BRENVIK_TRY(auto group, groups_.load_group(group_id));
    if (!group) return Err(group_not_found(group_id));
    // A user can hold more than one leaf, so every leaf with this identity is collected and
    // removed in one commit. If the identity sits at leaves 2 and 5, the list is {2, 5} and a
    // single epoch step removes both.
    std::vector<uint32_t> leaves;
    for (const rfc9420::Member& m : group->group().members())
      if (std::ranges::equal(m.identity, as_bytes(user_id))) leaves.push_back(m.leaf_index);
    // Returned before anything is committed or written, so asking for a user who is not there
    // leaves the group as it was.
    if (leaves.empty())
      return Err(MlsError::with_text(MlsError::Kind::UserNotInGroup, std::string(user_id)));
    BRENVIK_TRY(crypto::Ed25519PrivateKey signer, signing_key());
    BRENVIK_TRY(std::optional<KeptEpoch> left, state_to_leave(storage(), group_id, *group));
    auto removed = group->remove_members(leaves, signer);
    if (!removed.ok())
      return Err(mls_error_from_engine(removed.error(), MlsError::Kind::RemoveMember));
    const uint64_t epoch = group->group().epoch();
    EncryptedMessage commit{id,       MlsMessageType::Commit,
                            epoch,    rfc9420::encode_mls_message(removed.value().commit),
                            user_id_, uint64_t(clock_.wall_unix_ms())};
    if (left) {
      left->own_change = KeptEpoch::OwnChange::Removed;
      left->changed_member = std::string(user_id);
    }
    BRENVIK_TRY_VOID(keep_if(storage(), group_id, left, commit.ciphertext, clock_.wall_unix_ms()));
    if (keep_until_sent && !is_session_group_id(group_id)) {
      BRENVIK_TRY(std::vector<SentChange> sent, sent_changes(group_id));
      // A removal has no Welcome, so its bytes are empty and the group name is none. The last
      // field marks the entry as a removal; add_member leaves that field to its default.
      sent.push_back(SentChange{epoch, std::string(user_id), commit.ciphertext, Bytes(),
                                std::nullopt, KeptEpoch::OwnChange::Removed});
      if (auto st = storage().store(kSentChangesType, group_id, encode_sent_changes(sent));
          !st.ok())
        return Err(MlsError::storage(std::move(st).error()));
    }
    groups_.refresh_group_marker(group_id, epoch);
    return commit;
  });
}

Result<EncryptedMessage, MlsError> MlsManager::self_update(std::string_view group_id) const {
  return as_one_operation(storage(), [&]() -> Result<EncryptedMessage, MlsError> {
    BRENVIK_TRY(GroupId id, group_id_of(group_id));
    BRENVIK_TRY(auto group, groups_.load_group(group_id));
    if (!group) return Err(group_not_found(group_id));
    BRENVIK_TRY(crypto::Ed25519PrivateKey signer, signing_key());
    // Read before the commit, so that unreadable metadata stops the call while the group is still
    // in its old epoch.
    BRENVIK_TRY(auto metadata, group_metadata(group_id));
    BRENVIK_TRY(std::optional<KeptEpoch> left, state_to_leave(storage(), group_id, *group));
    auto updated = group->self_update(signer);
    if (!updated.ok())
      return Err(mls_error_from_engine(updated.error(), MlsError::Kind::MlsLibrary,
                                       "Self-update failed: "));
    const uint64_t now_ms = uint64_t(clock_.wall_unix_ms());
    const uint64_t epoch = group->group().epoch();
    EncryptedMessage commit{id,       MlsMessageType::Commit,
                            epoch,    rfc9420::encode_mls_message(updated.value().commit),
                            user_id_, now_ms};
    // self_update sets neither own_change nor changed_member, because no member is added or
    // removed.
    BRENVIK_TRY_VOID(keep_if(storage(), group_id, left, commit.ciphertext, clock_.wall_unix_ms()));
    groups_.refresh_group_marker(group_id, epoch);
    if (metadata) {
      metadata->touch(now_ms);
      // The commit already exists and the group has moved on, so a failed activity update is only
      // logged. Returning the error would withhold a commit the other members need in order to
      // follow.
      if (auto st = store_group_metadata(group_id, *metadata); !st.ok())
        BRENVIK_LOG(LogLevel::Warn, kManagerLogTarget,
                    {"message", "Failed to record the group's activity after a key update"},
                    {"group_id", group_id}, {"error", st.error().message()});
    }
    BRENVIK_LOG(LogLevel::Debug, kManagerLogTarget, {"message", "Updated group keys"},
                {"group_id", group_id}, {"epoch", epoch});
    return commit;
  });
}

namespace {
// Shared read, change and write step of the setters below. When no metadata is stored, change
// receives a fresh record without a name, so a setter can be the first to create it. The group
// itself is not loaded here.
template <typename Change>
Result<void, MlsError> update_metadata(const MlsManager& m, std::string_view group_id,
                                       uint64_t now_ms, Change&& change) {
  BRENVIK_TRY(auto stored, m.group_metadata(group_id));
  GroupMetadata metadata =
      stored ? std::move(*stored) : GroupMetadata::new_group(std::nullopt, now_ms);
  // A change that returns false ends the call as a success with nothing written, and the last
  // activity stays as it was.
  if (!change(metadata)) return {};
  metadata.touch(now_ms);
  return m.store_group_metadata(group_id, metadata);
}
}  // namespace

Result<void, MlsError> MlsManager::set_group_name(std::string_view group_id,
                                                  std::string_view name) const {
  return update_metadata(*this, group_id, uint64_t(clock_.wall_unix_ms()), [&](GroupMetadata& md) {
    // An empty name is assigned as a name that is present but empty, which differs from having
    // none.
    md.name = std::string(name);
    return true;
  });
}

Result<void, MlsError> MlsManager::set_member_role(std::string_view group_id,
                                                   std::string_view user_id, GroupRole role) const {
  return update_metadata(*this, group_id, uint64_t(clock_.wall_unix_ms()), [&](GroupMetadata& md) {
    // Adds the role or replaces the one the user had. Whether the user is a member of the group is
    // not checked here.
    md.roles[std::string(user_id)] = role;
    return true;
  });
}

Result<void, MlsError> MlsManager::set_group_creator(std::string_view group_id,
                                                     std::string_view creator) const {
  return update_metadata(*this, group_id, uint64_t(clock_.wall_unix_ms()), [&](GroupMetadata& md) {
    // The first creator stays: a later call, even with another id, succeeds without writing
    // anything.
    if (md.created_by) return false;
    md.created_by = std::string(creator);
    return true;
  });
}

Result<void, MlsError> MlsManager::remove_member_role(std::string_view group_id,
                                                      std::string_view user_id) const {
  return update_metadata(*this, group_id, uint64_t(clock_.wall_unix_ms()), [&](GroupMetadata& md) {
    // Erasing a user who has no role removes nothing, but the callback still returns true, so the
    // record is touched and stored all the same.
    md.roles.erase(std::string(user_id));
    return true;
  });
}

}  // namespace brenvik::mls
