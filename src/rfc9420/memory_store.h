// An in-memory key-value store addressed by (type, key), for tests and
// benchmarks. Thread-safe. It can log its calls, so that tests can check the
// order of writes, and can be armed to fail one later call or every call of
// one kind. The engine's MemoryStorageProvider and the MLS layer's
// MemoryMlsStorage are this store behind their own interfaces, each with its
// own failure type.
//
// Every value it holds carries a stamp: a number from a process-wide
// counter, given to one write only (store or poke), so that a caller who
// remembers the stamp of bytes it has seen knows, while the stamp stays,
// that the value is still those bytes (load_stamped).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rfc9420/compared_load.h"
#include "util/bytes.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace brenvik::rfc9420 {

enum class MemoryStoreOp { Store, Load, Delete, List };

// The next write stamp: never 0, never handed out twice in the process, so
// a stamp of one store never matches a value of another.
inline uint64_t next_memory_store_stamp() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

struct MemoryStoreCall {
  MemoryStoreOp op;
  std::string type;
  std::string key;  // empty for List
  bool operator==(const MemoryStoreCall&) const = default;
};

template <typename Failure>
class MemoryStore {
 public:
  using Op = MemoryStoreOp;
  using Call = MemoryStoreCall;

  Result<void, Failure> store(std::string_view type, std::string_view key, ByteView value) {
    MutexLock lock(mu_);
    if (auto f = begin_call(Op::Store, type, key)) return Err(std::move(*f));
    put(type, key, value);
    return {};
  }
  // The stored bytes, or nothing when the key holds no value.
  Result<std::optional<Bytes>, Failure> load(std::string_view type, std::string_view key) {
    MutexLock lock(mu_);
    if (auto f = begin_call(Op::Load, type, key)) return Err(std::move(*f));
    const Entry* e = find(type, key);
    if (e == nullptr) return std::optional<Bytes>();
    return std::optional<Bytes>(e->value);
  }
  // load(), compared with `expected` in place: no copy of an equal value.
  Result<ComparedLoad, Failure> load_compared(std::string_view type, std::string_view key,
                                              const std::optional<Bytes>& expected) {
    return load_stamped(type, key, expected, 0);
  }
  // The same, where `stamp` is the stamp the caller was given with bytes
  // equal to `expected` (0: none). While the value still carries that stamp
  // it is those bytes, and it is not compared again. The answer carries the
  // value's current stamp (0 when nothing is stored).
  Result<ComparedLoad, Failure> load_stamped(std::string_view type, std::string_view key,
                                             const std::optional<Bytes>& expected, uint64_t stamp) {
    MutexLock lock(mu_);
    if (auto f = begin_call(Op::Load, type, key)) return Err(std::move(*f));
    const Entry* e = find(type, key);
    if (e == nullptr) return ComparedLoad{!expected, std::nullopt, 0};
    if (expected && ((stamp != 0 && stamp == e->stamp) || *expected == e->value))
      return ComparedLoad{true, std::nullopt, e->stamp};
    return ComparedLoad{false, e->value, e->stamp};
  }
  // Deleting a key that holds nothing succeeds.
  Result<void, Failure> delete_(std::string_view type, std::string_view key) {
    MutexLock lock(mu_);
    if (auto f = begin_call(Op::Delete, type, key)) return Err(std::move(*f));
    auto t = types_.find(type);
    if (t == types_.end()) return {};
    if (auto it = t->second.find(key); it != t->second.end()) t->second.erase(it);
    if (t->second.empty()) types_.erase(t);
    return {};
  }
  // The keys stored under a type, in key order.
  Result<std::vector<std::string>, Failure> list_keys(std::string_view type) {
    MutexLock lock(mu_);
    if (auto f = begin_call(Op::List, type, {})) return Err(std::move(*f));
    std::vector<std::string> out;
    auto t = types_.find(type);
    if (t == types_.end()) return out;
    out.reserve(t->second.size());
    for (const auto& [key, entry] : t->second) out.push_back(key);
    std::sort(out.begin(), out.end());  // byte order, as unsigned chars compare
    return out;
  }

