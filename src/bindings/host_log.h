// Hookup of the host log sink: once the host first enables telemetry, the
// telemetry pipe's own log records (target brenvik_protocol::telemetry::pipe)
// reach the host's developer as lines on standard error. ERROR, WARN and INFO
// always; DEBUG only while the process-wide debug switch is on (set from the
// telemetry configuration's debug_logging); TRACE and every other target
// never. Installing it is process-wide, happens at most once, and yields to a
// logger the host process installed first.
#pragma once

namespace brenvik::ffi {

// Called by enable_telemetry on each call that gets past validation; only the
// first call of the process can install the sink (maximum level Debug).
void install_host_log_sink();
// The process-wide switch that lets the pipe's DEBUG lines through: set by a
// successful enable_telemetry, cleared by disable_telemetry and
// close_file_stores.
void set_host_debug_logging(bool on);
bool host_debug_logging();

}  // namespace brenvik::ffi
