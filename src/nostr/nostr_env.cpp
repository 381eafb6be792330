/*
 * Converts the clock's nanoseconds to whole seconds, never below 0, and fills buffers from the
 * injected random source or, if none is set, from the system's.
 */
#include "nostr/nostr_env.h"

#include "crypto/random.h"

namespace brenvik::nostr {

int64_t NostrEnv::now_secs() const {
  const int64_t ns = clock->wall_unix_ns();
  return ns <= 0 ? 0 : ns / 1'000'000'000;
}

Result<void, std::string> NostrEnv::fill_random(std::span<uint8_t> out) const {
  if (random) return random(out);
  if (!crypto::random_fill(out).ok()) {
    std::string reason = crypto::last_random_failure_reason();
    // An empty reason is replaced so that the error has text.
    return Err(reason.empty() ? std::string("random source failed") : reason);
  }
  return Ok<std::string>();
}

}  // namespace brenvik::nostr
