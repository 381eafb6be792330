// MlsManager: the pool of this device's key packages and its upkeep.
#include "mls/mls_manager.h"
#include "rfc9420/cipher_suite.h"
#include "rfc9420/mls_message.h"
#include "rfc9420/stored_group.h"
#include "rfc9420/tls_codec.h"
#include "util/log.h"
#include "util/uuid.h"

namespace brenvik::mls {
namespace {

// Used for new entries and for changed ones alike: the record goes under its own package_id, so
// saving a changed bundle relies on that id staying the same.
Result<void, MlsError> store_bundle(MlsStorage& storage, const KeyPackageBundle& b) {
  const std::string text = write_key_package_bundle(b);
  auto st = storage.store(kKeyPackagePoolType, b.package_id, as_bytes(text));
  if (!st.ok()) return Err(MlsError::storage(st.error()));
  return {};
}

MlsError creation_error(const std::string& text) {
  return MlsError::with_text(MlsError::Kind::KeyPackageCreation, text);
}

}  // namespace

// Finds the reference under which the provider holds the private part. The stored copy is tried
// first; without a usable one the reference is computed again from the package bytes. Empty means
// those bytes neither decode nor validate, so no private key can be looked up.
std::optional<Bytes> MlsManager::key_package_hash_ref(const KeyPackageBundle& bundle) {
  if (bundle.provider_hash_ref) {
    auto ref = rfc9420::tls_decode<Bytes>(*bundle.provider_hash_ref);
    // A stored reference that does not decode is no error here; control falls through to the
    // package bytes.
    if (ref.ok()) return std::move(ref).value();
  }
  auto kp = rfc9420::tls_decode<rfc9420::KeyPackage>(bundle.key_package_data);
  if (!kp.ok()) return std::nullopt;
  if (!rfc9420::validate_key_package(*kp, 0, false).ok()) return std::nullopt;
  return rfc9420::make_key_package_ref(*kp);
}

// Creates a package and its pool record. It takes no lock itself: get_or_create_key_package() and
// key_package_for_push() call it with pool_mu_ already held.
Result<KeyPackageBundle, MlsError> MlsManager::generate_key_package(bool reserved) const {
  BRENVIK_TRY(rfc9420::CredentialWithKey credential, credential_with_key());
  BRENVIK_TRY(crypto::Ed25519PrivateKey signer, signing_key());
  // One clock reading serves both sides, in seconds for the package and in milliseconds for the
  // bundle, so the two agree on the creation time.
  const uint64_t now_ms = uint64_t(clock_.wall_unix_ms());
  auto built =
      rfc9420::generate_stored_key_package(*provider_.engine, credential, signer, now_ms / 1000);
  if (!built.ok()) return Err(creation_error(built.error().message()));
  const rfc9420::KeyPackage& kp = built.value().key_package;
  KeyPackageBundle b =
      KeyPackageBundle::make(Uuid::random_v4().to_string(), user_id_, rfc9420::tls_encode(kp),
                             now_ms, kPoolLifetimeMs / 1000);
  b.reserved_for_publication = reserved;
  // Kept in the encoded form that key_package_hash_ref() decodes, which spares later lookups from
  // parsing and validating the package.
  b.provider_hash_ref = rfc9420::tls_encode(Bytes(rfc9420::make_key_package_ref(kp)));
  BRENVIK_TRY_VOID(store_bundle(storage(), b));
  BRENVIK_LOG(LogLevel::Debug, kManagerLogTarget, {"message", "Generated new key package"},
              {"package_id", b.package_id});
  return b;
}

// Entry point for callers that do not hold pool_mu_. Methods here that already hold it use the
// _locked form, so the mutex is not taken twice.
Result<std::optional<KeyPackageBundle>, MlsError> MlsManager::prune_key_packages(
    std::string_view package_id) const {
  MutexLock lock(pool_mu_);
  return prune_key_packages_locked(package_id);
}

// Loads one entry and does its upkeep; pool_mu_ must be held. An unexpired entry is returned after
// its private key has been found. One expired for less than the grace time stays stored but is
// reported as absent, and an older one goes to purge_key_package(). An empty result is therefore
// no failure.
Result<std::optional<KeyPackageBundle>, MlsError> MlsManager::prune_key_packages_locked(
    std::string_view package_id) const {
  auto loaded = storage().load(kKeyPackagePoolType, package_id);
  if (!loaded.ok()) return Err(MlsError::storage(loaded.error()));
  if (!loaded.value()) return std::optional<KeyPackageBundle>();
  const uint64_t now_ms = uint64_t(clock_.wall_unix_ms());
  KeyPackageBundle b;
  if (auto read = read_key_package_bundle(*loaded.value()); read.ok()) {
    b = std::move(read).value();
  } else {
    // An entry of the older form: the bare package bytes.
    b = KeyPackageBundle::make(std::string(package_id), user_id_, *loaded.value(), now_ms,
                               kPoolLifetimeMs / 1000);
    // Saved at once so that the expiry is fixed from now on. Without this each load would make the
    // bundle anew with the current time, and the entry would never expire.
    BRENVIK_TRY_VOID(store_bundle(storage(), b));
  }
  if (now_ms < b.expires_at_ms) {
    auto ref = key_package_hash_ref(b);
    // Removes the pool record alone and reports the entry as absent; a failed delete is returned
    // as a storage error.
    auto drop = [&](std::string_view why) -> Result<std::optional<KeyPackageBundle>, MlsError> {
      BRENVIK_LOG(LogLevel::Warn, kManagerLogTarget, {"message", why}, {"package_id", package_id});
      auto d = storage().delete_(kKeyPackagePoolType, package_id);
      if (!d.ok()) return Err(MlsError::storage(d.error()));
      return std::optional<KeyPackageBundle>();
    };
    if (!ref)
      return drop("Key package bytes no longer parse as a key package, pruning stale entry");
    // A peer's Welcome is opened with the package's private init key, so a package without it must
    // not be offered.
    auto priv = rfc9420::read_key_package(*provider_.engine, *ref);
    if (!priv.ok() || !priv.value())
      return drop("Key package private key no longer in provider storage, pruning stale entry");
    // Fills in the reference for records stored without one, so the next load can take it straight
    // from the record.
    if (!b.provider_hash_ref) {
      b.provider_hash_ref = rfc9420::tls_encode(*ref);
      BRENVIK_TRY_VOID(store_bundle(storage(), b));
    }
    return std::optional<KeyPackageBundle>(std::move(b));
  }
  // Saturates instead of wrapping, since a wrapped sum would be small and the entry would be
  // purged at once. An expiry of 2'592'000'000 gives 3'196'800'000, that is day 30 plus 7 days.
  const uint64_t purge_at =
      b.expires_at_ms > UINT64_MAX - kPoolGraceMs ? UINT64_MAX : b.expires_at_ms + kPoolGraceMs;
  if (now_ms < purge_at) return std::optional<KeyPackageBundle>();
  BRENVIK_TRY_VOID(purge_key_package(b));
  return std::optional<KeyPackageBundle>();
}

// Deletes the private key first and the record last. The record is what leads to the key, so with
// the order reversed a failed key delete would leave nothing to find the key by.
Result<void, MlsError> MlsManager::purge_key_package(const KeyPackageBundle& b) const {
  if (auto ref = key_package_hash_ref(b)) {
    auto d = rfc9420::delete_key_package(*provider_.engine, *ref);
    if (!d.ok()) {
      BRENVIK_LOG(
          LogLevel::Warn, kManagerLogTarget,
          {"message",
           "Failed to delete a key package's private init key; keeping the record to retry"},
          {"package_id", b.package_id}, {"error", mls_error_from_engine(d.error()).message()});
      // Reported to the caller as success. The record remains, so a later purge of the same entry
      // tries again.
      return {};
    }
  }
  auto d = storage().delete_(kKeyPackagePoolType, b.package_id);
  if (!d.ok()) return Err(MlsError::storage(d.error()));
  BRENVIK_LOG(LogLevel::Debug, kManagerLogTarget,
              {"message", "Purged key package and its init key"}, {"package_id", b.package_id});
  return {};
}

// Runs the upkeep over the whole pool and passes each unexpired entry to `visit`; pool_mu_ must be
// held. The ids are listed before the loop, which may delete entries as it goes. The first storage
// error ends the walk, and whatever `visit` returns is dropped.
template <typename Visit>
Result<void, MlsError> MlsManager::for_each_pool_entry(Visit&& visit) const {
  auto ids = storage().list_keys(kKeyPackagePoolType);
  if (!ids.ok()) return Err(MlsError::storage(ids.error()));
  for (const std::string& id : ids.value()) {
    BRENVIK_TRY(auto entry, prune_key_packages_locked(id));
    if (entry) visit(std::move(*entry));
  }
  return {};
}

// Returns the first live entry not assigned to a peer, or makes one. The entry is not marked as
// taken, so a second call can return the same package until it is synced or assigned.
Result<KeyPackageBundle, MlsError> MlsManager::get_or_create_key_package() const {
  MutexLock lock(pool_mu_);
  std::optional<KeyPackageBundle> found;
  BRENVIK_TRY_VOID(for_each_pool_entry([&](KeyPackageBundle b) {
    // A match does not stop the walk; the remaining entries still get their upkeep.
    if (!found && b.live() && !b.assigned_peer) found = std::move(b);
  }));
  if (found) return std::move(*found);
  return generate_key_package(false);
}

Result<std::vector<KeyPackageBundle>, MlsError> MlsManager::pending_key_packages() const {
  MutexLock lock(pool_mu_);
  std::vector<KeyPackageBundle> out;
  BRENVIK_TRY_VOID(for_each_pool_entry([&](KeyPackageBundle b) {
    if (b.live() && !b.assigned_peer) out.push_back(std::move(b));
  }));
  return out;
}

// After this live() is false, so the entry is no longer offered by the pending list, the push path
// or get_or_create_key_package(). An absent or expired package counts as success, as does one
// already synced.
Result<void, MlsError> MlsManager::mark_key_package_synced(std::string_view package_id) const {
  MutexLock lock(pool_mu_);
  BRENVIK_TRY(auto entry, prune_key_packages_locked(package_id));
  if (!entry) {
    BRENVIK_LOG(LogLevel::Debug, kManagerLogTarget,
                {"message", "No live key package to mark synced"}, {"package_id", package_id});
    return {};
  }
  if (entry->synced) return {};
  // Only a warning: the mark is set all the same.
  if (entry->assigned_peer)
    BRENVIK_LOG(
        LogLevel::Warn, kManagerLogTarget,
        {"message", "Marking a key package synced that the push path already handed to a peer"},
        {"package_id", package_id}, {"peer_id", *entry->assigned_peer});
  entry->synced = true;
  BRENVIK_TRY_VOID(store_bundle(storage(), *entry));
  BRENVIK_LOG(LogLevel::Debug, kManagerLogTarget, {"message", "Marked key package as synced"},
              {"package_id", package_id});
  return {};
}

// The bundle is returned only after the assignment is stored, so a peer is not given a package
// whose assignment was lost. Call with pool_mu_ held.
Result<KeyPackageBundle, MlsError> MlsManager::assign_key_package_to_peer(
    KeyPackageBundle bundle, std::string_view peer_id) const {
  bundle.assigned_peer = std::string(peer_id);
  BRENVIK_TRY_VOID(store_bundle(storage(), bundle));
  BRENVIK_LOG(LogLevel::Debug, kManagerLogTarget, {"message", "Assigned key package to peer"},
              {"package_id", bundle.package_id}, {"peer_id", peer_id});
  return bundle;
}

// Picks in this order: the newest package already assigned to this peer, the newest unassigned
// one, a fresh one while there is room, and last the newest live one whoever holds it. The flag in
// the result is true in that last case alone.
Result<MlsManager::PushKeyPackage, MlsError> MlsManager::key_package_for_push(
    std::string_view peer_id) const {
  // Choosing and assigning is one step: without the lock two peers could
  // both take the same unassigned entry.
  MutexLock lock(pool_mu_);
  std::optional<KeyPackageBundle> mine, unassigned, newest;
  size_t live = 0;
  // The comparison is strict, so of two entries with equal creation times the one visited first is
  // kept.
  auto newer = [](const std::optional<KeyPackageBundle>& cur, const KeyPackageBundle& b) {
    return !cur || b.created_at_ms > cur->created_at_ms;
  };
  BRENVIK_TRY_VOID(for_each_pool_entry([&](KeyPackageBundle b) {
    if (!b.live()) return;
    ++live;
    if (b.assigned_peer && *b.assigned_peer == peer_id && newer(mine, b)) mine = b;
    if (!b.assigned_peer && newer(unassigned, b)) unassigned = b;
    // Must stay last, because the move empties `b`, which the two lines above still copy from.
    if (newer(newest, b)) newest = std::move(b);
  }));
  if (mine) return PushKeyPackage{std::move(*mine), false};
  if (unassigned) {
    BRENVIK_TRY(KeyPackageBundle b, assign_key_package_to_peer(std::move(*unassigned), peer_id));
    return PushKeyPackage{std::move(b), false};
  }
  // With 63 live entries a 64th is made; with 64 an existing one is shared.
  if (live < kPushPoolCapacity) {
    BRENVIK_TRY(KeyPackageBundle fresh, generate_key_package(false));
    BRENVIK_TRY(KeyPackageBundle b, assign_key_package_to_peer(std::move(fresh), peer_id));
    return PushKeyPackage{std::move(b), false};
  }
  BRENVIK_LOG(LogLevel::Debug, kManagerLogTarget,
              {"message", "Push key-package pool at capacity; reusing an existing package"},
              {"peer_id", peer_id}, {"live", uint64_t(live)});
  // `newest` is set here, since reaching the capacity means at least one live entry was visited.
  // Its stored assignment is left unchanged.
  return PushKeyPackage{std::move(*newest), true};
}

Result<void, MlsError> MlsManager::discard_key_package(std::string_view package_id) const {
  MutexLock lock(pool_mu_);
  // Read directly, not through the upkeep: an expired or unreadable entry is
  // discarded all the same.
  auto loaded = storage().load(kKeyPackagePoolType, package_id);
  if (!loaded.ok()) return Err(MlsError::storage(loaded.error()));
  if (!loaded.value()) return {};
  auto read = read_key_package_bundle(*loaded.value());
  const KeyPackageBundle b =
      read.ok() ? std::move(read).value()
                : KeyPackageBundle::make(std::string(package_id), user_id_, *loaded.value(),
                                         uint64_t(clock_.wall_unix_ms()), kPoolLifetimeMs / 1000);
  return purge_key_package(b);
}

// Purges the live packages assigned to this peer; synced ones are left. The result counts the
// entries passed to purge_key_package().
Result<size_t, MlsError> MlsManager::retire_key_packages_of_peer(std::string_view peer_id) const {
  MutexLock lock(pool_mu_);
  // Collected first and purged afterwards, because an error raised inside the visitor could not
  // reach the caller.
  std::vector<KeyPackageBundle> spent;
  BRENVIK_TRY_VOID(for_each_pool_entry([&](KeyPackageBundle b) {
    if (b.live() && b.assigned_peer && *b.assigned_peer == peer_id) spent.push_back(std::move(b));
  }));
  for (const KeyPackageBundle& b : spent) BRENVIK_TRY_VOID(purge_key_package(b));
  return spent.size();
}

// True for the two framings that carry group traffic. A Welcome, GroupInfo or KeyPackage decodes
// as an MLS message too but gives false.
bool MlsManager::is_mls_message(ByteView bytes) {
  auto m = rfc9420::decode_mls_message(bytes);
  if (!m.ok()) return false;
  const auto wf = m.value().wire_format();
  return wf == rfc9420::WireFormat::public_message || wf == rfc9420::WireFormat::private_message;
}

// An engine failure is an error, while the optional inside a successful result carries whether a
// pair was found.
Result<std::optional<rfc9420::HpkeKeyPair>, MlsError> MlsManager::load_encryption_key_pair(
    ByteView public_key) const {
  auto pair = rfc9420::read_encryption_key_pair(*provider_.engine, public_key);
  if (!pair.ok()) return Err(mls_error_from_engine(pair.error()));
  return std::move(pair).value();
}

}  // namespace brenvik::mls
