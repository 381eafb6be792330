// QueuedSubscribers: one set of subscribers of a document notice (local
// updates, pre-commit, first commit of a peer, peer-id change). Callbacks run
// with no lock held, in ascending id order; one that returns false is
// removed, and one removed is not started again (Subscriber).
//
// Two ways to run them. tell() is one pass, for the sets whose notices the
// document puts in its delivery order (local updates, peer-id changes): the
// queue's teller is the only thread that runs them. emit() is for the
// notices a commit asks before it stores its change (pre-commit, first
// commit), on the committing thread: a notice raised on the thread that is
// already delivering this set (a callback that causes another notice) is
// queued and delivered after the running pass, the latest queued first; one
// raised on another thread meanwhile waits for the pass to end. (A commit
// raises them while it holds the document's commit mark, which turns away
// every other commit of the document until they have run.)
//
// A callback that throws does not end the pass: the others are called, the
// payloads queued meanwhile are delivered, and the first exception is
// rethrown at the end.
//
// A callback may hold a handle of its own document, and dropping the last
// handle commits, which asks this set again (empty(), emit()): a callback
// leaving the set is therefore destroyed only after the set's lock has been
// released, never under it, and only once no pass holds it: its last call
// has ended.
//
// Only the document's translation units instantiate it.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kesu/doc/subscriber.h"
#include "util/thread_annotations.h"

namespace kesu {

template <typename Payload>
class QueuedSubscribers {
 public:
  using Callback = std::function<bool(const Payload&)>;
  using Sub = Subscriber<Callback>;

  QueuedSubscribers() = default;
  QueuedSubscribers(const QueuedSubscribers&) = delete;
  QueuedSubscribers& operator=(const QueuedSubscribers&) = delete;

  // A subscriber added during a pass is called from the next pass on.
  void add(uint64_t id, Callback cb) {
    auto sub = std::make_shared<Sub>(std::move(cb));
    brenvik::MutexLock g(mu_);
    subs_.emplace(id, std::move(sub));
  }

  // Removes the subscriber: no call of it starts once this has returned.
  // Returns it (empty when unknown) for the caller to wait for the calls
  // under way (Subscriber::wait_idle) and to release once it holds no lock
  // of its own: a running pass may still hold it, and then releases it.
  [[nodiscard]] std::shared_ptr<Sub> remove(uint64_t id) {
    std::shared_ptr<Sub> going;
    brenvik::MutexLock g(mu_);
    if (auto node = subs_.extract(id)) {
      going = std::move(node.mapped());
      going->end();
    }
    return going;
  }

  bool empty() const {
    brenvik::MutexLock g(mu_);
    return subs_.empty();
  }

  // One pass over the set with `payload`. REQUIRES: no other pass of this
  // set runs (the document's teller is the only caller).
  void tell(const Payload& payload) {
    std::exception_ptr first;
    run_pass(payload, first);
    if (first) std::rethrow_exception(first);
  }

  void emit(Payload payload) {
    std::exception_ptr first;
    std::vector<Payload> stack;
    stack.push_back(std::move(payload));
    const std::thread::id me = std::this_thread::get_id();
    while (!stack.empty()) {
      Payload cur = std::move(stack.back());
      stack.pop_back();
      {
        brenvik::MutexLock g(mu_);
        while (emitting_ && emitter_ != me) pass_ended_.wait(mu_);
        if (emitting_) {  // re-entered from this thread's pass
          queued_.push_back(std::move(cur));
          continue;
        }
        emitting_ = true;
        emitter_ = me;
      }
      run_pass(cur, first);
      brenvik::MutexLock g(mu_);
      emitting_ = false;
      pass_ended_.notify_all();
      for (auto& q : queued_) stack.push_back(std::move(q));
      queued_.clear();
    }
    if (first) std::rethrow_exception(first);
  }

 private:
  // Calls each subscriber once; the first exception goes to `first`.
  void run_pass(const Payload& payload, std::exception_ptr& first) {
    // Held for the pass: a subscriber that leaves meanwhile goes with the
    // last of these references, with no lock held, after its last call.
    std::vector<std::pair<uint64_t, std::shared_ptr<Sub>>> pass;
    {
      brenvik::MutexLock g(mu_);
      pass.assign(subs_.begin(), subs_.end());
    }
    for (auto& [id, sub] : pass) {
      std::optional<bool> stays;
      try {
        stays = sub->call(payload);
      } catch (...) {
        if (!first) first = std::current_exception();
        continue;
      }
      if (stays.value_or(true)) continue;
      brenvik::MutexLock g(mu_);
      if (auto it = subs_.find(id); it != subs_.end() && it->second == sub) subs_.erase(it);
      sub->end();
    }
  }

  mutable brenvik::AnnotatedMutex mu_;
  std::map<uint64_t, std::shared_ptr<Sub>> subs_ GUARDED_BY(mu_);
  std::vector<Payload> queued_ GUARDED_BY(mu_);
  bool emitting_ GUARDED_BY(mu_) = false;
  std::thread::id emitter_ GUARDED_BY(mu_);
  // Wakes the threads waiting for the running pass to end.
  std::condition_variable_any pass_ended_;
};

}  // namespace kesu
