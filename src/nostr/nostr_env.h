// What the Nostr code takes from its surroundings: the wall clock for event
// times and the watermark, and the secure random source for one-off keys,
// nonces and jitter. Both are injectable so that tests fix time and can make
// the random source fail.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "util/clock.h"
#include "util/result.h"

namespace brenvik::nostr {

// Fills the span or fails with the source's reason.
using RandomSource = std::function<Result<void, std::string>(std::span<uint8_t>)>;

struct NostrEnv {
  // Must outlive every user of this record.
  const Clock* clock = &system_clock();
  // Empty: the operating system's secure random source.
  RandomSource random;

  // Wall-clock Unix seconds; 0 before 1970.
  int64_t now_secs() const;
  Result<void, std::string> fill_random(std::span<uint8_t> out) const;
};

}  // namespace brenvik::nostr
