/*
 * Hands the plaintext-policy questions to the receive road. Each method resolves the road through
 * the slot reference at the moment of the call, not at construction, so the adapter can be created
 * while the slot is empty.
 */
#include "protocol/core/core_road_slots.h"

#include "protocol/receive/receive_road.h"

namespace brenvik {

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
