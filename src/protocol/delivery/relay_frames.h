// RelayFrames: what a component below the roads asks of the send path for a
// frame to the internet relay server itself: signed and carried over the
// internet relay only, refused rather than deferred. The core implements it
// over its carriage; tests hand in their own.
#pragma once

#include <string>

#include "message_model/message.h"
#include "protocol/common/protocol_error.h"
#include "util/result.h"

namespace brenvik {

class RelayFrames {
 public:
  virtual ~RelayFrames() = default;
  // "Protocol not started", "Duplicate message", or the internet
  // transport's refusal.
  virtual Result<MessageId, ProtocolError> send_relay_frame(std::string content) = 0;
};

}  // namespace brenvik
