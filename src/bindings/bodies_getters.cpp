// Bodies of the getters that only read the configuration in force and the
// statistics of the reliability tables and the relay. None of them fails:
// the recovering ones read a poisoned `inner` as it is, the strict ones
// answer their fallback.
#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"
#include "util/saturate.h"

namespace brenvik::ffi::body {

namespace {

// What get_relay_config answers when `inner` cannot be read: the defaults.
constexpr uint8_t kFallbackMinBattery = 30;

// Mapped by name rather than cast, because the two enums name their lowest level differently: the
// core's Low is the interface's Off.
RelayPriority to_ffi(brenvik::RelayPriority p) {
  switch (p) {
    case brenvik::RelayPriority::Low:
      return RelayPriority::Off;
    case brenvik::RelayPriority::Normal:
      return RelayPriority::Normal;
    case brenvik::RelayPriority::High:
      return RelayPriority::High;
  }
  // Reached when the value matches none of the three enumerators. The switch has no default, so a
  // compiler can warn when an enumerator is added without a case here.
  return RelayPriority::Normal;
}

// Whole milliseconds, truncated; a duration past the u64 range reads the
// largest value rather than wrapping.
uint64_t whole_millis(const ConfigDuration& d) {
  uint64_t ms = 0;
  // The addition runs only if the product fitted. For example, 2 s and 345,678,901 ns give 2000 +
  // 345 = 2345, the last 678,901 ns being cut off. At 18,446,744,073,709,551 s the product still
  // fits but leaves room for just 615 ms more, so the addition needs its own check.
  if (__builtin_mul_overflow(d.secs, uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, uint64_t(d.nanos / 1'000'000), &ms))
    return UINT64_MAX;
  return ms;
}

}  // namespace

RelayConfig brenvikprotocol_get_relay_config(BrenvikProtocol& self) {
  // This is the strict lock: when it fails, the answer is the fixed fallback below and not the
  // configured values, and the host gets no sign of the difference.
  auto g = self.lock_inner();
  if (!g.ok()) return RelayConfig{kFallbackMinBattery, true, RelayPriority::Normal};
  // A reference into the core's configuration, valid while the guard is held; the values are
  // copied into the returned record before the guard goes.
  const brenvik::RelayConfig& r = (**g)->config().relay;
  return RelayConfig{r.min_battery_percent, r.enabled, to_ffi(r.priority)};
}

RelayPriority brenvikprotocol_get_relay_priority(BrenvikProtocol& self) {
  // Takes the lock through get_relay_config and not here as well, so an unreadable `inner` gives
  // that method's fallback, Normal.
  return brenvikprotocol_get_relay_config(self).priority;
}

DorsConfig brenvikprotocol_get_dors_config(BrenvikProtocol& self) {
  auto g = self.lock_inner_or_recover();
  // The settings come from routing_config() and not from config() as in the other configuration
  // getters, and are held here as a copy.
  const brenvik::DorsConfig c = (*g)->routing_config();
  DorsConfig out;
  // Several fields carry different names on the two sides, such as failure_escalation_count for
  // failure_threshold and load_count_limit for peer_count_reference. A field added to the
  // interface record needs its own line here, or the host does not get the core's value.
  out.prefer_internet = c.prefer_online;
  out.hysteresis_margin = c.hysteresis_margin;
  out.switch_cooldown_secs = c.switch_cooldown_secs;
  out.failure_escalation_count = c.failure_threshold;
  out.low_success_rate = c.min_success_rate;
  out.min_success_samples = c.min_success_samples;
  out.poor_signal_rssi_dbm = c.poor_rssi_dbm;
  out.congestion_queue_depth = c.congestion_queue_depth;
  out.stability_window_secs = c.stability_window_secs;
  out.poor_signal_escalation_secs = c.poor_signal_secs;
  out.low_ttl_hops = c.low_ttl_threshold;
  out.congestion_escalation_secs = c.congestion_secs;
  out.low_ttl_memory_secs = c.low_ttl_window_secs;
  out.metric_window_samples = c.metrics_window;
  out.congestion_release_ratio = c.congestion_clear_ratio;
  out.power_battery_percent = c.battery_low_percent;
  out.escalation_min_battery_percent = c.escalation_battery_floor_percent;
  out.load_count_limit = c.peer_count_reference;
  return out;
}

MeshRelaySettings brenvikprotocol_get_mesh_relay_tunables(BrenvikProtocol& self) {
  auto g = self.lock_inner_or_recover();
  const MeshRelayConfig& m = (*g)->config().mesh_relay;
  MeshRelaySettings out;
  out.max_ttl = m.max_ttl;
  out.dense_max_ttl = m.dense_max_ttl;
  out.dense_neighbor_threshold = m.dense_neighbor_threshold;
  out.fanout = m.fanout;
  // The core keeps durations as seconds and nanoseconds, while the record carries whole
  // milliseconds; the handicap and the activity window below are converted the same way. A jitter
  // under one millisecond therefore reads as 0.
  out.jitter_min = whole_millis(m.jitter_min);
  out.jitter_max = whole_millis(m.jitter_max);
  out.rate_per_sec = m.rate_per_sec;
  out.burst = m.burst;
  out.peer_rate_per_sec = m.peer_rate_per_sec;
  out.peer_burst = m.peer_burst;
  out.queue_capacity = m.queue_capacity;
  out.bias_min_scale = m.bias_min_scale;
  out.bias_max_handicap = whole_millis(m.bias_max_handicap);
  out.activity_window = whole_millis(m.activity_window);
  out.activity_min_forwards = m.activity_min_forwards;
  out.activity_idle_windows = m.activity_idle_windows;
  return out;
}

DedupStats brenvikprotocol_get_dedup_stats(BrenvikProtocol& self) {
  auto g = self.lock_inner_or_recover();
  // A local copy, which is why its strategy text can be moved into the record without touching the
  // core.
  brenvik::DedupStats s = (*g)->dedup_stats();
  return DedupStats{s.tracked, s.recent, s.usage_percent, std::move(s.strategy)};
}

MeshRelayStats brenvikprotocol_get_mesh_relay_stats(BrenvikProtocol& self) {
  auto g = self.lock_inner_or_recover();
  const brenvik::MeshRelayStats& s = (*g)->mesh_relay_stats();
  MeshRelayStats out;
  out.delivered_direct = s.delivered_direct;
  out.forwarded = s.forwarded;
  out.queued = s.queued;
  // The queue length is asked of the core separately from the statistics struct. Both are read
  // under the same guard, so the length belongs to the same moment as the counters around it.
  out.queue_length = (*g)->relay_queue_length();
  out.dropped_seen = s.dropped_seen;
  out.no_onward_neighbor = s.no_onward_neighbor;
  out.rate_limited = s.rate_limited;
  out.queue_full = s.queue_full;
  out.fanout_deferred = s.fanout_deferred;
  out.stale_dropped = s.stale_dropped;
  out.hop_limit_reached = s.hop_limit_reached;
  out.ttl_capped = s.ttl_capped;
  out.seen_evicted = s.seen_evicted;
  return out;
}

}  // namespace brenvik::ffi::body
