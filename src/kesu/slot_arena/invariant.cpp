/*
 * Throws InvariantViolation with the caller's text, or with kMsgUnreachable, to which a non-empty
 * detail is joined by a colon.
 */
#include "kesu/slot_arena/invariant.h"

namespace kesu {

void invariant_failed(const std::string& message) {
  throw InvariantViolation(message);
}

void invariant_failed(const char* message) {
  throw InvariantViolation(message);
}

void invariant_unreachable(const std::string& detail) {
  if (detail.empty()) throw InvariantViolation(kMsgUnreachable);
  throw InvariantViolation(std::string(kMsgUnreachable) + ": " + detail);
}

}  // namespace kesu
