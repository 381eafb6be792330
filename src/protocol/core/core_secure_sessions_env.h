// The protocol core as the encrypted road's environment.
#pragma once

#include <memory>

#include "protocol/secure/secure_sessions_env.h"

namespace brenvik {

class CoreImpl;

// REQUIRES: `core` outlives the returned env (the core owns it).
std::unique_ptr<SecureSessionsEnv> make_core_secure_sessions_env(CoreImpl& core);

}  // namespace brenvik
