// The protocol core as the media road's environment.
#pragma once

#include <memory>

#include "protocol/media_road/media_road_env.h"

namespace brenvik {

class CoreImpl;

// REQUIRES: `core` outlives the returned env (the core owns the road that
// owns the env).
std::unique_ptr<MediaRoadEnv> make_core_media_env(CoreImpl& core);

}  // namespace brenvik
