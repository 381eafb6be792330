// QueuedSubscribers: one set of subscribers of a document notice (local
// updates, pre-commit, first commit of a peer, peer-id change). Callbacks run
// with no lock held, in ascending id order; one that returns false is
// removed, and one removed is not started again (Subscriber). A notice
// raised on the thread that is already delivering this set (a callback that
// causes another notice) is queued and delivered after the running pass, the
// latest queued first. A notice raised on another thread while a pass runs
// waits for the pass to end, unless that thread is itself inside a
// subscriber callback: it may be the one the pass is waiting for (two
// callbacks that commit on two threads), so where the set allows it
// (CrossThread::HandOver) the notice is handed to the running pass, which
// delivers it after its own; a set whose senders need their subscribers'
// answers before going on (pre-commit amendments) waits instead.
//
// A callback may hold a handle of its own document, and dropping the last
// handle commits, which asks this set again (empty(), emit()): a callback
// leaving the set is therefore destroyed only after the set's lock has been
// released, never under it.
//
// Only the document's translation units instantiate it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kesu/doc/subscriber.h"
#include "util/thread_annotations.h"

namespace kesu {

// What a notice raised inside a callback on another thread does while a
// pass of the set runs.
enum class CrossThread { HandOver, Wait };

template <typename Payload>
class QueuedSubscribers {
 public:
  using Callback = std::function<bool(const Payload&)>;
  using Sub = Subscriber<Callback>;

  explicit QueuedSubscribers(CrossThread cross = CrossThread::HandOver) : cross_(cross) {}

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

  void emit(Payload payload) {
    // Subscribers that left the set during this emission: released when it
    // ends, with no lock held and after every queued payload went out (a
    // commit their release makes is told after those).
    std::vector<std::shared_ptr<Sub>> going;
    std::vector<Payload> stack;
    stack.push_back(std::move(payload));
    const std::thread::id me = std::this_thread::get_id();
    while (!stack.empty()) {
      Payload cur = std::move(stack.back());
      stack.pop_back();
      std::vector<std::pair<uint64_t, std::shared_ptr<Sub>>> pass;
      {
        brenvik::MutexLock g(mu_);
        const bool hand_over = cross_ == CrossThread::HandOver && CallbackDepth::inside();
        while (emitting_ && emitter_ != me && !hand_over) pass_ended_.wait(mu_);
        if (emitting_) {  // re-entered from this pass, or handed to another thread's
          queued_.push_back(std::move(cur));
          continue;
        }
        pass.assign(subs_.begin(), subs_.end());
        emitting_ = true;
        emitter_ = me;
      }
      for (auto& [id, sub] : pass) {
        if (sub->call(cur).value_or(true)) continue;
        brenvik::MutexLock g(mu_);
        if (auto it = subs_.find(id); it != subs_.end() && it->second == sub) subs_.erase(it);
        sub->end();
      }
      brenvik::MutexLock g(mu_);
      // One still active is still in the set: dropping this reference
      // destroys nothing. One that left may be held by nothing else.
      for (auto& entry : pass)
        if (!entry.second->active()) going.push_back(std::move(entry.second));
      pass.clear();
      emitting_ = false;
      pass_ended_.notify_all();
      for (auto& q : queued_) stack.push_back(std::move(q));
      queued_.clear();
    }
  }

 private:
  const CrossThread cross_;
  mutable brenvik::AnnotatedMutex mu_;
  std::map<uint64_t, std::shared_ptr<Sub>> subs_ GUARDED_BY(mu_);
  std::vector<Payload> queued_ GUARDED_BY(mu_);
  bool emitting_ GUARDED_BY(mu_) = false;
  std::thread::id emitter_ GUARDED_BY(mu_);
  // Wakes the threads waiting for the running pass to end.
  std::condition_variable_any pass_ended_;
};

}  // namespace kesu
