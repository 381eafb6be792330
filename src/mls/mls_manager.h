// MlsManager: the device's one MLS identity and the records kept beside the
// engine's groups in the MLS storage.
//
// Start-up order (start_up() runs it): load or mint the identity key over the
// storage alone; the user id is the address of that key; the provider is
// made over the same storage; the manager is assembled with both identity
// slots empty; initialize_identity() fills them. A failure at any step
// leaves no manager.
//
// Each slot has its own read-write lock with a poison mark; a poisoned or
// empty slot reads as NotInitialized. The slots are filled once and never
// emptied, so a reader's copy is always the identity of this install.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.h"
#include "message_model/address.h"
#include "mls/group_metadata.h"
#include "mls/group_store.h"
#include "mls/kept_epochs.h"
#include "mls/key_package_bundle.h"
#include "mls/mls_error.h"
#include "mls/mls_storage.h"
#include "mls/seal_position.h"
#include "mls/signature_key_pair.h"
#include "rfc9420/key_package_ops.h"
#include "sealed/encrypted_message.h"
#include "sealed/welcome_message.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"

namespace brenvik::mls {

inline constexpr std::string_view kManagerLogTarget = "brenvik_protocol_mls::manager";
inline constexpr std::string_view kSessionLogTarget = "brenvik_protocol_mls::session";
inline constexpr std::string_view kContactKeyPackageType = "contact_key_package";
// The widest key-package validity window this install admits (90 days).
inline constexpr uint64_t kMaxValidityWindowSeconds = 7'776'000;

// What the engine works through: the shared MLS storage and the engine's
// storage provider over it. The engine's cryptography draws from the
// operating system's secure random source directly, so there is no
// separate crypto object to carry.
struct MlsProvider {
  static MlsProvider create(std::shared_ptr<MlsStorage> storage);
  std::shared_ptr<MlsStorage> storage;
  std::shared_ptr<EngineStorage> engine;
};

// The identity key pair with the 20-byte address payload it derives to.
struct IdentityKey {
  SignatureKeyPair key_pair;
  Address address;
};

class MlsManager {
 public:
  // Loads ("identity", "key_pair"), or mints and stores an Ed25519 pair when
  // nothing is stored (INFO "Minted a new identity key"). A record that does
  // not read is Deserialization "Failed to deserialize signature keys: ..."
  // and is left as it is.
  static Result<IdentityKey, MlsError> load_or_mint_identity_key(MlsStorage& storage);

  // The five start-up steps over `storage`; `enforce_commit_authorization`
  // is the group store's commit-enforcement switch.
  static Result<std::shared_ptr<MlsManager>, MlsError> start_up(
      std::shared_ptr<MlsStorage> storage, bool enforce_commit_authorization,
      const Clock& clock = system_clock());

  // Step 4: both slots empty. `clock` must outlive the manager.
  MlsManager(std::string user_id, MlsProvider provider, bool enforce_commit_authorization,
             const Clock& clock = system_clock());
  MlsManager(const MlsManager&) = delete;
  MlsManager& operator=(const MlsManager&) = delete;

  // Step 5: loads the identity record (or creates and stores one), checks
  // that its key derives to user_id, and fills the credential slot and then
  // the signer slot, one lock at a time.
  Result<void, MlsError> initialize_identity();

  const std::string& user_id() const { return user_id_; }
  MlsStorage& storage() const { return *provider_.storage; }
  const std::shared_ptr<MlsStorage>& storage_handle() const { return provider_.storage; }
  const MlsProvider& provider() const { return provider_; }
  bool enforce_commit_authorization() const { return enforce_commit_authorization_; }
  // The wall clock that stamps the manager's records (group metadata times).
  const Clock& clock() const { return clock_; }
  // SHA-256 of the identity record's bytes as initialize_identity() read or
  // wrote them (all zero before): lets a caller tell whether another storage
  // holds this very identity without keeping the private key's bytes.
  const std::array<uint8_t, 32>& identity_record_digest() const { return record_digest_; }

