// The delivery acknowledgement's wire shape, in one place for every path
// that sends or reads one: an empty, low-priority message that asks for no
// acknowledgement of its own, with the acknowledged id ("ack_for"), the hop
// count the acknowledged message had on arrival ("ack_hop_count") and the
// transport it arrived on ("ack_transport") in its metadata.
//
// The two descriptive fields come from a peer, so anything unexpected in
// them falls back to a neutral value instead of failing the acknowledgement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message_model/message.h"
#include "message_model/types.h"
#include "util/clock.h"

namespace brenvik {

inline constexpr std::string_view kAckForKey = "ack_for";
inline constexpr std::string_view kAckHopCountKey = "ack_hop_count";
inline constexpr std::string_view kAckTransportKey = "ack_transport";

// An unsigned 8-bit decimal with an optional leading "+". A lone sign, any
// other character, an empty value, a value above 255 or a missing key give 0.
uint8_t parse_ack_hop_count(std::optional<std::string_view> value);

// "internet", "wifidirect", "wifi_direct", "wifi-direct", "reticulum" and
// "nostr", compared ASCII case-insensitively; every other value, and a
// missing key, means BLE.
TransportType ack_transport_from_name(std::optional<std::string_view> value);

struct DeliveryAck {
  // The acknowledged message's id as text, as it stands on the wire.
  std::string acknowledged_id;
  uint8_t hop_count = 0;
  TransportType arrival = TransportType::Ble;

  // The acknowledgement from `sender` to `recipient`. Its TTL is the
  // configured initial TTL, or 8 when that is 0. REQUIRES: the identities
  // were checked (the builder does not check them).
  Message build(const std::string& sender, const std::string& recipient, const std::string& app_id,
                uint8_t initial_ttl, const Clock& clock) const;
  // Whether `m` is an acknowledgement at all (it has "ack_for").
  static bool is_ack(const Message& m);
  // The acknowledgement fields of `m`; none when it has no "ack_for".
  static std::optional<DeliveryAck> read(const Message& m);
};

}  // namespace brenvik
