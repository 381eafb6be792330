// The core's face of the encrypted road: one-line forwards into
// SecureSessions for the bindings, the other roads and the tests, and the
// receive side of a message the road decrypted late.
#include "protocol/core/core_impl.h"
#include "protocol/emit/event_delivery.h"
#include "protocol/secure/secure_sessions.h"
#include "sealed/encrypted_message.h"
#include "sealed/welcome_message.h"

namespace brenvik {

Result<OutgoingContent, ProtocolError> CoreImpl::prepare_outgoing(const PrepareRequest& r) {
  return secure_->prepare_outgoing(r);
}
Result<std::string, ProtocolError> CoreImpl::encrypt_outgoing(const std::string& recipient,
                                                              std::string_view plaintext) {
  return secure_->encrypt_outgoing(recipient, plaintext);
}
Result<EncryptedMessage, ProtocolError> CoreImpl::encrypt_confirmed(const std::string& recipient,
                                                                    std::string_view plaintext) {
  return secure_->encrypt_confirmed(recipient, plaintext);
}
Result<void, ProtocolError> CoreImpl::start_session_for_send(const std::string& recipient) {
  return secure_->start_session_for_send(recipient);
}
bool CoreImpl::peer_supports_rich(const std::string& recipient) const {
  return secure_->peer_supports_rich(recipient);
}
Result<MessageId, ProtocolError> CoreImpl::enqueue_session_pending(const PrepareRequest& r) {
  return secure_->enqueue_session_pending(r);
}
void CoreImpl::expire_session_pending(UnixTime now) {
  secure_->expire_session_pending(now);
}
size_t CoreImpl::drop_pending_messages_for_peer(const std::string& peer, std::string_view reason) {
  return secure_->drop_pending_messages_for_peer(peer, reason);
}
void CoreImpl::queue_undecryptable(const std::string& peer, const Message& message,
                                   std::optional<TransportType> via) {
  secure_->queue_undecryptable(peer, message, via);
}
void CoreImpl::process_pending_encrypted(const std::string& peer) {
  secure_->process_pending_encrypted(peer);
}
void CoreImpl::release_session(const std::string& peer) {
  secure_->release_session(peer);
}
void CoreImpl::install_held_nostr_keys() {
  secure_->install_held_nostr_keys();
}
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
DispatchOutcome CoreImpl::handle_welcome(const std::string& sender, std::string_view payload) {
  return secure_->handle_welcome(sender, payload);
}
DispatchOutcome CoreImpl::handle_encrypted_message(const std::string& sender,
                                                   std::string_view payload, const Message& message,
                                                   std::optional<TransportType> arrival) {
  return secure_->handle_encrypted_message(sender, payload, message, arrival);
}
void CoreImpl::confirm_session_by_decrypt(const std::string& peer, const std::string& group_id) {
  secure_->confirm_session_by_decrypt(peer, group_id);
}
void CoreImpl::handle_confirm_probe(const std::string& sender) {
  secure_->handle_confirm_probe(sender);
}
void CoreImpl::handle_confirm_ack(const std::string& sender) {
  secure_->handle_confirm_ack(sender);
}
Result<void, ProtocolError> CoreImpl::send_key_package(const std::string& peer,
                                                       bool session_reset) {
  return secure_->send_key_package(peer, session_reset);
}
void CoreImpl::repush_key_package(const std::string& peer) {
  secure_->repush_key_package(peer);
}
void CoreImpl::handle_key_package(const std::string& sender, std::string_view payload,
                                  const ControlAdmission& admission) {
  secure_->handle_key_package(sender, payload, admission);
}
bool CoreImpl::has_pending_key_package(const std::string& peer) const {
  return secure_->has_pending_key_package(peer);
}
void CoreImpl::load_peer_key_package(const std::string& peer) {
  secure_->load_peer_key_package(peer);
}
void CoreImpl::recover_session_after_epoch_desync(const std::string& peer) {
  secure_->recover_session_after_epoch_desync(peer);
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
