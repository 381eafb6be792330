// The relay's view of the core's transports: the neighbours the mesh
// transports report and the hand-over of one frame to one of them.
#pragma once

#include "protocol/forwarding/mesh_forwarder.h"
#include "protocol/transport_manager.h"

namespace brenvik {

class TransportRelayLinks final : public RelayLinks {
 public:
  explicit TransportRelayLinks(TransportManager& transports) : transports_(transports) {}
  std::vector<NeighborEntry> connected_neighbors() override {
    return transports_.connected_neighbors();
  }
  Result<TransportType, ProtocolError> send_to_peer(const std::string& peer_id,
                                                    const Message& message) override {
    return transports_.send_to_peer(peer_id, message);
  }

 private:
  TransportManager& transports_;
};

}  // namespace brenvik
