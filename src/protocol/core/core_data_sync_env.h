// The data-sync environment over the protocol core.
#pragma once

#include <memory>

namespace brenvik {

class ProtocolCore;
class DataSyncEnv;

std::unique_ptr<DataSyncEnv> make_core_data_sync_env(ProtocolCore& core);

}  // namespace brenvik
