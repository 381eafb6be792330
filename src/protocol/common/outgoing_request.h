// What the send road hands the outgoing encryption policy, and what the
// policy makes of it: the request of one preparation and its outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "message_model/message.h"
#include "protocol/records/pending_message.h"

namespace brenvik {

// What the outgoing encryption policy made of a content.
struct OutgoingContent {
  enum class Kind : uint8_t { Ready, Queued };
  Kind kind = Kind::Ready;
  std::string content;  // Ready
  MessageId queued_id;  // Queued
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
