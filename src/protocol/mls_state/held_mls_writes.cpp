#include "protocol/mls_state/held_mls_writes.h"

#include <algorithm>
#include <set>

#include "crypto/secret.h"
#include "util/log.h"

namespace brenvik {
namespace {
constexpr std::string_view kTarget = "brenvik::protocol::mls_state";
// The storages this thread is opening a message of (several devices may
// share a thread in one process).
thread_local std::vector<const HeldMlsWrites*> t_opening;
}  // namespace

void HeldMlsWrites::hold() {
  if (holding_.fetch_add(1) == 0) holder_.store(std::this_thread::get_id());
}

void HeldMlsWrites::unhold() {
  uint32_t n = holding_.load();
  while (n > 0 && !holding_.compare_exchange_weak(n, n - 1)) {
  }
}

HeldMlsWrites::Opening::Opening(HeldMlsWrites* w) : w_(w) {
  if (w_) t_opening.push_back(w_);
}

HeldMlsWrites::Opening::~Opening() {
  if (!w_) return;
  auto it = std::find(t_opening.rbegin(), t_opening.rend(), w_);
  if (it != t_opening.rend()) t_opening.erase(std::next(it).base());
}

bool HeldMlsWrites::holder() const {
  return holding_.load() > 0 && holder_.load() == std::this_thread::get_id();
}

bool HeldMlsWrites::held() const {
  return holder() && std::find(t_opening.begin(), t_opening.end(), this) != t_opening.end();
}

void HeldMlsWrites::supersede(std::string_view type, std::string_view key) {
  std::erase_if(waiting_, [&](Write& w) {
    if (w.type != type || w.key != key) return false;
    wipe(w);
    return true;
  });
}

HeldMlsWrites::~HeldMlsWrites() {
  // Writes still waiting here never landed: the process is going away as a
  // kill would have taken it. Their key material is wiped all the same.
  for (Write& w : waiting_) wipe(w);
}

void HeldMlsWrites::wipe(Write& w) {
  if (w.value) crypto::secure_wipe(w.value->data(), w.value->size());
}

void HeldMlsWrites::set_before_flush(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  before_flush_ = std::move(hook);
}

size_t HeldMlsWrites::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

const HeldMlsWrites::Write* HeldMlsWrites::newest(std::string_view type,
                                                  std::string_view key) const {
  for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it)
    if (it->type == type && it->key == key) return &*it;
  return nullptr;
}

Result<void, mls::MlsStorageError> HeldMlsWrites::land_waiting() {
  size_t landed = 0;
  Result<void, mls::MlsStorageError> result;
  for (; landed < waiting_.size(); ++landed) {
    Write& w = waiting_[landed];
    auto r = w.value ? inner_->store(w.type, w.key, *w.value) : inner_->delete_(w.type, w.key);
    if (!r.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "An MLS write held for a received message failed to land; kept"},
                  {"type", w.type}, {"waiting", uint64_t(waiting_.size() - landed)},
                  {"error", r.error().message()});
      result = std::move(r);
      break;
    }
    wipe(w);
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(landed));
  return result;
}

Result<void, mls::MlsStorageError> HeldMlsWrites::flush_for_write() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return {};
    hook = before_flush_;
  }
  if (hook && !in_hook_) {
    in_hook_ = true;
    try {
      hook();
    } catch (...) {
      in_hook_ = false;
      throw;
    }
    in_hook_ = false;
  }
  std::lock_guard lock(mu_);
  return land_waiting();
}

bool HeldMlsWrites::flush() {
  return flush_for_write().ok();
}

Result<void, mls::MlsStorageError> HeldMlsWrites::store(std::string_view type, std::string_view key,
                                                        ByteView value) {
  if (held()) {
    std::lock_guard lock(mu_);
    waiting_.push_back(
        Write{std::string(type), std::string(key), Bytes(value.begin(), value.end())});
    return {};
  }
  if (holding_.load() > 0 && !holder()) {
    std::lock_guard lock(mu_);
    supersede(type, key);
    return inner_->store(type, key, value);
  }
  BRENVIK_TRY_VOID(flush_for_write());
  return inner_->store(type, key, value);
}

Result<void, mls::MlsStorageError> HeldMlsWrites::delete_(std::string_view type,
                                                          std::string_view key) {
  if (held()) {
    std::lock_guard lock(mu_);
    waiting_.push_back(Write{std::string(type), std::string(key), std::nullopt});
    return {};
  }
  if (holding_.load() > 0 && !holder()) {
    std::lock_guard lock(mu_);
    supersede(type, key);
    return inner_->delete_(type, key);
  }
  BRENVIK_TRY_VOID(flush_for_write());
  return inner_->delete_(type, key);
}

Result<std::optional<Bytes>, mls::MlsStorageError> HeldMlsWrites::load(std::string_view type,
                                                                       std::string_view key) {
  {
    std::lock_guard lock(mu_);
    if (const Write* w = newest(type, key)) return w->value;
  }
  return inner_->load(type, key);
}

Result<rfc9420::ComparedLoad, mls::MlsStorageError> HeldMlsWrites::load_compared(
    std::string_view type, std::string_view key, const std::optional<Bytes>& expected,
    bool secret) {
  {
    std::lock_guard lock(mu_);
    if (const Write* w = newest(type, key))
      return rfc9420::compare_loaded(Result<std::optional<Bytes>, mls::MlsStorageError>(w->value),
                                     expected, secret);
  }
  return inner_->load_compared(type, key, expected, secret);
}

Result<rfc9420::ComparedLoad, mls::MlsStorageError> HeldMlsWrites::load_stamped(
    std::string_view type, std::string_view key, const std::optional<Bytes>& expected, bool secret,
    uint64_t stamp) {
  {
    std::lock_guard lock(mu_);
    // A waiting value carries no stamp: the caller compares it.
    if (const Write* w = newest(type, key))
      return rfc9420::compare_loaded(Result<std::optional<Bytes>, mls::MlsStorageError>(w->value),
                                     expected, secret);
  }
  return inner_->load_stamped(type, key, expected, secret, stamp);
}

Result<std::vector<std::string>, mls::MlsStorageError> HeldMlsWrites::list_keys(
    std::string_view type) {
  BRENVIK_TRY(std::vector<std::string> keys, inner_->list_keys(type));
  std::lock_guard lock(mu_);
  bool touched = false;
  for (const Write& w : waiting_) touched = touched || w.type == type;
  if (!touched) return keys;
  std::set<std::string> merged(keys.begin(), keys.end());
  for (const Write& w : waiting_) {
    if (w.type != type) continue;
    if (w.value)
      merged.insert(w.key);
    else
      merged.erase(w.key);
  }
  return std::vector<std::string>(merged.begin(), merged.end());
}

}  // namespace brenvik
