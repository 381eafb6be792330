// The options of one host send, as the facade fills them.
#pragma once

#include <optional>
#include <string>

#include "message_model/message.h"
#include "message_model/types.h"

namespace brenvik {

struct SendOptions {
  std::optional<ReplyContext> reply_context;
  std::optional<MediaMetadata> media_metadata;
  std::optional<std::string> reply_to_msg;  // UUID text
  std::optional<ForwardInfo> forward_info;
  std::optional<std::string> app_id;        // absent: the configured App ID
  std::optional<MessagePriority> priority;  // absent: Medium
  std::optional<TransportType> forced_transport;
  std::optional<ContentType> content_type;  // absent: text
};

}  // namespace brenvik
