/*
 * Builds delivery acknowledgements as ordinary messages and recovers their fields on arrival.
 * build puts the acknowledged id, hop count and transport into the metadata, and read takes them
 * out under the same keys. Only the id decides whether a message is an acknowledgement; the other
 * two go through lenient parsers that always return some value.
 */
#include "protocol/records/delivery_ack.h"

#include <array>

namespace brenvik {

uint8_t parse_ack_hop_count(std::optional<std::string_view> value) {
  if (!value) return 0;
  std::string_view s = *value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  // Wider than the result on purpose: v is at most 255 before each digit, so the next step reaches
  // at most 2559 and the range check sees the true value. "+12" gives 1, then 12; "300" gives 3,
  // 30, 300 and so returns 0.
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + unsigned(c - '0');
    if (v > 255) return 0;  // also stops long digit runs from overflowing
  }
  return uint8_t(v);
}

namespace {
// Folds only A to Z, independent of the locale. Separators must match exactly, which is why the
// name table lists three spellings of wifidirect.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

TransportType ack_transport_from_name(std::optional<std::string_view> value) {
  if (!value) return TransportType::Ble;
  struct Name {
    std::string_view text;
    TransportType type;
  };
  static constexpr std::array<Name, 6> kNames{{
      {"internet", TransportType::Internet},
      {"wifidirect", TransportType::WifiDirect},
      {"wifi_direct", TransportType::WifiDirect},
      {"wifi-direct", TransportType::WifiDirect},
      {"reticulum", TransportType::Reticulum},
      {"nostr", TransportType::Nostr},
  }};
  for (const auto& n : kNames)
    if (ascii_iequals(*value, n.text)) return n.type;
  // The table has no BLE entry, so a BLE name also arrives here, and the caller cannot tell it
  // from an unknown one.
  return TransportType::Ble;
}

}  // namespace brenvik

namespace brenvik {

Message DeliveryAck::build(const std::string& sender, const std::string& recipient,
                           const std::string& app_id, uint8_t initial_ttl,
                           const Clock& clock) const {
  MessageBuilder b(sender, recipient, app_id);
  // The hop count is written as plain decimal from 0 to 255, which parse_ack_hop_count reads back
  // unchanged. A transport name that ack_transport_from_name does not list would be read back as
  // BLE.
  b.with_content("")
      .with_priority(MessagePriority::Low)
      .with_requires_ack(false)
      .with_ttl(initial_ttl == 0 ? 8 : initial_ttl)
      .with_metadata(std::string(kAckForKey), acknowledged_id)
      .with_metadata(std::string(kAckHopCountKey), std::to_string(hop_count))
      .with_metadata(std::string(kAckTransportKey), std::string(transport_type_name(arrival)));
  return std::move(b).build(clock);
}

bool DeliveryAck::is_ack(const Message& m) {
  // Presence alone counts: an empty "ack_for" still makes an acknowledgement, and read then
  // returns an empty id.
  return m.metadata.contains(std::string(kAckForKey));
}

std::optional<DeliveryAck> DeliveryAck::read(const Message& m) {
  auto value = [&](std::string_view key) -> std::optional<std::string_view> {
    auto it = m.metadata.find(std::string(key));
    if (it == m.metadata.end()) return std::nullopt;
    // The view points into the metadata of m, so the id is copied into a string before it leaves
    // read.
    return std::string_view(it->second);
  };
  std::optional<std::string_view> id = value(kAckForKey);
  if (!id) return std::nullopt;
  return DeliveryAck{std::string(*id), parse_ack_hop_count(value(kAckHopCountKey)),
                     ack_transport_from_name(value(kAckTransportKey))};
}

}  // namespace brenvik
