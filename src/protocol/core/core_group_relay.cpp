// The relay side's link over the protocol core, and the core's entry to the
// group relay.
#include "protocol/core/core_group_env.h"
#include "protocol/core/core_impl.h"
#include "protocol/groups/group_mesh_component.h"

namespace brenvik {

namespace {

class CoreGroupRelayLink final : public GroupRelayLink {
 public:
  CoreGroupRelayLink(CoreImpl& core, const PeerKeyPackages& key_packages)
      : core_(core), key_packages_(key_packages) {}

  bool registration_enabled() const override { return core_.config().group.relay_enabled; }
  bool broadcast_enabled() const override { return core_.config().group.relay_broadcast_enabled; }
  // The switch that also lists this device as data-capable in a Welcome.
  bool replication_gate_enabled() const override {
    return core_.config().switches.data_layer_enabled;
  }
  bool internet_relay_available() const override { return core_.internet_relay_available(); }
  bool peer_data_capable(const std::string& peer) const override {
    return key_packages_.data_capable(peer, 2);
  }

 private:
  CoreImpl& core_;
  const PeerKeyPackages& key_packages_;
};

}  // namespace

std::unique_ptr<GroupRelayLink> make_core_group_relay_link(CoreImpl& core,
                                                           const PeerKeyPackages& key_packages) {
  return std::make_unique<CoreGroupRelayLink>(core, key_packages);
}

GroupRelay& CoreImpl::group_relay() {
  (void)groups();
  return groups_->relay;
}

bool CoreImpl::internet_relay_available() const {
  return transport_manager_.available_transports().contains(TransportType::Internet);
}

}  // namespace brenvik
