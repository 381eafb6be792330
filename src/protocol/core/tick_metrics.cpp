// The tick's metrics step and the attachment of a telemetry pipe: the core
// gathers the readings of this moment and MetricsReporter decides what is
// worth a record.
#include "protocol/core/core_impl.h"
#include "protocol/telemetry/call_telemetry_sink.h"

namespace brenvik {

DeviceState CoreImpl::device_state() const {
  const BatteryReading b =
      battery_view(transport_manager_.current_transport(), transport_manager_.status_snapshot());
  return DeviceState{b.known, b.level, b.charging, mesh_.is_relay()};
}

void CoreImpl::attach_metrics_recorder(std::shared_ptr<TelemetryTap> tap,
                                       std::shared_ptr<TelemetryFlush> flush) {
  // The registry's routing decisions go to the same sink while the pipe is
  // enabled; the registry computes the score breakdown only when the pipe
  // keeps it.
  const bool scores = tap && tap->routing_scores;
  if (tap && tap->sink) {
    transport_manager_.set_routing_decision_sink(
        [tap](const RoutingDecision& d) {
          if (!tap->enabled || !tap->enabled->load(std::memory_order_relaxed)) return;
          telemetry_input::RoutingDecision in;
          in.time_ms = d.at_ms;
          in.phase = d.phase;
          if (d.previous < kTransportTypeNames.size()) in.from = TransportType(d.previous);
          if (d.chosen < kTransportTypeNames.size()) in.to = TransportType(d.chosen);
          in.reason = d.reason;
          in.score = d.score;
          in.scores = d.scores;
          call_telemetry_sink(*tap->sink, std::move(in), "protocol.routing.decision");
        },
        scores);
  } else {
    transport_manager_.set_routing_decision_sink(std::nullopt, false);
  }
  metrics_.attach(std::move(tap), std::move(flush), transport_manager_.status_snapshot(),
                  device_state());
}

void CoreImpl::detach_metrics_recorder() {
  transport_manager_.set_routing_decision_sink(std::nullopt, false);
  metrics_.detach();
}

void CoreImpl::tick_metrics() {
  if (!metrics_.active()) return;
  MetricsReading r;
  r.time_ms = uint64_t(std::max<int64_t>(clock_.wall_unix_ms(), 0));
  r.now = clock_.monotonic();
  r.transports = transport_manager_.status_snapshot();
  r.current_transport = transport_manager_.current_transport();
  const BatteryReading b = battery_view(r.current_transport, r.transports);
  r.device = DeviceState{b.known, b.level, b.charging, mesh_.is_relay()};
  r.dedup = deduplicator_.stats();
  r.retries = delivery_.retry_stats();
  r.pending_acks = delivery_.pending_ack_count();
  r.known_peers = mesh_.known_peers().size();
  metrics_.report(r);
}

}  // namespace brenvik
