// The host's send: refusals in their fixed order, the outgoing encryption
// policy, then the carriage.
#include "message_model/identifier.h"
#include "message_model/rich_payload.h"
#include "protocol/helpers/send_checks.h"
#include "protocol/media_road/media_road.h"
#include "protocol/reserved_markers.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/send/send_road.h"
#include "transport/message_json.h"
#include "util/log.h"

namespace brenvik {

// Reads the text's bytes in place, without a copy. A parse failure comes back as the error's text,
// so the typed error does not travel past this function.
Result<Message, std::string> parse_message_json(std::string_view json) {
  auto r = read_message_json(ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  if (!r.ok()) return Err(r.error().to_string());
  return std::move(r).value();
}

// Each member is a reference bound to what `parts` refers to, the local user id included, so the
// Parts struct itself may be a temporary while the objects behind it may not.
SendRoad::SendRoad(const Parts& parts)
    : clock_(parts.clock),
      local_user_id_(parts.local_user_id),
      carriage_(parts.carriage),
      secure_(parts.secure),
      media_road_(parts.media_road),
      transport_manager_(parts.transports),
      delivery_(parts.delivery),
      events_(parts.events),
      sessions_(parts.sessions),
      media_(parts.media),
      blocked_(parts.blocked) {}

void SendRoad::flush_outbox() {
  carriage_.flush(seal_again_through(secure_), media_road_.chunk_ends());
}

Result<MessageId, ProtocolError> SendRoad::send_control(const std::string& recipient,
                                                        std::string content,
                                                        MessagePriority priority) {
  // Tested before the content is moved into the frame, so an oversized signal never reaches the
  // carriage. Size is the one thing tested here; the running state, the recipient and the block
  // list are not looked at.
  BRENVIK_TRY_VOID(check_signal_size(content));
  return carriage_.carry(OutgoingFrame{.kind = OutgoingFrame::Kind::Control,
                                       .recipient = recipient,
                                       .content = std::move(content),
                                       .priority = priority});
}

// The order of the tests decides which error a send with several faults gets: oversized content
// for a blocked recipient reports user_blocked, because the block test runs first. Every refusal
// in this method comes before anything is sealed or handed to the carriage.
Result<MessageId, ProtocolError> SendRoad::send_message(const std::string& recipient,
                                                        const std::string& content,
                                                        const SendOptions& options) {
  BRENVIK_TRY_VOID(require_running());
  MessagePriority priority = options.priority.value_or(MessagePriority::Medium);
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  BRENVIK_TRY_VOID(refuse_own_address(recipient, local_user_id_));
  BRENVIK_TRY(std::optional<std::string> app_id, validate_optional_app_id(options.app_id));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  BRENVIK_TRY_VOID(check_content_size(content));
  // seal_and_carry tells sealed content by its leading marker, so the host's own text must not
  // begin with a reserved prefix.
  if (is_reserved_content_marker(content))
    return Err(ProtocolError::invalid_input(
        "Message content must not start with a reserved internal prefix"));
  // Catches an explicit FileChunk; an absent type passes and becomes Text in the request below.
  if (options.content_type == ContentType::FileChunk)
    return Err(ProtocolError::invalid_input(
        "FileChunk is an internal content type and cannot be sent directly"));
  std::optional<MessageId> reply_to;
  // An unreadable reply id fails the whole send rather than dropping the link to the earlier
  // message.
  if (options.reply_to_msg) {
    auto p = parse_message_id(*options.reply_to_msg);
    if (!p.ok()) return Err(format_invalid_reply_to(p.error()));
    reply_to = p.value();
  }
  RichSendExtras extras{options.reply_context, options.media_metadata, options.forward_info};
  std::optional<RichSendExtras> rich;
  // With none of the three extras given, `rich` stays empty and the extras check is skipped.
  if (extras.any()) {
    BRENVIK_TRY_VOID(check_rich_extras(extras));
    rich = std::move(extras);
  }

  PrepareRequest req;
  req.recipient = recipient;
  req.content = content;
  req.priority = priority;
  req.reply_to_msg = reply_to;
  // The request needs a definite type, so an absent one becomes Text. The frame takes the option
  // as given and may leave it absent.
  req.content_type = options.content_type.value_or(ContentType::Text);
  req.rich = rich;
  req.app_id = app_id;
  req.source_event = "send_message_session_pending";
  // Recipient, priority, reply id and App ID go into both halves, since the request serves the
  // secure sessions and the frame the carriage. `req` already has its own copy of the App ID, so
  // the original can be moved.
  return seal_and_carry(std::move(req), OutgoingFrame{.recipient = recipient,
                                                      .priority = priority,
                                                      .reply_to = reply_to,
                                                      .app_id = std::move(app_id),
                                                      .content_type = options.content_type,
                                                      .transport = options.forced_transport});
}

Result<MessageId, ProtocolError> SendRoad::seal_and_carry(PrepareRequest&& request,
                                                          OutgoingFrame&& frame) {
  // Refused before the seal: a message sealed and then refused for room
  // would spend a generation of the peer's session that no copy carries,
  // and enough of them leave the peer unable to open anything after. One
  // that waits for its session instead takes no room until its flush, which
  // asks again.
  using Way = SecureSessions::OutgoingWay;
  // kQueued skips the room test. Any other way is tested, and the flag tells the carriage whether
  // the content is going to be sealed.
  const Way way = secure_.outgoing_way(frame.recipient);
  if (way != Way::kQueued)
    if (std::optional<ProtocolError> refused =
            carriage_.outbox_refuses_new(frame.recipient, way == Way::kSealed))
      return Err(std::move(*refused));
  BRENVIK_TRY(OutgoingContent prepared, secure_.prepare_outgoing(request));
  // The message now waits under this id, so the frame is dropped and the carriage is not called.
  if (prepared.kind == OutgoingContent::Kind::Queued) return prepared.queued_id;
  if (prepared.kind == OutgoingContent::Kind::TooLarge) return Err(std::move(*prepared.refusal));
  // Moves the plaintext parts out of `request`, so nothing may read them from it after this point.
  // The seal has already been made from them by then. Content without the marker leaves
  // `frame.sent` unset.
  if (prepared.content.starts_with(kMlsEncMarker))
    frame.sent = SentRecord{std::move(request.media_metadata),
                            std::move(request.rich),
                            std::move(request.content),
                            std::move(request.forwarded_from),
                            request.reply_to_msg,
                            request.priority,
                            request.content_type,
                            prepared.seal};
  frame.content = std::move(prepared.content);
  // Content prepared under a particular id has to leave under that id. Otherwise the frame's id
  // stays as the caller left it, which is unset for both send_message and forward_message.
  if (prepared.bound_id) frame.id = prepared.bound_id;
  return carriage_.carry(std::move(frame));
}

}  // namespace brenvik
