// CapabilityProbes: what data sync asks when a group member's data
// capabilities are unknown: this device's key package, sent to the member
// without resetting a session, draws the member's own, which announces what
// it supports. The encrypted road answers it; tests hand in their own.
#pragma once

#include <string>

#include "protocol/common/protocol_error.h"
#include "util/result.h"

namespace brenvik {

class CapabilityProbes {
 public:
  virtual ~CapabilityProbes() = default;
  // Errors: the key-package exchange's refusals.
  virtual Result<void, ProtocolError> send_key_package(const std::string& peer) = 0;
};

}  // namespace brenvik
