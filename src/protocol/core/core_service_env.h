// The mesh-services component's environment, built from the parts of the
// core it reaches: the local user id, the known-peer table and the event
// path.
#pragma once

#include <memory>
#include <string>

#include "protocol/emit/event_emitter.h"
#include "protocol/mesh/mesh_neighbors.h"
#include "protocol/services/service_env.h"

namespace brenvik {

// REQUIRES: every argument outlives the returned env (the core owns them all).
std::unique_ptr<ServiceEnv> make_core_service_env(const std::string& local_user_id,
                                                  const MeshNeighbors& mesh, EventEmitter& events);

}  // namespace brenvik
