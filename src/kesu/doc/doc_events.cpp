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
  // running here, or waits for a notice this thread tells). The callback
  // goes with the last reference to it: here, or where that call ends.
  if (!CallbackDepth::inside()) going.wait_idle();
}

void DocInner::tell(const Notice& n) {
  std::exception_ptr first;
  auto guarded = [&first](auto&& pass) {
    try {
      pass();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  if (n.peer_change) guarded([&] { peer_change_subs.tell(*n.peer_change); });
  for (const DocEvent& e : n.events) tell_event(e, first);
  for (const Bytes& u : n.updates) guarded([&] { update_subs.tell(u); });
  if (first) std::rethrow_exception(first);
}

void DocInner::tell_event(const DocEvent& ev, std::exception_ptr& first) {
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
    if (auto under = events_under(target, ev); !under.empty())
      run_doc_pass(target, ev, std::move(under), first);
  run_doc_pass(std::nullopt, ev, events_under(std::nullopt, ev), first);
}

std::vector<const ContainerEvent*> DocInner::events_under(std::optional<ContainerIdx> key,
                                                          const DocEvent& ev) {
  std::vector<const ContainerEvent*> under;
  for (const auto& ce : ev.events)
    if (!key || is_under(ce.idx, *key)) under.push_back(&ce);
  return under;
}

void DocInner::run_doc_pass(std::optional<ContainerIdx> key, const DocEvent& ev,
                            std::vector<const ContainerEvent*> events, std::exception_ptr& first) {
  // References to the subscribers of this pass, taken under sub_mu: one
  // added meanwhile hears the next batch. One that leaves meanwhile goes
  // with the last of these references, with no lock held, once its call
  // has ended.
  std::vector<std::shared_ptr<DocSubscriber>> pass;
  {
    brenvik::MutexLock g(sub_mu);
    for (const auto& s : doc_subs)
      if (s.target == key) pass.push_back(s.sub);
  }
  if (pass.empty()) return;
  SubscriberEvent se;
  se.batch = &ev;
  if (key) se.target = arena.idx_to_id(*key);
  se.events = std::move(events);
  // A document-event subscriber stays whatever it returns.
  for (const auto& sub : pass) {
    try {
      (void)sub->call(se);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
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
