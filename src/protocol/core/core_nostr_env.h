// The protocol core as the environment of username discovery and the Nostr
// publications.
#pragma once

#include <memory>

#include "protocol/nostr/nostr_discovery_env.h"

namespace brenvik {

class CoreImpl;
struct CoreRoads;
namespace persist {
class ProtocolPersistence;
}

// REQUIRES: `core`, the road slots, `mls` and `persist` outlive the returned
// env (the core owns them all).
std::unique_ptr<NostrDiscoveryEnv> make_core_nostr_env(CoreImpl& core, CoreRoads roads,
                                                       const MlsState& mls,
                                                       persist::ProtocolPersistence& persist);

}  // namespace brenvik
