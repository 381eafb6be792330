/*
 * Keeps the table of peer packages and the records behind it in step. Lookups try the table first
 * and fall back to storage; a kept package goes into the table and then onto storage, and an
 * eviction from the table removes the evicted peer's record. Packages used for a Welcome are
 * marked as spent before they are forgotten. Capability records are handled beside them, for
 * announced and for group-attested versions.
 */
#include "protocol/key_packages/peer_key_package_records.h"

#include <algorithm>

#include "mls/mls_manager.h"
#include "protocol/config/protocol_config.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/mls_state/mls_call.h"
#include "protocol/persist/persistence.h"
#include "protocol/persist/state_category.h"
#include "util/log.h"

namespace brenvik {

// A package in the table decides alone: if it is spent the answer is none, and storage is not
// asked for another.
std::optional<ReceivedKeyPackage> PeerKeyPackageRecords::for_group_addition(
    const std::string& peer) const {
  // A package a Welcome was already built from is no package for an Add:
  // the peer could open one of the two Welcomes at most.
  if (const ReceivedKeyPackage* kp = table_.find(peer))
    return table_.spent(peer, kp->key_package_data) ? std::nullopt : std::optional(*kp);
  // The table is a bounded cache of what storage holds.
  auto stored = persist_.load_peer_key_package(storage_.get(), peer);
  // The stored copy needs its own spent test, because the table can hold a peer's marks without
  // holding its package.
  if (stored && table_.spent(peer, stored->key_package_data)) return std::nullopt;
  return stored;
}

// An expired table entry does not settle the answer, as storage is still asked. A package counts
// as expired from the very millisecond of local_expires_at_ms.
bool PeerKeyPackageRecords::held(const std::string& peer) const {
  const uint64_t now_ms = uint64_t(clock_.wall_unix_ms());
  if (const ReceivedKeyPackage* kp = table_.find(peer))
    if (now_ms < kp->local_expires_at_ms) return true;
  return persist_.read_peer_key_package(storage_.get(), peer, nullptr, now_ms).has_value();
}

void PeerKeyPackageRecords::drop(const std::string& peer, bool delete_record) {
  table_.erase(peer);
  if (!delete_record) return;
  if (ProtocolStateStorage* st = storage_.get())
    (void)st->delete_(persist::category::kPeerKeyPackages, peer);
}

std::optional<std::string> PeerKeyPackageRecords::keep(const std::string& peer,
                                                       const ReceivedKeyPackage& kp) {
  // The evicted peer is always another one than `peer`, because replacing a peer's own entry
  // evicts nobody.
  std::optional<std::string> evicted = table_.put(peer, kp);
  ++kept_count_;
  ProtocolStateStorage* st = storage_.get();
  if (evicted && st != nullptr) {
    (void)st->delete_(persist::category::kPeerKeyPackages, *evicted);
    // Two results are nested here, that of reaching the MLS layer and that of the session query. A
    // failure of either counts as no session, so the capability record goes too.
    auto has = mls_call(mls_, [&](const mls::MlsManager& m) { return m.has_session(*evicted); });
    const bool session = has.ok() && has->ok() && **has;
    if (!session) (void)st->delete_(persist::category::kPeerCapabilities, *evicted);
  }
  // A sealed category: written through the record store, never in the clear.
  persist_.store_peer_key_package(st, peer, kp);
  return evicted;
}

// An entry already in the table wins over the stored one. Putting the package in a full table can
// evict another peer; its record is left alone, so that package can be loaded again later.
void PeerKeyPackageRecords::load_into_table(const std::string& peer) {
  if (table_.find(peer) != nullptr) return;
  if (auto stored = persist_.load_peer_key_package(storage_.get(), peer))
    (void)table_.put(peer, std::move(*stored));
}

void PeerKeyPackageRecords::forget(const std::string& peer) {
  table_.erase(peer);
  if (ProtocolStateStorage* st = storage_.get())
    (void)st->delete_(persist::category::kPeerKeyPackages, peer);
}

// Stored marks are merged into the table before the new one is noted, because the write at the end
// carries only what the table holds; without the merge it would leave out the marks of earlier
// runs. A package already marked returns at once and causes no write.
void PeerKeyPackageRecords::mark_spent(const std::string& peer, ByteView package) {
  if (table_.spent(peer, package)) return;
  // A clock set before 1970 counts as 0; converted directly, a negative time would become a huge
  // unsigned one.
  const uint64_t now_ms = uint64_t(std::max<int64_t>(clock_.wall_unix_ms(), 0));
  // Memory holds the marks of the peers that spent last only (a launch
  // restores at most kMaxPending of them): those the record holds stay in
  // it.
  if (table_.spent_marks(peer).empty())
    table_.restore_spent(peer, persist_.load_spent_key_packages(storage_.get(), peer, now_ms));
  (void)table_.note_spent(peer, package, now_ms);
  persist_.store_spent_key_packages(storage_.get(), peer, table_.spent_marks(peer));
}

// The mark is written before the package record is deleted, so a stop between the two steps leaves
// the mark beside the package, not a deleted package without its mark.
void PeerKeyPackageRecords::spend(const std::string& peer, ByteView package) {
  mark_spent(peer, package);
  forget(peer);
}

// Missing storage, a failed load, an absent record and an unreadable one all give none, so the
// caller cannot tell them apart.
std::optional<std::string> PeerKeyPackageRecords::stored_nostr_key(const std::string& peer) const {
  ProtocolStateStorage* st = storage_.get();
  if (st == nullptr) return std::nullopt;
  auto stored = st->load(persist::category::kPeerCapabilities, peer);
  if (!stored.ok() || !*stored) return std::nullopt;
  auto caps = PeerCapabilities::from_json(**stored);
  if (!caps.ok()) return std::nullopt;
  return caps->nostr_pubkey;
}

Result<void, StateStorageError> PeerKeyPackageRecords::store_capabilities(
    const std::string& peer, const PeerCapabilities& record) {
  ProtocolStateStorage* st = storage_.get();
  if (st == nullptr) return {};
  // The result of this deletion is not passed on; only a failed write reaches the caller as an
  // error.
  if (record.env_versions.empty() && record.rich_versions.empty() && record.data_versions.empty() &&
      record.ctrl_versions.empty() && !record.nostr_pubkey) {
    (void)st->delete_(persist::category::kPeerCapabilities, peer);
    return {};
  }
  return persist_.records().store(*st, persist::category::kPeerCapabilities, peer,
                                  as_bytes(record.to_json()));
}

void PeerKeyPackageRecords::record_attested_versions(const std::string& peer,
                                                     const VersionList& versions, bool rich) {
  const PeerKeyPackages::Switches switches{switches_.sealed_envelope_enabled,
                                           switches_.rich_payloads_enabled,
                                           switches_.data_layer_enabled};
  // False means the attestation adds nothing: the version that counts is not listed, or the peer
  // announced it itself. Storage is then left untouched.
  if (!(rich ? table_.attest_rich(peer, versions, switches)
             : table_.attest_data(peer, versions, switches)))
    return;
  ProtocolStateStorage* st = storage_.get();
  if (st == nullptr) return;
  PeerCapabilities record;
  auto stored = st->load(persist::category::kPeerCapabilities, peer);
  // A failed load differs from an absent record, which starts from an empty one. Writing after a
  // failed load could replace announced versions and a Nostr key that merely could not be read
  // now.
  if (!stored.ok()) {
    BRENVIK_LOG(LogLevel::Warn, GroupMesh::kLogTarget,
                {"message",
                 "Peer capability record unreadable this session; not persisting the attested "
                 "capability"},
                {"peer_id", peer});
    return;
  }
  if (*stored)
    if (auto caps = PeerCapabilities::from_json(**stored); caps.ok()) record = std::move(*caps);
  // A group may attest any number of versions; the record keeps as many as
  // it keeps of an announced list.
  VersionList kept(versions.begin(),
                   versions.begin() + std::ptrdiff_t(std::min(
                                          versions.size(), PeerKeyPackages::kStoredVersionsMax)));
  (rich ? record.attested_rich_versions : record.attested_data_versions) = std::move(kept);
  (void)st->store(persist::category::kPeerCapabilities, peer, as_bytes(record.to_json()));
}

}  // namespace brenvik
