// Where the carriers' verdict entries hand the host's report on a pulled
// frame to the core: a confirmation (the frame left) or a failure with the
// host's optional reason and the reporting transport. The core acts on them
// for session Welcomes, parked direct messages, connection requests and
// media chunks; a verdict that names nothing it knows changes nothing.
//
// This is the only place the facade reaches those two core operations, so
// the carriers' bodies do not depend on how the send path implements them.
#pragma once

#include <optional>
#include <string>

#include "message_model/types.h"
#include "protocol/common/protocol_error.h"
#include "util/result.h"

namespace brenvik {
class ProtocolCore;
}

namespace brenvik::ffi {

// REQUIRES: `inner` held (core is its value).
Result<void, ProtocolError> core_confirm_sent(ProtocolCore& core, const std::string& message_id);
Result<void, ProtocolError> core_report_send_failed(
    ProtocolCore& core, const std::string& message_id, const std::optional<std::string>& reason,
    std::optional<brenvik::TransportType> transport);

// False exactly when the reason says the relay took the frame for delivery
// (push or storage): then the frame is no failure of the connection and the
// transport is not told.
bool failure_counts_against_transport(const std::optional<std::string>& reason);

}  // namespace brenvik::ffi
