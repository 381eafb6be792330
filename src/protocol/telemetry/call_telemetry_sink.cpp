/*
 * Passes the input to the sink and turns an exception of whatever type into a log line, so it does
 * not reach the caller.
 */
#include "protocol/telemetry/call_telemetry_sink.h"

#include <exception>

#include "protocol/helpers/core_helpers.h"
#include "util/log.h"

namespace brenvik {

void call_telemetry_sink(TelemetrySink& sink, TelemetryInput input, std::string_view record_name) {
  try {
    sink.record(std::move(input));
  } catch (...) {
    // The input may already be moved from here, so the line identifies the record by its name.
    BRENVIK_LOG(LogLevel::Error, "brenvik_protocol::telemetry::dispatch",
                {"message",
                 "TelemetrySink panicked; record dropped. Sinks must not panic \xE2\x80\x94 see "
                 "the TelemetrySink docstring."},
                {"telemetry_record", record_name},
                {"panic", panic_payload_text(std::current_exception())});
  }
}

}  // namespace brenvik