  // A copy of the basic credential (identity = user_id) with its key.
  Result<rfc9420::CredentialWithKey, MlsError> credential_with_key() const;
  // A copy of the key pair made by writing it to JSON and reading it back.
  Result<SignatureKeyPair, MlsError> signer() const;
  // A user id that is not an address binds the key to nothing (success);
  // otherwise the key must derive to it (IdentityAddressMismatch).
  static Result<void, MlsError> check_identity_address(std::string_view user_id,
                                                       ByteView public_key);

  // The identity public key (32 bytes).
  Result<Bytes, MlsError> identity_public_key() const;
  // The 64-byte Ed25519 signature of exactly `message`.
  Result<Bytes, MlsError> sign_data(ByteView message) const;
  // public key || sign_data(data) || data.
  Result<Bytes, MlsError> identity_assertion(ByteView data) const;
  // A new invite code for this identity, signed when asked.
  Result<std::string, MlsError> make_invite(std::optional<std::string_view> petname,
                                            bool sign) const;

  // The group's metadata, none when no record is stored. A record in the
  // legacy shape (roles only as "role:" entries) is migrated and written back
  // once; a failed write-back is logged and the next read migrates again.
  Result<std::optional<GroupMetadata>, MlsError> group_metadata(std::string_view group_id) const;
  Result<void, MlsError> store_group_metadata(std::string_view group_id,
                                              const GroupMetadata& metadata) const;

  // ---- Peers' key packages (checks shared by import, sessions, adds) ----

  // Decodes exactly one KeyPackage and validates it now; the window's width
  // is left to check_validity_window. InvalidKeyPackage or
  // KeyPackageOutsideValidityWindow.
  Result<rfc9420::ValidatedKeyPackage, MlsError> validate_peer_key_package(ByteView bytes) const;
  static Result<void, MlsError> check_credential_identity(ByteView identity,
                                                          std::string_view expected_user_id);
  static Result<void, MlsError> check_key_package_address(ByteView signature_key,
                                                          std::string_view claimed_user_id);
  // not_after - not_before (0 when reversed) over 7,776,000 s: InvalidKeyPackage.
  static Result<void, MlsError> check_validity_window(const rfc9420::KeyPackage& kp);
  // All four checks, in order, for a package claimed to be `user_id`'s.
  // The package comes back validated: adding it does not verify it again.
  Result<rfc9420::ValidatedKeyPackage, MlsError> check_peer_key_package(
      ByteView bytes, std::string_view user_id) const;
  // Checks and stores a contact's key package ("contact_key_package"/user_id).
  Result<void, MlsError> import_key_package(std::string_view user_id, ByteView bytes) const;

  // ---- The pool of this device's key packages ----
  // Every operation that reads an entry and writes it back, or chooses
  // entries and writes them, holds the one pool mutex, so two peers are
  // never handed the same package and no upkeep writes back an entry
  // another operation has just changed. Creating an entry needs no lock: it
  // writes under a fresh id.

  Result<KeyPackageBundle, MlsError> generate_key_package(bool reserved_for_publication) const;
  Result<KeyPackageBundle, MlsError> get_or_create_key_package() const EXCLUDES(pool_mu_);
  Result<std::vector<KeyPackageBundle>, MlsError> pending_key_packages() const EXCLUDES(pool_mu_);
  Result<void, MlsError> mark_key_package_synced(std::string_view package_id) const
      EXCLUDES(pool_mu_);
  struct PushKeyPackage {
    KeyPackageBundle bundle;
    bool reused = false;
  };
  Result<PushKeyPackage, MlsError> key_package_for_push(std::string_view peer_id) const
      EXCLUDES(pool_mu_);
  // Purges a pool entry and its private record whatever its state (the
  // publication refresh retires its slots this way); an entry of the older
  // bare-bytes form is purged too. Nothing stored under the id: success.
  Result<void, MlsError> discard_key_package(std::string_view package_id) const EXCLUDES(pool_mu_);
  // Purges every live entry handed to `peer_id` by the push path (the peer
  // spent it on a session that will not be used). Returns how many.
  Result<size_t, MlsError> retire_key_packages_of_peer(std::string_view peer_id) const
      EXCLUDES(pool_mu_);
  // The per-entry upkeep every pool read goes through: none when absent,
  // pruned (unreadable package or private record gone), expired (hidden for
  // a week of grace), or purged after it.
  Result<std::optional<KeyPackageBundle>, MlsError> prune_key_packages(
      std::string_view package_id) const EXCLUDES(pool_mu_);
  // The KeyPackageRef: the stored one when it decodes whole, else computed
  // from the package; none when neither works.
  static std::optional<Bytes> key_package_hash_ref(const KeyPackageBundle& bundle);

