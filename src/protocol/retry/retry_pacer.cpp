/*
 * Keeps a fractional token count and refills it from the time between two passes; allowance()
 * takes nothing out, so the caller reports what it handled through spend().
 */
#include "protocol/retry/retry_pacer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace brenvik {

uint32_t RetryPacer::allowance(MonoTime now, uint32_t limit) {
  if (!refilled_at_) {
    tokens_ = kCapacity;
    refilled_at_ = now;
    return limit;
  }
  double elapsed =
      now > *refilled_at_ ? std::chrono::duration<double>(now - *refilled_at_).count() : 0.0;
  tokens_ = std::min(tokens_ + elapsed * kRefillPerSec, kCapacity);
  refilled_at_ = now;
  // With 2.5 tokens this grants 2.
  double n = std::floor(tokens_);
  if (n < 1.0) return 0;
  return std::min<uint32_t>(uint32_t(n), limit);
}

void RetryPacer::spend(uint32_t processed) {
  tokens_ = std::max(tokens_ - processed, 0.0);
}

}  // namespace brenvik
