// Connection requests, both sides. Asking a user to connect, answering and
// withdrawing each write their control content and leave through the
// internal sender at high priority; a sent request is remembered so that a
// verdict saying it cannot reach its peer is told to the host. Received
// ones become host events; an answer settles the requests sent to its peer.
#include "protocol/core/protocol_core.h"
#include "protocol/receive/connection_payloads.h"
#include "protocol/reserved_markers.h"
#include "protocol/send/send_road.h"
#include "util/log.h"

namespace brenvik {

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
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  const std::string body = connection_request_json(ConnectionRequestPayload{
      sender_name, clock_.wall_unix_ms(), std::move(key_package), std::move(initial_message)});
  BRENVIK_TRY(MessageId id, send_internal(recipient, std::string(kConnRequestMarker) + body,
                                          MessagePriority::High));
  record_pending_connection_request(id, recipient);
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Sent connection request"},
              {"recipient", recipient});
  return id;
}

Result<MessageId, ProtocolError> SendRoad::accept_connection_request(
    const std::string& recipient, const std::string& accepted_by_name,
    std::optional<Bytes> key_package) {
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  const std::string body = connection_accepted_json(
      ConnectionAcceptedPayload{accepted_by_name, clock_.wall_unix_ms(), std::move(key_package)});
  BRENVIK_TRY(MessageId id, send_internal(recipient, std::string(kConnAcceptedMarker) + body,
                                          MessagePriority::High));
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Accepted connection request"},
              {"recipient", recipient});
  return id;
}

Result<MessageId, ProtocolError> SendRoad::reject_connection_request(const std::string& recipient) {
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  BRENVIK_TRY(MessageId id,
              send_internal(recipient, std::string(kConnRejectedMarker), MessagePriority::High));
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Rejected connection request"},
              {"recipient", recipient});
  return id;
}

Result<MessageId, ProtocolError> SendRoad::cancel_connection_request(const std::string& recipient) {
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  BRENVIK_TRY(MessageId id,
              send_internal(recipient, std::string(kConnCancelledMarker), MessagePriority::High));
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Cancelled connection request"},
              {"recipient", recipient});
  return id;
}

// ------------------------------------------------------------ receiving

void ProtocolCore::handle_connection_request(const std::string& sender, std::string_view body) {
  auto p = parse_connection_request_payload(body);
  if (!p.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Failed to parse connection request payload"}, {"sender", sender},
                {"error", p.error().to_string()});
    return;
  }
  BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget, {"message", "Received connection request"},
              {"sender", sender}, {"sender_name", p->sender_name});
  emit_event(event::ConnectionRequestReceived{sender, std::move(p->sender_name), p->timestamp_ms,
                                              std::move(p->key_package),
                                              std::move(p->initial_message)});
}

void ProtocolCore::handle_connection_accepted(const std::string& sender, std::string_view body) {
  // The peer answered: its requests are settled even when the body is
  // unreadable.
  (void)delivery_.outbox().forget_connection_requests_to(sender);
  auto p = parse_connection_accepted_payload(body);
  if (!p.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Failed to parse connection accepted payload"}, {"sender", sender},
                {"error", p.error().to_string()});
    return;
  }
  BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget, {"message", "Connection request accepted"},
              {"sender", sender}, {"accepted_by_name", p->accepted_by_name});
  emit_event(event::ConnectionAccepted{sender, std::move(p->accepted_by_name), p->timestamp_ms,
                                       std::move(p->key_package)});
}

void ProtocolCore::handle_connection_rejected(const std::string& sender) {
  (void)delivery_.outbox().forget_connection_requests_to(sender);
  BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget, {"message", "Connection request rejected"},
              {"sender", sender});
  emit_event(event::ConnectionRejected{sender});
}

void ProtocolCore::handle_connection_cancelled(const std::string& sender) {
  BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget, {"message", "Connection request cancelled"},
              {"sender", sender});
  emit_event(event::ConnectionRequestCancelled{sender});
}

}  // namespace brenvik
