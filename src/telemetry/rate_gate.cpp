#include "telemetry/rate_gate.h"

#include <algorithm>
#include <limits>

namespace brenvik::telemetry {
namespace {

int64_t sat_sub(int64_t a, int64_t b) {
  if (b < 0 && a > std::numeric_limits<int64_t>::max() + b)
    return std::numeric_limits<int64_t>::max();
  if (b > 0 && a < std::numeric_limits<int64_t>::min() + b)
    return std::numeric_limits<int64_t>::min();
  return a - b;
}

}  // namespace

bool RateGate::allow(std::string_view key, int64_t now_ms) {
  std::lock_guard lock(mu_);
  std::string k(key);
  auto it = windows_.find(k);
  if (it == windows_.end() && windows_.size() >= kMaxKeys) {
    std::erase_if(windows_,
                  [&](const auto& e) { return sat_sub(now_ms, e.second.start_ms) > kWindowMs; });
    if (windows_.size() >= kMaxKeys) windows_.clear();
  }
  if (it == windows_.end()) it = windows_.emplace(std::move(k), Window{now_ms, 0}).first;
  Window& w = it->second;
  if (sat_sub(now_ms, w.start_ms) >= kWindowMs) w = Window{now_ms, 0};
  if (w.count < kLimit) {
    ++w.count;
    return true;
  }
  return false;
}

size_t RateGate::TEST_key_count() {
  std::lock_guard lock(mu_);
  return windows_.size();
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
      b.refill_ms = (steps > (std::numeric_limits<int64_t>::max() - b.refill_ms) / kRefillMs)
                        ? std::numeric_limits<int64_t>::max()
                        : b.refill_ms + steps * kRefillMs;
    }
  }
  if (b.tokens == 0) return false;
  if (b.tokens == kCapacity) b.refill_ms = now_ms;
  --b.tokens;
  return true;
}

bool FailureBuckets::admit(std::string_view reason, int64_t now_ms) {
  for (auto& [r, bucket] : reasons_) {
    if (r == reason) return take(bucket, now_ms);
  }
  if (reasons_.size() < kMaxReasons) {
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
