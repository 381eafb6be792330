// What peers announced, at MLS initialisation: received key packages
// (cached up to 1000, expired ones deleted) and capability records (the
// peer sets and Nostr keys they feed), both within budget C.
#include <algorithm>
#include <unordered_set>

#include "protocol/persist/peer_records.h"
#include "protocol/persist/persistence.h"
#include "protocol/persist/state_category.h"
#include "util/json_record.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace brenvik {

template <>
struct JsonRecord<ReceivedKeyPackage> {
  using R = ReceivedKeyPackage;
  static constexpr std::string_view kName = "struct ReceivedKeyPackage";
  static constexpr auto fields() {
    return std::tuple{json_field("key_package_data", &R::key_package_data),
                      json_field("local_expires_at_ms", &R::local_expires_at_ms)};
  }
};

namespace persist {
namespace {

constexpr size_t kKeyPackageCache = PeerKeyPackages::kMaxPending;
constexpr size_t kCapabilityCap = 1000;

bool empty_capabilities(const PeerCapabilities& c) {
  return c.env_versions.empty() && c.rich_versions.empty() && c.data_versions.empty() &&
         c.attested_rich_versions.empty() && c.attested_data_versions.empty() &&
         c.ctrl_versions.empty() && !c.nostr_pubkey;
}

}  // namespace

std::string received_key_package_to_json(const ReceivedKeyPackage& kp) {
  JsonWriter w(64 + kp.key_package_data.size() * 4);
  write_json_record(w, kp);
  return w.take();
}

Result<ReceivedKeyPackage, JsonError> received_key_package_from_json(ByteView bytes) {
  JsonReader r(bytes);
  BRENVIK_TRY(ReceivedKeyPackage kp, read_json_record<ReceivedKeyPackage>(r));
  BRENVIK_TRY_VOID(r.finish());
  return kp;
}

void ProtocolPersistence::store_peer_key_package(ProtocolStateStorage* state,
                                                 const std::string& peer,
                                                 const ReceivedKeyPackage& kp) const {
  if (state == nullptr) return;
  const std::string value = received_key_package_to_json(kp);
  if (auto r = records_.store(*state, category::kPeerKeyPackages, peer, as_bytes(value)); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to persist peer key package"},
                {"peer_id", peer}, {"error", r.error().message()});
}

std::optional<ReceivedKeyPackage> ProtocolPersistence::load_peer_key_package(
    ProtocolStateStorage* state, const std::string& peer) const {
  if (state == nullptr) return std::nullopt;
  auto loaded = records_.load(*state, category::kPeerKeyPackages, peer, nullptr);
  if (!loaded.ok() || !loaded.value().found()) return std::nullopt;
  auto kp = received_key_package_from_json(loaded.value().value);
  if (!kp.ok()) return std::nullopt;
  return std::move(kp).value();
}

std::optional<ReceivedKeyPackage> ProtocolPersistence::read_peer_key_package(
    ProtocolStateStorage* state, const std::string& peer, DeleteShare* share,
    uint64_t now_ms) const {
  if (state == nullptr) return std::nullopt;
  auto loaded = records_.load(*state, category::kPeerKeyPackages, peer, share);
  if (!loaded.ok() || !loaded.value().found()) return std::nullopt;
  auto kp = received_key_package_from_json(loaded.value().value);
  if (!kp.ok()) return std::nullopt;
  if (now_ms >= kp.value().local_expires_at_ms) {
    if (consume_delete_budget(share)) (void)state->delete_(category::kPeerKeyPackages, peer);
    return std::nullopt;
  }
  return std::move(kp).value();
}

Result<std::vector<std::string>, ProtocolError> ProtocolPersistence::restore_peer_key_packages(
    ProtocolStateStorage* state, const std::unordered_set<std::string>& session_peers,
    PeerKeyPackages& table, LaunchDeleteBudget& c, uint64_t now_ms) {
  std::vector<std::string> restored;
  if (state == nullptr) return restored;
  auto listed = state->list_keys(category::kPeerKeyPackages);
  if (!listed.ok()) {
    if (listed.error().kind != StateStorageError::Kind::NotFound)
      return Err(
          ProtocolError::internal("Failed to list peer key packages: " + listed.error().message()));
    listed = std::vector<std::string>{};
  }
  const std::vector<std::string>& keys = listed.value();
  DeleteShare share = DeleteShare::reserved(c, /*strict=*/true);
  uint64_t pruned = 0;
  for (size_t i = 0; i < keys.size() && i < kListingCap; ++i) {
    const std::string& peer = keys[i];
    if (session_peers.contains(peer)) continue;
    if (table.size() >= kKeyPackageCache) {
      if (!consume_delete_budget(&share)) break;
      (void)state->delete_(category::kPeerKeyPackages, peer);
      ++pruned;
      continue;
    }
    if (auto kp = read_peer_key_package(state, peer, &share, now_ms)) {
      BRENVIK_LOG(LogLevel::Info, kTarget, {"message", "Restored peer key package from storage"},
                  {"peer_id", peer});
      (void)table.put(peer, std::move(*kp));
      restored.push_back(peer);
    }
  }
  if (pruned > 0)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Peer key package store exceeded the cap on restore; pruned overflow from "
                 "durable storage"},
                {"cap", uint64_t(kKeyPackageCache)}, {"pruned", pruned});
  if (share.deleted > pruned)
    BRENVIK_LOG(LogLevel::Debug, kTarget,
                {"message",
                 "Dropped expired or unreadable peer key packages from durable storage on restore"},
                {"pruned", share.deleted - pruned});
  if (share.exhausted)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Peer key package prune hit its share of the launch delete budget; the rest is "
                 "left on disk for a later launch"},
                {"deleted", share.deleted}, {"budget", LaunchDeleteBudget::kDeletions});
  if (keys.size() > kListingCap)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Peer key package store listed more peers than any legitimate run can produce; "
                 "deferring the tail to a later launch"},
                {"listed", uint64_t(keys.size())}, {"cap", uint64_t(kListingCap)});
  return restored;
}

