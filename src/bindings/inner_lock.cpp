#include "bindings/inner_lock.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "util/log.h"

namespace brenvik::ffi {

namespace {

std::string process_name() {
  char buf[64] = {0};
  FILE* f = std::fopen("/proc/self/comm", "r");
  if (!f) return {};
  if (!std::fgets(buf, sizeof buf, f)) buf[0] = '\0';
  std::fclose(f);
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A thread that was never named inherits the process name; such a thread
// (other than the main thread, whose name is the process name) is unnamed.
std::shared_ptr<const std::string> compute_thread_label() {
  char name[64] = {0};
  const long tid = static_cast<long>(::syscall(SYS_gettid));
  const bool is_main = static_cast<long>(::getpid()) == tid;
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0' &&
      (is_main || process_name() != name))
    return std::make_shared<const std::string>(name);
  return std::make_shared<const std::string>("unnamed-" + std::to_string(tid));
}

}  // namespace

const std::shared_ptr<const std::string>& current_thread_label() {
  thread_local const std::shared_ptr<const std::string> label = compute_thread_label();
  return label;
}

void LockTelemetry::record(const std::source_location& site) {
  const std::shared_ptr<const std::string>& thread = current_thread_label();
  const MonoTime now = clock_.monotonic();
  const uint64_t s = seq_.load(std::memory_order_relaxed);
  seq_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  // Only the holder of `inner` writes `thread_`, so reading it here needs no
  // lock; the write does, for snapshot(). It falls inside the odd count, so
  // a snapshot pairs the label with the statement of the same take.
  if (thread_ != thread) {
    std::lock_guard<std::mutex> g(mu_);
    thread_ = thread;
  }
  file_.store(site.file_name(), std::memory_order_relaxed);
  line_.store(uint32_t(site.line()), std::memory_order_relaxed);
  since_ns_.store(int64_t(now.since_origin.count()), std::memory_order_relaxed);
  seq_.store(s + 2, std::memory_order_release);
  held_.store(true, std::memory_order_release);
}

HolderSnapshot LockTelemetry::snapshot() const {
  HolderSnapshot s;
  if (!held_.load(std::memory_order_acquire)) return s;
  const char* file = "";
  uint32_t line = 0;
  int64_t since_ns = 0;
  // Only the label's pointer is taken under the lock: the holder may need
  // that lock, and must not wait on this thread copying a string.
  std::shared_ptr<const std::string> thread;
  for (;;) {
    const uint64_t before = seq_.load(std::memory_order_acquire);
    file = file_.load(std::memory_order_relaxed);
    line = line_.load(std::memory_order_relaxed);
    since_ns = since_ns_.load(std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> g(mu_);
      thread = thread_;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (before % 2 == 0 && seq_.load(std::memory_order_relaxed) == before) break;
    std::this_thread::yield();
  }
  s.held = true;
  if (thread) s.thread = *thread;
  s.site = std::string(file) + ":" + std::to_string(line);
  const auto elapsed = clock_.monotonic() - MonoTime{Nanos(since_ns)};
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  s.held_ms = ns > 0 ? static_cast<uint64_t>(ns / 1'000'000) : 0;
  return s;
}

void warn_lock_recovered(std::string_view message, std::string_view lock_name) {
  BRENVIK_LOG(LogLevel::Warn, kBindingsLogTarget, {"message", message}, {"lock", lock_name});
}

namespace {
// Locks are taken one per object and a thread holds at most a few at once:
// the first few sit in a table with no per-thread constructor or destructor,
// so a take and a release touch one thread-local block; more spill into a
// vector. Together they list the held locks in the order they were noted.
constexpr size_t kInlineHeld = 8;
struct HeldLocks {
  const void* first[kInlineHeld];
  size_t count;
};
constinit thread_local HeldLocks t_held{};
thread_local std::vector<const void*> t_more_held;

const void*& held_at(HeldLocks& h, size_t i) {
  return i < kInlineHeld ? h.first[i] : t_more_held[i - kInlineHeld];
}
}  // namespace

bool this_thread_holds(const void* lock) {
  HeldLocks& h = t_held;
  const size_t inline_n = std::min(h.count, kInlineHeld);
  for (size_t i = 0; i < inline_n; ++i)
    if (h.first[i] == lock) return true;
  if (h.count <= kInlineHeld) return false;
  for (const void* p : t_more_held)
    if (p == lock) return true;
  return false;
}

void note_held(const void* lock) {
  HeldLocks& h = t_held;
  if (h.count < kInlineHeld)
    h.first[h.count] = lock;
  else
    t_more_held.push_back(lock);
  ++h.count;
}

void note_released(const void* lock) {
  HeldLocks& h = t_held;
  for (size_t i = h.count; i-- > 0;) {
    if (held_at(h, i) != lock) continue;
    for (size_t j = i + 1; j < h.count; ++j) held_at(h, j - 1) = held_at(h, j);
    if (h.count > kInlineHeld) t_more_held.pop_back();
    --h.count;
    return;
  }
}

}  // namespace brenvik::ffi
