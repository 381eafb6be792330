// The mesh-services component's environment, built from the parts of the
// core it reaches: the local user id, the known-peer table, the internal
// send and the event path.
#pragma once

#include <memory>
#include <string>

#include "protocol/emit/event_emitter.h"
#include "protocol/mesh/mesh_neighbors.h"
#include "protocol/services/service_env.h"

namespace brenvik {

class Carriage;

// REQUIRES: every argument outlives the returned env (the core owns them all).
// `send` is the core's slot of the send road, filled before any service
// frame can be sent.
std::unique_ptr<ServiceEnv> make_core_service_env(const std::string& local_user_id,
                                                  const MeshNeighbors& mesh,
                                                  const std::unique_ptr<Carriage>& carriage,
                                                  EventEmitter& events);

}  // namespace brenvik
