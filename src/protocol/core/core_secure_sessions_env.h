// The encrypted road's environment: the send, receive and media roads, each
// reached in one call, and the core's telemetry notes.
#pragma once

#include <memory>

#include "protocol/secure/secure_sessions_env.h"

namespace brenvik {

class CoreImpl;
struct CoreRoads;

// REQUIRES: `core` and the road slots outlive the returned env (the core
// owns it).
std::unique_ptr<SecureSessionsEnv> make_core_secure_sessions_env(CoreImpl& core, CoreRoads roads);

}  // namespace brenvik
