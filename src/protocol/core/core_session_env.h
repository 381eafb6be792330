// The protocol core as the session machinery's environment.
#pragma once

#include <memory>

#include "protocol/sessions/session_env.h"

namespace brenvik {

class ProtocolCore;
class TransportManager;

// REQUIRES: `core` and `transports` outlive the returned env (the core
// owns all three).
std::unique_ptr<SessionEnv> make_core_session_env(ProtocolCore& core, TransportManager& transports);

}  // namespace brenvik