  // Whether `bytes` are exactly one MLS protocol message (public or
  // private), nothing left over. Neither decrypts nor checks the group.
  static bool is_mls_message(ByteView bytes);
  // The engine's "encryption_key_pair" record of an HPKE public key: none
  // when absent, Storage or Deserialization when it cannot be read.
  Result<std::optional<rfc9420::HpkeKeyPair>, MlsError> load_encryption_key_pair(
      ByteView public_key) const;

  // ---- 1:1 sessions ----

  Result<bool, MlsError> has_session(std::string_view peer) const;
  // Consumes the peer's stored key package. Any failure after the group was
  // created deletes it again, so no session is left whose Welcome is lost;
  // the peer's key package then stays stored.
  Result<WelcomeMessage, MlsError> create_session(std::string_view peer) const;
  // Creates the session when there is none (its Welcome goes to
  // "pending_welcome"/peer), then encrypts.
  Result<EncryptedMessage, MlsError> encrypt_for_user(std::string_view peer,
                                                      ByteView plaintext) const;
  // Encrypts into the existing session with `peer`; `authenticated_data`
  // travels in the clear beside the ciphertext and is covered by its seal
  // (RFC 9420 §6.3.1).
  // When `position` is given, it receives where the message sits in the
  // session's sending ratchet.
  Result<EncryptedMessage, MlsError> session_encrypt(std::string_view peer, ByteView plaintext,
                                                     ByteView authenticated_data = {},
                                                     SealPosition* position = nullptr) const;
  // The group id of the 1:1 session with `peer`, whether or not the session
  // exists (the name both ends derive; kept per thread, so asking for it
  // costs no address decoding after the first time).
  Result<GroupId, MlsError> session_group(std::string_view peer) const;
  // The size of the MLS message session_encrypt makes for `peer` of
  // `plaintext_size` bytes with `authenticated_data_size` bytes of
  // authenticated data, reckoned without sealing anything (no generation is
  // spent) and with or without a session: sessions are made with the
  // default group configuration, which pads nothing.
  Result<size_t, MlsError> session_message_size(std::string_view peer, size_t plaintext_size,
                                                size_t authenticated_data_size) const;
  // Where the next message sealed for `peer` would sit; none without a
  // session.
  Result<std::optional<SealPosition>, MlsError> session_seal_position(std::string_view peer) const;
  Result<std::optional<Bytes>, MlsError> decrypt_from_user(const EncryptedMessage& message,
                                                           std::string_view claimed_sender) const;
  // Routes by the group id: sessions or groups.
  Result<std::optional<Bytes>, MlsError> decrypt(const EncryptedMessage& message,
                                                 std::string_view claimed_sender) const;
  Result<void, MlsError> verify_welcome_slot(const WelcomeMessage& welcome) const;
  Result<MlsGroupInfo, MlsError> join_session(const WelcomeMessage& welcome) const;
  Result<MlsGroupInfo, MlsError> accept_session_welcome(const WelcomeMessage& welcome) const;
  Result<MlsGroupInfo, MlsError> process_welcome(const WelcomeMessage& welcome) const;
  Result<void, MlsError> delete_session(std::string_view peer) const;
  Result<std::vector<std::string>, MlsError> list_sessions() const;
  Result<std::optional<WelcomeMessage>, MlsError> pending_welcome(std::string_view peer) const;
  Result<void, MlsError> clear_pending_welcome(std::string_view peer) const;

