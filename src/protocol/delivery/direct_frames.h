// DirectFrames: what a component below the roads asks of the send path for
// a frame it built and times itself (the session machine's Welcome): handed
// to the router once, nothing recorded and no acknowledgement awaited; and,
// when no transport reached its recipient, a copy to the mesh neighbours
// (and their custody). The core implements it over its carriage; tests hand
// in their own.
#pragma once

#include "message_model/message.h"
#include "protocol/common/protocol_error.h"
#include "util/result.h"

namespace brenvik {

class DirectFrames {
 public:
  virtual ~DirectFrames() = default;
  // A refusal is returned.
  virtual Result<void, ProtocolError> send_direct(const Message& frame) = 0;
  virtual void hand_to_neighbors(Message frame) = 0;
};

}  // namespace brenvik
