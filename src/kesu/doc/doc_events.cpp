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
  inner_->doc_subs.push_back({id, std::nullopt, std::move(cb)});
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
  inner_->doc_subs.push_back({id, idx, std::move(cb)});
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
  // The copies of the document-event callbacks that ran: one may hold the
  // document's last handle, and its destruction commits; that commit's batch
  // and bytes come after everything this emission tells, so the copies go
  // only when it ends.
  std::vector<DocSub> ran;
  // Events first, then the commit's bytes. Each kind of subscriber has its
  // own pass: a local update raised inside a document-event callback is
  // delivered at once, one raised inside a local-update callback waits for
  // that pass to end (latest first).
  for (auto& e : events) emit_event(std::move(e), ran);
  for (auto& u : updates) update_subs.emit(std::move(u));
}

void DocInner::emit_event(DocEvent ev, std::vector<DocSub>& ran) {
  if (!deliver_event(ev, ran)) return;
  for (;;) {
    std::optional<DocEvent> next;
    {
      brenvik::MutexLock g(sub_mu);
      if (event_queue.empty()) return;
      next = std::move(event_queue.front());
      event_queue.pop_front();
    }
    (void)deliver_event(*next, ran);
  }
}

bool DocInner::deliver_event(DocEvent& ev, std::vector<DocSub>& ran) {
  // Only where the subscribers listen: their callbacks are copied by the
  // passes that run them.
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
  {
    brenvik::MutexLock g(sub_mu);
    const std::thread::id me = std::this_thread::get_id();
    auto mine = [&](std::optional<ContainerIdx> key) REQUIRES(sub_mu) {
      auto it = emitting_keys.find(key);
      return it != emitting_keys.end() && it->second == me;
    };
    // Raised by one of this thread's own callbacks: after the running pass.
    bool nested = mine(std::nullopt);
    for (const auto& [target, list] : routed) nested = nested || mine(target);
    if (nested) {
      event_queue.push_back(std::move(ev));
      return false;
    }
  }
  // A document-event subscriber stays whatever it returns.
  for (const auto& [target, list] : routed) {
    SubscriberEvent se;
    se.batch = &ev;
    se.target = arena.idx_to_id(target);
    se.events = list;
    run_doc_pass(
        target, [&](const DocSub& s) { (void)s.cb(se); }, ran);
  }
  SubscriberEvent whole;
  whole.batch = &ev;
  for (const auto& ce : ev.events) whole.events.push_back(&ce);
  run_doc_pass(
      std::nullopt, [&](const DocSub& s) { (void)s.cb(whole); }, ran);
  return true;
}

void DocInner::run_doc_pass(std::optional<ContainerIdx> key,
                            const std::function<void(const DocSub&)>& call,
                            std::vector<DocSub>& ran) {
  const std::thread::id me = std::this_thread::get_id();
  // This pass's copies are ran[first, end): nothing else adds to `ran`
  // while they run (an emission a callback raises has its own).
  const size_t first = ran.size();
  {
    brenvik::MutexLock g(sub_mu);
    // Another thread runs these callbacks: its pass ends first.
    for (auto it = emitting_keys.find(key); it != emitting_keys.end() && it->second != me;
         it = emitting_keys.find(key))
      pass_ended.wait(sub_mu);
    // This thread's own pass of the key would have queued the batch.
    if (emitting_keys.count(key)) throw InternalError(kMsgUnreachable);
    for (const auto& s : doc_subs)
      if (s.target == key) ran.push_back(s);
    if (ran.size() == first) return;
    emitting_keys.emplace(key, me);
  }
  struct EndPass {
    DocInner& d;
    std::optional<ContainerIdx> key;
    ~EndPass() {
      brenvik::MutexLock g(d.sub_mu);
      d.emitting_keys.erase(key);
      d.pass_ended.notify_all();
    }
  } end{*this, key};
  const size_t last = ran.size();
  for (size_t i = first; i < last; ++i) call(ran[i]);
}

bool DocInner::is_under(ContainerIdx c, ContainerIdx target) {
  for (int guard = 0; guard < 1 << 16; ++guard) {
    if (c == target) return true;
    auto p = arena.get_parent(c);
    if (!p || !*p) return false;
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
