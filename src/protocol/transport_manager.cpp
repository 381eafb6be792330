/*
 * Holds the registered transports and sends a message over the one the router picks, working
 * through the other scored candidates when that send fails. Acknowledgements and reported failures
 * feed smoothed link statistics, which are merged into the transports' own metrics and so
 * influence the router's next choice. Two further send paths bypass the router: one names the
 * transport, the other goes over a mesh link to a given peer. Reports about unreachable peers and
 * the times peers were last heard from sit in tables of limited size. The code takes no lock
 * around this state, so concurrent calls must be serialized by the caller.
 */
#include "protocol/transport_manager.h"

#include <algorithm>
#include <cmath>

#include "util/log.h"
#include "util/saturate.h"

namespace brenvik {

namespace {

// Halving both counts keeps their ratio while making room for newer results to weigh more: 9000
// successes and 1001 failures become 4500 and 500. The sum is taken in 64 bits because two 32-bit
// counts could wrap.
void halve_when_large(LinkStats& s) {
  uint64_t total = uint64_t(s.successes) + uint64_t(s.failures);
  if (total > 10000) {
    s.successes /= 2;
    s.failures /= 2;
  }
}

std::string tried_list(const std::vector<TransportType>& tried) {
  std::string out = "[";
  for (size_t i = 0; i < tried.size(); ++i) {
    if (i) out += ", ";
    out += transport_type_display_name(tried[i]);
  }
  return out + "]";
}

bool is_peer_not_reachable(const TransportError& e) {
  return e.kind == TransportError::Kind::PeerNotReachable;
}

}  // namespace

// Lifts a negative score by 10000 and floors it at zero: -9950 becomes 50 and -12000 becomes 0,
// while 12 stays 12. The lists it is applied to are not sorted again, so the order of candidates
// remains the router's.
float adjusted_router_score(float s) {
  return s < 0 ? std::max(s + 10000.0f, 0.0f) : s;
}

TransportManager::TransportManager(DorsConfig dors, const Clock& clock)
    : clock_(clock), router_(std::move(dors), clock) {}

// Registering a type again replaces its transport but keeps the link statistics gathered so far;
// remove() is what clears them.
void TransportManager::register_transport(TransportType type, std::shared_ptr<Transport> t) {
  transports_[type] = std::move(t);
}

std::shared_ptr<Transport> TransportManager::get(TransportType type) const {
  auto it = transports_.find(type);
  return it == transports_.end() ? nullptr : it->second;
}

void TransportManager::remove(TransportType type) {
  transports_.erase(type);
  link_stats_.erase(type);
  // With no current transport, the next send reports its choice as an initial selection.
  if (current_transport_ == type) current_transport_.reset();
}

std::vector<TransportType> TransportManager::active_transports() const {
  std::vector<TransportType> out;
  out.reserve(transports_.size());
  for (const auto& [t, _] : transports_) out.push_back(t);
  return out;
}

// A single transport that gives no bound makes the whole answer absent, as does having no
// transports. Otherwise the largest bound wins: 500 and 2000 give 2000. Status is not considered.
std::optional<uint64_t> TransportManager::largest_frame_to(const std::string& recipient) const {
  std::optional<uint64_t> largest;
  for (const auto& [type, transport] : transports_) {
    const std::optional<uint64_t> bound = transport->max_encoded_bytes(recipient);
    if (!bound) return std::nullopt;
    largest = std::max(largest.value_or(0), *bound);
  }
  return largest;
}

void TransportManager::set_peer_wire_v1(const std::string& peer_id, bool enabled) {
  if (!enabled) {
    wire_v1_peers_.erase(peer_id);
    return;
  }
  if (wire_v1_peers_.contains(peer_id)) return;
  // A full set is emptied rather than trimmed, so the peers in it lose the setting until it is
  // made again. Known peers return above, so enabling one twice cannot trigger this.
  if (wire_v1_peers_.size() >= kWireV1PeerCapacity) wire_v1_peers_.clear();
  wire_v1_peers_.insert(peer_id);
}

TransportMetrics TransportManager::merged_metrics(TransportType type, TransportMetrics m) const {
  auto it = link_stats_.find(type);
  if (it != link_stats_.end()) {
    const LinkStats& l = it->second;
    uint64_t sum = uint64_t(l.successes) + uint64_t(l.failures);
    // Local counts stand in only when the transport reports no deliveries and no failures itself.
    // With 3 successes and 1 failure the success rate is 0.75 and the failure rate 0.25.
    if (m.messages_delivered == 0 && m.messages_failed == 0 && sum != 0) {
      float share = float(l.successes) / float(sum);
      m.success_rate = share;
      m.failure_rate = std::clamp(1.0f - share, 0.0f, 1.0f);
      m.messages_delivered = l.successes;
      m.messages_failed = l.failures;
    }
    // Unlike the counts, a measured round trip replaces the transport's own latency whenever there
    // is one. It is clamped before the cast because converting an out-of-range value to an integer
    // is undefined, and in double because float cannot hold 4294967295 exactly.
    if (l.rtt_ewma_ms) {
      double r = std::round(double(*l.rtt_ewma_ms));
      m.latency_ms = uint32_t(std::clamp(r, 0.0, 4294967295.0));
    }
    if (l.hop_ewma) m.ack_hop_count = *l.hop_ewma;
  }
  // A battery level the transport reports itself takes precedence over the device-wide one.
  if (battery_known_ && !m.battery_level) {
    m.battery_level = battery_level_;
    m.is_charging = is_charging_;
  }
  return m;
}

std::vector<TransportType> TransportManager::available_types() const {
  std::vector<TransportType> out;
  for (const auto& [type, metrics] : available_transports()) out.push_back(type);
  return out;
}

AvailableTransports TransportManager::available_transports() const {
  AvailableTransports out;
  for (const auto& [type, t] : transports_) {
    TransportStatus s = t->status();
    if (s != TransportStatus::Available) {
      BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Transport excluded from available set"},
                  {"transport", transport_type_display_name(type)},
                  {"status", transport_status_name(s)});
      continue;
    }
    out.emplace(type, merged_metrics(type, t->metrics()));
  }
  return out;
}

