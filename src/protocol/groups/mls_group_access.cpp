/*
 * Carries out the group mesh's MLS operations on the device's MLS manager.
 * ManagerGroupMlsSource::lock() takes a lease on the manager and wraps it in a ManagerGroupMls,
 * whose methods forward to the manager and reshape its results into the mesh's own types. An
 * operation is valid only while that lease is held. Opening messages and settling crossing commits
 * also go through the shared held writes, which land_held_writes() flushes. The helpers at the top
 * check group ids and turn their errors into MLS or protocol errors.
 */
#include "protocol/groups/mls_group_access.h"

#include "mls/mls_manager.h"
#include "protocol/mls_state/mls_call.h"
#include "rfc9420/mls_message.h"
#include "sealed/group_id.h"
#include "util/uuid.h"

namespace brenvik {

ProtocolError group_mls_error(const mls::MlsError& e) {
  return ProtocolError::mls(e);
}

Result<GroupId, SealedError> group_id_from_str(std::string_view text) {
  return GroupId::create(std::string(text));
}

Result<GroupId, SealedError> group_id_from_string(const std::string& text) {
  return GroupId::create(text);
}

// Builds the id only to learn whether it is well formed and throws it away. It says nothing about
// whether the group exists.
Result<void, ProtocolError> validate_group_id(std::string_view group_id) {
  auto id = group_id_from_str(group_id);
  if (!id.ok()) return Err(group_mls_error(mls::mls_error_from(id.error())));
  return {};
}

namespace {

// The MLS storage type of the records the mesh keeps beside a group's
// state (the group id is the key).
constexpr std::string_view kKeptRecordType = "group_reach";

// The same check as validate_group_id, but it keeps the id and reports an MlsError, the error type
// of the lease's operations.
Result<GroupId, mls::MlsError> parse_group_id(std::string_view text) {
  auto id = group_id_from_str(text);
  if (!id.ok()) return Err(mls::mls_error_from(id.error()));
  return std::move(id).value();
}

// The manager's operations, for one lease: the lease keeps the manager
// and its read lock alive.
class ManagerGroupMls final : public GroupMls {
 public:
  // `held` is borrowed and may be null, so whatever owns the held writes must outlive the lease.
  ManagerGroupMls(MlsManagerLease lease, HeldMlsWrites* held)
      : lease_(std::move(lease)), held_(held) {}

