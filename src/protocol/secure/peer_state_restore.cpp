// What this device knew of its peers, at MLS initialisation: the
// encryption-capability records of the secure storage, received key
// packages and announced capabilities (with the Nostr keys, which wait for
// the Nostr transport when it is not registered yet).
#include "message_model/identifier.h"
#include "mls/mls_storage.h"
#include "protocol/key_packages/peer_key_packages.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/nostr/nostr_component.h"
#include "protocol/records/key_package_payload.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/transport_manager.h"
#include "util/log.h"

namespace brenvik {

namespace {

constexpr size_t kCapabilityListingCap = 16'384;

}  // namespace

void SecureSessions::restore_encryption_capability_records() {
  mls::MlsStorage* secure = mls_state_.mls_storage().get();
  if (secure == nullptr) return;
  auto listed = secure->list_keys(ControlGate::kCapabilityNamespace);
  if (!listed.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                {"message", "Failed to list encryption-capability records, starting empty"},
                {"error", listed.error().message()});
    return;
  }
  const std::vector<std::string>& keys = listed.value();
  struct Kept {
    std::string peer;
    EncryptionCapableEntry entry;
  };
  std::vector<Kept> kept;
  for (size_t i = 0; i < keys.size() && i < kCapabilityListingCap; ++i) {
    const std::string& peer = keys[i];
    if (!validate_identifier(peer, kUserIdLabel).ok()) {
      BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                  {"message", "Skipping capability record with invalid peer ID"},
                  {"peer_id", peer});
      continue;
    }
    auto loaded = secure->load(ControlGate::kCapabilityNamespace, peer);
    if (!loaded.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                  {"message", "Failed to load capability record"}, {"peer_id", peer},
                  {"error", loaded.error().message()});
      continue;
    }
    if (!loaded.value()) continue;
    auto entry = EncryptionCapableEntry::from_json(*loaded.value());
    if (!entry.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                  {"message", "Skipping corrupted capability record"}, {"peer_id", peer},
                  {"error", entry.error().to_string()});
      continue;
    }
    kept.push_back({peer, entry.value()});
  }
  for (const Kept& k : kept) {
    if (!policy_.mark_encryption_capable(k.peer)) continue;
    control_gate_.restore_capability(k.peer, k.entry.ctrl_freshness_proved,
                                     uint64_t(std::max<int64_t>(k.entry.last_reset_ms, 0)));
  }
  if (keys.size() > kCapabilityListingCap)
    BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                {"message",
                 "Capability store listed more peers than any legitimate run can produce; "
                 "ignoring the tail rather than pruning it, since a dropped record re-opens the "
                 "plaintext gate"},
                {"listed", uint64_t(keys.size())}, {"cap", uint64_t(kCapabilityListingCap)});
  if (!kept.empty())
    BRENVIK_LOG(LogLevel::Info, kSecurityLogTarget,
                {"message", "Restored encryption-capability records from storage"},
                {"count", uint64_t(kept.size())});
}

Result<void, ProtocolError> SecureSessions::restore_peer_announcements(
    const std::vector<std::string>& session_peers, persist::LaunchBudgets& budgets) {
  ProtocolStateStorage* st = storage_.get();
  const std::unordered_set<std::string> with_session(session_peers.begin(), session_peers.end());
  const uint64_t now_ms = uint64_t(std::max<int64_t>(clock_.wall_unix_ms(), 0));
  BRENVIK_TRY_VOID(
      persist_.restore_peer_key_packages(st, with_session, key_packages_, budgets.c, now_ms));
  const PeerKeyPackages::Switches switches{config_.switches.sealed_envelope_enabled,
                                           config_.switches.rich_payloads_enabled,
                                           config_.switches.data_layer_enabled};
  persist_.restore_peer_capabilities(
      st, with_session, budgets.c, [&](const std::string& peer, const PeerCapabilities& c) {
        key_packages_.restore_capabilities(peer, c, switches);
        if (lists_version(c.ctrl_versions, 2) && !control_gate_.verifies_v2(peer)) {
          control_gate_.mark_v2_verifier(peer);
          restored_ctrl_v2_.push_back(peer);
        }
        if (c.nostr_pubkey) {
          // Until the Nostr transport is registered a key handed to the
          // registry would be lost; it waits in the key-package component.
          if (NostrComponent::transport(transport_manager_))
            NostrComponent::set_peer_key(transport_manager_, peer, c.nostr_pubkey);
          else
            key_packages_.hold_nostr_key(peer, *c.nostr_pubkey);
        }
      });
  return {};
}

void SecureSessions::rollback() {
  for (const std::string& peer : restored_ctrl_v2_) control_gate_.forget_v2_verifier(peer);
  restored_ctrl_v2_.clear();
}

void SecureSessions::install_held_nostr_keys() {
  if (!NostrComponent::transport(transport_manager_)) return;
  for (auto& [peer, key] : key_packages_.take_held_nostr_keys())
    NostrComponent::set_peer_key(transport_manager_, peer, key);
}

}  // namespace brenvik
