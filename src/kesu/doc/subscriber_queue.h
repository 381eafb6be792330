// QueuedSubscribers: one set of subscribers of a document notice (pre-commit,
// first commit of a peer, peer-id change). Callbacks run with no lock held,
// in ascending id order; one that returns false is removed. A notice raised
// on the thread that is already delivering this set (a callback that causes
// another notice) is queued and delivered after the running pass, the
// latest queued first; another thread waits for the pass to end.
//
// A callback may hold a handle of its own document, and dropping the last
// handle commits, which asks this set again (empty(), emit()): a callback
// leaving the set is therefore destroyed only after the set's lock has been
// released, never under it.
//
// Only the document's translation unit instantiates it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/thread_annotations.h"

namespace kesu {

template <typename Payload>
class QueuedSubscribers {
 public:
  using Callback = std::function<bool(const Payload&)>;

  // A subscriber added during a pass is called from the next pass on.
  void add(uint64_t id, Callback cb) {
    brenvik::MutexLock g(mu_);
    subs_.emplace(id, std::move(cb));
  }

  // Removes the subscriber; during a pass it is not called again. Returns
  // the callback taken out of the set (empty when the pass holds it, or it
  // is unknown), for the caller to destroy once it holds no lock of its own.
  [[nodiscard]] Callback remove(uint64_t id) {
    Callback going;
    brenvik::MutexLock g(mu_);
    if (auto node = subs_.extract(id)) going = std::move(node.mapped());
    if (emitting_) dropped_.insert(id);
    return going;
  }

  bool empty() const {
    brenvik::MutexLock g(mu_);
    return subs_.empty() && !emitting_;
  }

  void emit(Payload payload) {
    // Callbacks that left the set during this emission: destroyed when it
    // ends, with no lock held and after every queued payload went out (a
    // commit their destruction makes is told after those).
    std::vector<Callback> going;
    std::vector<Payload> stack;
    stack.push_back(std::move(payload));
    while (!stack.empty()) {
      std::map<uint64_t, Callback> taken;
      Payload cur = std::move(stack.back());
      stack.pop_back();
      {
        brenvik::MutexLock g(mu_);
        while (emitting_ && emitter_ != std::this_thread::get_id()) pass_ended_.wait(mu_);
        if (emitting_) {  // re-entered from one of this pass's callbacks
          queued_.push_back(std::move(cur));
          continue;
        }
        taken.swap(subs_);
        emitting_ = true;
        emitter_ = std::this_thread::get_id();
      }
      for (auto it = taken.begin(); it != taken.end();) {
        bool dropped;
        {
          brenvik::MutexLock g(mu_);
          dropped = dropped_.count(it->first) > 0;
        }
        if (dropped || !it->second(cur)) {
          going.push_back(std::move(it->second));
          it = taken.erase(it);
        } else {
          ++it;
        }
      }
      brenvik::MutexLock g(mu_);
      for (auto& [id, cb] : subs_) {
        Callback& slot = taken[id];
        if (slot) going.push_back(std::move(slot));
        slot = std::move(cb);
      }
      for (uint64_t id : dropped_)
        if (auto node = taken.extract(id)) going.push_back(std::move(node.mapped()));
      dropped_.clear();
      subs_.swap(taken);  // what it held was moved out: nothing to destroy here
      emitting_ = false;
      pass_ended_.notify_all();
      for (auto& q : queued_) stack.push_back(std::move(q));
      queued_.clear();
    }
  }

 private:
  mutable brenvik::AnnotatedMutex mu_;
  std::map<uint64_t, Callback> subs_ GUARDED_BY(mu_);
  std::set<uint64_t> dropped_ GUARDED_BY(mu_);
  std::vector<Payload> queued_ GUARDED_BY(mu_);
  bool emitting_ GUARDED_BY(mu_) = false;
  std::thread::id emitter_ GUARDED_BY(mu_);
  // Wakes the threads waiting for the running pass to end.
  std::condition_variable_any pass_ended_;
};

}  // namespace kesu
