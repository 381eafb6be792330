// Subscriptions and the delivery of events and local updates to them.

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "kesu/slot_arena/invariant.h"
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
#include "kesu/state/container_state.h"
#include "kesu/state/container_wrapper.h"
#include "kesu/state/doc_state.h"
#include "util/thread_annotations.h"
#include "util/utf8.h"

namespace kesu {

SubscriptionId KesuDoc::subscribe_root(DocEventCallback cb) {
  inner_->ever_subscribed.store(true, std::memory_order_release);
  {
    brenvik::MutexLock g(inner_->mu);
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
    brenvik::MutexLock g(inner_->mu);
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
  brenvik::MutexLock g(inner_->sub_mu);
  SubscriptionId id = inner_->next_sub++;
  inner_->update_subs.emplace_back(id, std::move(cb));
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
  brenvik::MutexLock g(inner_->sub_mu);
  inner_->remove_sub(id);
}

void DocInner::emit(std::vector<DocEvent> events, std::vector<Bytes> updates) {
  if (events.empty() && updates.empty()) {
    // Nothing new; only a queue left by a callback's own commit waits.
    brenvik::MutexLock g(sub_mu);
    if (emitting || (event_queue.empty() && update_queue.empty())) return;
  }
  {
    brenvik::MutexLock g(sub_mu);
    for (auto& e : events) event_queue.push_back(std::move(e));
    for (auto& u : updates) update_queue.push_back(std::move(u));
    // A callback that edits and commits lands here again: its batch is
    // queued and delivered after the current one, by the outer loop.
    if (emitting) return;
    emitting = true;
  }
  // Local updates raised while a pass runs wait in update_queue; after the
  // pass they go onto this stack in the order they came and are delivered
  // from its top: latest first.
  std::vector<Bytes> update_stack;
  for (;;) {
    std::optional<DocEvent> ev;
    std::optional<Bytes> up;
    std::vector<DocSub> subs;
    std::vector<std::pair<SubscriptionId, LocalUpdateCallback>> usubs;
    {
      brenvik::MutexLock g(sub_mu);
      if (!event_queue.empty()) {
        ev = std::move(event_queue.front());
        event_queue.pop_front();
        subs = doc_subs;
      } else {
        for (auto& u : update_queue) update_stack.push_back(std::move(u));
        update_queue.clear();
        if (update_stack.empty()) {
          emitting = false;
          return;
        }
        up = std::move(update_stack.back());
        update_stack.pop_back();
        usubs = update_subs;
      }
    }
    if (ev) {
      // Subscribers of a container hear of it and of everything below it;
      // then the whole-document subscribers hear of the whole batch. A
      // document-event subscriber stays whatever it returns.
      for (const auto& s : subs) {
        if (!s.target) continue;
        SubscriberEvent se;
        se.batch = &*ev;
        se.target = arena.idx_to_id(*s.target);
        for (const auto& ce : ev->events)
          if (is_under(ce.idx, *s.target)) se.events.push_back(&ce);
        if (se.events.empty()) continue;
        (void)s.cb(se);
      }
      for (const auto& s : subs) {
        if (s.target) continue;
        SubscriberEvent se;
        se.batch = &*ev;
        for (const auto& ce : ev->events) se.events.push_back(&ce);
        (void)s.cb(se);
      }
    } else {
      std::vector<SubscriptionId> done;
      for (const auto& [id, cb] : usubs)
        if (!cb(*up)) done.push_back(id);
      if (!done.empty()) {
        brenvik::MutexLock g(sub_mu);
        for (SubscriptionId id : done) remove_sub(id);
      }
    }
  }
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

void DocInner::remove_sub(SubscriptionId id) {
  std::erase_if(doc_subs, [&](const DocSub& s) { return s.id == id; });
  std::erase_if(update_subs, [&](const auto& s) { return s.first == id; });
  pre_commit_subs.remove(id);
  first_commit_subs.remove(id);
  peer_change_subs.remove(id);
}

}  // namespace kesu
