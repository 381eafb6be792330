/*
 * Supplies the rate arithmetic behind the metrics, the mapping from signal strength to quality,
 * and the fallback behaviour of a carrier that leaves optional operations alone. The fallbacks for
 * addressed sends and incoming data return an error naming the carrier, so its caller learns that
 * nothing was taken. The fallbacks for callbacks, verdicts and MTU changes return nothing, so they
 * only leave a log entry. The counters feed the stored rates through refresh_rates, and the
 * effective rates prefer those stored values.
 */
#include "transport/transport.h"

#include <algorithm>

#include "transport/message_codec.h"
#include "util/log.h"

namespace brenvik {

namespace {

float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}

// An explicit rate wins over the counters. Without one, part 1 and other 3 give 0.25, and two zero
// counters give none rather than a division by zero.
std::optional<float> rate_of(std::optional<float> explicit_rate, uint32_t part, uint32_t other) {
  if (explicit_rate) {
    // A NaN explicit rate reads as 0 rather than poisoning the router's sums.
    return *explicit_rate != *explicit_rate ? 0.0f : clamp01(*explicit_rate);
  }
  // Widened before adding, because two large 32-bit counters could wrap and give a wrong total.
  uint64_t total = uint64_t(part) + other;
  if (total == 0) return std::nullopt;
  return std::min(float(part) / float(total), 1.0f);
}

}  // namespace

std::optional<float> TransportMetrics::effective_failure_rate() const {
  return rate_of(failure_rate, messages_failed, messages_delivered);
}

std::optional<float> TransportMetrics::effective_success_rate() const {
  return rate_of(success_rate, messages_delivered, messages_failed);
}

void TransportMetrics::refresh_rates() {
  uint64_t total = uint64_t(messages_delivered) + messages_failed;
  // With nothing counted yet, rates set earlier stay as they are. Otherwise both are overwritten:
  // 1 failed and 3 delivered store 0.25 and 0.75.
  if (total == 0) return;
  float f = std::min(float(messages_failed) / float(total), 1.0f);
  failure_rate = f;
  success_rate = clamp01(1.0f - f);
}

void TransportMetrics::record_failures(uint64_t n) {
  messages_failed = saturating_add_u32(messages_failed, n);
  refresh_rates();
}

void TransportMetrics::record_successes(uint64_t n) {
  messages_delivered = saturating_add_u32(messages_delivered, n);
  refresh_rates();
}

// Three straight lines joined at -70 and -85, flat outside -100 to -50.
uint8_t rssi_to_quality(int16_t rssi) {
  int r = rssi;
  if (r >= -50) return 100;
  // The numerator is 30 * (r + 70), never negative here, so truncation rounds down: -60 gives 70 +
  // 300 / 20 = 85.
  if (r >= -70) return uint8_t(70 + (30 * r + 2100) / 20);
  if (r >= -85) return uint8_t(40 + (30 * r + 2550) / 15);
  // Raising weaker signals to -100 keeps the numerator at 0 or more, so the unsigned cast cannot
  // wrap. -90 gives 400 / 15 = 26.
  return uint8_t((40 * std::max(r, -100) + 4000) / 15);
}

// Refusing, rather than falling back to send, keeps a message meant for one link from leaving by
// another route.
Result<void, TransportError> Transport::send_to_peer(const std::string& peer_id, const Message&) {
  std::string t(record_name());
  t.append(" transport cannot address peer ")
      .append(peer_id)
      .append(" independently of the recipient");
  return Err(TransportError::other(std::move(t)));
}

bool Transport::is_connected_peer(const std::string& peer_id) const {
  for (const ConnectedPeer& p : connected_peers())
    if (p.peer_id == peer_id) return true;
  return false;
}

Result<void, TransportError> Transport::on_data_received(Bytes) {
  std::string t(record_name());
  t.append(
      " transport does not accept whole-message data; use the transport's fragment/event ingress "
      "instead");
  return Err(TransportError::other(std::move(t)));
}

Result<void, TransportError> Transport::on_data_received_from(const std::string&, Bytes) {
  // The qualified call skips virtual dispatch, so this refuses even if a subclass overrides
  // on_data_received. A carrier that takes data by peer overrides this method too, as
  // WifiDirectTransport does. The refusal ignores its argument, hence the empty Bytes.
  return Transport::on_data_received(Bytes());
}

Result<void, TransportError> Transport::on_fragment_received(Bytes) {
  std::string t(record_name());
  t.append(" transport does not reassemble fragments; use on_data_received instead");
  return Err(TransportError::other(std::move(t)));
}

Result<void, TransportError> Transport::on_fragment_received_from(std::string_view, ByteView) {
  std::string t(record_name());
  t.append(" transport does not reassemble fragments; use on_data_received_from instead");
  return Err(TransportError::other(std::move(t)));
}

void Transport::set_on_messages_available(OutboundAvailableCallback callback) {
  // Releases whatever the callback captured before logging; nothing is kept to call later.
  callback = nullptr;
  BRENVIK_LOG(LogLevel::Warn, kTraitsLogTarget,
              {"message",
               "set_on_messages_available: transport has no outbound-available callback; callback "
               "dropped"},
              {"transport", LogValue::display(transport_type_display_name(transport_type()))});
}

void Transport::confirm_sent(const std::string& message_id) {
  BRENVIK_LOG(LogLevel::Debug, kTraitsLogTarget,
              {"message", "confirm_sent: transport has no confirmation loop; ignoring"},
              {"transport", LogValue::display(transport_type_display_name(transport_type()))},
              {"message_id", message_id});
}

void Transport::report_send_failure(const std::string& message_id) {
  BRENVIK_LOG(LogLevel::Debug, kTraitsLogTarget,
              {"message", "report_send_failure: transport has no confirmation loop; ignoring"},
              {"transport", LogValue::display(transport_type_display_name(transport_type()))},
              {"message_id", message_id});
}

void Transport::set_peer_mtu(const std::string& peer_id, uint32_t max_payload) {
  BRENVIK_LOG(LogLevel::Warn, kTraitsLogTarget,
              {"message", "set_peer_mtu: transport is not MTU-aware; ignoring"},
              {"transport", LogValue::display(transport_type_display_name(transport_type()))},
              {"peer", peer_id}, {"max_payload", max_payload});
}

// set_peer_mtu stores nothing by default, so there is nothing to undo here.
void Transport::clear_peer_mtu(const std::string& peer_id) {
  BRENVIK_LOG(LogLevel::Debug, kTraitsLogTarget,
              {"message", "clear_peer_mtu: transport is not MTU-aware; ignoring"},
              {"transport", LogValue::display(transport_type_display_name(transport_type()))},
              {"peer", peer_id});
}

Result<Message, TransportError> Transport::decode(ByteView data) const {
  return decode_message(data);
}

}  // namespace brenvik
