// MlsManager: peers' key packages, 1:1 sessions and group messages over the
// group store. Every operation holds the one StoredGroup it loaded until it
// returns (see group_store.h), so operations on one group never overlap.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "message_model/address.h"
#include "message_model/identifier.h"
#include "mls/group_messages.h"
#include "mls/identity.h"
#include "mls/leaf_identity.h"
#include "mls/mls_manager.h"
#include "mls/kept_epochs.h"
#include "mls/group_metadata.h"
#include "crypto/sha256.h"
#include "mls/pending_welcome.h"
#include "rfc9420/cipher_suite.h"
#include "rfc9420/group.h"
#include "rfc9420/message_protection.h"
#include "rfc9420/mls_message.h"
#include "rfc9420/tls_codec.h"
#include "util/log.h"

namespace brenvik::mls {
namespace {

MlsError invalid_key_package(std::string text) {
  return MlsError::with_text(MlsError::Kind::InvalidKeyPackage, std::move(text));
}

// Gives the id of the 1:1 session between two addresses, from the thread's table or by
// session_group_id(). The answer says nothing about whether the session exists; callers look that
// up in the group store.
Result<GroupId, MlsError> session_id(std::string_view own, std::string_view peer) {
  // Every message to or from a peer names the same session, and deriving it
  // decodes both addresses, so the answers are kept per thread. A device
  // talks with many peers in turn, so a handful of slots would be decoded
  // afresh for every message; the table is cleared when it reaches its bound
  // rather than growing with every address ever seen.
  struct Hash {
    using is_transparent = void;
    // Together with std::equal_to<>, is_transparent lets find() take a string_view instead of
    // requiring a std::string.
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  constexpr size_t kKept = 4096;
  thread_local std::unordered_map<std::string, GroupId, Hash, std::equal_to<>> known;
  thread_local std::string key;
  // The own address's length first, so that no two pairs share a key.
  const uint64_t own_size = own.size();
  // Own "ab" with peer "c" and own "a" with peer "bc" both join to "abc"; the leading lengths 2
  // and 1 keep the two entries apart.
  key.assign(reinterpret_cast<const char*>(&own_size), sizeof own_size);
  key.append(own);
  key.append(peer);
  if (auto it = known.find(std::string_view(key)); it != known.end()) return it->second;
  auto id = session_group_id(own, peer);
  // Returns before the table is touched, so only ids that were derived are kept; an address that
  // fails is tried afresh on the next call.
  if (!id.ok()) return Err(mls_error_from(id.error()));
  // Checked before the insert, so the table holds at most 4096 entries. Clearing it cannot harm
  // earlier callers, as they were given copies of the ids.
  if (known.size() >= kKept) known.clear();
  known.emplace(key, id.value());
  return std::move(id).value();
}

Result<rfc9420::MlsMessage, MlsError> decode_one(ByteView bytes) {
  auto m = rfc9420::decode_mls_message(bytes);
  if (!m.ok())
    return Err(MlsError::deserialization(std::string(rfc9420::tls_error_message(m.error()))));
  return std::move(m).value();
}

// Bytes that do not decode give a deserialization error, while a well-formed message of another
// kind gives WelcomeProcessing, so the caller can tell the two apart. The Welcome is returned by
// copy because w points into the local message.
Result<rfc9420::Welcome, MlsError> decode_welcome(ByteView bytes) {
  BRENVIK_TRY(rfc9420::MlsMessage m, decode_one(bytes));
  const rfc9420::Welcome* w = m.get<rfc9420::Welcome>();
  if (!w)
    return Err(MlsError::with_text(MlsError::Kind::WelcomeProcessing, "Not a Welcome message"));
  return *w;
}

}  // namespace

// ---- Peers' key packages ----

Result<rfc9420::ValidatedKeyPackage, MlsError> MlsManager::validate_peer_key_package(
    ByteView bytes) const {
  // The lifetime of a key package is counted in seconds, the clock in milliseconds.
  const uint64_t now_s = uint64_t(clock_.wall_unix_ms() / 1000);
  auto kp = rfc9420::tls_decode<rfc9420::KeyPackage>(bytes);
  if (!kp.ok())
    return Err(invalid_key_package(std::string(rfc9420::tls_error_message(kp.error()))));
  // The width of the validity window is not judged here. check_peer_key_package() does that
  // afterwards with check_validity_window(), so a caller that uses this method alone has to do the
  // same.
  auto v = rfc9420::validated(*kp, now_s, rfc9420::WindowWidthCheck::LeftToCaller);
  if (!v.ok()) {
    // A lifetime failure gets an error kind of its own, which also says whether the package has
    // expired; the other validation failures share InvalidKeyPackage.
    if (v.error().code() == rfc9420::ErrorCode::KeyPackageLifetime)
      return Err(
          MlsError::key_package_outside_validity_window(rfc9420::lifetime_expired(*kp, now_s)));
    return Err(invalid_key_package(v.error().message()));
  }
  return std::move(v).value();
}

// Compares byte for byte, with no change of case or spelling. The identity comes from the peer's
// package and may hold arbitrary bytes, so the error shows it through truncate_for_display().
Result<void, MlsError> MlsManager::check_credential_identity(ByteView identity,
                                                             std::string_view expected) {
  if (std::ranges::equal(identity, as_bytes(expected))) return {};
  return Err(MlsError::credential_identity_mismatch(std::string(expected),
                                                    truncate_for_display(identity)));
}

// Ties the claimed user id to the signature key: the address is derived again from the key and
// must equal the claimed one. Without this, a package could name one user in its credential and
// carry the key of another.
Result<void, MlsError> MlsManager::check_key_package_address(ByteView signature_key,
                                                             std::string_view claimed) {
  auto parsed = parse_address(claimed);
  if (!parsed.ok())
    return Err(MlsError::with_text(
        MlsError::Kind::InvalidUserId,
        "'" + std::string(claimed) + "' is not an address: " + parsed.error().message()));
  BRENVIK_TRY(Address derived, address_from_public_key(signature_key));
  // Compares the parsed addresses, not their text; for the error both are encoded again, so they
  // appear in the same form.
  if (derived == parsed.value()) return {};
  return Err(MlsError::key_package_address_mismatch(encode_address(parsed.value()),
                                                    encode_address(derived)));
}

// Limits how long a key package may claim to be valid. With not_before 1000 and not_after 1600 the
// window is 600 seconds; a window exactly at the limit passes.
Result<void, MlsError> MlsManager::check_validity_window(const rfc9420::KeyPackage& kp) {
  const rfc9420::Lifetime* lt = kp.leaf_node.lifetime();
  uint64_t window = 0;
  // The subtraction is unsigned: not_before 1000 with not_after 400 would wrap round to a huge
  // number. Such a pair, or a leaf without a lifetime, counts as a window of 0 here.
  if (lt && lt->not_after > lt->not_before) window = lt->not_after - lt->not_before;
  if (window <= kMaxValidityWindowSeconds) return {};
  return Err(invalid_key_package(
      "key package validity window is " + std::to_string(window) + " seconds, wider than the " +
      std::to_string(kMaxValidityWindowSeconds) + " seconds this install admits"));
}

// The one gate for a peer's key package, used on import and again before a session is created.
// Decoding and validation come first, since the later checks read fields of the decoded package;
// then the credential, the key and the window are checked, and the first failure is the one
// reported.
Result<rfc9420::ValidatedKeyPackage, MlsError> MlsManager::check_peer_key_package(
    ByteView bytes, std::string_view user_id) const {
  BRENVIK_TRY(rfc9420::ValidatedKeyPackage checked, validate_peer_key_package(bytes));
  const rfc9420::KeyPackage& kp = checked.key_package();
  const Bytes* identity = kp.leaf_node.credential.basic_identity();
  // A credential that is not a basic one counts as an empty identity, which fails against a
  // non-empty user id.
  BRENVIK_TRY_VOID(check_credential_identity(identity ? ByteView(*identity) : ByteView(), user_id));
  BRENVIK_TRY_VOID(check_key_package_address(kp.leaf_node.signature_key, user_id));
  BRENVIK_TRY_VOID(check_validity_window(kp));
  return checked;
}

// Stores the bytes as they were received, not the decoded package. create_session() decodes and
// checks them again, because a lifetime that is good at import may have run out by then.
Result<void, MlsError> MlsManager::import_key_package(std::string_view user_id,
                                                      ByteView bytes) const {
  // Checked before anything else, as the user id becomes the storage key.
  if (auto v = validate_identifier(user_id, kUserIdLabel); !v.ok())
    return Err(MlsError::with_text(MlsError::Kind::InvalidUserId, v.error().message()));
  if (auto kp = check_peer_key_package(bytes, user_id); !kp.ok()) return Err(kp.error());
  auto st = storage().store(kContactKeyPackageType, user_id, bytes);
  if (!st.ok()) return Err(MlsError::storage(st.error()));
  BRENVIK_LOG(LogLevel::Debug, kManagerLogTarget, {"message", "Imported key package for contact"},
              {"user_id", user_id});
  return {};
}

// ---- 1:1 sessions ----

Result<bool, MlsError> MlsManager::has_session(std::string_view peer) const {
  // The group loaded by this method is released when it returns, so encrypt_for_user() can load
  // the same group again straight after asking.
  BRENVIK_TRY(GroupId id, session_id(user_id_, peer));
  BRENVIK_TRY(auto group, groups_.load_group(id.str()));
  return group.has_value();
}

// Creates the group, adds the peer from the stored key package and returns the Welcome the peer
// needs. The Welcome is not stored here: encrypt_for_user() keeps it as a pending record, and a
// direct caller has to deliver it. Checks that can fail without leaving a trace, such as the key
// package, the signing key and an existing session, run before the group is created.
Result<WelcomeMessage, MlsError> MlsManager::create_session(std::string_view peer) const {
  return as_one_operation(storage(), [&]() -> Result<WelcomeMessage, MlsError> {
    auto stored = storage().load(kContactKeyPackageType, peer);
    if (!stored.ok()) return Err(MlsError::storage(stored.error()));
    if (!stored.value())
      return Err(MlsError::with_text(MlsError::Kind::NoKeyPackage, std::string(peer)));
    // The package was checked at import, but its lifetime is judged against the clock of this
    // moment.
    BRENVIK_TRY(rfc9420::ValidatedKeyPackage kp, check_peer_key_package(*stored.value(), peer));
    BRENVIK_TRY(rfc9420::CredentialWithKey credential, credential_with_key());
    BRENVIK_TRY(crypto::Ed25519PrivateKey signer, signing_key());
    BRENVIK_TRY(GroupId id, session_id(user_id_, peer));
    {
      BRENVIK_TRY(auto existing, groups_.load_group(id.str()));
      if (existing)
        return Err(MlsError::with_text(MlsError::Kind::GroupCreation,
                                       "Session already exists with user: " + std::string(peer)));
    }
    const uint64_t now_ms = uint64_t(clock_.wall_unix_ms());
    BRENVIK_TRY(rfc9420::StoredGroup group,
                groups_.create_mls_group(id.str(), credential, signer, now_ms / 1000));
    // From here a failure deletes the new group again: a session whose Welcome
    // never leaves this device would block every later attempt.
    auto fail = [&](MlsError e) -> Result<WelcomeMessage, MlsError> {
      // The group is moved into delete_group(), so it must not be used after fail(); each use
      // below returns at once. If the delete fails too, that is only logged, and the caller gets
      // the error that started it.
      if (auto d = groups_.delete_group(std::move(group), id.str()); !d.ok())
        BRENVIK_LOG(LogLevel::Warn, kSessionLogTarget,
                    {"message", "Failed to remove a session whose creation failed"},
                    {"session_id", id.str()}, {"error", d.error().message()});
      return Err(std::move(e));
    };
    // The single package is passed as a span of length one, since add_members() takes a list.
    auto added = group.add_members(std::span(&kp, 1), signer);
    if (!added.ok()) return fail(mls_error_from_engine(added.error(), MlsError::Kind::AddMember));
    // Run after the add, so that the marker carries the epoch the group has now and not the one it
    // was created with.
    groups_.refresh_group_marker(id.str(), group.group().epoch());
    if (!added.value().welcome) return fail(MlsError::serialization("the add produced no Welcome"));
    Bytes welcome_bytes = rfc9420::encode_mls_message(*added.value().welcome);
    BRENVIK_LOG(LogLevel::Info, kSessionLogTarget, {"message", "Created new 1:1 session"},
                {"session_id", id.str()}, {"other_user", peer});
    // A session has no group name, so the field stays empty and write_pending_welcome() writes
    // null for it. The timestamp is the moment the group's creation began, read once above.
    WelcomeMessage welcome{id, std::move(welcome_bytes), user_id_, std::nullopt, now_ms};
    // The package is removed last, once the Welcome exists: after an earlier failure it is still
    // there for a retry. If the removal itself fails, the session is undone, so that a package
    // left in storage does not sit beside a session built from it.
    if (auto d = storage().delete_(kContactKeyPackageType, peer); !d.ok())
      return fail(MlsError::storage(d.error()));
    return welcome;
  });
}

// Encrypts for a peer and sets up the session first if there is none. In that case the caller gets
// only the message; the Welcome waits under the peer's id and is read with pending_welcome().
// Without a session and without a key package the call fails with NoKeyPackage, which comes from
// create_session().
Result<EncryptedMessage, MlsError> MlsManager::encrypt_for_user(std::string_view peer,
                                                                ByteView plaintext) const {
  BRENVIK_TRY(bool has, has_session(peer));
  if (!has) {
    // Read before create_session(), which deletes the record on success; this copy is what can be
    // given back if the Welcome cannot be kept.
    auto contact = storage().load(kContactKeyPackageType, peer);
    if (!contact.ok()) return Err(MlsError::storage(contact.error()));
    BRENVIK_TRY(WelcomeMessage welcome, create_session(peer));
    BRENVIK_LOG(LogLevel::Warn, kManagerLogTarget,
                {"message", "Created new session - Welcome message needs to be sent"},
                {"other_user_id", peer});
    const std::string record = write_pending_welcome(welcome);
    // Stored before anything is encrypted. If session_encrypt() then fails, the session and its
    // Welcome are both in place, and the next call goes straight to encrypting.
    if (auto st = storage().store(kPendingWelcomeType, peer, as_bytes(record)); !st.ok()) {
      // The Welcome is lost with the record: undo the session and give the
      // peer's key package back, so that a retry can create it again.
      if (auto d = groups_.delete_group(welcome.group_id.str()); !d.ok())
        BRENVIK_LOG(LogLevel::Warn, kSessionLogTarget,
                    {"message", "Failed to remove a session whose Welcome could not be kept"},
                    {"session_id", welcome.group_id.str()}, {"error", d.error().message()});
      if (contact.value()) {
        if (auto r = storage().store(kContactKeyPackageType, peer, *contact.value()); !r.ok())
          BRENVIK_LOG(LogLevel::Warn, kSessionLogTarget,
                      {"message", "Failed to restore the peer's key package"}, {"other_user", peer},
                      {"error", MlsError::storage(r.error()).message()});
      }
      // The caller gets the failure to keep the Welcome, even when one of the undo steps above
      // failed as well; those are only logged.
      return Err(MlsError::storage(st.error()));
    }
  }
  return session_encrypt(peer, plaintext);
}

namespace {
// Builds a position from the group's current epoch and a given generation. The tag takes the first
// 8 bytes of the epoch authenticator; if that were shorter, the remaining bytes would stay zero.
SealPosition seal_position_of(const rfc9420::Group& group, uint32_t generation) {
  SealPosition p;
  // Held in a named variable because the view below points into it; a view of a temporary would
  // dangle.
  const crypto::SecretBytes auth = group.epoch_authenticator();
  const ByteView a = auth.view();
  for (size_t i = 0; i < p.epoch_tag.size() && i < a.size(); ++i) p.epoch_tag[i] = a[i];
  p.generation = generation;
  return p;
}
}  // namespace

// Gives the position the next message will take, not that of the last one sent. If the last
// message had generation 4, this gives 5, while session_encrypt() reported 4 for it. No session
// gives an empty optional, not an error.
Result<std::optional<SealPosition>, MlsError> MlsManager::session_seal_position(
    std::string_view peer) const {
  BRENVIK_TRY(GroupId id, session_id(user_id_, peer));
  Bytes marker;
  BRENVIK_TRY(auto group, groups_.load_group(id.str(), marker));
  if (!group) return std::optional<SealPosition>();
  const rfc9420::Group& g = group->group();
  return std::optional<SealPosition>(seal_position_of(g, g.next_application_generation()));
}

// Derives the id without touching the storage, so it also answers for a peer with no session yet.
Result<GroupId, MlsError> MlsManager::session_group(std::string_view peer) const {
  return session_id(user_id_, peer);
}

// Works out the size of an encrypted message without loading the group or using up a generation.
// Only the lengths of the group id, the authenticated data and the plaintext count, with the
// padding of a default GroupConfig.
Result<size_t, MlsError> MlsManager::session_message_size(std::string_view peer,
                                                          size_t plaintext_size,
                                                          size_t authenticated_data_size) const {
  BRENVIK_TRY(GroupId id, session_id(user_id_, peer));
  return rfc9420::private_application_message_size(id.str().size(), authenticated_data_size,
                                                   plaintext_size,
                                                   rfc9420::GroupConfig{}.padding_size);
}

// Encrypts in an existing session and does not create one; encrypt_for_user() does that. Each
// successful call uses up one generation of the sender's ratchet, so the same plaintext sent twice
// takes two positions.
Result<EncryptedMessage, MlsError> MlsManager::session_encrypt(std::string_view peer,
                                                               ByteView plaintext,
                                                               ByteView authenticated_data,
                                                               SealPosition* position) const {
  BRENVIK_TRY(crypto::Ed25519PrivateKey signer, signing_key());
  BRENVIK_TRY(GroupId id, session_id(user_id_, peer));
  // Goes to load_group() with the group and on to refresh_group_marker() once the message is made;
  // group messages use the overloads without it.
  Bytes marker;
  BRENVIK_TRY(auto group, groups_.load_group(id.str(), marker));
  if (!group) return Err(MlsError::with_text(MlsError::Kind::SessionNotFound, std::string(peer)));
  auto message = group->create_application_message(plaintext, signer, authenticated_data);
  if (!message.ok()) return Err(mls_error_from_engine(message.error(), MlsError::Kind::Encryption));
  const uint64_t epoch = group->group().epoch();
  if (position) {
    // The ratchet has already moved past this message, so its own generation is one less: a next
    // of 5 means it was sealed at 4. The test for 0 keeps the unsigned subtraction from wrapping
    // to 4294967295.
    const uint32_t next = group->group().next_application_generation();
    *position = seal_position_of(group->group(), next > 0 ? next - 1 : 0);
  }
  groups_.refresh_group_marker(id.str(), epoch, marker);
  // The id is moved out here, which is why the marker is refreshed before this statement.
  return EncryptedMessage{std::move(id), MlsMessageType::Application,
                          epoch,         rfc9420::encode_mls_message(message.value()),
                          user_id_,      uint64_t(clock_.wall_unix_ms())};
}

// Opens a message of a 1:1 session. The result is empty when the message was processed but carried
// no application plaintext, as with a commit.
Result<std::optional<Bytes>, MlsError> MlsManager::decrypt_from_user(
    const EncryptedMessage& message, std::string_view claimed_sender) const {
  BRENVIK_TRY(GroupId expected, session_id(user_id_, claimed_sender));
  // The id in the message is not taken at its word. It must be the id derived from this user and
  // the claimed sender, so a message for the session with one peer is refused under another peer's
  // name before any group is loaded.
  if (message.group_id != expected)
    return Err(MlsError::session_identity_mismatch(expected.str(), message.group_id.str()));
  Bytes marker;
  BRENVIK_TRY(auto group, groups_.load_group(message.group_id.str(), marker));
  if (!group)
    return Err(MlsError::with_text(MlsError::Kind::GroupNotFound, message.group_id.str()));
  BRENVIK_TRY(rfc9420::MlsMessage mls, decode_one(message.ciphertext));
  BRENVIK_TRY(auto plaintext,
              process_incoming_message(groups_, *group, message.group_id.str(), mls, claimed_sender,
                                       enforce_commit_authorization_,
                                       uint64_t(clock_.wall_unix_ms() / 1000)));
  // Processing a commit moves the group to a new epoch, so the epoch is read from the group after
  // processing and not from the message.
  groups_.refresh_group_marker(message.group_id.str(), group->group().epoch(), marker);
  return plaintext;
}

// The form of the group id alone chooses the path. Session ids get the check against the claimed
// sender's derived id; other groups have no such derived id and go to process_group_message().
Result<std::optional<Bytes>, MlsError> MlsManager::decrypt(const EncryptedMessage& message,
                                                           std::string_view claimed_sender) const {
  if (is_session_group_id(message.group_id.str()))
    return decrypt_from_user(message, claimed_sender);
  return process_group_message(message, claimed_sender);
}

// A session id follows from its two addresses, so the Welcome must carry the id derived from this
// user and the inviter. Without this check a Welcome from one peer could fill the slot of the
// session with another.
Result<void, MlsError> MlsManager::verify_welcome_slot(const WelcomeMessage& welcome) const {
  BRENVIK_TRY(GroupId expected, session_id(user_id_, welcome.inviter_id));
  if (welcome.group_id != expected)
    return Err(MlsError::welcome_identity_mismatch(expected.str(), welcome.group_id.str()));
  return {};
}

// Joins a session by its Welcome. It uses join_group_from_welcome(), the call that join_group()
// makes when replace_held is set. Pending records of the inviter are left alone here;
// accept_session_welcome() handles those.
Result<MlsGroupInfo, MlsError> MlsManager::join_session(const WelcomeMessage& welcome) const {
  return as_one_operation(storage(), [&]() -> Result<MlsGroupInfo, MlsError> {
    BRENVIK_TRY_VOID(verify_welcome_slot(welcome));
    BRENVIK_TRY(rfc9420::Welcome w, decode_welcome(welcome.welcome_data));
    const uint64_t now_ms = uint64_t(clock_.wall_unix_ms());
    BRENVIK_TRY(rfc9420::StoredGroup group,
                groups_.join_group_from_welcome(w, welcome.group_id.str(), now_ms / 1000));
    MlsGroupInfo info =
        GroupStore::proven_group_members(group.group(), welcome.group_id.str(), now_ms);
    BRENVIK_LOG(LogLevel::Info, kSessionLogTarget,
                {"message", "Joined/adopted 1:1 session (non-destructive)"},
                {"session_id", welcome.group_id.str()}, {"inviter", welcome.inviter_id});
    return info;
  });
}

// Takes the peer's Welcome in place of one this device may have made itself. join_session() opens
// an operation of its own inside this one; since operations nest, its writes and the deletes here
// land with the outer one.
Result<MlsGroupInfo, MlsError> MlsManager::accept_session_welcome(
    const WelcomeMessage& welcome) const {
  return as_one_operation(storage(), [&]() -> Result<MlsGroupInfo, MlsError> {
    if (auto v = validate_identifier(welcome.inviter_id, kUserIdLabel); !v.ok())
      return Err(MlsError::with_text(MlsError::Kind::InvalidUserId, v.error().message()));
    // join_session() makes this check again, but it has to pass before the deletes as well: a
    // Welcome for the wrong slot must not cost the inviter's records.
    BRENVIK_TRY_VOID(verify_welcome_slot(welcome));
    (void)storage().delete_(kPendingWelcomeType, welcome.inviter_id);
    (void)storage().delete_(kContactKeyPackageType, welcome.inviter_id);
    return join_session(welcome);
  });
}

// Routes by the form of the group id. The group path uses join_group() with its default for
// replace_held.
Result<MlsGroupInfo, MlsError> MlsManager::process_welcome(const WelcomeMessage& welcome) const {
  if (is_session_group_id(welcome.group_id.str())) return join_session(welcome);
  return join_group(welcome);
}

Result<void, MlsError> MlsManager::delete_session(std::string_view peer) const {
  return as_one_operation(storage(), [&]() -> Result<void, MlsError> {
    BRENVIK_TRY(GroupId id, session_id(user_id_, peer));
    BRENVIK_TRY_VOID(groups_.delete_group(id.str()));
    BRENVIK_LOG(LogLevel::Debug, kSessionLogTarget, {"message", "Deleted session"},
                {"session_id", id.str()});
    return {};
  });
}

// Finds the peers by taking the stored group ids apart. For the user "b", the id "session:a:b"
// yields "a" and "session:b:c" yields "c"; a session id that names neither side as this user is
// passed over.
Result<std::vector<std::string>, MlsError> MlsManager::list_sessions() const {
  BRENVIK_TRY(std::vector<std::string> ids, groups_.list_stored_groups());
  std::vector<std::string> peers;
  for (const std::string& id : ids) {
    std::vector<std::string_view> parts;
    std::string_view rest = id;
    // Cuts off one piece per colon; what follows the last colon is added after the loop.
    // "session:a:b" goes round twice and leaves "b" as the rest.
    for (size_t pos; (pos = rest.find(':')) != std::string_view::npos;) {
      parts.push_back(rest.substr(0, pos));
      rest.remove_prefix(pos + 1);
    }
    parts.push_back(rest);
    // Ordinary groups share the listing, so an id such as "team" or "x:a:b" is skipped, not
    // treated as an error.
    if (parts.size() != 3 || parts[0] != "session") continue;
    if (parts[1] == user_id_)
      peers.emplace_back(parts[2]);
    else if (parts[2] == user_id_)
      peers.emplace_back(parts[1]);
  }
  return peers;
}

// Three outcomes are kept apart: an empty optional when nothing waits, a storage error when the
// storage could not answer, and a deserialization error when the record does not read. The record
// stays until clear_pending_welcome() is called or the peer's Welcome is accepted.
Result<std::optional<WelcomeMessage>, MlsError> MlsManager::pending_welcome(
    std::string_view peer) const {
  auto loaded = storage().load(kPendingWelcomeType, peer);
  if (!loaded.ok()) return Err(MlsError::storage(loaded.error()));
  if (!loaded.value()) return std::optional<WelcomeMessage>();
  auto parsed = read_pending_welcome(*loaded.value());
  if (!parsed.ok()) return Err(MlsError::deserialization(parsed.error()));
  return std::optional<WelcomeMessage>(std::move(parsed).value());
}

Result<void, MlsError> MlsManager::clear_pending_welcome(std::string_view peer) const {
  auto d = storage().delete_(kPendingWelcomeType, peer);
  if (!d.ok()) return Err(MlsError::storage(d.error()));
  return {};
}

// ---- Groups ----

Result<MlsGroupInfo, MlsError> MlsManager::join_group(const WelcomeMessage& welcome,
                                                     bool replace_held) const {
  return as_one_operation(storage(), [&]() -> Result<MlsGroupInfo, MlsError> {
    // Session ids are refused here because this path has no check that the id belongs to the
    // inviter; join_session() makes that check.
    if (is_session_group_id(welcome.group_id.str()))
      return Err(MlsError::reserved_session_namespace(welcome.group_id.str()));
    BRENVIK_TRY(rfc9420::Welcome w, decode_welcome(welcome.welcome_data));
    const uint64_t now_ms = uint64_t(clock_.wall_unix_ms());
    const std::string& gid = welcome.group_id.str();
    auto joined = replace_held ? groups_.join_group_from_welcome(w, gid, now_ms / 1000)
                               : groups_.join_group_via_welcome(w, gid, now_ms / 1000);
    // A failed join returns here, before any kept epoch is dropped, so a bad Welcome does not cost
    // the states of the group still held.
    BRENVIK_TRY(rfc9420::StoredGroup group, std::move(joined));
    // The states kept from the epochs of the group replaced belong to a
    // branch this member no longer is on.
    if (replace_held) BRENVIK_TRY_VOID(drop_all_kept_epochs(storage(), gid));
    MlsGroupInfo info =
        GroupStore::proven_group_members(group.group(), welcome.group_id.str(), now_ms);
    // The name shown comes from the Welcome record sent along, and is empty when that record has
    // none.
    info.name = welcome.group_name;
    BRENVIK_LOG(LogLevel::Info, kManagerLogTarget, {"message", "Joined group"},
                {"group_id", welcome.group_id.str()});
    return info;
  });
}

// The group counterpart of session_seal_position(): it gives the position of the next message, or
// nothing if the group is not held.
Result<std::optional<SealPosition>, MlsError> MlsManager::group_seal_position(
    std::string_view group_id) const {
  BRENVIK_TRY(auto group, groups_.load_group(group_id));
  if (!group) return std::optional<SealPosition>();
  const rfc9420::Group& g = group->group();
  return std::optional<SealPosition>(seal_position_of(g, g.next_application_generation()));
}

// Encrypts for a group named directly by its id. Unlike encrypt_for_user(), it sets up nothing: an
// unknown group is an error.
Result<EncryptedMessage, MlsError> MlsManager::encrypt_group_message(std::string_view group_id,
                                                                     ByteView plaintext,
                                                                     SealPosition* position) const {
  BRENVIK_TRY(auto group, groups_.load_group(group_id));
  if (!group) return Err(MlsError::with_text(MlsError::Kind::GroupNotFound, std::string(group_id)));
  BRENVIK_TRY(crypto::Ed25519PrivateKey signer, signing_key());
  auto message = group->create_application_message(plaintext, signer);
  if (!message.ok()) return Err(mls_error_from_engine(message.error(), MlsError::Kind::Encryption));
  const uint64_t epoch = group->group().epoch();
  // A caller that keeps no sealed copy passes null. As in session_encrypt(), the value is that of
  // the message just made, hence the step back by one.
  if (position) {
    const uint32_t next = group->group().next_application_generation();
    *position = seal_position_of(group->group(), next > 0 ? next - 1 : 0);
  }
  groups_.refresh_group_marker(group_id, epoch);
  auto gid = GroupId::create(std::string(group_id));
  if (!gid.ok()) return Err(mls_error_from(gid.error()));
  return EncryptedMessage{std::move(gid).value(),
                          MlsMessageType::Application,
                          epoch,
                          rfc9420::encode_mls_message(message.value()),
                          user_id_,
                          uint64_t(clock_.wall_unix_ms())};
}

// Processes an application message or a commit of a group. It runs as one operation because a
// commit can change several records that belong to one epoch.
Result<std::optional<Bytes>, MlsError> MlsManager::process_group_message(
    const EncryptedMessage& message, std::string_view sender_id) const {
  return as_one_operation(storage(), [&]() -> Result<std::optional<Bytes>, MlsError> {
    const std::string& id = message.group_id.str();
    BRENVIK_TRY(auto group, groups_.load_group(id));
    if (!group) return Err(MlsError::with_text(MlsError::Kind::GroupNotFound, id));
    BRENVIK_TRY(rfc9420::MlsMessage mls, decode_one(message.ciphertext));
    // The raw ciphertext goes along here, as it does when settle_crossing_commit() applies a
    // winner; the trial runs on copied state leave it out.
    BRENVIK_TRY(auto plaintext, process_incoming_message(groups_, *group, id, mls, sender_id,
                                                         enforce_commit_authorization_,
                                                         uint64_t(clock_.wall_unix_ms() / 1000),
                                                         message.ciphertext));
    groups_.refresh_group_marker(id, group->group().epoch());
    return plaintext;
  });
}

// Handles two commits that leave the same epoch. Say this member applied commit A in epoch 7 and
// is now in 8 when commit B, also made in 7, arrives. If B wins, the state kept from 7 is
// restored, B is applied to it, and what was built on A is given up. The result names the commits
// given up and the own changes that have to be made again.
Result<CrossingCommit, MlsError> MlsManager::settle_crossing_commit(
    std::string_view group_id, ByteView commit, std::string_view sender_id) const {
  using Verdict = CrossingCommit::Verdict;
  return as_one_operation(storage(), [&]() -> Result<CrossingCommit, MlsError> {
    CrossingCommit out;
    if (is_session_group_id(group_id)) return out;
    // Reads just the epoch from the message; input from which none can be read is nothing to
    // settle, and the untouched result goes back.
    const std::optional<uint64_t> leaves = rfc9420::peek_message_epoch(commit);
    if (!leaves) return out;
    // Most commits leave the current epoch, of which nothing is kept yet:
    // one small read, and the group is not loaded twice.
    BRENVIK_TRY(std::optional<KeptEpoch> kept, load_kept_epoch(storage(), group_id, *leaves));
    if (!kept) return out;
    uint64_t at = 0;
    uint32_t own_leaf = 0;
    {
      // The block releases the group at its end, keeping only two numbers. The same group is
      // loaded again further down, after its stored state has been replaced.
      BRENVIK_TRY(auto group, groups_.load_group(group_id));
      if (!group) return out;
      at = group->group().epoch();
      own_leaf = group->group().own_leaf_index();
    }
    // With the group in epoch 8, a commit leaving 8 is an ordinary next step and not a crossing;
    // only one that leaves 7 or earlier goes on.
    if (*leaves >= at) return out;
    const std::array<uint8_t, 32> digest = crypto::sha256(commit);
    out.left_epoch = *leaves;
    // The epoch was left by this very commit, so it has merely arrived again. left_epoch is filled
    // in, was_at is not.
    if (digest == kept->left_by) {
      out.verdict = Verdict::AlreadyApplied;
      return out;
    }
    out.was_at = at;
    // The choice rests on the two digests, not on which commit arrived first. A losing commit
    // leaves the group and the kept epochs as they are, and is not decoded.
    if (!commit_wins(digest, kept->left_by)) {
      out.verdict = Verdict::Lost;
      return out;
    }
    BRENVIK_TRY(rfc9420::MlsMessage mls, decode_one(commit));
    const uint64_t now_s = uint64_t(clock_.wall_unix_ms() / 1000);
    {
      // Tried first on a copy of the kept state: a commit that does not
      // apply there (forged, unauthorised, not a commit) must not cost
      // this member the epoch it is in.
      BRENVIK_TRY(auto trial, trial_storage_at(group_id, *kept, at, own_leaf));
      // Both arguments lead to the same in-memory storage, so whatever processing writes ends up
      // there and vanishes with the trial.
      GroupStore trial_groups(trial, std::make_shared<EngineStorage>(trial));
      BRENVIK_TRY(auto group, trial_groups.load_group(group_id));
      if (!group)
        return Err(MlsError::deserialization("The kept state of epoch " +
                                             std::to_string(*leaves) + " does not load"));
      BRENVIK_TRY(auto plaintext,
                  process_incoming_message(trial_groups, *group, group_id, mls, sender_id,
                                           enforce_commit_authorization_, now_s));
      // A fresh result is returned because left_epoch and was_at are already set in out and would
      // suggest a crossing.
      if (plaintext) return CrossingCommit{};  // an old application message, not a commit
    }
    // Notes the digest of a commit that no longer counts. If this member had made a change with
    // it, the change goes on the list of those to make again.
    auto give_up = [&](const KeptEpoch& k) {
      out.given_up.push_back(k.left_by);
      if (k.own_change != KeptEpoch::OwnChange::None)
        out.undone.push_back({k.own_change, k.changed_member});
    };
    give_up(*kept);
    // Later epochs were built on the losing commit and fall with it. Leaving 7 while at 10, kept
    // covers 7 and the loop visits 8 and 9; an epoch with no kept record is passed over, so its
    // commit is not reported.
    for (uint64_t e = *leaves + 1; e < at; ++e) {
      BRENVIK_TRY(std::optional<KeptEpoch> later, load_kept_epoch(storage(), group_id, e));
      if (later) give_up(*later);
    }
    // The kept state was read into memory above, so dropping its record first takes nothing away
    // from the restore below.
    BRENVIK_TRY_VOID(drop_kept_epochs(storage(), group_id, *leaves, at));
    if (!out.undone.empty()) {
      // Added to any still waiting to be made again.
      BRENVIK_TRY(std::vector<CrossingCommit::Undone> owed, undone_changes(group_id));
      owed.insert(owed.end(), out.undone.begin(), out.undone.end());
      // The combined list is written back whole; storing only the new entries would lose the ones
      // still owed from an earlier crossing.
      if (auto st = storage().store(kUndoneChangesType, group_id, encode_undone_changes(owed));
          !st.ok())
        return Err(MlsError::storage(std::move(st).error()));
    }
    // From here the real storage is changed, in the way the trial has already shown to work: first
    // the state of the old epoch, then the winning commit on top.
    BRENVIK_TRY_VOID(restore_epoch_state(storage(), group_id, *kept, at, own_leaf));
    BRENVIK_TRY(auto group, groups_.load_group(group_id));
    if (!group) return Err(MlsError::with_text(MlsError::Kind::GroupNotFound, std::string(group_id)));
    // The plaintext is not looked at, since the trial has shown that the message is a commit. This
    // time the raw bytes are passed along.
    BRENVIK_TRY_VOID(process_incoming_message(groups_, *group, group_id, mls, sender_id,
                                              enforce_commit_authorization_, now_s, commit));
    // The epoch can be lower than before: a commit leaving 7 brings the group to 8, even if it had
    // been at 10.
    groups_.refresh_group_marker(group_id, group->group().epoch());
    BRENVIK_LOG(LogLevel::Warn, kGroupLogTarget,
                {"message", "A commit crossed the one applied here and won; applied it in its place"},
                {"group_id", group_id}, {"left_epoch", *leaves}, {"was_at", at},
                {"sender", sender_id});
    out.verdict = Verdict::Won;
    return out;
  });
}

// Builds a throwaway storage holding one group as it was in a kept epoch. The marker and metadata
// are copied from the real storage, where a missing one is skipped, and the epoch's state is laid
// over them. The real storage is only read.
Result<std::shared_ptr<MemoryMlsStorage>, MlsError> MlsManager::trial_storage_at(
    std::string_view group_id, const KeptEpoch& kept, uint64_t at, uint32_t own_leaf) const {
  auto trial = std::make_shared<MemoryMlsStorage>();
  for (std::string_view type : {kGroupMarkerType, kGroupMetadataType}) {
    auto v = storage().load(type, group_id);
    if (!v.ok()) return Err(MlsError::storage(std::move(v).error()));
    if (v.value())
      if (auto st = trial->store(type, group_id, *v.value()); !st.ok())
        return Err(MlsError::storage(std::move(st).error()));
  }
  BRENVIK_TRY_VOID(restore_epoch_state(*trial, group_id, kept, at, own_leaf));
  return trial;
}

// Tells whether a message from an earlier epoch can be processed with the state kept from it. Only
// the answer is given, not the plaintext. A message that cannot be processed gives false; a
// storage that fails while the kept state is loaded gives an error.
Result<bool, MlsError> MlsManager::opens_in_kept_epoch(std::string_view group_id, ByteView message,
                                                       std::string_view sender_id) const {
  if (is_session_group_id(group_id)) return false;
  const std::optional<uint64_t> sealed_at = rfc9420::peek_message_epoch(message);
  if (!sealed_at) return false;
  BRENVIK_TRY(std::optional<KeptEpoch> kept, load_kept_epoch(storage(), group_id, *sealed_at));
  if (!kept) return false;
  uint64_t at = 0;
  uint32_t own_leaf = 0;
  {
    // The group is released at the end of the block; only its epoch and own leaf are needed, and
    // the trial below loads its own copy.
    BRENVIK_TRY(auto group, groups_.load_group(group_id));
    if (!group) return false;
    at = group->group().epoch();
    own_leaf = group->group().own_leaf_index();
  }
  // Kept states serve for epochs already left; a message of the current epoch belongs to the
  // normal path.
  if (*sealed_at >= at) return false;
  auto decoded = decode_one(message);
  if (!decoded.ok()) return false;
  // Opened on a copy: nothing of it is kept, and the group stays as it is.
  BRENVIK_TRY(auto trial, trial_storage_at(group_id, *kept, at, own_leaf));
  GroupStore trial_groups(trial, std::make_shared<EngineStorage>(trial));
  BRENVIK_TRY(auto group, trial_groups.load_group(group_id));
  if (!group) return false;
  // Only success counts, so a commit that applies to the kept state gives true as well, even
  // though it has no plaintext.
  return process_incoming_message(trial_groups, *group, group_id, decoded.value(), sender_id,
                                  enforce_commit_authorization_,
                                  uint64_t(clock_.wall_unix_ms() / 1000))
      .ok();
}

// Lists the own changes that a winning commit undid and that still have to be made again. No
// record gives an empty list.
Result<std::vector<CrossingCommit::Undone>, MlsError> MlsManager::undone_changes(
    std::string_view group_id) const {
  auto loaded = storage().load(kUndoneChangesType, group_id);
  if (!loaded.ok()) return Err(MlsError::storage(std::move(loaded).error()));
  if (!loaded.value()) return std::vector<CrossingCommit::Undone>();
  auto undone = decode_undone_changes(*loaded.value());
  // An unreadable record counts as empty rather than as an error, so that
  // settle_crossing_commit(), which adds to this list, is not held up by it.
  if (!undone) {
    BRENVIK_LOG(LogLevel::Warn, kGroupLogTarget,
                {"message", "A record of membership changes to make again does not read; dropped"},
                {"group_id", group_id});
    return std::vector<CrossingCommit::Undone>();
  }
  return std::move(*undone);
}

// Reads the list of changes sent for a group, treating an absent or unreadable record as empty; a
// storage failure is still an error.
Result<std::vector<SentChange>, MlsError> MlsManager::sent_changes(
    std::string_view group_id) const {
  auto loaded = storage().load(kSentChangesType, group_id);
  if (!loaded.ok()) return Err(MlsError::storage(std::move(loaded).error()));
  if (!loaded.value()) return std::vector<SentChange>();
  auto sent = decode_sent_changes(*loaded.value());
  if (!sent) {
    BRENVIK_LOG(LogLevel::Warn, kGroupLogTarget,
                {"message", "A record of members added whose frames may not have left does "
                            "not read; dropped"},
                {"group_id", group_id});
    return std::vector<SentChange>();
  }
  return std::move(*sent);
}

// By the storage contract this also succeeds when there is no record, so it can be called without
// checking first.
Result<void, MlsError> MlsManager::forget_sent_changes(std::string_view group_id) const {
  if (auto st = storage().delete_(kSentChangesType, group_id); !st.ok())
    return Err(MlsError::storage(std::move(st).error()));
  return {};
}

// Goes by the keys alone, which are the group ids; the records are not read, so a listed group can
// still give an empty list from sent_changes().
Result<std::vector<std::string>, MlsError> MlsManager::groups_with_sent_changes() const {
  auto keys = storage().list_keys(kSentChangesType);
  if (!keys.ok()) return Err(MlsError::storage(std::move(keys).error()));
  return std::move(keys).value();
}

// Asks only whether any record exists, without decoding one. This relies on keep_undone_changes()
// deleting the record instead of storing an empty list.
Result<bool, MlsError> MlsManager::any_undone_changes() const {
  auto keys = storage().list_keys(kUndoneChangesType);
  if (!keys.ok()) return Err(MlsError::storage(std::move(keys).error()));
  return !keys.value().empty();
}

// Replaces the group's whole list with what is still waiting; unlike settle_crossing_commit(), it
// adds nothing to the old entries. The caller passes the complete remainder.
Result<void, MlsError> MlsManager::keep_undone_changes(
    std::string_view group_id, const std::vector<CrossingCommit::Undone>& waiting) const {
  if (waiting.empty()) return forget_undone_changes(group_id);
  if (auto st = storage().store(kUndoneChangesType, group_id, encode_undone_changes(waiting));
      !st.ok())
    return Err(MlsError::storage(std::move(st).error()));
  return {};
}

Result<void, MlsError> MlsManager::forget_undone_changes(std::string_view group_id) const {
  if (auto st = storage().delete_(kUndoneChangesType, group_id); !st.ok())
    return Err(MlsError::storage(std::move(st).error()));
  return {};
}

// Lets go of kept epochs once the current one is confirmed. Sessions are skipped, as they take no
// part in the settling of crossing commits, and a group that is not held is no error.
Result<void, MlsError> MlsManager::release_confirmed_epochs(
    std::string_view group_id, const std::array<uint8_t, 8>& confirmed) const {
  if (is_session_group_id(group_id)) return {};
  return as_one_operation(storage(), [&]() -> Result<void, MlsError> {
    BRENVIK_TRY(auto group, groups_.load_group(group_id));
    if (!group) return {};
    const rfc9420::Group& g = group->group();
    // Only the tag matters here, so the generation is given as 0. A confirmation for another
    // epoch, such as one that arrives after the group has moved on, releases nothing.
    if (seal_position_of(g, 0).epoch_tag != confirmed) return {};
    // The time is passed in milliseconds here, unlike the seconds used for lifetimes and message
    // processing.
    return release_kept_epochs(storage(), group_id, g.epoch(), g.epoch(), clock_.wall_unix_ms());
  });
}

// The counterpart of list_sessions(): both read the same listing, and this one removes the ids in
// the session form.
Result<std::vector<std::string>, MlsError> MlsManager::list_groups() const {
  BRENVIK_TRY(std::vector<std::string> ids, groups_.list_stored_groups());
  std::erase_if(ids, [](const std::string& id) { return is_session_group_id(id); });
  return ids;
}

// Loads the group rather than looking for a key, so a load that fails is an error and not false. A
// session id is accepted too.
Result<bool, MlsError> MlsManager::group_exists(std::string_view group_id) const {
  BRENVIK_TRY(auto group, groups_.load_group(group_id));
  return group.has_value();
}

}  // namespace brenvik::mls
