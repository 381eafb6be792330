// Control messages the protocol composes itself (presence, typing, read
// receipts, and the other kinds' senders): gated on the lifecycle, built,
// signed, recorded as seen before any transport sees them, and deferred to
// the outbox when no transport takes them.
#include "message_model/message.h"
#include "protocol/helpers/send_checks.h"
#include "protocol/reserved_markers.h"
#include "protocol/send/send_road.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace brenvik {

// Builds, signs and sends one control message, and returns its id both when a transport took it
// and when it was put aside for later. An id therefore means the message was taken on, not that it
// left the device. Errors before the send (not running, build, signature, duplicate id) end the
// call with nothing handed to a transport.
Result<MessageId, ProtocolError> SendRoad::send_internal(const std::string& recipient,
                                                         std::string content,
                                                         MessagePriority priority) {
  BRENVIK_TRY_VOID(require_running());
  BRENVIK_TRY(Message message,
              build_message(recipient, std::move(content), priority, std::nullopt, std::nullopt));
  // Signed before anything records or carries it: the signature covers the
  // id, sender, recipient, content (and timestamp for v2).
  BRENVIK_TRY_VOID(sign_control_message(message));
  std::string id_text = display_message_id(message.id);
  // The test must come before the mark: the other way round, the id just marked would count as a
  // duplicate and every send would fail.
  if (deduplicator_.is_duplicate(id_text)) return Err(ProtocolError::internal("Duplicate message"));
  deduplicator_.mark_seen(id_text);
  // Read before the send because sending may change the current transport; the pair before and
  // after is what tells a switch further down.
  std::optional<TransportType> before = transport_manager_.current_transport();
  auto sent = transport_manager_.send(message);
  std::optional<TransportType> after = transport_manager_.current_transport();
  // Acceptance is noted against the transport current after the send. On refusal the deferral also
  // prefers that one and falls back to the earlier one, so if the send left no current transport,
  // the message is still deferred under the one it started with.
  if (sent.ok()) {
    BRENVIK_TRY_VOID(on_transport_accepted(message, after));
  } else {
    (void)defer_message(message, after ? after : before);
    BRENVIK_LOG(
        LogLevel::Warn, kLogTarget, {"message", "Internal message send failed, message deferred"},
        {"message_id", id_text}, {"recipient", recipient}, {"error", sent.error().message()});
  }
  // Runs after success and after deferral alike, so a switch made during a failed send is reported
  // too.
  BRENVIK_TRY_VOID(emit_transport_switch(before, after));
  return message.id;
}

// Unlike send_internal, this goes over the Internet transport alone and defers nothing: a refusal
// is returned to the caller. By then the id is already marked seen, so trying again means a new
// call, which builds a new message.
Result<MessageId, ProtocolError> SendRoad::send_relay_frame(std::string content) {
  BRENVIK_TRY_VOID(require_running());
  BRENVIK_TRY(Message message,
              build_message_for_relay(local_user_id_, std::move(content), MessagePriority::Medium,
                                      std::nullopt, std::nullopt));
  // Signed like every control message: the relay server (and this device,
  // should a copy come back) can tell the group's own registration or
  // broadcast from one a stranger wrote in its name. Addressed to this
  // device, the frame is signed under the timestamp-binding payload.
  BRENVIK_TRY_VOID(sign_control_message(message));
  std::string id_text = display_message_id(message.id);
  if (deduplicator_.is_duplicate(id_text)) return Err(ProtocolError::internal("Duplicate message"));
  deduplicator_.mark_seen(id_text);
  BRENVIK_TRY_VOID(transport_manager_.send_via(message, TransportType::Internet));
  return message.id;
}

namespace {
// Wall-clock time when the content is composed. It is part of the signed content, so a deferred
// message still carries the time it was written, not the time it leaves.
int64_t timestamp_ms(const Clock& clock) {
  return wall_clock_unix_ms(clock);
}
}  // namespace

// The recipient is checked before the lifecycle, which send_internal tests first, so a bad or
// blocked recipient gets its own error even when the protocol is not running.
Result<MessageId, ProtocolError> SendRoad::send_presence_update(const std::string& recipient,
                                                                PresenceStatus status) {
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  // Any status other than Online or Away goes out as "offline".
  std::string_view name = status == PresenceStatus::Online ? "online"
                          : status == PresenceStatus::Away ? "away"
                                                           : "offline";
  JsonWriter w(64);
  w.begin_object()
      .key("status")
      .str(name)
      .key("timestamp_ms")
      .i64(timestamp_ms(clock_))
      .end_object();
  BRENVIK_TRY(MessageId id, send_internal(recipient, std::string(kPresenceMarker) + w.take(),
                                          MessagePriority::Low));
  // Also reached when the message was only deferred, since send_internal returns an id then too.
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Sent presence update"},
              {"recipient", recipient}, {"status", name});
  return id;
}

Result<MessageId, ProtocolError> SendRoad::send_typing_indicator(const std::string& recipient,
                                                                 const std::string& conversation_id,
                                                                 bool is_typing) {
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  if (conversation_id.empty())
    return Err(ProtocolError::invalid_input("conversation_id must not be empty"));
  JsonWriter w(96);
  w.begin_object()
      .key("conversation_id")
      .str(conversation_id)
      .key("is_typing")
      .boolean(is_typing)
      .key("timestamp_ms")
      .i64(timestamp_ms(clock_))
      .end_object();
  BRENVIK_TRY(MessageId id, send_internal(recipient, std::string(kTypingMarker) + w.take(),
                                          MessagePriority::Low));
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Sent typing indicator"},
              {"recipient", recipient}, {"is_typing", is_typing});
  return id;
}

// Takes from one id up to and including kMaxReadReceiptIds; an empty or longer list is refused
// whole, never cut short. The ids are written in the caller's order, repeats included, into a
// single message.
Result<MessageId, ProtocolError> SendRoad::send_read_receipt(const std::string& recipient,
                                                             std::vector<std::string> message_ids) {
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  if (message_ids.empty())
    return Err(ProtocolError::invalid_input("message_ids must not be empty"));
  if (message_ids.size() > kMaxReadReceiptIds)
    return Err(ProtocolError::invalid_input("message_ids exceeds maximum of " +
                                            std::to_string(kMaxReadReceiptIds)));
  JsonWriter w(64 + message_ids.size() * 40);
  w.begin_object().key("message_ids").begin_array();
  for (const auto& id : message_ids) w.str(id);
  w.end_array().key("timestamp_ms").i64(timestamp_ms(clock_)).end_object();
  BRENVIK_TRY(MessageId id, send_internal(recipient, std::string(kReadReceiptMarker) + w.take(),
                                          MessagePriority::Low));
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Sent read receipt"},
              {"recipient", recipient});
  return id;
}

}  // namespace brenvik
