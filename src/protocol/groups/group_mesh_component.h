// The group mesh as the core holds it: the mesh with its doors (the MLS
// manager's source, the core's environment, the control sender, the
// acknowledgements and the relay frames below it), built together on first use and owned
// together.
#pragma once

#include <memory>

#include "protocol/groups/group_mesh.h"
#include "protocol/groups/group_mesh_env.h"
#include "protocol/groups/group_relay.h"
#include "protocol/groups/mls_group_access.h"

namespace brenvik {

class MlsState;

struct GroupMeshComponent {
  // REQUIRES: `mls` (whose manager the mesh leases per operation),
  // `control`, `acks` and `relay_frames` outlive it; the environment and the relay link are
  // owned here.
  GroupMeshComponent(std::unique_ptr<GroupMeshEnv> env, ControlSender& control, DeliveryAcks& acks,
                     RelayFrames& relay_frames, const MlsState& mls,
                     std::unique_ptr<GroupRelayLink> link)
      : env(std::move(env)),
        mls(mls),
        mesh(*this->env, control, acks, this->mls),
        relay_link(std::move(link)),
        relay(mesh, *this->env, this->mls, *relay_link, relay_frames) {
    mesh.set_send_hooks(&relay);
  }
  std::unique_ptr<GroupMeshEnv> env;
  ManagerGroupMlsSource mls;
  GroupMesh mesh;
  std::unique_ptr<GroupRelayLink> relay_link;
  GroupRelay relay;
};

}  // namespace brenvik
