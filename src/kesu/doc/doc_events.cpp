// Subscriptions and the delivery of events and local updates to them.

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "kesu/change_store/block_encode.h"
#include "kesu/common/internal_error.h"
#include "kesu/common/small_vector.h"
#include "kesu/dag/version_ops.h"
#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/detached_value.h"
#include "kesu/doc/doc_inner.h"
#include "kesu/doc/subscriber_queue.h"
#include "kesu/doc/text_ops.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/encoding/value_checks.h"
#include "kesu/kv_store/mem_store.h"
#include "kesu/oplog/history_cache.h"
#include "kesu/oplog/oplog.h"
#include "kesu/richtext/richtext_state.h"
#include "kesu/slot_arena/invariant.h"
#include "kesu/state/container_state.h"
#include "kesu/state/container_wrapper.h"
#include "kesu/state/doc_state.h"
#include "util/thread_annotations.h"
#include "util/utf8.h"

namespace kesu {

SubscriptionId KesuDoc::subscribe_root(DocEventCallback cb) {
  inner_->ever_subscribed.store(true, std::memory_order_release);
  {
    DocLock g(*inner_);
    inner_->state->set_recording(true);
  }
  brenvik::MutexLock g(inner_->sub_mu);
  SubscriptionId id = inner_->next_sub++;
  inner_->doc_subs.push_back({id, std::nullopt, std::make_shared<DocSubscriber>(std::move(cb))});
  return id;
}

SubscriptionId KesuDoc::subscribe(const ContainerID& target, DocEventCallback cb) {
  inner_->ever_subscribed.store(true, std::memory_order_release);
  ContainerIdx idx;
  {
    DocLock g(*inner_);
    inner_->state->set_recording(true);
    idx = inner_->container(target);
  }
  brenvik::MutexLock g(inner_->sub_mu);
  SubscriptionId id = inner_->next_sub++;
  inner_->doc_subs.push_back({id, idx, std::make_shared<DocSubscriber>(std::move(cb))});
  return id;
}

SubscriptionId KesuDoc::subscribe_local_update(LocalUpdateCallback cb) {
  inner_->ever_subscribed.store(true, std::memory_order_release);
  const SubscriptionId id = inner_->take_sub_id();
  inner_->update_subs.add(id, std::move(cb));
  return id;
}

SubscriptionId KesuDoc::subscribe_pre_commit(PreCommitCallback cb) {
  inner_->ever_subscribed.store(true, std::memory_order_release);
  const SubscriptionId id = inner_->take_sub_id();
  inner_->pre_commit_subs.add(id, [cb = std::move(cb)](const PreCommitPayload& p) {
    return cb(p.summary, p.origin, *p.amend);
  });
  return id;
}

SubscriptionId KesuDoc::subscribe_first_commit_from_peer(FirstCommitCallback cb) {
  inner_->ever_subscribed.store(true, std::memory_order_release);
  const SubscriptionId id = inner_->take_sub_id();
  inner_->first_commit_subs.add(id, std::move(cb));
  return id;
}

SubscriptionId KesuDoc::subscribe_peer_id_change(PeerIdChangeCallback cb) {
  const SubscriptionId id = inner_->take_sub_id();
  inner_->peer_change_subs.add(id, std::move(cb));
  return id;
}

void KesuDoc::unsubscribe(SubscriptionId id) {
  // The callback may hold the document's last handle besides this one; its
  // destruction can commit, which takes the subscriber locks: it goes after
  // they are released.
  RemovedSub going;
  {
    brenvik::MutexLock g(inner_->sub_mu);
    going = inner_->remove_sub(id);
  }
  // From inside a callback a call running on another thread is not waited
  // for: that thread may be waiting for this one (its callback removes one
  // running here, or waits for a pass this thread runs).
  if (!CallbackDepth::inside()) going.wait_idle();
}

void DocInner::emit(std::vector<DocEvent> events, std::vector<Bytes> updates) {
  // Released when this emission ends, after its updates too: see
  // GoingCallbacks.
  GoingCallbacks going;
  // Events first, then the commit's bytes. Each kind of subscriber has its
  // own pass: a local update raised inside a document-event callback is
  // delivered at once, one raised inside a local-update callback waits for
  // that pass to end (latest first).
  for (auto& e : events) emit_event(std::move(e), going);
  for (auto& u : updates) update_subs.emit(std::move(u));
}

void DocInner::emit_event(DocEvent ev, GoingCallbacks& going) {
  // Shared: a pass on another thread may be handed it (run_doc_pass).
  if (!deliver_event(std::make_shared<const DocEvent>(std::move(ev)), going)) return;
  for (;;) {
    std::shared_ptr<const DocEvent> next;
    {
      brenvik::MutexLock g(sub_mu);
      if (event_queue.empty()) return;
      next = std::move(event_queue.front());
      event_queue.pop_front();
    }
    (void)deliver_event(std::move(next), going);
  }
}

bool DocInner::deliver_event(std::shared_ptr<const DocEvent> ev, GoingCallbacks& going) {
  {
    brenvik::MutexLock g(sub_mu);
    // Raised by one of this thread's own callbacks, whichever container it
    // listens to: after the running batch, for every subscriber. A batch a
    // container's subscriber commits builds on the one it is being told,
    // and the whole-document subscribers, whose pass comes last, must hear
    // that one first.
    const std::thread::id me = std::this_thread::get_id();
    for (const auto& [key, thread] : emitting_keys)
      if (thread == me) {
        event_queue.push_back(std::move(ev));
        return false;
      }
  }
  // Only where the subscribers listen.
  std::vector<ContainerIdx> targets;
  {
    brenvik::MutexLock g(sub_mu);
    for (const auto& s : doc_subs)
      if (s.target) targets.push_back(*s.target);
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  // Subscribers of a container hear of it and of everything below it.
  for (ContainerIdx target : targets)
    if (auto under = events_under(target, *ev); !under.empty())
      run_doc_pass(target, ev, std::move(under), going);
  run_doc_pass(std::nullopt, ev, events_under(std::nullopt, *ev), going);
  return true;
}

std::vector<const ContainerEvent*> DocInner::events_under(std::optional<ContainerIdx> key,
                                                          const DocEvent& ev) {
  std::vector<const ContainerEvent*> under;
  for (const auto& ce : ev.events)
    if (!key || is_under(ce.idx, *key)) under.push_back(&ce);
  return under;
}

void DocInner::run_doc_pass(std::optional<ContainerIdx> key,
                            const std::shared_ptr<const DocEvent>& ev,
                            std::vector<const ContainerEvent*> events, GoingCallbacks& going) {
  const std::thread::id me = std::this_thread::get_id();
  {
    brenvik::MutexLock g(sub_mu);
    for (auto it = emitting_keys.find(key); it != emitting_keys.end();
         it = emitting_keys.find(key)) {
      // This thread's own pass of any key would have queued the batch.
      if (it->second == me) throw InternalError(kMsgUnreachable);
      // Inside a callback, this thread may be what that pass waits for.
      if (CallbackDepth::inside()) {
        handed_over[key].push_back(ev);
        return;
      }
      pass_ended.wait(sub_mu);
    }
    if (std::none_of(doc_subs.begin(), doc_subs.end(),
                     [&](const DocSub& s) { return s.target == key; }))
      return;
    emitting_keys.emplace(key, me);
  }
  // Released by the pass when it finds nothing more handed over, or on the
  // way out of a callback that threw.
  struct EndPass {
    DocInner& d;
    std::optional<ContainerIdx> key;
    bool ended = false;
    ~EndPass() {
      if (ended) return;
      brenvik::MutexLock g(d.sub_mu);
      d.emitting_keys.erase(key);
      d.pass_ended.notify_all();
    }
  } end{*this, key};
  // The batch told now, then those handed over meanwhile, in turn.
  const DocEvent* batch = ev.get();
  std::vector<std::shared_ptr<const DocEvent>> handed;
  size_t next = 0;
  for (;;) {
    // References to the subscribers of this round, taken under sub_mu: one
    // added meanwhile hears the next round.
    std::vector<std::shared_ptr<DocSubscriber>> pass;
    {
      brenvik::MutexLock g(sub_mu);
      for (const auto& s : doc_subs)
        if (s.target == key) pass.push_back(s.sub);
    }
    if (!pass.empty() && (!key || !events.empty())) {
      SubscriberEvent se;
      se.batch = batch;
      if (key) se.target = arena.idx_to_id(*key);
      se.events = std::move(events);
      // A document-event subscriber stays whatever it returns.
      for (const auto& sub : pass) (void)sub->call(se);
    }
    // The batches told, released with no lock held.
    std::vector<std::shared_ptr<const DocEvent>> told;
    {
      brenvik::MutexLock g(sub_mu);
      // One still in the set keeps its callback there: dropping this
      // reference under the lock destroys nothing. One that left may hold
      // nothing but this reference: it goes with the emission.
      for (auto& sub : pass)
        if (!sub->active()) going.push_back(std::move(sub));
      pass.clear();
      if (next == handed.size()) {
        told.swap(handed);
        next = 0;
        auto it = handed_over.find(key);
        if (it == handed_over.end()) {
          // Under the same hold that found nothing handed over: a batch
          // handed over later finds the key free.
          emitting_keys.erase(key);
          pass_ended.notify_all();
          end.ended = true;
          break;
        }
        handed = std::move(it->second);
        handed_over.erase(it);
      }
    }
    batch = handed[next++].get();
    events = events_under(key, *batch);
  }
}

bool DocInner::is_under(ContainerIdx c, ContainerIdx target) {
  for (int guard = 0; guard < 1 << 16; ++guard) {
    if (c == target) return true;
    // A container no change placed is under nothing.
    auto p = arena.get_parent(c);
    if (!p.ok() || !*p) return false;
    c = **p;
  }
  return false;
}

RemovedSub DocInner::remove_sub(SubscriptionId id) {
  RemovedSub going;
  auto it =
      std::find_if(doc_subs.begin(), doc_subs.end(), [&](const DocSub& s) { return s.id == id; });
  if (it != doc_subs.end()) {
    it->sub->end();
    going.doc_event = std::move(it->sub);
    doc_subs.erase(it);
  }
  going.update = update_subs.remove(id);
  going.pre_commit = pre_commit_subs.remove(id);
  going.first_commit = first_commit_subs.remove(id);
  going.peer_change = peer_change_subs.remove(id);
  return going;
}

}  // namespace kesu
