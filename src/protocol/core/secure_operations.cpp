// The core's face of the encrypted road: one-line forwards into
// SecureSessions for the bindings, the other roads and the tests, and the
// receive side of a message the road decrypted late.
#include "protocol/core/core_impl.h"
#include "protocol/emit/event_delivery.h"
#include "protocol/secure/secure_sessions.h"
#include "sealed/encrypted_message.h"
#include "sealed/welcome_message.h"

namespace brenvik {

Result<std::optional<WelcomeMessage>, ProtocolError> CoreImpl::establish_secure_session(
    const std::string& peer) {
  return secure_->establish_secure_session(peer);
}
Result<SessionReadiness, ProtocolError> CoreImpl::get_establishment_state(const std::string& peer) {
  return secure_->get_establishment_state(peer);
}
void CoreImpl::settle_manual_decrypt(const std::string& peer, bool session_group) {
  secure_->settle_manual_decrypt(peer, session_group);
}
void CoreImpl::settle_manual_welcome(const std::string& inviter) {
  secure_->settle_manual_welcome(inviter);
}
void CoreImpl::settle_manual_session_created(const std::string& peer) {
  secure_->settle_manual_session_created(peer);
}
Result<void, ProtocolError> CoreImpl::mls_delete_session(const std::string& peer) {
  return secure_->mls_delete_session(peer);
}
bool CoreImpl::has_pending_key_package(const std::string& peer) const {
  return secure_->has_pending_key_package(peer);
}
Result<bool, ProtocolError> CoreImpl::rekey_session(const std::string& peer) {
  return secure_->rekey_session(peer);
}

void CoreImpl::deliver_delayed_message(Message& m, std::string_view text) {
  parse_rich_content(m, text);
  m.metadata["delayed_decrypt"] = "true";
  if (m.lamport_clock != 0) lamport_.observe(m.lamport_clock);
  auto g = lock_shared_state(events_.state());
  if (g.ok()) {
    deliver_event(**g, ProtocolEvent(make_message_received(m, "delayed", true)));
    (*g)->ready_messages.push_back(m);
  }
}

}  // namespace brenvik
