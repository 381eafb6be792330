// What the send road hands the outgoing encryption policy and what it gets
// back: the content of one message with everything its sealed form must
// carry, and the policy's answer (the content to send now, or the id under
// which the message waits for its session).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "message_model/message.h"
#include "message_model/types.h"
#include "mls/seal_position.h"
#include "protocol/common/protocol_error.h"
#include "protocol/records/pending_message.h"
#include "util/rfc3339.h"

namespace brenvik {

// What the outgoing encryption policy made of a content.
struct OutgoingContent {
  // TooLarge: sealed, the content could make a frame larger than any
  // registered transport carries to the recipient; nothing was sealed or
  // queued.
  enum class Kind : uint8_t { Ready, Queued, TooLarge };
  Kind kind = Kind::Ready;
  std::string content{};  // Ready
  MessageId queued_id{};  // Queued
  // Ready and sealed: the id the seal binds; the message must carry it.
  std::optional<MessageId> bound_id{};
  // Ready and sealed for a 1:1 session: where the seal sits in its ratchet.
  std::optional<mls::SealPosition> seal{};
  // TooLarge: the refusal a send returns.
  std::optional<ProtocolError> refusal{};
};

// Inputs of one preparation by the outgoing encryption policy.
struct PrepareRequest {
  std::string recipient;
  std::string content;
  MessagePriority priority = MessagePriority::Medium;
  std::optional<MessageId> reply_to_msg;
  std::optional<ForwardInfo> forwarded_from;
  ContentType content_type = ContentType::Text;
  std::optional<MediaMetadata> media_metadata;
  std::optional<RichSendExtras> rich;
  std::optional<std::string> app_id;
  std::string_view source_event;
  // A message queued before keeps its id and first queueing time.
  std::optional<std::pair<MessageId, UnixTime>> retained;
};

}  // namespace brenvik
