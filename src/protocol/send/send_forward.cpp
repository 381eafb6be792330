// Forwarding a message the host holds to one peer (a group forward is the
// group mesh's). The checks on the message itself come first, so a refused
// forward never reaches the encrypted road or the carriage.
#include "message_model/identifier.h"
#include "protocol/helpers/send_checks.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/send/send_road.h"

namespace brenvik {

Result<MessageId, ProtocolError> SendRoad::forward_message(const Message& original,
                                                           const std::string& recipient,
                                                           MessagePriority priority) {
  BRENVIK_TRY_VOID(require_running());
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  BRENVIK_TRY_VOID(refuse_own_address(recipient, local_user_id_));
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
  return seal_and_carry(std::move(req), OutgoingFrame{.recipient = recipient,
                                                      .priority = priority,
                                                      .content_type = original.content_type});
}

}  // namespace brenvik
