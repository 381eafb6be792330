// How a data-sync frame reaches one peer: always inside the 1:1 secure
// session, never in the clear. PeerFrameCarrier is what the sending needs
// of the roads (seal, build, remember, send); send_peer_sync_frame is the
// sending itself, and swallows every failure after logging it, since a peer
// that misses a frame catches up through a later offer.
#pragma once

#include <string>
#include <string_view>

#include "message_model/message.h"
#include "protocol/common/protocol_error.h"
#include "protocol/outbox/outbox.h"
#include "util/result.h"

namespace brenvik {

class PeerFrameCarrier {
 public:
  virtual ~PeerFrameCarrier() = default;
  // The plaintext sealed for the peer's confirmed session; an error when
  // there is none.
  virtual Result<std::string, ProtocolError> seal_for_peer(const std::string& peer,
                                                           std::string_view plaintext) = 0;
  // An outgoing message to the peer carrying `content` (medium priority).
  virtual Result<Message, ProtocolError> build_peer_message(const std::string& peer,
                                                            std::string content) = 0;
  // Keeps what was sent under the message id (the outbox reads it back).
  virtual void record_sent(const MessageId& id, SentRecord record) = 0;
  // Hands the message to the transports; a refusal leaves it in the outbox.
  virtual Result<MessageId, ProtocolError> send_prepared(Message message) = 0;
};

// Seals `frame` for the peer and sends it. Without a confirmed session the
// frame is skipped; a message that cannot be built is dropped; a send the
// transports refuse stays in the outbox.
void send_peer_sync_frame(PeerFrameCarrier& carrier, const std::string& peer,
                          const std::string& frame);

}  // namespace brenvik
