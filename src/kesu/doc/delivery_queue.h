// DeliveryQueue: what a document tells its subscribers, in the order the
// document made it, told by one thread at a time.
//
// Each entry is pushed under the document's lock, so the order of the queue
// is the order of the document's versions whatever thread made them; it is
// then told, after the lock is released, by whichever thread is the teller:
// the first thread to ask once nobody tells. Every subscriber therefore
// hears every entry once, in that order, on whatever thread it is told.
//
// tell_through(t) returns once entry t and every entry before it were told.
// The teller tells the entries owed to it in order: its own and, once that
// is told, those left to it (below) while no other thread waits for a later
// entry; when one does, the teller stops and that thread takes over, with
// what is left. So a thread's call returns once its own entry is told,
// unless nobody else would tell what was left to it. Two cases return
// before the entry is told, leaving it to the teller:
//  - the teller's own thread pushed it (a callback that commits): the entry
//    is told after the one whose callback is running;
//  - the thread runs a callback and waiting would close a cycle: the teller
//    waits, directly or through other tellers, for this thread (two
//    documents whose callbacks commit to each other on two threads). Waits
//    are noted in one graph of all queues, so that of every cycle the wait
//    that would close it is refused. Other waits, those a callback makes of
//    its own (a lock, a future), are not seen; a callback that waits for
//    another thread's commit to return may wait for its own teller.
//
// A tell that throws does not end the telling: the entries after it are
// told, and the first exception is rethrown to the teller once it stops.
//
// Only the document's translation units use it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "kesu/doc/subscriber.h"
#include "util/thread_annotations.h"

namespace kesu {

class DeliveryQueueBase {
 public:
  DeliveryQueueBase() = default;
  DeliveryQueueBase(const DeliveryQueueBase&) = delete;
  DeliveryQueueBase& operator=(const DeliveryQueueBase&) = delete;

 protected:
  // Whether waiting for this queue's teller would close a cycle of waits
  // through the current thread; when it would not, notes the wait (until
  // end_wait). Called by a thread inside a callback only: a thread outside
  // every callback tells no queue, so no wait leads to it.
  bool closes_cycle_else_note_wait();
  void end_wait();

  // The thread telling this queue now (none: nobody tells).
  std::atomic<std::thread::id> teller_{};
};

template <typename Entry>
class DeliveryQueue : public DeliveryQueueBase {
 public:
  using Ticket = uint64_t;

  // Appends an entry. REQUIRES: the document's lock, whose order the
  // tickets take.
  Ticket push(Entry e) {
    brenvik::MutexLock g(mu_);
    entries_.push_back(std::move(e));
    return pushed_++;
  }

  // The last entry pushed, when it was not told yet. A call that pushes
  // nothing of its own but must return only once what was pushed before it
  // was told waits for it with tell_through. REQUIRES: the document's lock
  // (as push).
  std::optional<Ticket> last_untold() {
    brenvik::MutexLock g(mu_);
    if (told_ == pushed_) return std::nullopt;
    return pushed_ - 1;
  }

  // Tells entries in order with `tell` until entry `t` was told (see the
  // file comment for when it returns before that). No lock may be held.
  template <typename Tell>
  void tell_through(Ticket t, Tell&& tell) {
    if (std::exception_ptr first = run(t, tell)) std::rethrow_exception(first);
  }

 private:
  // tell_through; the first exception of the entries told.
  template <typename Tell>
  std::exception_ptr run(Ticket t, Tell& tell) EXCLUDES(mu_) {
    const std::thread::id me = std::this_thread::get_id();
    mu_.lock();
    for (;;) {
      if (told_ > t) {
        mu_.unlock();
        return nullptr;
      }
      const std::thread::id teller = teller_.load();
      if (teller == std::thread::id()) break;
      // Pushed by a callback this thread's telling runs, or a wait that
      // would close a cycle: the teller tells it before it stops.
      if (teller == me || (CallbackDepth::inside() && closes_cycle_else_note_wait())) {
        keep_telling(t);
        mu_.unlock();
        return nullptr;
      }
      auto w = waiters_.insert(t);
      changed_.wait(mu_);
      waiters_.erase(w);
      if (CallbackDepth::inside()) end_wait();
    }
    teller_.store(me);
    keep_telling(t);
    std::exception_ptr first;
    // Until every entry owed is told, or, once this thread's own is, until
    // a thread waits for a later one: that thread goes on in its turn.
    while (told_ <= tell_until_ && (told_ <= t || !waits_for_later())) {
      Entry e = std::move(entries_.front());
      entries_.pop_front();
      mu_.unlock();
      try {
        tell(e);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
      // What the entry holds goes with no lock held.
      { Entry gone(std::move(e)); }
      mu_.lock();
      ++told_;
      if (!waiters_.empty()) changed_.notify_all();
    }
    teller_.store(std::thread::id());
    if (!waiters_.empty()) changed_.notify_all();
    mu_.unlock();
    return first;
  }

  // Whether a thread waits for an entry not told yet.
  bool waits_for_later() const REQUIRES(mu_) {
    return !waiters_.empty() && *waiters_.rbegin() >= told_;
  }

  // The teller goes on until entry `t` was told.
  void keep_telling(Ticket t) REQUIRES(mu_) {
    if (t > tell_until_ || told_ > tell_until_) tell_until_ = t;
  }

  brenvik::AnnotatedMutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
  // Tickets: the next one pushed, and the first not yet told.
  Ticket pushed_ GUARDED_BY(mu_) = 0;
  Ticket told_ GUARDED_BY(mu_) = 0;
  // The last entry the running teller tells before it stops (meaningful
  // while told_ <= it).
  Ticket tell_until_ GUARDED_BY(mu_) = 0;
  // The tickets of the threads waiting for their entry (each told, or
  // the teller gone, wakes them all).
  std::multiset<Ticket> waiters_ GUARDED_BY(mu_);
  std::condition_variable_any changed_;
};

}  // namespace kesu
