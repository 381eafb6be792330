// Limits of record intake: the rate gate of the protocol-side MLS records
// (at most 10 per key in each 1000 ms window, 4096 keys) and the token
// buckets of message-failure events (500 tokens per reason, one back every
// 10 s, 32 reasons plus one shared bucket for the rest).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brenvik::telemetry {

class RateGate {
 public:
  static constexpr int64_t kWindowMs = 1000;
  static constexpr size_t kMaxKeys = 4096;
  static constexpr uint32_t kLimit = 10;

  RateGate() = default;
  RateGate(const RateGate&) = delete;
  RateGate& operator=(const RateGate&) = delete;

  // True when the key has had fewer than 10 admissions in its window.
  // Thread-safe. Keys are spread over shards with a lock each, so threads
  // that record for different peers do not wait on one another; the bound
  // of 4096 keys holds over all shards together.
  bool allow(std::string_view key, int64_t now_ms);
  size_t TEST_key_count();

 private:
  struct Window {
    int64_t start_ms = 0;
    uint32_t count = 0;
  };
  // Lookups by string_view, without building a key string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const noexcept {
      return std::hash<std::string_view>{}(k);
    }
  };
  using Windows = std::unordered_map<std::string, Window, KeyHash, std::equal_to<>>;
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    Windows windows;
  };
  static bool admit(Window& w, int64_t now_ms);
  // The key is new and the bound is reached: with every shard locked, drop
  // the windows that ended, else everything, then insert the key.
  bool allow_at_bound(std::string_view key, size_t shard, int64_t now_ms);

  std::array<Shard, kShards> shards_;
  // Keys over all shards; a new key reserves its place here first.
  std::atomic<size_t> keys_{0};
};

// Rate-gate keys of the two gated MLS record kinds; an absent peer is
// "none".
std::string session_missing_gate_key(std::string_view peer);
std::string decryption_failed_gate_key(std::string_view failure_kind_name, std::string_view peer);

// Not thread-safe: lives under the pipe's buffer mutex.
class FailureBuckets {
 public:
  static constexpr uint32_t kCapacity = 500;
  static constexpr int64_t kRefillMs = 10000;
  static constexpr size_t kMaxReasons = 32;

  // True when a "protocol.message.failed" event of this reason is admitted.
  bool admit(std::string_view reason, int64_t now_ms);

 private:
  struct Bucket {
    int64_t refill_ms = 0;
    uint32_t tokens = 0;
  };
  static bool take(Bucket& b, int64_t now_ms);
  std::vector<std::pair<std::string, Bucket>> reasons_;
  bool shared_present_ = false;
  Bucket shared_;
};

}  // namespace brenvik::telemetry
