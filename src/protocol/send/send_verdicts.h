// The piece of the host's send verdicts that needs no core: which failures
// count against the transport that reported them. (The relay-control kind of
// a pulled internet-relay frame is in relay_control_kind.h.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

// False exactly when the reason normalises to "relay_pushed" or
// "relay_pushed_stored" (the relay took the message); true otherwise, also
// without a reason.
bool failure_counts_against_transport(const std::optional<std::string>& reason);

}  // namespace brenvik