  // Makes the n-th call from now on (1 = the next one) fail with `failure`
  // without touching the stored values. Later calls succeed again.
  void fail_nth_call(uint64_t n, Failure failure) {
    MutexLock lock(mu_);
    countdown_ = n;
    fail_with_ = std::move(failure);
  }
  // Every call of `op` from now on fails with `failure`; nullopt stops it.
  void fail_every(Op op, std::optional<Failure> failure) {
    MutexLock lock(mu_);
    if (failure)
      fail_every_.insert_or_assign(op, std::move(*failure));
    else
      fail_every_.erase(op);
  }
  // Starts or stops logging calls (off at first, so that long runs do not
  // grow the log).
  void record_calls(bool on) {
    MutexLock lock(mu_);
    record_ = on;
  }
  // Every call logged, oldest first (failed calls included).
  std::vector<Call> calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  void clear_calls() {
    MutexLock lock(mu_);
    calls_.clear();
  }
  // Direct access to the stored values, bypassing the call log.
  std::optional<Bytes> peek(std::string_view type, std::string_view key) const {
    MutexLock lock(mu_);
    const Entry* e = find(type, key);
    if (e == nullptr) return std::nullopt;
    return e->value;
  }
  void poke(std::string_view type, std::string_view key, ByteView value) {
    MutexLock lock(mu_);
    put(type, key, value);
  }
  size_t size() const {
    MutexLock lock(mu_);
    size_t n = 0;
    for (const auto& [type, keys] : types_) n += keys.size();
    return n;
  }
  // Number of values stored under a type.
  size_t count(std::string_view type) const {
    MutexLock lock(mu_);
    auto t = types_.find(type);
    return t == types_.end() ? 0 : t->second.size();
  }

 private:
  // Logs the call; returns the failure when this call is armed to fail.
  std::optional<Failure> begin_call(Op op, std::string_view type, std::string_view key)
      REQUIRES(mu_) {
    if (record_) calls_.push_back(Call{op, std::string(type), std::string(key)});
    if (auto it = fail_every_.find(op); it != fail_every_.end()) return it->second;
    if (countdown_ == 0 || --countdown_ != 0) return std::nullopt;
    return std::move(fail_with_);
  }

  struct Entry {
    Bytes value;
    uint64_t stamp = 0;
  };
  // Hashes a stored key and a looked-up view alike: a look-up builds no
  // string. Keys are found by hash (a device with a thousand groups holds
  // tens of thousands of values, and an ordered look-up pays a string
  // comparison and a cache miss per level); only listing needs an order,
  // and sorts.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  using Keys = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;

  const Entry* find(std::string_view type, std::string_view key) const REQUIRES(mu_) {
    auto t = types_.find(type);
    if (t == types_.end()) return nullptr;
    auto it = t->second.find(key);
    return it == t->second.end() ? nullptr : &it->second;
  }
  // Every write gets a fresh stamp, equal bytes or not. An overwrite reuses
  // the value's buffer.
  void put(std::string_view type, std::string_view key, ByteView value) REQUIRES(mu_) {
    auto t = types_.find(type);
    if (t == types_.end()) t = types_.emplace(std::string(type), Keys{}).first;
    const uint64_t stamp = next_memory_store_stamp();
    if (auto it = t->second.find(key); it != t->second.end()) {
      it->second.value.assign(value.begin(), value.end());
      it->second.stamp = stamp;
    } else {
      t->second.emplace(std::string(key), Entry{Bytes(value.begin(), value.end()), stamp});
    }
  }

  mutable AnnotatedMutex mu_;
  std::map<std::string, Keys, std::less<>> types_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
  bool record_ GUARDED_BY(mu_) = false;
  uint64_t countdown_ GUARDED_BY(mu_) = 0;  // 0 = not armed
  Failure fail_with_ GUARDED_BY(mu_){};
  std::map<Op, Failure> fail_every_ GUARDED_BY(mu_);
};

}  // namespace brenvik::rfc9420
