// Pieces of the host's send verdicts that need no core: which failures
// count against the transport that reported them, and the relay-control
// kind of a frame the host pulls from the internet relay.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/message.h"

namespace brenvik {

// False exactly when the reason normalises to "relay_pushed" or
// "relay_pushed_stored" (the relay took the message); true otherwise, also
// without a reason.
bool failure_counts_against_transport(const std::optional<std::string>& reason);

// The kind and body the facade puts beside a pulled internet-relay frame.
struct RelayControlFrame {
  std::string kind;  // "group_mls_leave", "group_relay_register", "group_relay_broadcast"
  std::string body;  // the content after the marker
};
// Only a frame composed on this device (hop count 0, sent by
// `local_user_id`) has one; registration and broadcast only when also
// addressed to this device.
std::optional<RelayControlFrame> internet_relay_control_kind(const Message& m,
                                                             std::string_view local_user_id);

}  // namespace brenvik
