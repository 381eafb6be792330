// An inbound file-chunk message, handed to the media road by whoever holds
// it: the receive road as it arrives, the encrypted road when it was parked
// until its session existed.
#pragma once

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/media/media_transfer.h"

namespace brenvik {

class MediaChunkIntake {
 public:
  virtual ~MediaChunkIntake() = default;

  // The caller acknowledges only Consumed.
  virtual MediaChunkOutcome receive_media_chunk(const Message& message, TransportType arrival) = 0;
};

}  // namespace brenvik
