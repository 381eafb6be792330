/*
 * Decides whether a record or failure event may enter, counting against the time the caller passes
 * in. The gate holds one shard's lock for a known key or a new one with room, and falls back to
 * locking all shards once the key bound is reached. The failure buckets take no lock and refill
 * lazily: the tokens earned since the last refill are worked out when the next event arrives.
 */
#include "telemetry/rate_gate.h"

#include <algorithm>
#include <limits>

namespace brenvik::telemetry {
namespace {

// Clamps where plain subtraction would overflow, which is undefined for signed integers: 0 minus
// INT64_MIN gives INT64_MAX.
int64_t sat_sub(int64_t a, int64_t b) {
  if (b < 0 && a > std::numeric_limits<int64_t>::max() + b)
    return std::numeric_limits<int64_t>::max();
  if (b > 0 && a < std::numeric_limits<int64_t>::min() + b)
    return std::numeric_limits<int64_t>::min();
  return a - b;
}

}  // namespace

bool RateGate::admit(Window& w, int64_t now_ms) {
  if (sat_sub(now_ms, w.start_ms) >= kWindowMs) w = Window{now_ms, 0};
  if (w.count >= kLimit) return false;
  ++w.count;
  return true;
}

bool RateGate::allow(std::string_view key, int64_t now_ms) {
  const size_t shard = KeyHash{}(key) % kShards;
  {
    Shard& s = shards_[shard];
    std::lock_guard lock(s.mu);
    if (auto it = s.windows.find(key); it != s.windows.end()) return admit(it->second, now_ms);
    // The prior value is compared, so a prior 4095 takes the last place; a refused reservation is
    // undone below.
    if (keys_.fetch_add(1, std::memory_order_relaxed) < kMaxKeys) {
      auto it = s.windows.emplace(std::string(key), Window{now_ms, 0}).first;
      return admit(it->second, now_ms);
    }
    keys_.fetch_sub(1, std::memory_order_relaxed);
  }
  // The shard lock is released by now, as the slow path locks this same non-recursive mutex again.
  return allow_at_bound(key, shard, now_ms);
}

bool RateGate::allow_at_bound(std::string_view key, size_t shard, int64_t now_ms) {
  // Shards are always locked in index order, so two threads at the bound
  // cannot deadlock; a thread on the fast path holds one shard only.
  std::array<std::unique_lock<std::mutex>, kShards> locks;
  for (size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(shards_[i].mu);
  Windows& mine = shards_[shard].windows;
  // Another thread may have inserted the key, or made room, meanwhile.
  if (auto it = mine.find(key); it != mine.end()) return admit(it->second, now_ms);
  size_t total = 0;
  for (Shard& s : shards_) total += s.windows.size();
  if (total >= kMaxKeys) {
    total = 0;
    for (Shard& s : shards_) {
      std::erase_if(s.windows,
                    [&](const auto& e) { return sat_sub(now_ms, e.second.start_ms) > kWindowMs; });
      total += s.windows.size();
    }
    if (total >= kMaxKeys) {
      for (Shard& s : shards_) s.windows.clear();
      total = 0;
    }
  }
  auto it = mine.emplace(std::string(key), Window{now_ms, 0}).first;
  // Reservations change the counter under a shard lock, so with all shards held this exact count
  // overwrites none in flight.
  keys_.store(total + 1, std::memory_order_relaxed);
  return admit(it->second, now_ms);
}

size_t RateGate::TEST_key_count() {
  size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.windows.size();
  }
  return n;
}

std::string session_missing_gate_key(std::string_view peer) {
  return "session_missing:" + std::string(peer.empty() ? "none" : peer);
}

std::string decryption_failed_gate_key(std::string_view failure_kind_name, std::string_view peer) {
  return "decryption_failed:" + std::string(failure_kind_name) + ":" +
         std::string(peer.empty() ? "none" : peer);
}

bool FailureBuckets::take(Bucket& b, int64_t now_ms) {
  if (now_ms < b.refill_ms) {
    b.refill_ms = now_ms;
  } else {
    const int64_t steps = (now_ms - b.refill_ms) / kRefillMs;
    if (steps > 0) {
      b.tokens = uint32_t(std::min<int64_t>(int64_t(b.tokens) + steps, kCapacity));
      // Advances by whole steps and keeps the remainder: going from 0 to 25000 ms earns 2 tokens
      // and sets the refill time to 20000.
      b.refill_ms = (steps > (std::numeric_limits<int64_t>::max() - b.refill_ms) / kRefillMs)
                        ? std::numeric_limits<int64_t>::max()
                        : b.refill_ms + steps * kRefillMs;
    }
  }
  if (b.tokens == 0) return false;
  // A full bucket earns nothing, so its refill interval starts with this take.
  if (b.tokens == kCapacity) b.refill_ms = now_ms;
  --b.tokens;
  return true;
}

bool FailureBuckets::admit(std::string_view reason, int64_t now_ms) {
  for (auto& [r, bucket] : reasons_) {
    if (r == reason) return take(bucket, now_ms);
  }
  if (reasons_.size() < kMaxReasons) {
    // The first event is paid for at creation, which leaves 499 tokens.
    reasons_.emplace_back(std::string(reason), Bucket{now_ms, kCapacity - 1});
    return true;
  }
  if (!shared_present_) {
    shared_present_ = true;
    shared_ = Bucket{now_ms, kCapacity};
  }
  return take(shared_, now_ms);
}

}  // namespace brenvik::telemetry
