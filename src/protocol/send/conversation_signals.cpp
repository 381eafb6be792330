// The conversation signals the host sends (presence, typing, read
// receipts): checked, written as control content, and carried as signed
// control frames at low priority.
#include "message_model/message.h"
#include "protocol/helpers/send_checks.h"
#include "protocol/reserved_markers.h"
#include "protocol/send/send_road.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace brenvik {

namespace {
int64_t timestamp_ms(const Clock& clock) {
  return wall_clock_unix_ms(clock);
}
}  // namespace

// Validation and the block check run before any JSON is built, so a bad or blocked recipient gets
// an error and nothing is sent. The returned id is the one send_control gave the control message.
Result<MessageId, ProtocolError> SendRoad::send_presence_update(const std::string& recipient,
                                                                PresenceStatus status) {
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  // The last branch catches each status that is neither Online nor Away, so a value added to
  // PresenceStatus goes out as "offline" until it gets a branch here.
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
  // The marker stands directly before the JSON object with no separator. If send_control fails,
  // its error is returned from here and the log line below is not reached.
  BRENVIK_TRY(MessageId id, send_control(recipient, std::string(kPresenceMarker) + w.take(),
                                         MessagePriority::Low));
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Sent presence update"},
              {"recipient", recipient}, {"status", name});
  return id;
}

// Start and stop of typing share this one path: is_typing travels as a boolean in the same JSON
// object, so a stop is a message of its own and not the absence of one.
Result<MessageId, ProtocolError> SendRoad::send_typing_indicator(const std::string& recipient,
                                                                 const std::string& conversation_id,
                                                                 bool is_typing) {
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  // The conversation id is checked for emptiness alone; its form and whether the conversation
  // exists are not looked at here.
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
  BRENVIK_TRY(MessageId id,
              send_control(recipient, std::string(kTypingMarker) + w.take(), MessagePriority::Low));
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Sent typing indicator"},
              {"recipient", recipient}, {"is_typing", is_typing});
  return id;
}

// One receipt covers a whole list of messages and carries a single timestamp, taken when the JSON
// is written, not the time each message was read.
Result<MessageId, ProtocolError> SendRoad::send_read_receipt(const std::string& recipient,
                                                             std::vector<std::string> message_ids) {
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  if (message_ids.empty())
    return Err(ProtocolError::invalid_input("message_ids must not be empty"));
  // The limit is inclusive: a list of exactly kMaxReadReceiptIds passes, one more is refused whole
  // instead of being cut or split.
  if (message_ids.size() > kMaxReadReceiptIds)
    return Err(ProtocolError::invalid_input("message_ids exceeds maximum of " +
                                            std::to_string(kMaxReadReceiptIds)));
  // The figure grows with the list: three ids give 64 + 3 * 40 = 184.
  JsonWriter w(64 + message_ids.size() * 40);
  w.begin_object().key("message_ids").begin_array();
  // Ids are written as the caller gave them, in the same order, with duplicates kept and no check
  // of the single id.
  for (const auto& id : message_ids) w.str(id);
  w.end_array().key("timestamp_ms").i64(timestamp_ms(clock_)).end_object();
  BRENVIK_TRY(MessageId id, send_control(recipient, std::string(kReadReceiptMarker) + w.take(),
                                         MessagePriority::Low));
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Sent read receipt"},
              {"recipient", recipient});
  return id;
}

}  // namespace brenvik
