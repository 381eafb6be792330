// Which frames pulled for the internet relay are instructions to the relay
// server itself rather than mail for a peer: a group leave this device wrote,
// and the group registrations and broadcasts it addressed to itself (the
// relay fans those out). The host hands the kind and body to the server
// beside the frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "message_model/message.h"

namespace brenvik {

struct RelayControlFrame {
  std::string_view kind;  // "group_mls_leave", "group_relay_register", "group_relay_broadcast"
  std::string body;       // the content after the marker (may be empty)

  bool operator==(const RelayControlFrame&) const = default;
};

// Only a message composed on this device counts (hop count 0, sender
// `local_user_id`). A leave counts whoever it is for; a registration or a
// broadcast only when addressed to `local_user_id` as well.
std::optional<RelayControlFrame> classify_relay_control(const Message& message,
                                                        std::string_view local_user_id);

}  // namespace brenvik