TransportStatusSnapshot TransportManager::status_snapshot() const {
  TransportStatusSnapshot snap;
  for (const auto& [type, t] : transports_) {
    // Read once per transport, so the status listed and the decision to include metrics agree even
    // if the transport changes meanwhile.
    TransportStatus s = t->status();
    snap.statuses.emplace(type, s);
    if (s == TransportStatus::Available)
      snap.metrics.emplace(type, merged_metrics(type, t->metrics()));
  }
  return snap;
}

// Stops at the first failure: transports started before it stay started, and those after it are
// not tried.
Result<void, ProtocolError> TransportManager::start_all() {
  for (const auto& [type, t] : transports_) {
    auto r = t->start();
    if (!r.ok()) {
      return Err(ProtocolError::internal("Failed to start transport " +
                                         std::string(transport_type_display_name(type)) + ": " +
                                         r.error().message()));
    }
  }
  return {};
}

Result<void, ProtocolError> TransportManager::stop_all() {
  for (const auto& [type, t] : transports_) {
    auto r = t->stop();
    if (!r.ok()) {
      return Err(ProtocolError::internal("Failed to stop transport " +
                                         std::string(transport_type_display_name(type)) + ": " +
                                         r.error().message()));
    }
  }
  return {};
}

// Hands out at most one message per call and begins with the first transport each time, so earlier
// ones are served first. A failing transport is logged and passed over, so an absent result can
// mean an error as well as empty queues.
std::optional<std::pair<TransportType, Message>> TransportManager::receive() {
  for (const auto& [type, t] : transports_) {
    // Most polls (one per BLE fragment received) find every queue empty.
    if (!t->may_have_inbound()) continue;
    auto r = t->receive();
    if (!r.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Transport receive error"},
                  {"transport", transport_type_display_name(type)}, {"error", r.error().message()});
      continue;
    }
    if (!r.value()) continue;
    Message& m = *r.value();
    BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "TransportManager found message"},
                {"transport", transport_type_display_name(type)}, {"sender", m.sender},
                {"recipient", m.recipient});
    // Built in its place: a Message is large, and each move of it costs.
    return std::optional<std::pair<TransportType, Message>>(std::in_place, type, std::move(m));
  }
  return std::nullopt;
}

