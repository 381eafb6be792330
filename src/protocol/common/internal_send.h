// The internal send as components reach it: one signed control frame to one
// peer, recorded as seen, deferred to the outbox when no transport takes it
// (that is success). Fails while the protocol is not running, and with the
// send road's other errors. The core implements it; a component holds it
// instead of the core.
#pragma once

#include <string>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/protocol_error.h"
#include "util/result.h"

namespace brenvik {

class InternalSend {
 public:
  virtual Result<MessageId, ProtocolError> send_internal(const std::string& recipient,
                                                         std::string content,
                                                         MessagePriority priority) = 0;

 protected:
  ~InternalSend() = default;
};

}  // namespace brenvik
