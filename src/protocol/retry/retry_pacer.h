// RetryPacer: the token bucket that paces the tick's retry pass while
// retry pacing is on. The bucket holds at most 24 tokens and refills at 8
// per second of monotonic time; the first pass finds it full. Each retry
// the pass handles spends one token.
#pragma once

#include <cstdint>
#include <optional>

#include "util/clock.h"

namespace brenvik {

class RetryPacer {
 public:
  static constexpr double kCapacity = 24.0;
  static constexpr double kRefillPerSec = 8.0;

  // How many retries the pass at `now` may handle, at most `limit`: all of
  // `limit` on the first pass, else the whole tokens after the refill (0
  // when less than one token is left).
  uint32_t allowance(MonoTime now, uint32_t limit);
  // The pass handled `processed` retries (never below zero tokens).
  void spend(uint32_t processed);
  double tokens() const { return tokens_; }

 private:
  double tokens_ = 0;
  std::optional<MonoTime> refilled_at_;
};

}  // namespace brenvik
