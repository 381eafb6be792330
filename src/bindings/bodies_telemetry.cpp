// Bodies of the telemetry methods: enabling and disabling the pipe (under the
// lifecycle mutex, with `inner` only around the core's part and never while
// an old pipe is given its last flush), and the light calls that reach the
// pipe through the facade's own reference.
#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/file_store_slot.h"
#include "bindings/host_log.h"
#include "bindings/protocol_facade.h"
#include "bindings/telemetry_facade.h"
#include "protocol/core/core_defaults.h"
#include "protocol/telemetry/pipe_sink.h"

namespace brenvik::ffi {
namespace {
// Upper limit handed to a pipe's shutdown. Callers of enable, disable and close may wait this long
// while holding the lifecycle mutex, which is why `inner` is released first.
constexpr auto kShutdownBudget = std::chrono::seconds(3);

// A function-local static, built on first use and empty until the setter below fills it. While it
// is empty, enabling passes default-constructed PipeDeps.
std::function<telemetry::PipeDeps()>& pipe_deps_source() {
  static std::function<telemetry::PipeDeps()> source;
  return source;
}
}  // namespace

void TEST_set_telemetry_pipe_deps(std::function<telemetry::PipeDeps()> source) {
  pipe_deps_source() = std::move(source);
}
}  // namespace brenvik::ffi

namespace brenvik::ffi::body {
namespace {

// Defaults first (the core's TelemetryConfig), then every field the host
// gave.
telemetry::PipeConfig pipe_config(const TelemetryConfig& host) {
  const brenvik::TelemetryConfig d;
  telemetry::PipeConfig c;
  c.api_key = host.api_key;
  c.app_id = host.app_id;
  // The pipe's code is one below the host's enum value, so a host value of 1 is stored as 0.
  // Renumbering the host enum would shift every code; the record level below follows the same rule
  // when the host gave one.
  c.os = uint8_t(int(host.os) - 1);
  c.os_major = host.os_major;
  c.app_version = host.app_version.value_or(d.app_version);
  c.debug_logging = host.debug_logging.value_or(d.switches[2]);
  c.flush_interval_ms = host.flush_interval_ms.value_or(uint64_t(d.flush_interval.count()));
  c.max_batch_bytes = host.max_batch_bytes.value_or(d.max_batch_bytes);
  c.max_buffered_records =
      host.max_buffered_records ? uint64_t(*host.max_buffered_records) : d.max_buffered_records;
  c.include_device_id = host.include_device_id.value_or(d.switches[3]);
  c.hash_identifiers = host.hash_identifiers.value_or(d.enabled_switch);
  c.mls_record_level = host.mls_verbosity ? uint8_t(int(*host.mls_verbosity) - 1) : d.small_count;
  c.metrics_interval_ms =
      host.metrics_interval_ms.value_or(uint64_t(d.second_upload_interval.count()));
  c.include_routing_scores = host.include_routing_scores.value_or(d.switches[0]);
  c.bypass_rate_limit = host.bypass_rate_limit.value_or(d.switches[1]);
  return c;
}

// Inactive has no counterpart of its own in the pipe and is passed as Unspecified, as is any value
// outside the three cases.
telemetry::AppState pipe_state(AppState s) {
  switch (s) {
    case AppState::Foreground:
      return telemetry::AppState::Foreground;
    case AppState::Background:
      return telemetry::AppState::Background;
    case AppState::Inactive:
      return telemetry::AppState::Unspecified;
  }
  return telemetry::AppState::Unspecified;
}

}  // namespace

// Replaces any running pipe in two takes of `inner`: the first removes the old one, the second
// starts the new one, and the old pipe's shutdown runs between them. The lifecycle mutex spans
// both, so no other enable, disable or close can slip into the gap. If the second half fails, the
// old pipe is already gone and telemetry stays off.
Result<void, InterfaceError> brenvikprotocol_enable_telemetry(BrenvikProtocol& self,
                                                              TelemetryConfig config,
                                                              AppState app_state) {
  telemetry::PipeConfig c = pipe_config(config);
  // Checked before any lock is taken or pipe touched, so a rejected configuration leaves a running
  // pipe as it was.
  if (auto field = telemetry::first_invalid_field(c))
    return Err(to_interface_error(ProtocolError::telemetry_config_invalid(std::string(*field))));
  // Copied out now because `c` is moved into the core before the flag is applied.
  const bool debug_logging = c.debug_logging;
  TelemetryFacade& t = self.telemetry_facade();
  std::lock_guard lifecycle(t.lifecycle);
  BRENVIK_TRY_VOID(check_file_stores_open(self, "enable_telemetry"));
  install_host_log_sink();
  std::shared_ptr<telemetry::TelemetryPipe> old;
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    (*g)->detach_metrics_recorder();
    old = (*g)->disable_telemetry();
  }
  // Runs without `inner`, so other callers can use the core during the wait. The facade still
  // holds the old pipe until the `put(nullptr)` below, so light calls reach it meanwhile.
  if (old) old->shutdown(kShutdownBudget);
  old.reset();
  t.put(nullptr);
  std::shared_ptr<telemetry::TelemetryPipe> pipe;
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    telemetry::PipeDeps deps;
    if (pipe_deps_source()) deps = pipe_deps_source()();
    if (auto r = (*g)->enable_telemetry(std::move(c), pipe_state(app_state), std::move(deps));
        !r.ok())
      return Err(to_interface_error(r.error()));
    // Read back from the core so that the recorder's flush hook and the facade refer to the pipe
    // the core has just started.
    pipe = (*g)->telemetry_pipe();
    (*g)->attach_metrics_recorder((*g)->telemetry_tap(), std::make_shared<PipeFlush>(pipe));
  }
  set_host_debug_logging(debug_logging);
  // Published last, once enabling has succeeded; from here the light calls find the new pipe.
  t.put(std::move(pipe));
  return {};
}

