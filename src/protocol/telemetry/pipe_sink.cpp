#include "protocol/telemetry/pipe_sink.h"

#include <type_traits>

#include "protocol/telemetry/event_rollup.h"

namespace brenvik {

void PipeSink::record(TelemetryInput input) {
  std::visit(
      [&](auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, TelemetryEventInput>) {
          if (in.event) observe(*in.event);
        }
      },
      input);
}

bool PipeSink::observe(const ProtocolEvent& event) {
  pipe_->on_event(telemetry_record_from_event(event));
  return true;
}

}  // namespace brenvik
