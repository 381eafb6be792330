// PeerDataCapabilities: the data layer's view of this device and its peers,
// read from the capability sets and the push log of PeerKeyPackages, the
// blocked set and the data-layer switch. It holds nothing of its own, so it
// always agrees with the tables it reads.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/data/data_capabilities.h"

namespace brenvik {

class BlockedUsers;
class PeerKeyPackages;

class PeerDataCapabilities final : public DataCapabilities {
 public:
  // REQUIRES: `key_packages` and `blocked` outlive this.
  PeerDataCapabilities(bool data_layer_enabled, const PeerKeyPackages& key_packages,
                       const BlockedUsers& blocked)
      : enabled_(data_layer_enabled), key_packages_(key_packages), blocked_(blocked) {}
  PeerDataCapabilities(const PeerDataCapabilities&) = delete;
  PeerDataCapabilities& operator=(const PeerDataCapabilities&) = delete;

  bool data_enabled() const override { return enabled_; }
  bool peer_supports_data_layer(const std::string& peer) const override;
  bool peer_advertised_data_version(const std::string& peer, uint8_t v) const override;
  bool peer_data_capable(const std::string& peer) const override;
  bool attachment_carriage(const std::string& peer) const override;
  bool lacks_group_carriage(const std::string& peer) const override;
  bool key_package_pushed(const std::string& peer) const override;

 private:
  bool enabled_;
  const PeerKeyPackages& key_packages_;
  const BlockedUsers& blocked_;
};

}  // namespace brenvik
