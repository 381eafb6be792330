// DataEvents: the host events data sync and the attachment traffic raise
// (documents removed by a peer or too large to replicate, attachments
// requested, received or unavailable). Delivered at once while the protocol
// runs, kept for its start otherwise. The data component answers it over
// the core's emitter; tests hand in their own.
#pragma once

#include "protocol/events/protocol_event.h"

namespace brenvik {

class DataEvents {
 public:
  virtual ~DataEvents() = default;
  virtual void raise(ProtocolEvent event) = 0;
};

}  // namespace brenvik
