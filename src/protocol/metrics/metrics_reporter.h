// MetricsReporter: turns the state of one tick into telemetry records while
// a pipe is attached and enabled: a record per transport whose status
// changed, one when the battery, charging or relay role changed, and a
// periodic snapshot. It owns what it last reported; the core hands it the
// readings of the tick and it calls only the tap's sink and flush.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "protocol/helpers/core_helpers.h"
#include "protocol/metrics/telemetry_sink.h"
#include "protocol/transport_manager.h"

namespace brenvik {

// Everything one report reads, taken by the core in one go.
struct MetricsReading {
  uint64_t time_ms = 0;  // wall clock, Unix milliseconds
  MonoTime now;
  TransportStatusSnapshot transports;
  DeviceState device;
  std::optional<TransportType> current_transport;
  DedupStats dedup;
  RetryQueueStats retries;
  uint64_t pending_acks = 0;
  uint64_t known_peers = 0;
};

class MetricsReporter {
 public:
  MetricsReporter() = default;
  MetricsReporter(const MetricsReporter&) = delete;
  MetricsReporter& operator=(const MetricsReporter&) = delete;

  // Attaches a pipe. `baseline` and `device` set what counts as already
  // reported (the statuses and device state of now), so the first report
  // after enabling carries only later changes; with no device state the
  // first report carries all of it (mask 7). The first snapshot falls due
  // at once.
  void attach(std::shared_ptr<TelemetryTap> tap, std::shared_ptr<TelemetryFlush> flush,
              const TransportStatusSnapshot& baseline, std::optional<DeviceState> device);
  // Forgets the pipe; the baseline stays until the next attach.
  void detach();
  // Whether a report would record anything (attached and enabled).
  bool active() const;

  // One report; nothing while detached or disabled. Never fails.
  void report(const MetricsReading& reading);

  const std::map<TransportType, TransportStatus>& reported_statuses() const { return statuses_; }

 private:
  std::shared_ptr<TelemetryTap> tap_;
  std::shared_ptr<TelemetryFlush> flush_;
  std::map<TransportType, TransportStatus> statuses_;
  std::optional<DeviceState> reported_device_;
  std::optional<MonoTime> last_snapshot_;
};

// The battery as the transports report it, the carrying one first; what
// the relay gate and the device-state report both read.
BatteryReading battery_view(std::optional<TransportType> current,
                            const TransportStatusSnapshot& snapshot);

// The order of transports in a snapshot: internet relay, Wi-Fi Direct,
// BLE, Reticulum, Nostr.
int snapshot_rank(TransportType type);

}  // namespace brenvik
