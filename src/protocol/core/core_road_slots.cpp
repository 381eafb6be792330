#include "protocol/core/core_road_slots.h"

#include "protocol/receive/receive_road.h"
#include "protocol/secure/secure_sessions.h"
#include "sealed/encrypted_message.h"

namespace brenvik {

DispatchOutcome SessionKindsSlot::handle_encrypted_message(const std::string& sender,
                                                           std::string_view payload,
                                                           const Message& message,
                                                           std::optional<TransportType> arrival) {
  return road().handle_encrypted_message(sender, payload, message, arrival);
}
void SessionKindsSlot::handle_key_package(const std::string& sender, std::string_view payload,
                                          const ControlAdmission& admission) {
  road().handle_key_package(sender, payload, admission);
}
DispatchOutcome SessionKindsSlot::handle_welcome(const std::string& sender,
                                                 std::string_view payload) {
  return road().handle_welcome(sender, payload);
}
void SessionKindsSlot::handle_confirm_probe(const std::string& sender) {
  road().handle_confirm_probe(sender);
}
void SessionKindsSlot::handle_confirm_ack(const std::string& sender) {
  road().handle_confirm_ack(sender);
}

bool MediaSealingSlot::peer_supports_rich(const std::string& peer) const {
  return road().peer_supports_rich(peer);
}
Result<void, ProtocolError> MediaSealingSlot::start_session_for_send(const std::string& recipient) {
  return road().start_session_for_send(recipient);
}
Result<EncryptedMessage, ProtocolError> MediaSealingSlot::encrypt_confirmed(
    const std::string& recipient, std::string_view plaintext) {
  return road().encrypt_confirmed(recipient, plaintext);
}
void MediaSealingSlot::confirm_session_by_decrypt(const std::string& peer,
                                                  const std::string& group_id) {
  road().confirm_session_by_decrypt(peer, group_id);
}
void MediaSealingSlot::queue_undecryptable(const std::string& peer, const Message& message,
                                           std::optional<TransportType> via) {
  road().queue_undecryptable(peer, message, via);
}
void MediaSealingSlot::recover_session_after_epoch_desync(const std::string& peer) {
  road().recover_session_after_epoch_desync(peer);
}

void EncryptionPolicySlot::warn_plaintext_send(const std::string& recipient) {
  road().warn_plaintext_send(recipient);
}
bool EncryptionPolicySlot::mark_encryption_capable(const std::string& peer) {
  return road().mark_encryption_capable(peer);
}
bool EncryptionPolicySlot::plaintext_acceptable_from(const std::string& sender) {
  return road().plaintext_acceptable_from(sender);
}
void EncryptionPolicySlot::check_inbound_encryption_policy(const std::string& sender,
                                                           std::string_view detail) {
  road().check_inbound_encryption_policy(sender, detail);
}

}  // namespace brenvik
