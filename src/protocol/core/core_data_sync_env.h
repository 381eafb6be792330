// The data-sync environment over the protocol core.
#pragma once

#include <memory>

namespace brenvik {

class CoreImpl;
struct CoreRoads;
class DataSyncEnv;
class PeerKeyPackages;

// REQUIRES: `core`, the road slots and `key_packages` outlive the returned env.
std::unique_ptr<DataSyncEnv> make_core_data_sync_env(CoreImpl& core, CoreRoads roads,
                                                     PeerKeyPackages& key_packages);

}  // namespace brenvik
