// What the core hands a telemetry pipe: every delivered event, three kinds
// of metrics records, and a flush request. The pipe implements TelemetrySink
// (and TelemetryFlush when it uploads); the core holds them through a
// TelemetryTap and never learns how records are encoded, buffered or
// uploaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "message_model/types.h"
#include "protocol/events/protocol_event.h"
#include "protocol/helpers/scrub_hash.h"
#include "reliability/deduplicator.h"
#include "reliability/retry_queue.h"
#include "router/dors_router.h"
#include "transport/transport.h"
#include "util/clock.h"

namespace brenvik {

// The device as telemetry describes it.
struct DeviceState {
  bool battery_known = false;
  uint8_t battery_level = 0;  // meaningful only when known
  bool charging = false;
  bool relaying = false;
  bool operator==(const DeviceState&) const = default;
};

// Bits of DeviceCapabilityChanged::change_mask.
inline constexpr uint8_t kDeviceBatteryChanged = 1;
inline constexpr uint8_t kDeviceChargingChanged = 2;
inline constexpr uint8_t kDeviceRelayingChanged = 4;
inline constexpr uint8_t kDeviceFirstReport = 7;
// Flush request of the pipe when an internet-facing carrier comes up.
inline constexpr uint8_t kFlushOnInternetAvailable = 8;

namespace telemetry_input {
struct TransportStateChanged {
  uint64_t time_ms = 0;  // Unix milliseconds
  TransportType transport = TransportType::Internet;
  TransportStatus previous = TransportStatus::Unavailable;
  TransportStatus current = TransportStatus::Unavailable;
};
struct DeviceCapabilityChanged {
  uint64_t time_ms = 0;
  uint8_t change_mask = 0;
  DeviceState state;
};
struct MetricsSnapshot {
  DedupStats dedup;
  // One per available transport: internet relay, Wi-Fi Direct, BLE,
  // Reticulum, Nostr.
  std::vector<std::pair<TransportType, TransportMetrics>> transports;
  uint64_t time_ms = 0;
  RetryQueueStats retries;
  uint64_t pending_acks = 0;
  uint64_t known_peers = 0;
  bool relaying = false;
  std::optional<TransportType> current_transport;
};
// One routing step of a send (the registry's routing-decision record).
struct RoutingDecision {
  uint64_t time_ms = 0;
  uint8_t phase = 0;  // 0 scored, 1 selected, 2 switched, 3 escalated
  std::optional<TransportType> from;
  std::optional<TransportType> to;
  uint8_t reason = 255;  // switch reason, escalation reason + 5, or 255
  std::optional<float> score;
  // The per-transport breakdown; empty unless the pipe asked for scores.
  std::vector<std::pair<TransportType, TransportScore>> scores;
};
}  // namespace telemetry_input

// One event handed to a telemetry sink for recording; the sink owns it.
struct TelemetryEventInput {
  std::unique_ptr<ProtocolEvent> event;
};

using TelemetryInput =
    std::variant<TelemetryEventInput, telemetry_input::TransportStateChanged,
                 telemetry_input::DeviceCapabilityChanged, telemetry_input::MetricsSnapshot,
                 telemetry_input::RoutingDecision>;

// Receives the events and records that telemetry keeps, on the thread that
// raised them. Implementations must not throw (event delivery contains and
// logs it if one does) and must not call back into the core.
class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  // Takes ownership of one input.
  virtual void record(TelemetryInput input) = 0;
  // Looks at an event in place; true when it consumed it (then no copy is
  // prepared for record()).
  virtual bool observe(const ProtocolEvent& event) = 0;
};

// The pipe's upload trigger: flushes at once when it runs inline, wakes its
// worker otherwise. `mask` says why (kFlushOnInternetAvailable).
class TelemetryFlush {
 public:
  virtual ~TelemetryFlush() = default;
  virtual void request_flush(uint8_t mask) = 0;
};

// What the core holds of an attached pipe, shared by event delivery and
// the metrics step.
struct TelemetryTap {
  std::shared_ptr<TelemetrySink> sink;
  // False while telemetry is off; delivery and metrics then skip it. The
  // pipe switches it without the core's lock.
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  // Present when identifiers are to be scrubbed before recording.
  std::optional<ScrubKey> scrub_key;
  // Time between two metrics snapshots; none: no periodic snapshot.
  std::optional<Nanos> snapshot_interval;
  // Routing decisions carry the per-transport score breakdown.
  bool routing_scores = false;
};

}  // namespace brenvik
