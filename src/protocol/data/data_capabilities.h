// DataCapabilities: what data sync and the attachment traffic ask about the
// data layer of this device and of its peers, from what peers announced in
// their key packages, what groups attested and the blocked set. The core
// answers it over its capability tables (PeerDataCapabilities); tests hand in
// their own.
#pragma once

#include <cstdint>
#include <string>

namespace brenvik {

class DataCapabilities {
 public:
  virtual ~DataCapabilities() = default;
  // The data layer is on on this device.
  virtual bool data_enabled() const = 0;
  // The data layer is on, the peer advertised data version 1 and is not
  // blocked.
  virtual bool peer_supports_data_layer(const std::string& peer) const = 0;
  // The peer advertised data version `v`.
  virtual bool peer_advertised_data_version(const std::string& peer, uint8_t v) const = 0;
  // The peer receives replication frames inside a group (data version 2,
  // advertised or attested).
  virtual bool peer_data_capable(const std::string& peer) const = 0;
  // The peer takes part in the data layer and advertised carriage of bytes
  // over the media path (data versions 1 and 3).
  virtual bool attachment_carriage(const std::string& peer) const = 0;
  // The peer is known to take part in the data layer (versions 1 or 2
  // advertised) without carrying attachment bytes inside a group (version 6
  // neither advertised nor attested).
  virtual bool lacks_group_carriage(const std::string& peer) const = 0;
  // This device already sent the peer its key package; the answer, which
  // carries the peer's capabilities, is still to come.
  virtual bool key_package_pushed(const std::string& peer) const = 0;
};

}  // namespace brenvik
