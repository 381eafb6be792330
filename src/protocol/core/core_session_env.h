// The protocol core as the session machinery's environment.
#pragma once

#include <memory>

#include "protocol/sessions/session_env.h"

namespace brenvik {

class MlsState;
class PeerKeyPackageRecords;
class CoreImpl;
struct CoreRoads;
class SessionPendingQueue;
class TransportManager;

// The components the session env reads besides the core's operations.
struct SessionEnvParts {
  TransportManager& transports;
  const MlsState& mls;
  const PeerKeyPackageRecords& key_package_records;
  const SessionPendingQueue& session_pending;
};

// REQUIRES: `core` and the parts outlive the returned env (the core owns
// them all).
std::unique_ptr<SessionEnv> make_core_session_env(CoreImpl& core, CoreRoads roads,
                                                  SessionEnvParts parts);

}  // namespace brenvik
