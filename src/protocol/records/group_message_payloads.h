// The group traffic that is not administration: the MLS application message
// sent to each member ("__GRP_MLS_MSG__") or once to the internet relay
// ("__GRP_RELAY_BCAST__", the relay form), and the group's registration with
// the relay ("__GRP_RELAY_REG__").
//
// Writers emit compact JSON with the keys in declaration order and leave an
// absent optional value out (never null), except that the relay form always
// carries `message_id`. Writing cannot fail. Readers take the text after the
// marker: one value in object or array form, then only whitespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_model/message.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik {

inline constexpr std::string_view kGroupMessageMarker = "__GRP_MLS_MSG__";
inline constexpr std::string_view kGroupRelayBroadcastMarker = "__GRP_RELAY_BCAST__";
inline constexpr std::string_view kGroupRelayRegistrationMarker = "__GRP_RELAY_REG__";

struct GroupMlsMessagePayload {
  std::string group_id;
  std::string ciphertext;  // standard base64 of the MLS application message
  uint64_t epoch = 0;
  std::optional<std::string> reply_to;
  std::optional<ForwardInfo> forward_info;
  std::optional<std::string> message_id;  // logical id, shared by every copy

  // A per-member copy: absent fields left out.
  std::string to_json() const;
  // The relay form: as to_json, but `message_id` is always written (null
  // when absent, which no writer of this library lets happen).
  std::string to_relay_json() const;
  // `group_id`, `ciphertext` and `epoch` required; the others may be
  // missing or null; unknown keys skipped.
  static Result<GroupMlsMessagePayload, JsonError> from_json(std::string_view text);
  bool operator==(const GroupMlsMessagePayload&) const = default;
};

struct GroupRelayRegistrationPayload {
  std::string group_id;
  std::optional<std::string> group_name;
  std::vector<std::string> members;  // written as [] when empty
  std::optional<bool> is_admin;

  std::string to_json() const;
  static Result<GroupRelayRegistrationPayload, JsonError> from_json(std::string_view text);
  bool operator==(const GroupRelayRegistrationPayload&) const = default;
};

}  // namespace brenvik
