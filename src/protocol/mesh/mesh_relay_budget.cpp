/*
 * Token buckets that refill lazily: no timer runs, and each check first credits the time since
 * that bucket's last refill, then compares. Intake checks and hand-offs spend a token when they
 * succeed, while the relay check only looks.
 */
#include "protocol/mesh/mesh_relay_budget.h"

#include <algorithm>
#include <cmath>
#include "util/saturate.h"

namespace brenvik {

void TokenBucket::refill(MonoTime now) {
  // A time at or before the last refill leaves the bucket untouched, so the same interval is never
  // credited twice.
  if (now <= last_refill) return;
  float elapsed = float(std::chrono::duration<double>(now - last_refill).count());
  if (elapsed > 0) {
    tokens = std::min(tokens + elapsed * rate, capacity);
    last_refill = now;
  }
}

namespace {
// The window as nanoseconds, capped at the largest representable value.
Nanos window_nanos(const ConfigDuration& d) {
  // Holds back one whole second so that adding a sub-second `nanos` cannot overflow.
  constexpr uint64_t kMaxSecs = uint64_t(INT64_MAX) / 1'000'000'000ULL - 1;
  if (d.secs > kMaxSecs) return Nanos(INT64_MAX);
  return Nanos(int64_t(d.secs) * 1'000'000'000LL + d.nanos);
}
}  // namespace

MeshRelayBudget::MeshRelayBudget(const MeshRelayConfig& c, MonoTime now, const Clock& clock)
    : shared_{now, c.burst, c.burst, c.rate_per_sec},
      relay_{now, c.burst, c.burst, c.rate_per_sec},
      reserve_(std::min(c.burst * 0.5f, 5.0f)),
      peer_rate_(clamp_non_negative(c.peer_rate_per_sec)),
      peer_burst_(clamp_non_negative(c.peer_burst)),
      seen_(std::max<size_t>(1, size_t(c.seen_window_capacity)), window_nanos(c.seen_window),
            clock) {}

bool MeshRelayBudget::relay_budget_available(MonoTime now) {
  shared_.refill(now);
  // With a burst of 20 the reserve is min(10, 5) = 5, so relaying needs 6 shared tokens and stops
  // while hand-offs can still draw on the rest.
  if (shared_.tokens < reserve_ + 1.0f) return false;
  relay_.refill(now);
  return relay_.tokens >= 1.0f;
}

bool MeshRelayBudget::neighbor_is_eligible(const std::string& peer_id, MonoTime now,
                                           Intake intake) {
  auto it = neighbors_.find(peer_id);
  if (it == neighbors_.end()) {
    if (neighbors_.size() >= kNeighborBucketCapacity) {
      auto fullest = neighbors_.end();
      for (auto b = neighbors_.begin(); b != neighbors_.end(); ++b) {
        b->second.frames.refill(now);
        if (fullest == neighbors_.end() || b->second.frames.tokens >= fullest->second.frames.tokens)
          fullest = b;
      }
      // The fullest bucket loses least by eviction, because a returning neighbour starts full
      // anyway; dropping a drained one would hand that peer a fresh burst.
      if (fullest != neighbors_.end()) neighbors_.erase(fullest);
    }
    const TokenBucket full{now, peer_burst_, peer_burst_, peer_rate_};
    it = neighbors_.emplace(peer_id, NeighborIntake{full, full}).first;
  }
  TokenBucket& bucket = intake == Intake::kAck ? it->second.acks : it->second.frames;
  bucket.refill(now);
  if (bucket.tokens < 1.0f) return false;
  bucket.tokens -= 1.0f;
  return true;
}

bool MeshRelayBudget::take_handoff_token(MonoTime now) {
  shared_.refill(now);
  if (shared_.tokens < 1.0f) {
    budget_refused_ = budget_refused_ == UINT64_MAX ? budget_refused_ : budget_refused_ + 1;
    return false;
  }
  // Hand-offs ignore the reserve and may run the shared bucket down below one token.
  shared_.tokens -= 1.0f;
  budget_sends_ = budget_sends_ == UINT64_MAX ? budget_sends_ : budget_sends_ + 1;
  return true;
}

}  // namespace brenvik
