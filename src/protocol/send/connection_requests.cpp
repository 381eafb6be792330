// Connection requests, the sending side. Asking a user to connect, answering
// and withdrawing each write their control content and leave through the
// carriage as signed control frames at high priority; a sent request is remembered so that a
// verdict saying it cannot reach its peer is told to the host. The receive
// road turns received ones into host events.
#include "protocol/helpers/send_checks.h"
#include "protocol/records/connection_payloads.h"
#include "protocol/reserved_markers.h"
#include "protocol/send/send_road.h"
#include "rfc9420/key_package.h"
#include "rfc9420/tls_codec.h"
#include "util/log.h"

namespace brenvik {

namespace {
// A key package handed with a request or an answer is read by its peer as
// one MLS KeyPackage: bytes that are not one are refused at the call, not
// carried to a peer that can only drop them.
Result<void, ProtocolError> check_key_package_form(const std::optional<Bytes>& key_package) {
  if (!key_package) return {};
  auto kp = rfc9420::tls_decode<rfc9420::KeyPackage>(*key_package);
  if (kp.ok()) return {};
  return Err(ProtocolError::invalid_input("Invalid key_package: not an MLS key package (" +
                                          std::string(rfc9420::tls_error_message(kp.error())) +
                                          ")"));
}
}  // namespace

Result<MessageId, ProtocolError> SendRoad::send_connection_request(
    const std::string& recipient, const std::string& sender_name, std::optional<Bytes> key_package,
    std::optional<std::string> initial_message) {
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  // The size is refused before the block test, so the answer does not tell
  // whether the recipient is blocked.
  if (initial_message && initial_message->size() > kMaxInitialMessageBytes)
    return Err(ProtocolError::invalid_input(
        "initial_message exceeds " + std::to_string(kMaxInitialMessageBytes) + " bytes (got " +
        std::to_string(initial_message->size()) + ")"));
  BRENVIK_TRY_VOID(check_key_package_form(key_package));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  const std::string body = connection_request_json(ConnectionRequestPayload{
      sender_name, clock_.wall_unix_ms(), std::move(key_package), std::move(initial_message)});
  BRENVIK_TRY(MessageId id, send_control(recipient, std::string(kConnRequestMarker) + body,
                                         MessagePriority::High));
  delivery_.record_connection_request(id, recipient);
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Sent connection request"},
              {"recipient", recipient});
  return id;
}

Result<MessageId, ProtocolError> SendRoad::accept_connection_request(
    const std::string& recipient, const std::string& accepted_by_name,
    std::optional<Bytes> key_package) {
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  BRENVIK_TRY_VOID(check_key_package_form(key_package));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  const std::string body = connection_accepted_json(
      ConnectionAcceptedPayload{accepted_by_name, clock_.wall_unix_ms(), std::move(key_package)});
  BRENVIK_TRY(MessageId id, send_control(recipient, std::string(kConnAcceptedMarker) + body,
                                         MessagePriority::High));
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Accepted connection request"},
              {"recipient", recipient});
  return id;
}

Result<MessageId, ProtocolError> SendRoad::reject_connection_request(const std::string& recipient) {
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  BRENVIK_TRY(MessageId id,
              send_control(recipient, std::string(kConnRejectedMarker), MessagePriority::High));
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Rejected connection request"},
              {"recipient", recipient});
  return id;
}

Result<MessageId, ProtocolError> SendRoad::cancel_connection_request(const std::string& recipient) {
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  BRENVIK_TRY(MessageId id,
              send_control(recipient, std::string(kConnCancelledMarker), MessagePriority::High));
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Cancelled connection request"},
              {"recipient", recipient});
  return id;
}

}  // namespace brenvik
