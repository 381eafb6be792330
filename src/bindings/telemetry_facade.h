// What the facade keeps of telemetry beside the core: the lifecycle mutex
// that serialises enabling and disabling, and a second reference to the
// running pipe so that the light telemetry calls (flush, app state,
// statistics) answer without `inner`. Lock order: lifecycle, then `inner`,
// then (after releasing `inner`) the pipe slot.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "telemetry/pipe.h"

namespace brenvik::ffi {

class BrenvikProtocol;

// Empties the facade's pipe slot, turns the host log's debug switch off and
// shuts `taken` (the pipe the core gave up, if any) down within 3 s.
// REQUIRES: the lifecycle mutex is held and `inner` is not.
void stop_telemetry(BrenvikProtocol& self, std::shared_ptr<telemetry::TelemetryPipe> taken);
// What close_file_stores does first: under the lifecycle mutex, take the pipe
// out of the core (recovering a poisoned `inner`) and stop it, so that its
// last flush reaches the stores before they close.
void close_telemetry(BrenvikProtocol& self);

// Test hook: the pipes that enable_telemetry starts from now on take their
// clock, random source, HTTP transport and collector URL from `source`
// (an empty function restores the real ones).
void TEST_set_telemetry_pipe_deps(std::function<telemetry::PipeDeps()> source);

struct TelemetryFacade {
  std::mutex lifecycle;
  std::shared_mutex slot_mu;
  std::shared_ptr<telemetry::TelemetryPipe> pipe;

  std::shared_ptr<telemetry::TelemetryPipe> get() {
    std::shared_lock lock(slot_mu);
    return pipe;
  }
  void put(std::shared_ptr<telemetry::TelemetryPipe> p) {
    std::unique_lock lock(slot_mu);
    pipe = std::move(p);
  }
};

}  // namespace brenvik::ffi
