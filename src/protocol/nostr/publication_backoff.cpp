/*
 * Moves a publication's retry time on with each failure and keeps one such backoff per key in a
 * table the caller owns.
 */
#include "protocol/nostr/publication_backoff.h"

#include <algorithm>

namespace brenvik {

void PublicationBackoff::record_failure(MonoTime now) {
  std::chrono::seconds delay{0};
  if (now > latest_failure && now - latest_failure > kQuietReset) {
    failures = 1;
  } else {
    if (failures < UINT32_MAX) ++failures;
    if (failures >= 2) {
      // Failures close together: the second has shift 0 and waits 60 s, the third 120 s, the sixth
      // 960 s; the seventh would give 1920 s and is cut to 1800 s.
      const uint32_t shift = std::min(failures - 2, kMaxShift);
      delay = std::min(std::chrono::seconds(kBaseDelay.count() << shift), kMaxDelay);
    }
  }
  latest_failure = now;
  retry_at = now + delay;
}

void record_publication_failure(std::map<std::string, PublicationBackoff>& table,
                                const std::string& key, MonoTime now) {
  auto [it, fresh] = table.try_emplace(key);
  if (fresh) {
    it->second.latest_failure = now;
    it->second.retry_at = now;
  }
  it->second.record_failure(now);
}

int64_t whole_seconds_between(MonoTime since, MonoTime now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

}  // namespace brenvik
