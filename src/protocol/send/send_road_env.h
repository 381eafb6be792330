// What the send road needs from the other roads: the outgoing encryption
// policy (seal, queue behind a session, or leave plain) and the media road's
// two answers to the fate of a chunk message. The core's adapter
// (core/core_send_env.h) implements it.
#pragma once

#include <string>
#include <string_view>

#include "message_model/types.h"
#include "protocol/common/prepare_request.h"
#include "protocol/common/protocol_error.h"
#include "util/result.h"

namespace brenvik {

class SendRoadEnv {
 public:
  virtual ~SendRoadEnv() = default;
  // The outgoing encryption policy: the content to send now, or the id the
  // message waits under for its session.
  virtual Result<OutgoingContent, ProtocolError> prepare_outgoing(
      const PrepareRequest& request) = 0;
  // A chunk message of an outbound transfer was acknowledged.
  virtual void settle_media_chunk_ack(const MessageId& id) = 0;
  // An outbound transfer ends for `reason` (a chunk failed for good).
  virtual void abort_outbound_media_transfer(const std::string& file_id,
                                             std::string_view reason) = 0;
};

}  // namespace brenvik