  Result<mls::MlsGroupInfo, mls::MlsError> create_group(std::string_view name) override {
    return m().create_group(name);
  }
  Result<std::vector<std::string>, mls::MlsError> list_groups() override {
    return m().list_groups();
  }
  Result<std::optional<mls::MlsGroupInfo>, mls::MlsError> group_info(
      std::string_view group_id) override {
    return m().group_info(group_id);
  }
  Result<std::optional<mls::GroupMetadata>, mls::MlsError> group_metadata(
      std::string_view group_id) override {
    return m().group_metadata(group_id);
  }
  Result<void, mls::MlsError> set_group_name(std::string_view group_id,
                                             std::string_view name) override {
    return m().set_group_name(group_id, name);
  }
  Result<GroupCiphertext, mls::MlsError> encrypt_group_message(std::string_view group_id,
                                                               ByteView plaintext) override {
    // Filled in by the manager during the encryption, so it belongs to this very ciphertext.
    // Asking for the position afterwards would be a second call and could not be tied to it in the
    // same way.
    mls::SealPosition position;
    BRENVIK_TRY(EncryptedMessage e, m().encrypt_group_message(group_id, plaintext, &position));
    return GroupCiphertext{std::move(e.ciphertext), e.epoch, position};
  }
  // A manager error reads as no position; callers cannot tell the two apart.
  std::optional<mls::SealPosition> seal_position(std::string_view group_id) override {
    auto r = m().group_seal_position(group_id);
    if (!r.ok()) return std::nullopt;
    return *r;
  }
  Result<std::optional<Bytes>, mls::MlsError> process_group_message(std::string_view group_id,
                                                                    ByteView mls_message,
                                                                    std::string_view wire_sender,
                                                                    int64_t now_ms) override {
    BRENVIK_TRY(GroupId id, parse_group_id(group_id));
    // The epoch field is given as 0 here; the message bytes and the sender are what the caller
    // supplied. A negative time becomes 0 because the cast would otherwise wrap: -1 would turn
    // into 18446744073709551615.
    EncryptedMessage e{std::move(id),
                       MlsMessageType::Application,
                       0,
                       Bytes(mls_message.begin(), mls_message.end()),
                       std::string(wire_sender),
                       uint64_t(now_ms < 0 ? 0 : now_ms)};
    // What opening it spends waits until the pass kept what it brought.
    const HeldMlsWrites::Opening opening(held_);
    return m().process_group_message(e, wire_sender);
  }
  Result<mls::CrossingCommit, mls::MlsError> settle_crossing_commit(
      std::string_view group_id, ByteView mls_message, std::string_view wire_sender) override {
    // Settling opens a message as well, so what it spends is held back in the same way as in
    // process_group_message.
    const HeldMlsWrites::Opening opening(held_);
    return m().settle_crossing_commit(group_id, mls_message, wire_sender);
  }
  Result<std::vector<mls::CrossingCommit::Undone>, mls::MlsError> undone_changes(
      std::string_view group_id) override {
    return m().undone_changes(group_id);
  }
  // True only when the manager answered yes; an error counts as no.
  bool opens_in_kept_epoch(std::string_view group_id, ByteView mls_message,
                           std::string_view wire_sender) override {
    auto opened = m().opens_in_kept_epoch(group_id, mls_message, wire_sender);
    return opened.ok() && opened.value();
  }
  Result<void, mls::MlsError> keep_undone_changes(
      std::string_view group_id, const std::vector<mls::CrossingCommit::Undone>& waiting) override {
    return m().keep_undone_changes(group_id, waiting);
  }
  Result<std::vector<mls::SentChange>, mls::MlsError> sent_changes(
      std::string_view group_id) override {
    return m().sent_changes(group_id);
  }
  // The other half of keep_until_sent in add_member and remove_member: until this is called, the
  // frames of those changes stay listed by sent_changes.
  Result<void, mls::MlsError> forget_sent_changes(std::string_view group_id) override {
    return m().forget_sent_changes(group_id);
  }
  Result<std::vector<std::string>, mls::MlsError> groups_with_sent_changes() override {
    return m().groups_with_sent_changes();
  }
  Result<void, mls::MlsError> release_confirmed_epochs(
      std::string_view group_id, const std::array<uint8_t, 8>& confirmed) override {
    return m().release_confirmed_epochs(group_id, confirmed);
  }
  void land_held_writes() override {
    // Does nothing when the lease was made without held writes. The outcome of the flush is not
    // passed on to the caller.
    if (held_) (void)held_->flush();
  }
  // Reads the epoch from the message bytes alone, with no group id and no decryption. The form is
  // checked first so that foreign bytes and an MLS message without an epoch give different texts.
  Result<uint64_t, std::string> read_mls_message_epoch(ByteView bytes) override {
    if (!mls::MlsManager::is_mls_message(bytes)) return Err(std::string("not an MLS message"));
    auto epoch = rfc9420::peek_message_epoch(bytes);
    if (!epoch) return Err(std::string("MLS message carries no epoch"));
    return *epoch;
  }

