// The guard around every hand-off to a telemetry sink outside event
// delivery: a sink that throws loses that one record (one ERROR line naming
// the record), and the caller goes on.
#pragma once

#include <string_view>

#include "protocol/metrics/telemetry_sink.h"

namespace brenvik {

// `record_name` names the record in the log line ("protocol.metrics.snapshot",
// "protocol.transport.state_changed", ...).
void call_telemetry_sink(TelemetrySink& sink, TelemetryInput input, std::string_view record_name);

}  // namespace brenvik
