// The group mesh's environment and relay link over the protocol core.
#pragma once

#include <memory>

#include "protocol/groups/group_mesh_env.h"
#include "protocol/groups/group_relay.h"

namespace brenvik {

class DataComponent;
class Deduplicator;
class PeerKeyPackageRecords;
class PeerKeyPackages;
class CoreImpl;
struct CoreRoads;

// The components the group env reads besides the core's operations.
struct GroupEnvParts {
  Deduplicator& seen;  // the core's received-id window
  PeerKeyPackages& key_packages;
  PeerKeyPackageRecords& key_package_records;
  const std::unique_ptr<DataComponent>& data;
};

// REQUIRES: `core`, the road slots and the parts outlive the returned env.
std::unique_ptr<GroupMeshEnv> make_core_group_env(CoreImpl& core, CoreRoads roads,
                                                  GroupEnvParts parts);
// REQUIRES: `core` and `key_packages` outlive the returned link.
std::unique_ptr<GroupRelayLink> make_core_group_relay_link(CoreImpl& core,
                                                           const PeerKeyPackages& key_packages);

}  // namespace brenvik
