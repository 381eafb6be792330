// The carriage's two questions to the roads above it, each answered by one
// call on the road that owns the answer: a resent sealed message is sealed
// again by the encrypted road, and a chunk's fate goes to the media road.
#pragma once

#include <memory>

#include "protocol/core/core_roads.h"
#include "protocol/send/carriage.h"

namespace brenvik {

// REQUIRES: the road slots outlive the returned interfaces.
std::unique_ptr<ResendSealing> make_core_resend_sealing(CoreRoads roads);
std::unique_ptr<ChunkFate> make_core_chunk_fate(CoreRoads roads);

}  // namespace brenvik
