/*
 * Answers the data layer's questions about a peer by asking the key-package table at each call.
 * Support for the data layer also needs this device's switch and an unblocked peer; the plain
 * capability questions pass the table's answer on as it is.
 */
#include "protocol/key_packages/peer_data_capabilities.h"

#include "protocol/key_packages/peer_key_packages.h"
#include "protocol/sessions/blocked_users.h"

namespace brenvik {

bool PeerDataCapabilities::peer_supports_data_layer(const std::string& peer) const {
  // A blocked peer is excluded from the data layer whatever it advertised.
  return enabled_ && key_packages_.data_capable(peer, 1) && !blocked_.contains(peer);
}

bool PeerDataCapabilities::peer_advertised_data_version(const std::string& peer, uint8_t v) const {
  return key_packages_.data_capable(peer, v);
}

bool PeerDataCapabilities::peer_data_capable(const std::string& peer) const {
  return key_packages_.data_known(peer, 2);
}

bool PeerDataCapabilities::attachment_carriage(const std::string& peer) const {
  // Version 3 alone is not enough: the switch, version 1 and the block are tested first.
  return peer_supports_data_layer(peer) && key_packages_.data_capable(peer, 3);
}

bool PeerDataCapabilities::lacks_group_carriage(const std::string& peer) const {
  return key_packages_.lacks_group_carriage(peer);
}

bool PeerDataCapabilities::key_package_pushed(const std::string& peer) const {
  // The push log is emptied when it overflows, so false can also mean the push was forgotten.
  return key_packages_.push(peer) != nullptr;
}

}  // namespace brenvik
