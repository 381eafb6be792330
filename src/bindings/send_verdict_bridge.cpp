/*
 * Thin forwarders from the facade to the core: each passes its arguments on unchanged and returns
 * the answer as it comes.
 */
#include "bindings/send_verdict_bridge.h"

#include "protocol/core/protocol_core.h"
#include "protocol/send/send_verdicts.h"

namespace brenvik::ffi {

Result<void, ProtocolError> core_confirm_sent(ProtocolCore& core, const std::string& message_id) {
  return core.confirm_sent(message_id);
}

Result<void, ProtocolError> core_report_send_failed(
    ProtocolCore& core, const std::string& message_id, const std::optional<std::string>& reason,
    std::optional<brenvik::TransportType> transport) {
  return core.report_send_failed(message_id, reason, transport);
}

bool failure_counts_against_transport(const std::optional<std::string>& reason) {
  // The brenvik:: qualifier is needed: without it the name would find this very function and
  // recurse.
  return brenvik::failure_counts_against_transport(reason);
}

}  // namespace brenvik::ffi
