// The tick's metrics step and the attachment of a telemetry pipe: the core
// gathers the readings of this moment and MetricsReporter decides what is
// worth a record.
#include "protocol/core/protocol_core.h"

namespace brenvik {

DeviceState ProtocolCore::device_state() const {
  const BatteryReading b =
      battery_view(transport_manager_.current_transport(), transport_manager_.status_snapshot());
  return DeviceState{b.known, b.level, b.charging, mesh_.is_relay()};
}

void ProtocolCore::attach_metrics_recorder(std::shared_ptr<TelemetryTap> tap,
                                           std::shared_ptr<TelemetryFlush> flush) {
  metrics_.attach(std::move(tap), std::move(flush), transport_manager_.status_snapshot(),
                  device_state());
}

void ProtocolCore::detach_metrics_recorder() {
  metrics_.detach();
}

void ProtocolCore::tick_metrics() {
  if (!metrics_.active()) return;
  MetricsReading r;
  r.time_ms = uint64_t(std::max<int64_t>(clock_.wall_unix_ms(), 0));
  r.now = clock_.monotonic();
  r.transports = transport_manager_.status_snapshot();
  r.current_transport = transport_manager_.current_transport();
  const BatteryReading b = battery_view(r.current_transport, r.transports);
  r.device = DeviceState{b.known, b.level, b.charging, mesh_.is_relay()};
  r.dedup = deduplicator_.stats();
  r.retries = retry_queue_.stats();
  r.pending_acks = ack_manager_.size();
  r.known_peers = mesh_.known_peers().size();
  metrics_.report(r);
}

}  // namespace brenvik
