// The group mesh as the core holds it: the mesh with its two doors (the MLS
// manager's source and the core's environment), built together on first
// use and owned together.
#pragma once

#include <memory>

#include "protocol/groups/group_mesh.h"
#include "protocol/groups/group_mesh_env.h"
#include "protocol/groups/group_relay.h"
#include "protocol/groups/mls_group_access.h"

namespace brenvik {

class ProtocolCore;
class Deduplicator;

struct GroupMeshComponent {
  // REQUIRES: `core` and `seen` (the core's received-id window) outlive it.
  GroupMeshComponent(ProtocolCore& core, Deduplicator& seen);
  std::unique_ptr<GroupMeshEnv> env;
  ManagerGroupMlsSource mls;
  GroupMesh mesh;
  std::unique_ptr<GroupRelayLink> relay_link;
  GroupRelay relay;
};

}  // namespace brenvik
