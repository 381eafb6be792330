// The forwarding decision for a received frame addressed to another device
// (and not from this one): relayed, queued for a later tick, or dropped.
#pragma once

#include "message_model/message.h"
#include "protocol/forwarding/mesh_forwarder.h"

namespace brenvik {

class ForwardingDecision {
 public:
  virtual ~ForwardingDecision() = default;

  virtual ForwardVerdict forward_for_others(const Message& message) = 0;
};

}  // namespace brenvik