void TransportManager::record_ack_latency(TransportType type, uint32_t rtt_ms, uint8_t hops) {
  LinkStats& s = link_stats_[type];
  s.successes = saturating_increment<uint32_t>(s.successes);
  float rtt = float(rtt_ms);
  float h = float(hops);
  s.rtt_ewma_ms = s.rtt_ewma_ms ? 0.3f * rtt + 0.7f * *s.rtt_ewma_ms : rtt;
  s.hop_ewma = s.hop_ewma ? 0.2f * h + 0.8f * *s.hop_ewma : h;
  s.updated_at = clock_.monotonic();
  halve_when_large(s);
}

// Changes the failure count but leaves the averages and the update time alone, since a failure
// brings no new measurement.
void TransportManager::record_transport_failure(TransportType type) {
  LinkStats& s = link_stats_[type];
  s.failures = saturating_increment<uint32_t>(s.failures);
  halve_when_large(s);
}

std::optional<LinkStats> TransportManager::link_stats(TransportType type) const {
  auto it = link_stats_.find(type);
  if (it == link_stats_.end()) return std::nullopt;
  return it->second;
}

void TransportManager::set_battery_status(uint8_t level, bool charging) {
  battery_known_ = true;
  battery_level_ = std::min<uint8_t>(level, 100);
  is_charging_ = charging;
}

void TransportManager::emit_router_event(ProtocolEvent event) {
  // Both the handle and the function behind it may be empty; the event is then dropped.
  if (event_sink_ && *event_sink_) (*event_sink_)(std::move(event));
}

std::optional<std::string> TransportManager::name_of(std::optional<TransportType> t) {
  if (!t) return std::nullopt;
  return std::string(transport_type_name(*t));
}

// Phase 0 records the scores, 1 the selection, 2 a switch of transport and 3 an escalation, in the
// order send() reaches them. Without a sink nothing is built.
void TransportManager::routing_record(
    uint8_t phase, std::optional<TransportType> previous, std::optional<TransportType> chosen,
    uint8_t reason, std::optional<float> score,
    std::vector<std::pair<TransportType, TransportScore>> scores) {
  if (!routing_sink_ || !*routing_sink_) return;
  RoutingDecision d;
  d.scores = std::move(scores);
  d.score = score;
  // A wall clock before 1970 is negative and would wrap to a huge unsigned value, so it is
  // recorded as 0.
  d.at_ms = uint64_t(std::max<int64_t>(clock_.wall_unix_ms(), 0));
  d.phase = phase;
  d.previous = transport_byte(previous);
  d.chosen = transport_byte(chosen);
  d.reason = reason;
  (*routing_sink_)(d);
}

// Returns a changed copy only when the recipient is in the set and the message is not yet compact;
// otherwise the caller sends the original and avoids the copy. It can turn the flag on but not
// off, unlike send_to_peer.
std::optional<Message> TransportManager::apply_wire_format(const Message& message) const {
  if (message.compact_wire || wire_v1_peers_.empty() || !wire_v1_peers_.contains(message.recipient))
    return std::nullopt;
  Message copy = message;
  copy.compact_wire = true;
  return copy;
}