  // ---- Groups ----

  // With `replace_held`, a group of that id held here is replaced by the
  // one the Welcome carries (with the epoch states kept for it), once the
  // Welcome is known to open; without it, joining a held group fails.
  Result<MlsGroupInfo, MlsError> join_group(const WelcomeMessage& welcome,
                                            bool replace_held = false) const;
  // `position`, when given, receives where the message sits in this
  // member's sending ratchet of the group.
  Result<EncryptedMessage, MlsError> encrypt_group_message(std::string_view group_id,
                                                           ByteView plaintext,
                                                           SealPosition* position = nullptr) const;
  // Where the next application message this member seals for the group
  // would sit; none when the group is not stored.
  Result<std::optional<SealPosition>, MlsError> group_seal_position(
      std::string_view group_id) const;
  Result<std::optional<Bytes>, MlsError> process_group_message(const EncryptedMessage& message,
                                                               std::string_view sender_id) const;
  // A commit that leaves an epoch this member left by another commit (two
  // members committed on one epoch; see mls/kept_epochs.h): whether it
  // loses to the one applied here, or wins and has now been applied in its
  // place on the state kept from that epoch, or is the very commit that
  // left it here. Not crossing when it is not a commit on a kept epoch: the
  // caller then processes it as any other.
  Result<CrossingCommit, MlsError> settle_crossing_commit(std::string_view group_id,
                                                          ByteView commit,
                                                          std::string_view sender_id) const;
  // Whether `message` (one MLS message of `sender_id`) opens on the state
  // this member kept of the earlier epoch it was sealed in: its sender is
  // on this member's branch, merely behind it. False when no state of that
  // epoch is kept, or it does not open there; nothing is stored either way.
  Result<bool, MlsError> opens_in_kept_epoch(std::string_view group_id, ByteView message,
                                             std::string_view sender_id) const;
  // This member's own membership changes a crossing commit undid, still to
  // be made again (kept by settle_crossing_commit); keep_undone_changes
  // with those still waiting once some are made (none: the record goes).
  Result<std::vector<CrossingCommit::Undone>, MlsError> undone_changes(
      std::string_view group_id) const;
  Result<void, MlsError> keep_undone_changes(
      std::string_view group_id, const std::vector<CrossingCommit::Undone>& waiting) const;
  Result<void, MlsError> forget_undone_changes(std::string_view group_id) const;
  // Whether any group has undone changes waiting.
  Result<bool, MlsError> any_undone_changes() const;
  // The members this device added whose frames the outbox may not keep yet
  // (see SentChange); forget_sent_changes once it does.
  Result<std::vector<SentChange>, MlsError> sent_changes(std::string_view group_id) const;
  Result<void, MlsError> forget_sent_changes(std::string_view group_id) const;
  // The groups with such additions.
  Result<std::vector<std::string>, MlsError> groups_with_sent_changes() const;
  // Every other member showed it holds the epoch whose tag is `confirmed`
  // (SealPosition::epoch_tag). When that is still the group's current
  // epoch, no commit of another branch can come from before it but from a
  // member that already took it: the kept states older than the last few
  // go. Nothing happens for another epoch.
  Result<void, MlsError> release_confirmed_epochs(std::string_view group_id,
                                                  const std::array<uint8_t, 8>& confirmed) const;
  Result<std::vector<std::string>, MlsError> list_groups() const;
  // "group:" + a random v4 UUID; the creator holds the admin role.
  Result<MlsGroupInfo, MlsError> create_group(std::string_view name) const;
  // Deletes the group's records and marker; its metadata stays.
  Result<void, MlsError> leave_group(std::string_view group_id) const;
  Result<std::optional<MlsGroupInfo>, MlsError> group_info(std::string_view group_id) const;

