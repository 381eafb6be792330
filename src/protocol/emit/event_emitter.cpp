/*
 * Delivers an event or checks the lifecycle under one lock of the shared state and, unlike the
 * plain emit, returns a poisoned lock to the caller as an error.
 */
#include "protocol/emit/event_emitter.h"

#include <string>

#include "util/log.h"

namespace brenvik {

Result<void, ProtocolError> EventEmitter::deliver_locked(ProtocolEvent event,
                                                         std::string_view failure_log,
                                                         std::string_view log_target) {
  auto g = lock_shared_state(*shared_);
  if (!g.ok()) {
    BRENVIK_LOG(LogLevel::Error, log_target,
                {"message", std::string(failure_log) + g.error().message()});
    return Err(std::move(g).error());
  }
  deliver_event(**g, std::move(event));
  return {};
}

// The lock ends with the call, so the lifecycle may have changed by the time the caller acts.
Result<void, ProtocolError> EventEmitter::require_running() const {
  BRENVIK_TRY(auto g, lock_shared_state(*shared_));
  if (g->lifecycle != LifecycleState::Running) return Err(ProtocolError::not_started());
  return {};
}

}  // namespace brenvik
