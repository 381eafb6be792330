// The 1:1 session kinds a received frame hands on to the encrypted road:
// encrypted messages, key packages, Welcomes, confirmation probes and their
// acknowledgements.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/control/control_gate.h"
#include "protocol/receive/dispatch_outcome.h"

namespace brenvik {

class SessionKinds {
 public:
  virtual ~SessionKinds() = default;

  virtual DispatchOutcome handle_encrypted_message(const std::string& sender,
                                                   std::string_view payload, const Message& message,
                                                   std::optional<TransportType> arrival) = 0;
  virtual void handle_key_package(const std::string& sender, std::string_view payload,
                                  const ControlAdmission& admission) = 0;
  virtual DispatchOutcome handle_welcome(const std::string& sender, std::string_view payload) = 0;
  virtual void handle_confirm_probe(const std::string& sender) = 0;
  virtual void handle_confirm_ack(const std::string& sender) = 0;
};

}  // namespace brenvik