  // Membership changes commit and merge at once. The metadata is read before
  // the commit and the commit and Welcome are serialised as soon as the
  // engine returns them, so that nothing fallible is left after the merge:
  // a merged commit is always handed back (otherwise the group forks). If
  // storing the merged group fails, the error comes back and the stored
  // group is still the old epoch.
  struct AddMemberOutput {
    WelcomeMessage welcome;
    EncryptedMessage commit;
  };
  // With `keep_until_sent`, the commit and Welcome are also kept as a
  // SentChange in the same operation, until forget_sent_changes (the
  // caller's frames are then kept by its outbox).
  Result<AddMemberOutput, MlsError> add_member(std::string_view group_id, std::string_view user_id,
                                               ByteView key_package_bytes,
                                               bool keep_until_sent = false) const;
  // `keep_until_sent` as for add_member.
  Result<EncryptedMessage, MlsError> remove_member(std::string_view group_id,
                                                   std::string_view user_id,
                                                   bool keep_until_sent = false) const;
  Result<EncryptedMessage, MlsError> self_update(std::string_view group_id) const;

  Result<void, MlsError> set_group_name(std::string_view group_id, std::string_view name) const;
  Result<void, MlsError> set_member_role(std::string_view group_id, std::string_view user_id,
                                         GroupRole role) const;
  Result<void, MlsError> set_group_creator(std::string_view group_id,
                                           std::string_view creator) const;
  Result<void, MlsError> remove_member_role(std::string_view group_id,
                                            std::string_view user_id) const;
  Result<bool, MlsError> group_exists(std::string_view group_id) const;

  const GroupStore& groups() const { return groups_; }
  // A copy of the prepared signing key (NotInitialized before the identity).
  Result<crypto::Ed25519PrivateKey, MlsError> signing_key() const;

  // Marks both slot locks poisoned, as a holder that failed would.
  void TEST_poison_slots();

 private:
  // The signer slot keeps the prepared signing key beside the pair, so that
  // signing does not derive the key again on every call.
  struct SignerSlot {
    SignatureKeyPair pair;
    std::optional<crypto::Ed25519PrivateKey> ed25519;
  };

  // A storage of its own holding the group's records and `kept` restored
  // in place of its current epoch `at` (own leaf `own_leaf`): what a
  // message of an earlier epoch is tried on without touching the group.
  Result<std::shared_ptr<MemoryMlsStorage>, MlsError> trial_storage_at(std::string_view group_id,
                                                                      const KeptEpoch& kept,
                                                                      uint64_t at,
                                                                      uint32_t own_leaf) const;
  // The pool's steps under its mutex.
  Result<std::optional<KeyPackageBundle>, MlsError> prune_key_packages_locked(
      std::string_view package_id) const REQUIRES(pool_mu_);
  Result<KeyPackageBundle, MlsError> assign_key_package_to_peer(KeyPackageBundle bundle,
                                                                std::string_view peer_id) const
      REQUIRES(pool_mu_);
  // Deletes the engine's private record first, then the entry; a failed
  // private delete is logged and keeps the entry for a later retry.
  Result<void, MlsError> purge_key_package(const KeyPackageBundle& bundle) const REQUIRES(pool_mu_);
  // Visits every readable entry, in listing order, after its upkeep.
  template <typename Visit>
  Result<void, MlsError> for_each_pool_entry(Visit&& visit) const REQUIRES(pool_mu_);

  const std::string user_id_;
  const MlsProvider provider_;
  const GroupStore groups_;
  mutable AnnotatedMutex pool_mu_;
  const bool enforce_commit_authorization_;
  const Clock& clock_;
  std::array<uint8_t, 32> record_digest_{};
  mutable RwLock<std::optional<rfc9420::CredentialWithKey>> credential_;
  mutable RwLock<std::optional<SignerSlot>> signer_;
};

}  // namespace brenvik::mls
