// The record behind the core's shared-state mutex, through which every
// event leaves the core, and the strict way of locking it.
//
// The mutex is the innermost lock of the core: event delivery holds it
// while observers and the telemetry sink run, so an observer must never call
// back into a core operation that takes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "message_model/message.h"
#include "protocol/common/protocol_error.h"
#include "protocol/events/protocol_event.h"
#include "protocol/metrics/telemetry_sink.h"
#include "util/result.h"
#include "util/sync.h"

namespace brenvik {

enum class LifecycleState : uint8_t { Stopped = 0, Running = 1, Paused = 2 };
// "Stopped", "Running", "Paused".
std::string_view lifecycle_state_name(LifecycleState s);

// An event observer sees every delivered event for the length of the call;
// one that keeps it (or takes it by value) keeps its own copy.
using EventObserver = std::function<void(const ProtocolEvent&)>;

struct SharedState {
  // In registration order; only grows.
  std::vector<std::shared_ptr<EventObserver>> event_observers;
  LifecycleState lifecycle = LifecycleState::Stopped;
  std::shared_ptr<TelemetryTap> telemetry_tap;
  // Messages already announced to the host (by the replay of parked
  // messages) that the next receive_message calls hand out first, oldest
  // first.
  std::deque<Message> ready_messages;
  // While a giving pass is open (hold_depth > 0), delivered events wait
  // here and reach the observers when the outermost pass closes, after the
  // pass's durable writes (release_held_events).
  uint32_t hold_depth = 0;
  std::vector<ProtocolEvent> held;
  // Called with the events about to reach the observers, before they do,
  // whenever they hold one that must survive a kill until its host has it
  // (is_kept_until_given): the core writes those down, so that a process
  // killed before its host had them gives them again at its next launch.
  // Runs under the shared-state lock; must not emit. It skips what it kept
  // already, so the same events may be handed to it again.
  std::function<void(std::span<const ProtocolEvent>)> keep_reports;
};

using SharedStateMutex = Mutex<SharedState>;
using SharedStateHandle = std::shared_ptr<SharedStateMutex>;

inline constexpr std::string_view kSharedStatePoisonedText = "Shared state mutex poisoned";

// Locks the shared state. A poisoned mutex is released again and reported
// as ProtocolError Internal "Shared state mutex poisoned", every time.
Result<SharedStateMutex::Guard, ProtocolError> lock_shared_state(SharedStateMutex& shared);

}  // namespace brenvik
