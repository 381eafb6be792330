// Forwarding a message the host holds to one peer (a group forward is the
// group mesh's). The checks on the message itself come first, so a refused
// forward never reaches the encrypted road or the carriage.
#include "message_model/identifier.h"
#include "protocol/helpers/send_checks.h"
#include "protocol/reserved_markers.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/send/send_road.h"

namespace brenvik {

Result<MessageId, ProtocolError> SendRoad::forward_message(const Message& original,
                                                           const std::string& recipient,
                                                           MessagePriority priority) {
  BRENVIK_TRY_VOID(require_running());
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  if (is_user_blocked(recipient)) return Err(ProtocolError::user_blocked(recipient));
  BRENVIK_TRY(ForwardInfo fwd, check_forwardable(original));
  RichSendExtras extras{std::nullopt, original.media_metadata, fwd};
  BRENVIK_TRY_VOID(check_content_size(original.content));
  BRENVIK_TRY_VOID(check_rich_extras(extras));
  PrepareRequest req;
  req.recipient = recipient;
  req.content = original.content;
  req.priority = priority;
  req.forwarded_from = fwd;
  req.content_type = original.content_type;
  req.media_metadata = original.media_metadata;
  req.rich = extras;
  req.source_event = "forward_message_session_pending";
  BRENVIK_TRY(OutgoingContent prepared, secure_.prepare_outgoing(req));
  if (prepared.kind == OutgoingContent::Kind::Queued) return prepared.queued_id;
  std::optional<SentRecord> sent;
  if (prepared.content.starts_with(kMlsEncMarker))
    sent =
        SentRecord{original.media_metadata, extras, original.content, fwd, std::nullopt, priority,
                   original.content_type};
  return carriage_.carry(OutgoingFrame{.recipient = recipient,
                                       .content = std::move(prepared.content),
                                       .priority = priority,
                                       .content_type = original.content_type,
                                       .sent = std::move(sent)});
}

}  // namespace brenvik
