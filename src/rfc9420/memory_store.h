// An in-memory key-value store addressed by (type, key), for tests and
// benchmarks. Thread-safe. It can log its calls, so that tests can check the
// order of writes, and can be armed to fail one later call or every call of
// one kind. The engine's MemoryStorageProvider and the MLS layer's
// MemoryMlsStorage are this store behind their own interfaces, each with its
// own failure type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rfc9420/compared_load.h"
#include "util/bytes.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace brenvik::rfc9420 {

enum class MemoryStoreOp { Store, Load, Delete, List };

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
    values_.insert_or_assign({std::string(type), std::string(key)},
                             Bytes(value.begin(), value.end()));
    return {};
  }
  // The stored bytes, or nothing when the key holds no value.
  Result<std::optional<Bytes>, Failure> load(std::string_view type, std::string_view key) {
    MutexLock lock(mu_);
    if (auto f = begin_call(Op::Load, type, key)) return Err(std::move(*f));
    auto it = values_.find(std::pair{std::string(type), std::string(key)});
    if (it == values_.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  // load(), compared with `expected` in place: no copy of an equal value.
  Result<ComparedLoad, Failure> load_compared(std::string_view type, std::string_view key,
                                              const std::optional<Bytes>& expected) {
    MutexLock lock(mu_);
    if (auto f = begin_call(Op::Load, type, key)) return Err(std::move(*f));
    auto it = values_.find(std::pair{std::string(type), std::string(key)});
    if (it == values_.end()) return ComparedLoad{!expected, std::nullopt};
    if (expected && *expected == it->second) return ComparedLoad{true, std::nullopt};
    return ComparedLoad{false, it->second};
  }
  // Deleting a key that holds nothing succeeds.
  Result<void, Failure> delete_(std::string_view type, std::string_view key) {
    MutexLock lock(mu_);
    if (auto f = begin_call(Op::Delete, type, key)) return Err(std::move(*f));
    values_.erase(std::pair{std::string(type), std::string(key)});
    return {};
  }
  // The keys stored under a type, in key order.
  Result<std::vector<std::string>, Failure> list_keys(std::string_view type) {
    MutexLock lock(mu_);
    if (auto f = begin_call(Op::List, type, {})) return Err(std::move(*f));
    std::vector<std::string> out;
    for (auto it = first_of(type); it != values_.end() && it->first.first == type; ++it)
      out.push_back(it->first.second);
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
    auto it = values_.find(std::pair{std::string(type), std::string(key)});
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void poke(std::string_view type, std::string_view key, ByteView value) {
    MutexLock lock(mu_);
    values_.insert_or_assign({std::string(type), std::string(key)},
                             Bytes(value.begin(), value.end()));
  }
  size_t size() const {
    MutexLock lock(mu_);
    return values_.size();
  }
  // Number of values stored under a type.
  size_t count(std::string_view type) const {
    MutexLock lock(mu_);
    size_t n = 0;
    for (auto it = first_of(type); it != values_.end() && it->first.first == type; ++it) ++n;
    return n;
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

  // Values are ordered by (type, key), so the keys of one type are one run
  // of the map: this is its first entry (or where it would be). Listing a
  // type then costs its own keys, not a walk over every stored value.
  auto first_of(std::string_view type) const REQUIRES(mu_) {
    return values_.lower_bound(std::pair{std::string(type), std::string()});
  }

  mutable AnnotatedMutex mu_;
  std::map<std::pair<std::string, std::string>, Bytes, std::less<>> values_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
  bool record_ GUARDED_BY(mu_) = false;
  uint64_t countdown_ GUARDED_BY(mu_) = 0;  // 0 = not armed
  Failure fail_with_ GUARDED_BY(mu_){};
  std::map<Op, Failure> fail_every_ GUARDED_BY(mu_);
};

}  // namespace brenvik::rfc9420
