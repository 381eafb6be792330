/*
 * Converts each kind of telemetry input into the pipe's own types and hands it over. Protocol
 * events go through observe() and the event rollup, metrics snapshots become samples, and state,
 * capability and routing inputs become timed records. Transport values are renumbered on the way,
 * and unsigned 64-bit times and counts are capped to fit signed fields.
 */
#include "protocol/telemetry/pipe_sink.h"

#include <cstdint>

#include "protocol/telemetry/event_rollup.h"
#include "util/overload.h"

namespace brenvik {

namespace {

// Telemetry numbers transports BLE 0, Wi-Fi Direct 1, internet 2,
// Reticulum 3, Nostr 4; the registry numbers them otherwise.
uint8_t transport_code(TransportType t) {
  // These codes have to agree with the table telemetry_transport_code() uses, or the same
  // transport would be reported under two numbers.
  switch (t) {
    case TransportType::Ble:
      return 0;
    case TransportType::WifiDirect:
      return 1;
    case TransportType::Internet:
      return 2;
    case TransportType::Reticulum:
      return 3;
    case TransportType::Nostr:
      return 4;
  }
  // A value outside the enumerators is reported as no transport.
  return telemetry::kNoTransport;
}

// Both number the states available 0, unavailable 1, connecting 2,
// disconnected 3, error 4.
uint8_t state_code(TransportStatus s) {
  // The bare cast holds only while both numberings match, so reordering TransportStatus would
  // silently change the reported codes.
  return static_cast<uint8_t>(s);
}

// The router's score components under the names telemetry reports: the
// hop headroom is how near the recipient is, the queue headroom how little
// congestion there is, the power score the energy cost, the delivery rate
// the reliability.
telemetry::TransportScores score_record(TransportType t, const TransportScore& s) {
  // Fields are set by name because the two structs name the same components differently; swapping
  // two of them would still compile.
  telemetry::TransportScores r;
  r.transport = transport_code(t);
  r.bandwidth = s.bandwidth;
  r.congestion = s.queue;
  r.energy = s.power;
  r.load = s.load;
  r.proximity = s.hop_headroom;
  r.reliability = s.delivery;
  r.signal = s.signal;
  r.total = s.total;
  return r;
}

// The comparison is made in unsigned arithmetic, so a value above INT64_MAX becomes INT64_MAX
// rather than a negative number.
int64_t saturated_i64(uint64_t v) {
  return v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v);
}

}  // namespace

void PipeSink::record(TelemetryInput input) {
  // The visit has no catch-all handler, so a new input type that none of these accepts fails to
  // compile instead of being dropped.
  std::visit(Overload{
                 [&](TelemetryEventInput& in) {
                   // An input that carries no event is skipped.
                   if (in.event) observe(*in.event);
                 },
                 [&](telemetry_input::TransportStateChanged& in) {
                   pipe_->on_record(telemetry::TransportStateChanged{transport_code(in.transport),
                                                                     state_code(in.previous),
                                                                     state_code(in.current)},
                                    saturated_i64(in.time_ms));
                 },
                 [&](telemetry_input::DeviceCapabilityChanged& in) {
                   std::optional<uint8_t> level;
                   // The level is read only when the battery is known; otherwise the pipe is given
                   // an empty level, not a stale or default reading.
                   if (in.state.battery_known) level = in.state.battery_level;
                   pipe_->note_battery(level, in.state.charging);
                   telemetry::CapabilityChanged c;
                   // With an unknown battery the record's level keeps its default.
                   if (level) c.battery_level = *level;
                   c.changed_fields = in.change_mask;
                   c.is_charging = in.state.charging;
                   c.relay = in.state.relaying;
                   pipe_->on_record(c, saturated_i64(in.time_ms));
                 },
                 [&](telemetry_input::MetricsSnapshot& in) {
                   telemetry::MetricsSample s;
                   s.time_ms = saturated_i64(in.time_ms);
                   s.neighbor_count = saturated_i64(in.known_peers);
                   s.ack_pending = saturated_i64(in.pending_acks);
                   s.retry_queue_total = saturated_i64(in.retries.total);
                   s.retry_queue_critical_count = saturated_i64(in.retries.critical);
                   // Having no current transport is sent as the reserved code, since 0 already
                   // means BLE.
                   s.transport = in.current_transport ? transport_code(*in.current_transport)
                                                      : telemetry::kNoTransport;
                   s.is_local_relay = in.relaying;
                   pipe_->on_sample(s);
                 },
                 [&](telemetry_input::RoutingDecision& in) {
                   telemetry::RoutingDecision d;
                   d.phase = in.phase;
                   d.from = in.from ? transport_code(*in.from) : telemetry::kNoTransport;
                   d.to = in.to ? transport_code(*in.to) : telemetry::kNoTransport;
                   d.reason_code = in.reason;
                   // Without a score the field is left as the record initialised it, so the
                   // absence is not turned into a score of zero here.
                   if (in.score) d.winning_score = double(*in.score);
                   // The pipe keeps the breakdown only when its configuration
                   // asks for it.
                   if (!in.scores.empty()) {
                     std::vector<telemetry::TransportScores> scores;
                     // Each score is paired with its transport, whose code goes into the converted
                     // entry, so an entry can be read without relying on its position.
                     for (const auto& [t, s] : in.scores) scores.push_back(score_record(t, s));
                     d.scores = std::move(scores);
                   }
                   // The record is moved because it may own the score list.
                   pipe_->on_record(std::move(d), saturated_i64(in.time_ms));
                 },
             },
             input);
}

// Returns true for an event that maps to Nothing as well, so the result does not tell whether
// telemetry counted it. record() ignores the result.
bool PipeSink::observe(const ProtocolEvent& event) {
  pipe_->on_event(telemetry_record_from_event(event));
  return true;
}

}  // namespace brenvik