// The first transport to accept the message ends the send, and the current transport changes only
// then. The score and selection events go out before the first attempt, so they appear even for a
// send that fails.
Result<void, ProtocolError> TransportManager::send(const Message& message) {
  std::optional<Message> wired = apply_wire_format(message);
  // Refers into the local copy when there is one, so that copy has to live until the last attempt.
  const Message& m = wired ? *wired : message;

  AvailableTransports available = available_transports();
  if (available.empty()) {
    return Err(ProtocolError::transport(TransportError::not_available("No available transport")));
  }
  // Kept aside because a successful send overwrites the current transport, while the events after
  // it still need the old one.
  std::optional<TransportType> previous = current_transport_;
  std::optional<TransportType> chosen_opt = router_.select_transport(m, available);
  if (!chosen_opt) {
    return Err(ProtocolError::transport(
        TransportError::not_available("No suitable transport selected from available transports")));
  }
  TransportType chosen = *chosen_opt;

  // Ranked candidates, highest first.
  std::vector<std::pair<TransportType, float>> ranked;
  std::vector<std::pair<TransportType, TransportScore>> detail;
  // Detailed scores are gathered only when asked for and when a sink exists to take them. Both
  // branches fill the same ranked list with adjusted totals.
  if (routing_score_detail_ && routing_sink_) {
    detail = router_.score_all_detailed(m, available);
    for (auto& [t, s] : detail) {
      s.total = adjusted_router_score(s.total);
      ranked.emplace_back(t, s.total);
    }
  } else {
    ranked = router_.score_all(m, available);
    for (auto& [t, s] : ranked) s = adjusted_router_score(s);
  }

  event::DorsScoreUpdated scored;
  for (const auto& [t, s] : ranked)
    scored.scores.emplace_back(std::string(transport_type_name(t)), s);
  emit_router_event(std::move(scored));
  routing_record(0, previous, std::nullopt, kNoTransportByte, std::nullopt, detail);

  // Stays 0 if the router's choice does not appear in the ranked list.
  float chosen_score = 0;
  for (const auto& [t, s] : ranked)
    if (t == chosen) chosen_score = s;
  auto sel_reason = previous ? TransportSelectionReason::PrimarySelected
                             : TransportSelectionReason::InitialSelection;
  emit_router_event(event::DorsTransportSelected{
      name_of(previous), std::string(transport_type_name(chosen)), sel_reason, chosen_score});
  routing_record(1, previous, chosen, uint8_t(sel_reason), chosen_score);

  auto it = transports_.find(chosen);
  if (it == transports_.end()) {
    return Err(ProtocolError::internal(
        "Transport " + std::string(transport_type_display_name(chosen)) + " not found"));
  }
  std::optional<TransportError> last_error;
  // When every transport tried refused the message for its size, that is
  // the send's error: its caller tells a message no carrier takes now from
  // one that waits for a carrier.
  std::optional<TransportError> size_refusal;
  bool refused_for_size_only = true;
  // One refusal for another reason rules out the size error for the whole send. Among size
  // refusals the first is kept.
  auto note_refusal = [&](const TransportError& e) {
    if (e.kind != TransportError::Kind::MessageTooLarge)
      refused_for_size_only = false;
    else if (!size_refusal)
      size_refusal = e;
  };
  auto r = it->second->send(m);
  if (r.ok()) {
    current_transport_ = chosen;
    if (previous != chosen) {
      // If the former transport is still available, or there was none, the switch is credited to
      // the new one's success; otherwise it is put down to the former one being unavailable.
      auto reason = (!previous || available.contains(*previous))
                        ? TransportSelectionReason::PrimarySuccess
                        : TransportSelectionReason::CurrentUnavailable;
      emit_router_event(event::DorsTransportSwitched{
          name_of(previous), std::string(transport_type_name(chosen)), reason, std::nullopt});
      routing_record(2, previous, chosen, uint8_t(reason), chosen_score);
    }
    return {};
  }
  note_refusal(r.error());
  // An unreachable peer is not counted against the transport with the router, since the transport
  // may still serve other peers. Other errors are counted.
  if (is_peer_not_reachable(r.error())) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Peer not reachable via primary transport, trying fallback"},
                {"transport", transport_type_display_name(chosen)}, {"error", r.error().message()});
    last_error = r.error();
  } else {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Primary transport send failed, trying fallback"},
                {"transport", transport_type_display_name(chosen)}, {"error", r.error().message()});
    router_.record_failure(chosen);
  }

  std::vector<TransportType> tried{chosen};
  // Follows the router's order. The primary is skipped because it has already been tried.
  for (const auto& [c, _] : ranked) {
    if (c == chosen) continue;
    bool escalation = false;
    if (chosen == TransportType::Ble && c == TransportType::WifiDirect) {
      // Going from BLE to WiFi Direct counts as an escalation only while the router names a
      // reason; without one it is an ordinary fallback.
      if (auto er = router_.escalation_reason()) {
        escalation = true;
        uint8_t code = uint8_t(*er) + 1;
        MonoTime now = clock_.monotonic();
        // The same reason is not announced again within the guard time, while a different one is
        // announced at once. A suppressed repeat does not move the timestamp, so the window runs
        // from the last announcement. The attempt itself goes ahead either way.
        bool guarded = last_escalation_at_ && last_escalation_reason_ == code &&
                       now - *last_escalation_at_ < std::chrono::seconds(kEscalationGuardSecs);
        if (!guarded) {
          last_escalation_reason_ = code;
          last_escalation_at_ = now;
          emit_router_event(event::DorsEscalationTriggered{
              EscalationPhase::Triggered, std::string(transport_type_name(TransportType::Ble)),
              std::string(transport_type_name(TransportType::WifiDirect)),
              EscalationReasonCode(code), std::nullopt});
          routing_record(3, TransportType::Ble, TransportType::WifiDirect, uint8_t(code + 5),
                         std::nullopt);
        }
      }
    }
    auto ct = transports_.find(c);
    if (ct == transports_.end()) continue;
    tried.push_back(c);
    auto cr = ct->second->send(m);
    if (cr.ok()) {
      current_transport_ = c;
      // Tells the router which transport took the message in place of its own choice.
      router_.override_with_fallback(c);
      auto reason = escalation ? TransportSelectionReason::EscalationApplied
                               : TransportSelectionReason::FallbackSuccess;
      // A fallback can land on the transport already in use: with WiFi Direct current, BLE chosen
      // and failing, and WiFi Direct accepting, nothing has switched.
      if (previous != c) {
        emit_router_event(event::DorsTransportSwitched{
            name_of(previous), std::string(transport_type_name(c)), reason,
            std::string("primary send failed, fallback succeeded")});
        routing_record(2, previous, c, uint8_t(reason), std::nullopt);
      }
      if (escalation) {
        emit_router_event(event::DorsEscalationTriggered{
            EscalationPhase::Applied, std::string(transport_type_name(TransportType::Ble)),
            std::string(transport_type_name(TransportType::WifiDirect)),
            EscalationReasonCode::FallbackSuccess,
            std::string("primary BLE send failed, fallback to WiFi succeeded")});
        routing_record(3, TransportType::Ble, TransportType::WifiDirect, 3, std::nullopt);
      }
      return {};
    }
    note_refusal(cr.error());
    if (is_peer_not_reachable(cr.error())) {
      last_error = cr.error();
    } else {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Fallback transport send failed, trying next"},
                  {"transport", transport_type_display_name(c)}, {"error", cr.error().message()});
      router_.record_failure(c);
      last_error = cr.error();
    }
  }
  // If two transports both find the message too large, the first such error is returned. If one
  // finds it too large and another cannot reach the peer, the last error is returned instead.
  if (refused_for_size_only && size_refusal)
    return Err(ProtocolError::transport(std::move(*size_refusal)));
  if (last_error) return Err(ProtocolError::transport(std::move(*last_error)));
  // Reached when the primary failed for a reason other than size or reachability and no fallback
  // was tried; a failed fallback would have set the last error.
  return Err(ProtocolError::transport(
      TransportError::send_failed("All transports failed (tried " + tried_list(tried) + ")")));
}

