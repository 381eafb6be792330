// The backoff of Nostr publications that did not reach a relay, shared by
// the username claim (per discovery tag) and the key-package slots (per slot
// id). A first failure retries at once (a relay may only have hiccupped);
// failures close together then wait 60 s doubling up to 30 min; after 30 min
// without a failure the count starts again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "util/clock.h"

namespace brenvik {

struct PublicationBackoff {
  static constexpr std::chrono::seconds kQuietReset{1800};
  static constexpr std::chrono::seconds kBaseDelay{60};
  static constexpr std::chrono::seconds kMaxDelay{1800};
  // Caps the shift so that 60 s << n cannot overflow before the cap applies.
  static constexpr uint32_t kMaxShift = 16;

  MonoTime latest_failure{};
  MonoTime retry_at{};
  uint32_t failures = 0;  // saturating

  // Records one failure at `now` and moves retry_at.
  void record_failure(MonoTime now);
  bool waiting(MonoTime now) const { return retry_at > now; }
};

// Records a failure of `key` at `now`, creating its entry on first failure.
void record_publication_failure(std::map<std::string, PublicationBackoff>& table,
                                const std::string& key, MonoTime now);

// Whole seconds between `since` and `now` (0 when the clock went back).
int64_t whole_seconds_between(MonoTime since, MonoTime now);

}  // namespace brenvik