Result<void, InterfaceError> brenvikprotocol_disable_telemetry(BrenvikProtocol& self) {
  TelemetryFacade& t = self.telemetry_facade();
  std::lock_guard lifecycle(t.lifecycle);
  std::shared_ptr<telemetry::TelemetryPipe> taken;
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    (*g)->detach_metrics_recorder();
    // Taken out under `inner` but shut down by `stop_telemetry` after the guard is gone. With
    // telemetry already off there may be no pipe, which that function accepts.
    taken = (*g)->disable_telemetry();
  }
  stop_telemetry(self, std::move(taken));
  return {};
}

// Like the other light calls, takes neither `inner` nor the lifecycle mutex here and does nothing
// when the facade holds no pipe. The local reference is kept for the length of the call.
void brenvikprotocol_end_telemetry_session(BrenvikProtocol& self) {
  if (auto p = self.telemetry_facade().get()) p->end_session();
}

void brenvikprotocol_flush_telemetry(BrenvikProtocol& self) {
  if (auto p = self.telemetry_facade().get()) p->flush();
}

bool brenvikprotocol_flush_telemetry_blocking(BrenvikProtocol& self, uint64_t timeout_ms) {
  auto p = self.telemetry_facade().get();
  if (!p) return false;
  // The cap is 9223372036854 ms, the largest count whose conversion to nanoseconds still fits a
  // signed 64-bit integer. UINT64_MAX is cut to it, while 2000 passes unchanged.
  const uint64_t capped = std::min<uint64_t>(timeout_ms, uint64_t(INT64_MAX / 1000000));
  return p->flush_blocking(std::chrono::milliseconds(int64_t(capped)));
}

void brenvikprotocol_notify_app_state(BrenvikProtocol& self, AppState state) {
  if (auto p = self.telemetry_facade().get()) p->notify_app_state(pipe_state(state));
}

void brenvikprotocol_set_telemetry_enabled(BrenvikProtocol& self, bool enabled) {
  if (auto p = self.telemetry_facade().get()) p->set_enabled(enabled);
}

std::optional<std::string> brenvikprotocol_telemetry_install_id(BrenvikProtocol& self) {
  // Asks the core rather than the facade's pipe, so this query does take `inner`.
  auto g = self.lock_inner_or_recover();
  return (*g)->telemetry_install_id();
}

// An empty optional means there is no pipe, as distinct from a pipe whose counters are all zero.
// The pipe's `events_` counters appear to the host as `records_`.
std::optional<TelemetryStats> brenvikprotocol_telemetry_stats(BrenvikProtocol& self) {
  auto p = self.telemetry_facade().get();
  if (!p) return std::nullopt;
  telemetry::PipeStats s = p->stats();
  TelemetryStats out;
  out.buffered_records = s.buffered_records;
  out.records_sent = s.events_sent;
  out.records_accepted = s.events_accepted;
  out.records_dropped = s.events_dropped;
  out.session_id = std::move(s.session_id);
  out.last_error = std::move(s.last_error);
  out.last_upload_ms = s.last_upload_ms;
  return out;
}

}  // namespace brenvik::ffi::body

namespace brenvik::ffi {

// The caller must hold the lifecycle mutex and must have released `inner`. The facade is emptied
// before the shutdown, so new light calls find no pipe while the last flush runs; `taken` may be
// null.
void stop_telemetry(BrenvikProtocol& self, std::shared_ptr<telemetry::TelemetryPipe> taken) {
  self.telemetry_facade().put(nullptr);
  set_host_debug_logging(false);
  if (taken) taken->shutdown(kShutdownBudget);
}

// The same sequence as disabling, but with the recovering take: a poisoned `inner` does not
// prevent the pipe from being shut down, and there is no result to report.
void close_telemetry(BrenvikProtocol& self) {
  std::lock_guard lifecycle(self.telemetry_facade().lifecycle);
  std::shared_ptr<telemetry::TelemetryPipe> taken;
  {
    auto g = self.lock_inner_or_recover();
    (*g)->detach_metrics_recorder();
    taken = (*g)->disable_telemetry();
  }
  stop_telemetry(self, std::move(taken));
}

}  // namespace brenvik::ffi
