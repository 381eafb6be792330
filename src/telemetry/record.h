// The records the telemetry pipe queues: fourteen kinds, each with the
// fields its event object carries on the wire (wire.h), plus the record time
// and the id of the telemetry session that was current when it was queued.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brenvik::telemetry {

using SessionId = std::array<uint8_t, 16>;

// The log target of every record the pipe writes.
inline constexpr std::string_view kPipeLogTarget = "brenvik_protocol::telemetry::pipe";

// Telemetry transport codes: 0 ble, 1 wifi_direct, 2 internet, 3 reticulum,
// 4 nostr; any other code is "no transport".
inline constexpr uint8_t kNoTransport = 255;

struct MessageDelivered {
  int64_t latency_ms = 0;
  int64_t hop_count = 0;
  uint8_t transport = kNoTransport;
};
struct MessageFailed {
  std::string reason;
  int64_t retry_count = 0;
};
struct MessageDeferred {
  std::string reason;
  int64_t retry_count = 0;
};
struct MessageRelayed {
  int64_t hop_count = 0;
  int64_t remaining_ttl = 0;
};
struct RelayPromoted {
  std::optional<int64_t> battery_level;
  int64_t connection_count = 0;
};
struct RelayDemoted {
  std::string reason;
};
struct RelayDemotedBattery {
  int64_t battery_level = 0;
  int64_t min_required = 0;
};
// One transport's routing scores.
struct TransportScores {
  uint8_t transport = kNoTransport;
  double bandwidth = 0, congestion = 0, energy = 0, load = 0, proximity = 0, reliability = 0,
         signal = 0, total = 0;
};
struct RoutingDecision {
  uint8_t phase = 0;  // 0 score_updated, 1 selected, 2 switched, 3 escalated
  uint8_t from = kNoTransport;
  uint8_t to = kNoTransport;
  uint8_t reason_code = 255;  // 0..10, anything else is none
  std::optional<double> winning_score;
  std::optional<std::vector<TransportScores>> scores;
};
struct TransportStateChanged {
  uint8_t transport = 0;
  uint8_t previous = 0;  // 0 available .. 4 error
  uint8_t current = 0;
};
struct CapabilityChanged {
  std::optional<int64_t> battery_level;
  int64_t changed_fields = 0;
  bool is_charging = false;
  bool relay = false;
};
struct DecryptionFailed {
  uint8_t context = 0;       // 0 send .. 4 welcome
  uint8_t failure_kind = 0;  // the code of a DecryptFailureKind
};
struct SessionMissing {
  uint8_t context = 3;
};
// A closed one-minute metrics bucket (metrics_bucket.h).
struct MetricsBucket {
  int64_t bucket_start_ms = 0;
  int64_t bucket_duration_s = 0;
  double neighbor_count_avg = 0;
  int64_t neighbor_count_max = 0;
  int64_t neighbor_count_p50 = 0;
  double ack_pending_avg = 0;
  int64_t ack_pending_max = 0;
  double retry_queue_total_avg = 0;
  int64_t retry_queue_total_max = 0;
  int64_t retry_queue_critical_count_max = 0;
  std::array<uint64_t, 4> transport_time_ms{};  // ble, wifi_direct, internet, none
  int64_t is_local_relay_duration_s = 0;
  uint64_t sends_attempted_sum = 0;
  uint64_t sends_succeeded_sum = 0;
  uint64_t sends_failed_sum = 0;
  uint8_t current_transport_at_bucket_end = 3;  // bucket transport index
};
struct SessionSummary {
  int64_t session_duration_s = 0;
  // poor_signal, low_success_rate, retry_threshold, congestion, low_ttl,
  // current_unavailable.
  std::array<uint64_t, 6> escalations{};
  uint64_t routing_switches = 0;
  std::optional<uint64_t> mls_ready_latency_p50_ms;
  uint64_t mls_encryption_used_count = 0;
};

// In the order of the record kinds 0..13.
using RecordBody = std::variant<MessageDelivered, MessageFailed, MessageDeferred, MessageRelayed,
                                RelayPromoted, RelayDemoted, RelayDemotedBattery, RoutingDecision,
                                TransportStateChanged, CapabilityChanged, DecryptionFailed,
                                SessionMissing, MetricsBucket, SessionSummary>;

struct QueuedRecord {
  RecordBody body;
  int64_t ts_ms = 0;
  SessionId session{};
};

// The event type name of a record kind ("protocol.message.delivered", ...).
const char* record_type_name(const RecordBody& body);
// The arithmetic size estimate the record buffer uses for its flush
// threshold (the exact size is measured once, when batches are cut).
uint64_t record_size_estimate(const RecordBody& body);

}  // namespace brenvik::telemetry
