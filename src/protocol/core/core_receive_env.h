// The protocol core as the receive road's environment: the forwarding
// decision, the send road's acknowledgements, the media road's chunks, the
// secure sessions' kinds, custody receipts and the group mesh.
#pragma once

#include <memory>

#include "protocol/receive/receive_env.h"

namespace brenvik {

class CoreImpl;
struct CoreRoads;

// REQUIRES: `core` and the road slots outlive the returned env (the core owns
// it).
std::unique_ptr<ReceiveEnv> make_core_receive_env(CoreImpl& core, CoreRoads roads);

}  // namespace brenvik
