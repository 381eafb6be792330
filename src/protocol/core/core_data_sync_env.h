// The data-sync environment over the protocol core.
#pragma once

#include <memory>

namespace brenvik {

class CoreImpl;
class DataSyncEnv;
class PeerKeyPackages;

// REQUIRES: `core` and `key_packages` outlive the returned env.
std::unique_ptr<DataSyncEnv> make_core_data_sync_env(CoreImpl& core, PeerKeyPackages& key_packages);

}  // namespace brenvik
