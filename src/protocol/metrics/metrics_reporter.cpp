/*
 * Turns successive readings into telemetry by comparing each with what was last reported. A pass
 * sends transport changes first, then at most one device change, then a periodic snapshot if one
 * is due. `attach` sets the baseline that the first comparison uses, and without an enabled tap a
 * pass does nothing.
 */
#include "protocol/metrics/metrics_reporter.h"

#include <algorithm>
#include <set>

#include "protocol/telemetry/call_telemetry_sink.h"
#include "router/dors_router.h"

namespace brenvik {

namespace {

TransportStatus status_in(const std::map<TransportType, TransportStatus>& m, TransportType t) {
  auto it = m.find(t);
  return it == m.end() ? TransportStatus::Unavailable : it->second;
}

uint8_t device_change_mask(const std::optional<DeviceState>& before, const DeviceState& now) {
  // With no earlier state there is nothing to compare, so the first-report value is returned
  // alone, without change bits.
  if (!before) return kDeviceFirstReport;
  uint8_t mask = 0;
  // Two unknown readings are the same reading whatever level they carry.
  if (before->battery_known != now.battery_known ||
      (now.battery_known && before->battery_level != now.battery_level))
    mask |= kDeviceBatteryChanged;
  if (before->charging != now.charging) mask |= kDeviceChargingChanged;
  if (before->relaying != now.relaying) mask |= kDeviceRelayingChanged;
  return mask;
}

bool internet_facing(TransportType t) {
  // Compares enumerator values: whatever is numbered from Nostr upwards counts as internet-facing,
  // so the order of the enum matters here.
  return t == TransportType::Internet || uint8_t(t) >= uint8_t(TransportType::Nostr);
}

}  // namespace

BatteryReading battery_view(std::optional<TransportType> current,
                            const TransportStatusSnapshot& snapshot) {
  std::map<TransportType, BatteryStatus> statuses;
  for (const auto& [type, metrics] : snapshot.metrics)
    statuses.emplace(type, BatteryStatus{metrics.battery_level, metrics.is_charging});
  return relay_battery_reading(current, statuses);
}

void MetricsReporter::attach(std::shared_ptr<TelemetryTap> tap,
                             std::shared_ptr<TelemetryFlush> flush,
                             const TransportStatusSnapshot& baseline,
                             std::optional<DeviceState> device) {
  tap_ = std::move(tap);
  flush_ = std::move(flush);
  statuses_ = baseline.statuses;
  reported_device_ = device;
  // Clearing the time makes a snapshot due on the first active report after attaching, provided an
  // interval is set.
  last_snapshot_.reset();
}

void MetricsReporter::detach() {
  tap_.reset();
  flush_.reset();
}

bool MetricsReporter::active() const {
  return tap_ && tap_->sink && tap_->enabled && tap_->enabled->load(std::memory_order_relaxed);
}

void MetricsReporter::report(const MetricsReading& r) {
  // Returns before any baseline moves, so changes made while telemetry is off show up later as one
  // difference between the old state and the current one.
  if (!active()) return;
  TelemetrySink& sink = *tap_->sink;

  // Transport changes; a transport missing on either side is Unavailable.
  std::set<TransportType> types;
  // The union of both sides catches transports that vanished as well as new ones. It is a separate
  // set because the loop below inserts into and erases from `statuses_`.
  for (const auto& [t, _] : statuses_) types.insert(t);
  for (const auto& [t, _] : r.transports.statuses) types.insert(t);
  for (TransportType t : types) {
    TransportStatus before = status_in(statuses_, t);
    TransportStatus now = status_in(r.transports.statuses, t);
    if (before == now) continue;
    if (r.transports.statuses.contains(t))
      statuses_[t] = now;
    else
      statuses_.erase(t);
    call_telemetry_sink(sink, telemetry_input::TransportStateChanged{r.time_ms, t, before, now},
                        "protocol.transport.state_changed");
    // Only a change to Available gets here, so a transport that stays up does not request a flush
    // on each pass.
    if (flush_ && now == TransportStatus::Available && internet_facing(t))
      flush_->request_flush(kFlushOnInternetAvailable);
  }

  const uint8_t mask = device_change_mask(reported_device_, r.device);
  // Must follow the mask computation, which needs the previous state.
  reported_device_ = r.device;
  if (mask != 0)
    call_telemetry_sink(sink, telemetry_input::DeviceCapabilityChanged{r.time_ms, mask, r.device},
                        "protocol.device.capability_changed");

  if (!tap_->snapshot_interval) return;
  // Measured from the last snapshot sent: with a 60 s interval and one sent at 100 s, the next
  // goes out on the first pass at or after 160 s, and missed intervals are not made up.
  if (last_snapshot_ && r.now - *last_snapshot_ < *tap_->snapshot_interval) return;
  telemetry_input::MetricsSnapshot s;
  s.transports.assign(r.transports.metrics.begin(), r.transports.metrics.end());
  // Stable, so transports of equal rank keep the order they had in the reading.
  std::stable_sort(s.transports.begin(), s.transports.end(), [](const auto& a, const auto& b) {
    return transport_preference_rank(a.first) < transport_preference_rank(b.first);
  });
  s.dedup = r.dedup;
  s.retries = r.retries;
  s.time_ms = r.time_ms;
  s.pending_acks = r.pending_acks;
  s.known_peers = r.known_peers;
  s.relaying = r.device.relaying;
  s.current_transport = r.current_transport;
  last_snapshot_ = r.now;
  call_telemetry_sink(sink, std::move(s), "protocol.metrics.snapshot");
}

}  // namespace brenvik