// Goes around the router: no scoring, no fallback, no events, and a failure is not reported to the
// router. Success still changes the current transport, which the next send() then sees as the
// previous one.
Result<void, ProtocolError> TransportManager::send_via(const Message& message, TransportType type) {
  auto it = transports_.find(type);
  std::string name(transport_type_display_name(type));
  if (it == transports_.end())
    return Err(ProtocolError::internal("Transport " + name + " not found"));
  if (it->second->status() != TransportStatus::Available)
    return Err(ProtocolError::internal("Transport " + name + " is not available"));
  std::optional<Message> wired = apply_wire_format(message);
  auto r = it->second->send(wired ? *wired : message);
  if (!r.ok()) return Err(ProtocolError::transport(std::move(r).error()));
  current_transport_ = type;
  return {};
}

// The wire format follows the peer the message is handed to, which need not be its recipient, and
// the flag is set or cleared to match. Success returns the transport used and leaves the current
// transport unchanged.
Result<TransportType, ProtocolError> TransportManager::send_to_peer(const std::string& peer_id,
                                                                    const Message& message) {
  std::optional<Message> adjusted;
  bool in_set = wire_v1_peers_.contains(peer_id);
  if (message.compact_wire != in_set) {
    adjusted = message;
    adjusted->compact_wire = in_set;
  }
  const Message& m = adjusted ? *adjusted : message;
  std::optional<std::string> last_text;
  // WiFi Direct is tried before BLE. Whatever error a transport gives, the search goes on, and the
  // last text ends up in the final message.
  for (TransportType t : {TransportType::WifiDirect, TransportType::Ble}) {
    auto it = transports_.find(t);
    if (it == transports_.end() || it->second->status() != TransportStatus::Available) continue;
    auto r = it->second->send_to_peer(peer_id, m);
    if (r.ok()) return t;
    last_text = r.error().message();
  }
  std::string text = "no mesh transport holds a link to " + peer_id;
  if (last_text) text += " (" + *last_text + ")";
  return Err(ProtocolError::transport(TransportError::peer_not_reachable(std::move(text))));
}

