#include "bindings/send_verdict_bridge.h"

#include "protocol/core/protocol_core.h"
#include "protocol/helpers/core_helpers.h"
#include "util/log.h"

namespace brenvik::ffi {

namespace {
constexpr std::string_view kSendLogTarget = "brenvik_protocol::protocol::send";
}  // namespace

// The send path's verdict handling is not part of this build yet: a
// verdict reaches the log, and the transport's own accounting (which the
// router reads) is all that follows from it.
Result<void, ProtocolError> core_confirm_sent(ProtocolCore& /*core*/,
                                              const std::string& /*message_id*/) {
  return {};
}

Result<void, ProtocolError> core_report_send_failed(
    ProtocolCore& /*core*/, const std::string& message_id, const std::optional<std::string>& reason,
    std::optional<brenvik::TransportType> /*transport*/) {
  if (reason)
    BRENVIK_LOG(LogLevel::Debug, kSendLogTarget, {"message", "Platform reported a send failure"},
                {"message_id", message_id}, {"transport_error", reason->substr(0, 256)});
  return {};
}

bool failure_counts_against_transport(const std::optional<std::string>& reason) {
  if (!reason) return true;
  std::string_view code = failure_reason_code(*reason);
  return code != "relay_pushed" && code != "relay_pushed_stored";
}

}  // namespace brenvik::ffi
