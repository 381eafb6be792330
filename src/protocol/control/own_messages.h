// OwnMessages: what a component below the roads asks of the send path for
// a message this device originates but carries itself (a Nostr record):
// the message built as every sent one is (sender, recipient and app id
// checked, then the Lamport step), and its control signature (unsigned
// while MLS is not installed). The core implements it over its carriage.
#pragma once

#include <string>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/protocol_error.h"
#include "util/result.h"

namespace brenvik {

class OwnMessages {
 public:
  virtual ~OwnMessages() = default;
  virtual Result<Message, ProtocolError> build(const std::string& recipient, std::string content,
                                               MessagePriority priority) = 0;
  virtual Result<void, ProtocolError> sign_control(Message& message) = 0;
};

}  // namespace brenvik