std::optional<TransportType> TransportManager::direct_link_transport(
    const std::string& peer_id) const {
  for (TransportType t : {TransportType::WifiDirect, TransportType::Ble}) {
    if (transport_reaches_peer(t, peer_id)) return t;
  }
  return std::nullopt;
}

std::vector<NeighborEntry> TransportManager::connected_neighbors() const {
  // A peer reached over both mesh transports is listed once, under the
  // first. Neighbourhoods are small: below the threshold the check scans
  // the list instead of building a set on every call (the relay asks on
  // every frame).
  constexpr size_t kScanLimit = 32;
  std::vector<NeighborEntry> out;
  std::unordered_set<std::string> seen;
  auto listed = [&](const std::string& id) {
    if (out.size() < kScanLimit)
      return std::any_of(out.begin(), out.end(),
                         [&](const NeighborEntry& n) { return n.peer.peer_id == id; });
    // Filled from the list on the first check past the limit. From then on each new entry is added
    // to the set as well, so the two stay equal.
    if (seen.empty())
      for (const NeighborEntry& n : out) seen.insert(n.peer.peer_id);
    return seen.contains(id);
  };
  for (TransportType t : {TransportType::WifiDirect, TransportType::Ble}) {
    auto it = transports_.find(t);
    if (it == transports_.end()) continue;
    for (auto& p : it->second->connected_peers()) {
      if (listed(p.peer_id)) continue;
      // Has to come before the move below, which may leave the id empty. While the set is empty
      // the list is still being scanned and nothing needs adding.
      if (!seen.empty()) seen.insert(p.peer_id);
      out.push_back(NeighborEntry{std::move(p), t});
    }
  }
  return out;
}

// For transports other than BLE and WiFi Direct, being available is enough and the peer is not
// looked up. The mesh ones must hold a connection to this peer.
bool TransportManager::transport_reaches_peer(TransportType type,
                                              const std::string& peer_id) const {
  auto it = transports_.find(type);
  if (it == transports_.end() || it->second->status() != TransportStatus::Available) return false;
  if (type != TransportType::Ble && type != TransportType::WifiDirect) return true;
  return it->second->is_connected_peer(peer_id);
}

bool TransportManager::has_direct_mesh_link(TransportType type, const std::string& peer_id) const {
  // Turned away first because transport_reaches_peer would answer true for an available non-mesh
  // transport without any link to the peer.
  if (type != TransportType::Ble && type != TransportType::WifiDirect) return false;
  return transport_reaches_peer(type, peer_id);
}

// The result lists transports, not peers: the available non-mesh ones, which
// transport_reaches_peer accepts for any peer.
std::vector<TransportType> TransportManager::reachable_peers() const {
  std::vector<TransportType> out;
  for (const auto& [type, t] : transports_) {
    if (type == TransportType::Ble || type == TransportType::WifiDirect) continue;
    if (t->status() == TransportStatus::Available) out.push_back(type);
  }
  return out;
}

