// The send road's environment over the other roads: the outgoing encryption
// policy and the media road's answers, each one call on the road that owns it.
#pragma once

#include <memory>

#include "protocol/core/core_roads.h"
#include "protocol/send/send_road_env.h"

namespace brenvik {

// REQUIRES: the road slots outlive the returned env.
std::unique_ptr<SendRoadEnv> make_core_send_env(CoreRoads roads);

}  // namespace brenvik
