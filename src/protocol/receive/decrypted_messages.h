// Where a message goes once the encrypted road decrypted it after it waited
// for its session: through the dispatcher like any received frame, then to
// the host as a delayed message. The receive road answers it.
#pragma once

#include <optional>
#include <string_view>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/receive/dispatch_outcome.h"

namespace brenvik {

class DecryptedMessages {
 public:
  virtual ~DecryptedMessages() = default;

  // The dispatcher (control gate, then the kind's handler); no arrival for
  // a replayed message.
  virtual DispatchOutcome dispatch_message(Message& message,
                                           std::optional<TransportType> arrival) = 0;
  // `text` read as the message's (rich) content, marked delayed,
  // MessageReceived raised and the message kept for the host's next poll.
  virtual void deliver_delayed_message(Message& message, std::string_view text) = 0;
};

}  // namespace brenvik
