// Hookup of the host log sink: once the host first enables telemetry, every
// log record of the library up to DEBUG (never TRACE) reaches the host's
// developer as one line on standard error, whatever module emitted it, so
// SECURITY warnings, send failures and lock warnings are seen as well as the
// telemetry pipe's own lines. Installing it is process-wide, happens at most
// once, and yields to a logger the host process installed first (which then
// keeps whatever maximum level the host set).
#pragma once

namespace brenvik::ffi {

// Called by enable_telemetry on each call that gets past validation; only the
// first call of the process can install the sink (maximum level Debug).
void install_host_log_sink();
// The process-wide switch set from the telemetry configuration's
// debug_logging by a successful enable_telemetry, cleared by
// disable_telemetry and close_file_stores. The sink does not read it: the
// pipe's per-event DEBUG lines are governed by the pipe's own copy.
void set_host_debug_logging(bool on);
bool host_debug_logging();

}  // namespace brenvik::ffi