namespace {
uint64_t whole_secs(MonoTime from, MonoTime to) {
  // A time that runs backwards gives 0 instead of wrapping to a huge unsigned age. Fractions are
  // cut off, so 1.9 seconds count as 1.
  if (to <= from) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}
uint64_t lifetime_secs(const PeerFailureRecord& r) {
  return r.from_presence ? TransportManager::kPresenceFailureLifetimeSecs
                         : TransportManager::kFailureLifetimeSecs;
}
}  // namespace

// Drops expired records first and then the peers left with none. A record whose age equals its
// lifetime is expired, matching the check in has_live_unreachable_report.
void TransportManager::evict_peer_failures(MonoTime now) {
  for (auto it = peer_failures_.begin(); it != peer_failures_.end();) {
    auto& recs = it->second.records;
    std::erase_if(recs, [&](const PeerFailureRecord& r) {
      return whole_secs(r.at, now) >= lifetime_secs(r);
    });
    if (recs.empty())
      it = peer_failures_.erase(it);
    else
      ++it;
  }
}

void TransportManager::record_peer_failure(const std::string& peer_id, TransportType type,
                                           bool online, bool from_presence, MonoTime now) {
  if (peer_id.empty()) return;
  // Room is made only for a new peer, so updating a known one evicts nothing. Expired records go
  // first, and live entries are dropped only if that does not free a place.
  if (!peer_failures_.contains(peer_id) && peer_failures_.size() >= kPeerFailureCapacity) {
    evict_peer_failures(now);
    while (peer_failures_.size() >= kPeerFailureCapacity) {
      auto oldest = peer_failures_.begin();
      for (auto it = peer_failures_.begin(); it != peer_failures_.end(); ++it) {
        const auto& a = it->second.last_at;
        const auto& b = oldest->second.last_at;
        // An entry without a time counts as the oldest, so the search can end there.
        if (!b) break;
        if (!a || *a < *b) oldest = it;
      }
      peer_failures_.erase(oldest);
    }
  }
  PeerFailureEntry& e = peer_failures_[peer_id];
  // Each transport has one record per peer and a new report overwrites it. An online report
  // therefore ends an earlier unreachable one for that transport.
  auto rec = std::find_if(e.records.begin(), e.records.end(),
                          [&](const PeerFailureRecord& r) { return r.transport == type; });
  if (rec != e.records.end()) {
    rec->at = now;
    rec->online = online;
    rec->from_presence = from_presence;
  } else {
    e.records.push_back(PeerFailureRecord{type, now, online, from_presence});
  }
  e.last_at = now;
}

bool TransportManager::has_live_unreachable_report(const std::string& peer_id, TransportType type,
                                                   MonoTime now) const {
  auto it = peer_failures_.find(peer_id);
  if (it == peer_failures_.end()) return false;
  for (const auto& r : it->second.records) {
    if (r.transport != type || r.online) continue;
    // The age is tested here because expired records stay in the table until it fills up.
    if (whole_secs(r.at, now) < lifetime_secs(r)) return true;
  }
  return false;
}

// Points into the table, so the pointer must not be kept across a later record_peer_failure, which
// may evict the entry. The records behind it can include expired ones.
const PeerFailureEntry* TransportManager::peer_failure_entry(const std::string& peer_id) const {
  auto it = peer_failures_.find(peer_id);
  return it == peer_failures_.end() ? nullptr : &it->second;
}

void TransportManager::note_heard_from(const std::string& peer_id) {
  if (peer_id.empty()) return;
  // At capacity the peer heard from longest ago makes way. A peer already listed just gets a new
  // time.
  if (!heard_from_.contains(peer_id) && heard_from_.size() >= kHeardFromCapacity) {
    auto oldest =
        std::min_element(heard_from_.begin(), heard_from_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    heard_from_.erase(oldest);
  }
  // Wall-clock nanoseconds, so a time passed to heard_from_since must come from the same clock and
  // unit.
  heard_from_[peer_id] = clock_.wall_unix_ns();
}

bool TransportManager::heard_from_since(const std::string& peer_id, int64_t since_ns) const {
  auto it = heard_from_.find(peer_id);
  // The limit is inclusive. A peer that was evicted gives false, just like one never heard from.
  return it != heard_from_.end() && it->second >= since_ns;
}

}  // namespace brenvik