void ProtocolPersistence::restore_peer_capabilities(
    ProtocolStateStorage* state, const std::unordered_set<std::string>& session_peers,
    LaunchDeleteBudget& c,
    const std::function<void(const std::string&, const PeerCapabilities&)>& apply) {
  if (state == nullptr) return;
  const std::string_view cat = category::kPeerCapabilities;
  auto listed = state->list_keys(cat);
  if (!listed.ok()) {
    if (listed.error().kind != StateStorageError::Kind::NotFound)
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Failed to list peer capabilities, skipping restore"},
                  {"error", listed.error().message()});
    return;
  }
  // Peers with a stored session first: the cap falls on the others.
  std::vector<std::string> keys = std::move(listed).value();
  const size_t listed_count = keys.size();
  std::stable_partition(keys.begin(), keys.end(),
                        [&](const std::string& k) { return session_peers.contains(k); });
  DeleteShare share = DeleteShare::reserved(c, /*strict=*/true);
  uint64_t restored = 0, pruned = 0;
  for (size_t i = 0; i < keys.size() && i < kListingCap; ++i) {
    const std::string& peer = keys[i];
    if (restored >= kCapabilityCap) {
      if (!consume_delete_budget(&share)) break;
      (void)state->delete_(cat, peer);
      ++pruned;
      continue;
    }
    auto loaded = records_.load(*state, cat, peer, &share);
    if (!loaded.ok() || !loaded.value().found()) continue;
    auto caps = PeerCapabilities::from_json(loaded.value().value);
    if (!caps.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Corrupt peer capability record, deleting"},
                  {"peer_id", peer});
      if (consume_delete_budget(&share)) (void)state->delete_(cat, peer);
      continue;
    }
    if (empty_capabilities(caps.value())) {
      if (consume_delete_budget(&share)) (void)state->delete_(cat, peer);
      continue;
    }
    apply(peer, caps.value());
    ++restored;
  }
  if (restored > 0)
    BRENVIK_LOG(LogLevel::Info, kTarget,
                {"message", "Restored peer capability records from storage"}, {"count", restored});
  if (pruned > 0)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Peer capability store exceeded the cap on restore; pruned overflow from durable "
                 "storage"},
                {"cap", uint64_t(kCapabilityCap)}, {"pruned", pruned});
  if (share.deleted > pruned)
    BRENVIK_LOG(
        LogLevel::Debug, kTarget,
        {"message", "Dropped unreadable peer capability records from durable storage on restore"},
        {"pruned", share.deleted - pruned});
  if (share.exhausted)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Peer capability prune hit its share of the launch delete budget; the rest is "
                 "left on disk for a later launch"},
                {"deleted", share.deleted}, {"budget", LaunchDeleteBudget::kDeletions});
  if (listed_count > kListingCap)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Peer capability store listed more peers than any legitimate run can produce; "
                 "deferring the tail to a later launch"},
                {"listed", uint64_t(listed_count)}, {"cap", uint64_t(kListingCap)});
}

}  // namespace persist
}  // namespace brenvik
