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
  inner_->doc_subs.push_back({id, std::nullopt, std::make_shared<DocEventCallback>(std::move(cb))});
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
  inner_->doc_subs.push_back({id, idx, std::make_shared<DocEventCallback>(std::move(cb))});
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
  brenvik::MutexLock g(inner_->sub_mu);
  going = inner_->remove_sub(id);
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
  if (!deliver_event(ev, going)) return;
  for (;;) {
    std::optional<DocEvent> next;
    {
      brenvik::MutexLock g(sub_mu);
      if (event_queue.empty()) return;
      next = std::move(event_queue.front());
      event_queue.pop_front();
    }
    (void)deliver_event(*next, going);
  }
}

bool DocInner::deliver_event(DocEvent& ev, GoingCallbacks& going) {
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
  // Subscribers of a container hear of it and of everything below it.
  std::map<ContainerIdx, std::vector<const ContainerEvent*>> routed;
  for (ContainerIdx target : targets) {
    if (routed.count(target)) continue;
    std::vector<const ContainerEvent*> under;
    for (const auto& ce : ev.events)
      if (is_under(ce.idx, target)) under.push_back(&ce);
    if (!under.empty()) routed.emplace(target, std::move(under));
  }
  // A document-event subscriber stays whatever it returns.
  for (const auto& [target, list] : routed) {
    SubscriberEvent se;
    se.batch = &ev;
    se.target = arena.idx_to_id(target);
    se.events = list;
    run_doc_pass(
        target, [&](const DocEventCallback& cb) { (void)cb(se); }, going);
  }
  SubscriberEvent whole;
  whole.batch = &ev;
  for (const auto& ce : ev.events) whole.events.push_back(&ce);
  run_doc_pass(
      std::nullopt, [&](const DocEventCallback& cb) { (void)cb(whole); }, going);
  return true;
}

void DocInner::run_doc_pass(std::optional<ContainerIdx> key,
                            const std::function<void(const DocEventCallback&)>& call,
                            GoingCallbacks& going) {
  const std::thread::id me = std::this_thread::get_id();
  // References to the callbacks of this pass, taken under sub_mu.
  std::vector<std::pair<SubscriptionId, std::shared_ptr<DocEventCallback>>> pass;
  {
    brenvik::MutexLock g(sub_mu);
    // Another thread runs these callbacks: its pass ends first.
    for (auto it = emitting_keys.find(key); it != emitting_keys.end() && it->second != me;
         it = emitting_keys.find(key))
      pass_ended.wait(sub_mu);
    // This thread's own pass of any key would have queued the batch.
    if (emitting_keys.count(key)) throw InternalError(kMsgUnreachable);
    for (const auto& s : doc_subs)
      if (s.target == key) pass.emplace_back(s.id, s.cb);
    if (pass.empty()) return;
    emitting_keys.emplace(key, me);
  }
  struct EndPass {
    DocInner& d;
    std::optional<ContainerIdx> key;
    std::vector<std::pair<SubscriptionId, std::shared_ptr<DocEventCallback>>>& pass;
    GoingCallbacks& going;
    ~EndPass() {
      brenvik::MutexLock g(d.sub_mu);
      for (auto& [id, cb] : pass) {
        // A subscriber still in the set keeps its callback there: dropping
        // this reference under the lock destroys nothing. One that left
        // may hold nothing but this reference: it goes with the emission.
        const bool kept = std::any_of(d.doc_subs.begin(), d.doc_subs.end(),
                                      [&, id = id](const DocSub& s) { return s.id == id; });
        if (kept)
          cb.reset();
        else
          going.push_back(std::move(cb));
      }
      d.emitting_keys.erase(key);
      d.pass_ended.notify_all();
    }
  } end{*this, key, pass, going};
  for (const auto& entry : pass) call(*entry.second);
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
    going.doc_event = std::move(it->cb);
    doc_subs.erase(it);
  }
  going.update = update_subs.remove(id);
  going.pre_commit = pre_commit_subs.remove(id);
  going.first_commit = first_commit_subs.remove(id);
  going.peer_change = peer_change_subs.remove(id);
  return going;
}

}  // namespace kesu
