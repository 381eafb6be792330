// The front door of the send road: refusals in their fixed order, the
// outgoing encryption policy, the message build and the hand-over to the
// transport stage.
#include "message_model/identifier.h"
#include "message_model/rich_payload.h"
#include "protocol/helpers/send_checks.h"
#include "protocol/reserved_markers.h"
#include "protocol/send/send_road.h"
#include "transport/message_json.h"
#include "util/log.h"

namespace brenvik {

Result<Message, std::string> parse_message_json(std::string_view json) {
  auto r = read_message_json(ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  if (!r.ok()) return Err(r.error().to_string());
  return std::move(r).value();
}

SendRoad::SendRoad(const Parts& parts, std::unique_ptr<SendRoadEnv> env)
    : config_(parts.config),
      clock_(parts.clock),
      local_user_id_(parts.local_user_id),
      transport_manager_(parts.transports),
      delivery_(parts.delivery),
      deduplicator_(parts.deduplicator),
      events_(parts.events),
      lamport_(parts.lamport),
      persist_(parts.persist),
      mls_state_(parts.mls_state),
      control_gate_(parts.control_gate),
      mesh_(parts.mesh),
      sessions_(parts.sessions),
      media_(parts.media),
      blocked_(parts.blocked),
      env_(std::move(env)) {}

void SendRoad::record_sent_message(const MessageId& id, SentRecord record) {
  delivery_.record_sent(id, std::move(record));
}

void SendRoad::advance_lamport_for_send() {
  lamport_.advance_for_send();
  // The clock is written when it runs 64 or more above the value last
  // written, so the stored clock trails the live one by fewer than 64 steps.
  // Without storage nothing is written and the last written value stays.
  persist_.checkpoint_lamport_clock(mls_state_.state_storage().get(), lamport_.value());
}

Result<Message, ProtocolError> SendRoad::build_message_for_relay(
    const std::string& recipient, std::string content, MessagePriority priority,
    std::optional<MessageId> reply_to_msg, std::optional<std::string> app_id) {
  return build_message(recipient, std::move(content), priority, reply_to_msg, std::move(app_id));
}

Result<Message, ProtocolError> SendRoad::build_message(const std::string& recipient,
                                                       std::string content,
                                                       std::optional<MessagePriority> priority,
                                                       std::optional<MessageId> reply_to_msg,
                                                       std::optional<std::string> app_id) {
  if (auto r = check_core_user_id(local_user_id_); !r.ok())
    return Err(ProtocolError::core(std::move(r).error()));
  if (auto r = check_core_user_id(recipient); !r.ok())
    return Err(ProtocolError::core(std::move(r).error()));
  std::string app = app_id ? std::move(*app_id) : config_.app_id;
  if (!app_id) {
    if (auto r = check_core_app_id(app); !r.ok())
      return Err(ProtocolError::core(std::move(r).error()));
  }
  if (config_.initial_ttl == 0) return Err(ProtocolError::core(CoreError::invalid_ttl(0)));
  advance_lamport_for_send();
  MessageBuilder b(local_user_id_, recipient, std::move(app));
  b.with_content(std::move(content))
      .with_priority(priority.value_or(MessagePriority::Medium))
      .with_ttl(config_.initial_ttl)
      .with_lamport_clock(lamport_.value())
      .with_reply_to(reply_to_msg);
  return std::move(b).build(clock_);
}

Result<MessageId, ProtocolError> SendRoad::send_message(const std::string& recipient,
                                                        const std::string& content,
                                                        const SendOptions& options) {
  BRENVIK_TRY_VOID(require_running());
  MessagePriority priority = options.priority.value_or(MessagePriority::Medium);
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  BRENVIK_TRY(std::optional<std::string> app_id, validate_optional_app_id(options.app_id));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  BRENVIK_TRY_VOID(check_content_size(content));
  if (is_reserved_content_marker(content))
    return Err(ProtocolError::invalid_input(
        "Message content must not start with a reserved internal prefix"));
  if (options.content_type == ContentType::FileChunk)
    return Err(ProtocolError::invalid_input(
        "FileChunk is an internal content type and cannot be sent directly"));
  std::optional<MessageId> reply_to;
  if (options.reply_to_msg) {
    auto p = parse_message_id(*options.reply_to_msg);
    if (!p.ok()) return Err(format_invalid_reply_to(p.error()));
    reply_to = p.value();
  }
  RichSendExtras extras{options.reply_context, options.media_metadata, options.forward_info};
  std::optional<RichSendExtras> rich;
  if (extras.any()) {
    BRENVIK_TRY_VOID(check_rich_extras(extras));
    rich = std::move(extras);
  }

  PrepareRequest req;
  req.recipient = recipient;
  req.content = content;
  req.priority = priority;
  req.reply_to_msg = reply_to;
  req.content_type = options.content_type.value_or(ContentType::Text);
  req.rich = rich;
  req.app_id = app_id;
  req.source_event = "send_message_session_pending";
  BRENVIK_TRY(OutgoingContent prepared, env_->prepare_outgoing(req));
  if (prepared.kind == OutgoingContent::Kind::Queued) return prepared.queued_id;

  BRENVIK_TRY(Message message,
              build_message(recipient, std::move(prepared.content), priority, reply_to, app_id));
  if (options.content_type) message.content_type = *options.content_type;
  if (message.content.size() >= kMlsEncMarker.size() &&
      message.content.starts_with(kMlsEncMarker)) {
    record_sent_message(message.id, SentRecord{std::nullopt, rich, content, std::nullopt, reply_to,
                                               priority, message.content_type});
  }
  if (options.forced_transport)
    return send_via_forced_transport(std::move(message), *options.forced_transport);
  return send_prepared(std::move(message));
}

}  // namespace brenvik
