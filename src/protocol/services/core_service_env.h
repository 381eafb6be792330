// The protocol core as the mesh-services component's environment.
#pragma once

#include <memory>

#include "protocol/services/service_env.h"

namespace brenvik {

class ProtocolCore;

// REQUIRES: `core` outlives the returned env (the core owns it).
std::unique_ptr<ServiceEnv> make_core_service_env(ProtocolCore& core);

}  // namespace brenvik
