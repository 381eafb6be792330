// What this device knew of its peers, at MLS initialisation: received key
// packages and announced capabilities (with the Nostr keys, which wait for
// the Nostr transport when it is not registered yet).
#include "mls/mls_storage.h"
#include "protocol/key_packages/peer_key_packages.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/nostr/nostr_component.h"
#include "protocol/records/key_package_payload.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/transport_manager.h"
#include "util/log.h"

namespace brenvik {

Result<void, ProtocolError> SecureSessions::restore_peer_announcements(
    const std::vector<std::string>& session_peers, persist::LaunchBudgets& budgets) {
  ProtocolStateStorage* st = storage_.get();
  pending_resets_.load(mls_state_.mls_storage().get(), clock_.monotonic(), clock_.wall_unix_ms());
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

}  // namespace brenvik
