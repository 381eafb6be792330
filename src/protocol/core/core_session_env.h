// The protocol core as the session machinery's environment.
#pragma once

#include <memory>

#include "protocol/sessions/session_env.h"

namespace brenvik {

class ProtocolCore;

// REQUIRES: `core` outlives the returned env (the core owns it).
std::unique_ptr<SessionEnv> make_core_session_env(ProtocolCore& core);

}  // namespace brenvik
