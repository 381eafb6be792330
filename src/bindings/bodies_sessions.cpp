// Bodies of the session establishment, blocking and presence methods of
// BrenvikProtocol: each takes `inner` and calls the core's operation.
#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"
#include "message_model/identifier.h"
#include "util/log.h"

namespace brenvik::ffi::body {

namespace {

// Translates the core's readiness into the host's enum by name rather than by numeric value, so
// the two enums need not share their numbering. There is no default label, which lets a compiler
// that checks switches point out an enumerator added to SessionReadiness but not mapped here.
SessionEstablishmentState lower(SessionReadiness r) {
  switch (r) {
    case SessionReadiness::NoKeyPackage:
      return SessionEstablishmentState::NoKeyPackage;
    case SessionReadiness::HaveKeyPackage:
      return SessionEstablishmentState::HaveKeyPackage;
    case SessionReadiness::SessionPending:
      return SessionEstablishmentState::SessionPending;
    case SessionReadiness::SessionConfirmed:
      return SessionEstablishmentState::SessionConfirmed;
  }
  // Reached only by a value outside the four cases; it is reported as NoKeyPackage so that every
  // path returns a state.
  return SessionEstablishmentState::NoKeyPackage;
}

// A presence report names a peer by its user id. One that cannot be a user
// id (empty, too long, or with characters no address has) names no peer a
// message could be sent to: the call cannot refuse it, so it is logged and
// dropped before the lock instead of being announced as a neighbour.
void peer_presence(BrenvikProtocol& self, const std::string& peer_id, bool online,
                   std::optional<uint64_t> last_seen_ms, bool reticulum) {
  if (auto v = brenvik::validate_identifier(peer_id, brenvik::kUserIdLabel); !v.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kBindingsLogTarget,
                {"message", "Presence report for a peer id that is no user id; ignored"},
                {"error", v.error().message()}, {"peer_id_bytes", uint64_t(peer_id.size())});
    return;
  }
  // An absent time stays absent. A present one is clamped before the cast, because a value above
  // INT64_MAX would otherwise turn negative: UINT64_MAX becomes INT64_MAX, while 5000 stays 5000.
  std::optional<int64_t> last_seen;
  if (last_seen_ms) last_seen = int64_t(std::min<uint64_t>(*last_seen_ms, uint64_t(INT64_MAX)));
  // The presence calls return void and could not hand a lock error to the host, so this take is
  // the one that yields a guard with no result to check.
  auto g = self.lock_inner_or_recover();
  (*g)->handle_peer_presence(peer_id, online, last_seen, reticulum);
}

}  // namespace

// Has three outcomes the host must tell apart: an error from the lock or the core, success with a
// welcome, and success with an empty optional. The lock is held until the welcome has been rebuilt
// as the host's type.
Result<std::optional<WelcomeMessage>, InterfaceError> brenvikprotocol_establish_secure_session(
    BrenvikProtocol& self, std::string peer_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  BRENVIK_TRY(auto w, to_interface_result((*g)->establish_secure_session(peer_id)));
  // No welcome is a success, not a failure: the host simply has nothing to pass on from this call.
  if (!w) return std::optional<WelcomeMessage>{};
  return std::optional<WelcomeMessage>(WelcomeMessage{w->group_id.str(), std::move(w->welcome_data),
                                                      std::move(w->inviter_id),
                                                      std::move(w->group_name), w->timestamp_ms});
}

Result<SessionEstablishmentState, InterfaceError> brenvikprotocol_get_establishment_state(
    BrenvikProtocol& self, std::string peer_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  BRENVIK_TRY(SessionReadiness r, to_interface_result((*g)->get_establishment_state(peer_id)));
  return lower(r);
}

// The id goes to the core unchecked by this layer, unlike in `peer_presence`; whatever the core
// refuses comes back translated into an InterfaceError.
Result<void, InterfaceError> brenvikprotocol_block_user(BrenvikProtocol& self,
                                                        std::string user_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return to_interface_result((*g)->block_user(user_id));
}

Result<void, InterfaceError> brenvikprotocol_unblock_user(BrenvikProtocol& self,
                                                          std::string user_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return to_interface_result((*g)->unblock_user(user_id));
}

Result<std::vector<std::string>, InterfaceError> brenvikprotocol_get_blocked_users(
    BrenvikProtocol& self) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return (*g)->get_blocked_users();
}

// Only the lock can produce an error here, so `false` always comes from the core and never stands
// for a failed lookup.
Result<bool, InterfaceError> brenvikprotocol_is_user_blocked(BrenvikProtocol& self,
                                                             std::string user_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return (*g)->is_user_blocked(user_id);
}

// Differs from the Reticulum entry only in the final flag, which tells the core which network made
// the report; checking and clamping are shared.
void brenvikprotocol_internet_peer_presence(BrenvikProtocol& self, std::string peer_id, bool online,
                                            std::optional<uint64_t> last_seen_ms) {
  peer_presence(self, peer_id, online, last_seen_ms, false);
}

void brenvikprotocol_reticulum_peer_presence(BrenvikProtocol& self, std::string peer_id,
                                             bool online, std::optional<uint64_t> last_seen_ms) {
  peer_presence(self, peer_id, online, last_seen_ms, true);
}

std::vector<std::string> brenvikprotocol_internet_presence_watchlist(BrenvikProtocol& self) {
  auto g = self.lock_inner_or_recover();
  return (*g)->presence_watchlist();
}

// Returns the same core list as the internet entry: this layer does not split the watchlist by
// network.
std::vector<std::string> brenvikprotocol_reticulum_presence_watchlist(BrenvikProtocol& self) {
  auto g = self.lock_inner_or_recover();
  return (*g)->presence_watchlist();
}

}  // namespace brenvik::ffi::body
