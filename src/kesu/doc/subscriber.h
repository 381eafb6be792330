// Subscriber: one subscription's callback together with what ends it. A
// pass over a set calls each subscriber through call(), which starts the
// callback only while the subscription is active; end() clears the flag,
// and a call that finds it clear is skipped. The check and the count of
// calls under way are one step as end() sees them, so once end() has
// returned no call starts, and wait_idle() lets the unsubscribing thread
// wait for the calls already under way on other threads.
//
// CallbackDepth counts the subscriber callbacks (of any document) running on
// the current thread. A thread inside one may be what another thread waits
// for: it never waits for another thread's call of a subscriber to end, and
// waits for another thread's telling only where the wait would close no
// cycle (DeliveryQueue).
//
// Only the document's translation units use it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <utility>

#include "util/thread_annotations.h"

namespace kesu {

class CallbackDepth {
 public:
  // True while a subscriber callback of any document runs on this thread.
  static bool inside() { return depth_ > 0; }

  // Held around one callback call.
  class Scope {
   public:
    Scope() { ++depth_; }
    ~Scope() { --depth_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

 private:
  static inline thread_local uint32_t depth_ = 0;
};

template <typename Callback>
class Subscriber {
 public:
  explicit Subscriber(Callback cb) : cb_(std::move(cb)) {}
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Runs the callback when the subscription is active: its result, or
  // nothing when it was not called.
  template <typename... Args>
  std::optional<bool> call(Args&&... args) {
    // Counted before the flag is read, and end() clears the flag before it
    // reads the count (both sequentially consistent): either this call sees
    // the flag clear, or wait_idle() sees the call.
    running_.fetch_add(1);
    Leave leave{*this};
    if (!active_.load()) return std::nullopt;
    CallbackDepth::Scope scope;
    return bool(cb_(std::forward<Args>(args)...));
  }

  // Ends the subscription: no call starts once this has returned. Calls
  // already under way go on; see wait_idle.
  void end() { active_.store(false); }
  bool active() const { return active_.load(); }

  // Waits until no call of this subscriber runs. REQUIRES: end() was called,
  // and no call of it runs on this thread (it would wait for itself).
  void wait_idle() {
    brenvik::MutexLock g(mu_);
    while (running_.load() != 0) idle_.wait(mu_);
  }

 private:
  struct Leave {
    Subscriber& s;
    ~Leave() {
      // The last call to leave an ended subscriber wakes the waiters; under
      // the lock, so that a waiter between its check and its wait hears it.
      if (s.running_.fetch_sub(1) == 1 && !s.active_.load()) {
        brenvik::MutexLock g(s.mu_);
        s.idle_.notify_all();
      }
    }
  };

  std::atomic<bool> active_{true};
  std::atomic<uint32_t> running_{0};
  brenvik::AnnotatedMutex mu_;
  std::condition_variable_any idle_;
  Callback cb_;
};

}  // namespace kesu
