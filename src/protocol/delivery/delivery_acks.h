// DeliveryAcks: what a component below the roads asks of the send path when
// a message it held back is finally delivered: the acknowledgement its
// sender waits for (built by records/delivery_ack.h, carried by the
// carriage). The core implements it over its carriage; tests hand in their
// own.
#pragma once

#include <string>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/protocol_error.h"
#include "util/result.h"

namespace brenvik {

class DeliveryAcks {
 public:
  virtual ~DeliveryAcks() = default;
  // The acknowledgement of `received`, withheld while it waited in a
  // buffer, back over the transport it came in on when that reaches its
  // sender, else another route.
  virtual Result<void, ProtocolError> send_delivery_ack(const Message& received,
                                                        TransportType arrival) = 0;
  // The acknowledgement of a buffered group copy delivered later: "ack_for"
  // `acknowledged_id`, hop count 0, routed back over `arrival`. An error
  // when an id fails its check or no route takes it.
  virtual Result<void, ProtocolError> send_deferred_ack(const std::string& recipient,
                                                        const std::string& acknowledged_id,
                                                        TransportType arrival) = 0;
};

}  // namespace brenvik