  Result<GroupAddition, mls::MlsError> add_member(std::string_view group_id,
                                                  std::string_view user_id,
                                                  ByteView key_package) override {
    // The mesh sends the frames and lets go of the kept copy once its
    // outbox wrote them (GroupMesh::confirm_sent_changes).
    BRENVIK_TRY(auto out, m().add_member(group_id, user_id, key_package, /*keep_until_sent=*/true));
    // One addition yields two frames: the commit, with its epoch, and the welcome for the new
    // member, with the group name.
    return GroupAddition{GroupCommit{std::move(out.commit.ciphertext), out.commit.epoch},
                         std::move(out.welcome.welcome_data), std::move(out.welcome.group_name)};
  }
  Result<GroupCommit, mls::MlsError> remove_member(std::string_view group_id,
                                                   std::string_view user_id) override {
    BRENVIK_TRY(EncryptedMessage e,
                m().remove_member(group_id, user_id, /*keep_until_sent=*/true));
    return GroupCommit{std::move(e.ciphertext), e.epoch};
  }
  // The id is parsed before the manager is called, so a malformed one changes nothing. Of the
  // joined group's info only the member list is handed back. `replace_held` is passed through as
  // the caller set it.
  Result<std::vector<std::string>, mls::MlsError> join_group(
      const GroupJoinRequest& request) override {
    BRENVIK_TRY(GroupId id, parse_group_id(request.group_id));
    WelcomeMessage welcome{std::move(id), request.welcome, request.inviter, request.group_name,
                           uint64_t(request.now_ms < 0 ? 0 : request.now_ms)};
    BRENVIK_TRY(mls::MlsGroupInfo info, m().join_group(welcome, request.replace_held));
    return std::move(info.members);
  }
  Result<void, mls::MlsError> leave_group(std::string_view group_id) override {
    return m().leave_group(group_id);
  }
  // Returns no commit, unlike add_member and remove_member, so the caller gets no frame to send
  // for a role change.
  Result<void, mls::MlsError> set_member_role(std::string_view group_id, std::string_view user_id,
                                              mls::GroupRole role) override {
    return m().set_member_role(group_id, user_id, role);
  }
  Result<void, mls::MlsError> remove_member_role(std::string_view group_id,
                                                 std::string_view user_id) override {
    return m().remove_member_role(group_id, user_id);
  }
  Result<void, mls::MlsError> set_group_creator(std::string_view group_id,
                                                std::string_view creator) override {
    return m().set_group_creator(group_id, creator);
  }
  Result<GroupCommit, mls::MlsError> self_update(std::string_view group_id) override {
    BRENVIK_TRY(EncryptedMessage e, m().self_update(group_id));
    return GroupCommit{std::move(e.ciphertext), e.epoch};
  }
  // Updates the key, lets `kept` build a record from the resulting commit, and stores that record
  // under the group id. The commit is returned only after the store succeeded, so a caller never
  // holds one whose record is missing.
  Result<GroupCommit, mls::MlsError> self_update_keeping(
      std::string_view group_id, const std::function<Bytes(const GroupCommit&)>& kept) override {
    // The key update is an operation of its own; nested in this one, its
    // records land only with the kept record.
    return mls::as_one_operation(m().storage(), [&]() -> Result<GroupCommit, mls::MlsError> {
      BRENVIK_TRY(GroupCommit commit, self_update(group_id));
      // `kept` runs inside the storage operation and with the manager's lease held, so it should
      // only build bytes and not take the MLS lock again.
      const Bytes record = kept(commit);
      if (auto st = m().storage().store(kKeptRecordType, group_id, record); !st.ok())
        return Err(mls::MlsError::storage(std::move(st).error()));
      return commit;
    });
  }
  // Reads the record that self_update_keeping and store_kept write; both use the same type and
  // key, so a group has one such record. A group without one gives none, not an error.
  Result<std::optional<Bytes>, mls::MlsError> load_kept(std::string_view group_id) override {
    auto loaded = m().storage().load(kKeptRecordType, group_id);
    if (!loaded.ok()) return Err(mls::MlsError::storage(std::move(loaded).error()));
    return std::move(loaded).value();
  }
  // An empty value deletes the record instead of storing an empty one, so clearing and replacing
  // go through the same call.
  Result<void, mls::MlsError> store_kept(std::string_view group_id, ByteView value) override {
    auto st = value.empty() ? m().storage().delete_(kKeptRecordType, group_id)
                            : m().storage().store(kKeptRecordType, group_id, value);
    if (!st.ok()) return Err(mls::MlsError::storage(std::move(st).error()));
    return {};
  }

 private:
  const mls::MlsManager& m() const { return *lease_; }
  // Owned by this object; the reference from m() must not be kept past it.
  MlsManagerLease lease_;
  HeldMlsWrites* held_;
};

}  // namespace

// Each call makes a fresh operations object around a new lease on the manager, and the returned
// GroupMlsLease owns that object.
Result<GroupMlsLease, ProtocolError> ManagerGroupMlsSource::lock() {
  auto lease = lock_mls_manager(state_);
  if (!lease.ok()) {
    // The group operations' own texts, which differ from the session
    // operations' "MLS encryption not initialized".
    switch (lease.error()) {
      // Every case has to return. A new MlsAccessError value without one would fall through to
      // lease.value() on a failed lease.
      case MlsAccessError::Absent:
        return Err(ProtocolError::internal("MLS not initialized"));
      case MlsAccessError::Poisoned:
        return Err(ProtocolError::internal(std::string(kMlsLockPoisonedText)));
    }
  }
  auto ops = std::make_shared<ManagerGroupMls>(std::move(lease).value(), state_.held_writes());
  // Taken before the move below: the order in which arguments are evaluated is not fixed, so
  // dereferencing `ops` in the same call could read a pointer already moved from.
  GroupMls& ref = *ops;
  return GroupMlsLease(ref, std::move(ops));
}

}  // namespace brenvik
