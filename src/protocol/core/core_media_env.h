// The media road's environment: the send, receive and encrypted roads, each
// reached in one call, and the core's capability answers.
#pragma once

#include <memory>

#include "protocol/media_road/media_road_env.h"

namespace brenvik {

class CoreImpl;
struct CoreRoads;

// REQUIRES: `core` and the road slots outlive the returned env (the core
// owns the road that owns the env).
std::unique_ptr<MediaRoadEnv> make_core_media_env(CoreImpl& core, CoreRoads roads);

}  // namespace brenvik
