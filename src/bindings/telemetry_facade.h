// What the facade keeps of telemetry beside the core: the lifecycle mutex
// that serialises enabling and disabling, and a second reference to the
// running pipe so that the light telemetry calls (flush, app state,
// statistics) answer without `inner`. Lock order: lifecycle, then `inner`,
// then (after releasing `inner`) the pipe slot.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "telemetry/pipe.h"

namespace brenvik::ffi {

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
