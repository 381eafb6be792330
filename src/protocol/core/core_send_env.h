// The send road's environment over the core: the outgoing encryption policy
// and the media road's answers, each one call on the core.
#pragma once

#include <memory>

#include "protocol/send/send_road_env.h"

namespace brenvik {

class CoreImpl;

// REQUIRES: `core` outlives the returned env.
std::unique_ptr<SendRoadEnv> make_core_send_env(CoreImpl& core);

}  // namespace brenvik
