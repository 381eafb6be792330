// The map, list and counter handlers: edits through the open transaction,
// reads from the state; a detached handler edits its own value.

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "kesu/change_store/block_encode.h"
#include "kesu/common/internal_error.h"
#include "kesu/common/small_vector.h"
#include "kesu/dag/version_ops.h"
#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/detached_value.h"
#include "kesu/doc/doc_inner.h"
#include "kesu/doc/position_error.h"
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

// ---- handlers ------------------------------------------------------------------------

KesuResult<KesuValue> Handler::get_deep_value() const {
  // A set `local_` marks a handler with no document behind it, so this test comes before `doc_` is
  // touched.
  if (local_) return detached::value(*local_);
  // With this flag a poisoned document is seen through poisoned() and comes back as an error. The
  // getters further down return plain values and have no error to carry, so they take the plain
  // lock, which stops the call with DocPoisoned.
  DocLock g(*doc_, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  return doc_->state->get_container_deep_value(idx_);
}

// Runs before the document lock is taken and before a transaction is opened, so a refused kind
// leaves the document as it was.
KesuResult<void> check_child_kind(ContainerType::Kind kind) {
  if (kind == ContainerType::Kind::Unknown)
    return Err(KesuError::with_text(KesuErrorKind::ArgErr, "unknown container kind"));
  return {};
}

KesuResult<void> MapHandler::insert(std::string_view key, KesuValue value) {
  if (local_) return detached::map_insert(*local_, key, std::move(value));
  if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  // Setting a key to the value it already holds succeeds without reaching apply_local, so no op is
  // recorded. ensure_mergeable relies on this when it writes its marker a second time.
  if (const auto* m = state_of<MapState>(d, idx_)) {
    const KesuValue* cur = m->get(key);
    if (cur && *cur == value) return {};
  }
  InternalString k(key);
  // The op is built from `value` as an lvalue before apply_local is entered, which is why the
  // callback may move out of `value` later.
  return d.apply_local(idx_, MapSetOp{k, value}, {}, [&] {
    return note::MapSet{k, std::move(value)};
  });
}

KesuResult<ContainerID> MapHandler::insert_container(std::string_view key,
                                                     ContainerType::Kind kind) {
  if (local_) return Err(detached::misuse());
  if (auto r = check_child_kind(kind); !r.ok()) return Err(std::move(r).error());
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  // The child is named after the transaction's peer and next counter, so a transaction must be
  // open before the id can be built. With peer 7 and next counter 12 the child gets counter 12 of
  // peer 7. The lock stays held until the op is applied, because an edit in between would take
  // that counter.
  if (auto r = d.open_txn(); !r.ok()) return Err(std::move(r).error());
  ContainerID child = ContainerID::normal(d.txn->peer, d.txn->next_counter, kind);
  InternalString k(key);
  // Goes to apply_local directly, since insert() refuses container values. There is no comparison
  // with the current value either: each successful call puts a new child under the key.
  auto r = d.apply_local(idx_, MapSetOp{k, KesuValue(child)}, {}, [&] {
    return note::MapSet{k, KesuValue(child)};
  });
  if (!r.ok()) return Err(std::move(r).error());
  return child;
}

KesuResult<void> MapHandler::erase(std::string_view key) {
  if (local_) {
    detached::map_erase(*local_, key);
    return {};
  }
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  InternalString k(key);
  // A deletion is a MapSetOp without a value. The key is not looked up first, so an absent key
  // takes the same path.
  return d.apply_local(idx_, MapSetOp{k, std::nullopt}, {}, [&] {
    return note::MapSet{k, std::nullopt};
  });
}

std::optional<KesuValue> MapHandler::get(std::string_view key) const {
  if (local_) return detached::map_get(*local_, key);
  std::optional<KesuValue> v;
  {
    // The state's value is copied out while the lock is held. The mergeable lookup below then
    // needs just that copy, the map's id and the key, and runs after the lock is released.
    DocLock g(*doc_);
    if (const auto* m = state_of<MapState>(*doc_, idx_))
      if (const KesuValue* x = m->get(key)) v = *x;
  }
  if (v) v = resolve_mergeable_value(id_, key, std::move(*v));
  return v;
}

KesuResult<ContainerID> MapHandler::ensure_mergeable(std::string_view key,
                                                     ContainerType::Kind kind) {
  if (!is_attached())
    return Err(
        KesuError::with_text(KesuErrorKind::ArgErr, "a detached map has no mergeable children"));
  if (auto r = check_child_kind(kind); !r.ok()) return Err(std::move(r).error());
  // Writing the marker again is no change: insert records nothing when the
  // key holds it already.
  if (auto r = insert(key, KesuValue::binary(mergeable_marker(id_, key, kind))); !r.ok())
    return Err(std::move(r).error());
  // This id is derived from the map's id, the key and the kind, with no peer or counter in it, so
  // repeated calls with the same arguments give the same child, unlike insert_container.
  return ContainerID::new_mergeable_child_id(id_, key, kind);
}

size_t MapHandler::len() const {
  if (local_) return detached::map_len(*local_);
  DocLock g(*doc_);
  const auto* m = state_of<MapState>(*doc_, idx_);
  return m ? m->size() : 0;
}

namespace {

// `check_value`: the value is the caller's, and may not hold a container
// value; checked after the position, which a bad position reports first.
KesuResult<void> list_insert(DocInner& d, ContainerIdx idx, size_t pos, KesuValue value,
                             bool check_value) REQUIRES(d.mu) {
  const auto* l = state_of<ListState>(d, idx);
  size_t len = l ? l->len() : 0;
  // A position equal to the length appends: with 3 elements, 3 is accepted and 4 is refused. A
  // list without state counts as empty and accepts position 0 alone.
  if (pos > len) return Err(out_of_bound_at(pos, len));
  if (check_value)
    if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  std::vector<KesuValue> values{std::move(value)};
  return d.apply_local(idx, ListInsertOp{0, 0, uint32_t(pos)}, std::move(values), [&] {
    return note::ListInsert{pos, 1};
  });
}

}  // namespace

KesuResult<void> ListHandler::insert(size_t pos, KesuValue value) {
  if (local_) return detached::list_insert(*local_, pos, std::move(value));
  DocLock g(*doc_, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  return list_insert(*doc_, idx_, pos, std::move(value), true);
}

KesuResult<ContainerID> ListHandler::insert_container(size_t pos, ContainerType::Kind kind) {
  if (local_) return Err(detached::misuse());
  if (auto r = check_child_kind(kind); !r.ok()) return Err(std::move(r).error());
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  if (auto r = d.open_txn(); !r.ok()) return Err(std::move(r).error());
  ContainerID child = ContainerID::normal(d.txn->peer, d.txn->next_counter, kind);
  // `false` skips the container check, which would refuse the very value this method has to store.
  auto r = list_insert(d, idx_, pos, KesuValue(child), false);
  if (!r.ok()) return Err(std::move(r).error());
  return child;
}

KesuResult<void> ListHandler::erase(size_t pos, size_t n) {
  if (local_) return detached::list_erase(*local_, pos, n);
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  // Deleting nothing succeeds wherever it is asked for.
  if (n == 0) return {};
  const auto* l = state_of<ListState>(d, idx_);
  size_t len = l ? l->len() : 0;
  // The subtraction cannot wrap once `pos <= len` holds, whereas `pos + n` can, so the reported
  // end is capped when it does. With length 5, erasing 4 at position 3 fails as 4 > 2 and reports
  // 7. Passing this test with n above zero also means the list is not empty, so `l` is not null
  // below.
  if (pos > len || n > len - pos)
    return Err(out_of_bound_at(pos + n < pos ? UINT64_MAX : pos + n, len));
  // One op per run of consecutive ids, so that each names its first target.
  std::vector<std::pair<ID, size_t>> runs;
  size_t i = 0;
  // The runs are gathered in full before the first op is applied, because applying one changes the
  // list being walked. Neighbours from one peer with counters 4, 5 and 9 give two runs: 4 with
  // length 2, and 9 with length 1.
  l->for_each([&](const KesuValue&, const IdFull& id) {
    if (i >= pos && i < pos + n) {
      if (!runs.empty() && runs.back().first.peer == id.peer &&
          runs.back().first.counter + Counter(runs.back().second) == id.counter)
        ++runs.back().second;
      else
        runs.push_back({id.id(), 1});
    }
    ++i;
  });
  // Each run is deleted at the same `pos`: once one run is gone, the next has moved down into its
  // place. If a run fails, the runs before it have already been applied.
  for (const auto& [start, len_run] : runs) {
    // The callback gets the length through a plain local, as capturing a structured binding is not
    // portable across compilers.
    const size_t n_run = len_run;
    auto r = d.apply_local(idx_, DeleteOp{start, int64_t(pos), int64_t(len_run)}, {}, [&] {
      return note::ListDelete{DeleteSpan{int64_t(pos), int64_t(n_run)}};
    });
    if (!r.ok()) return r;
  }
  return {};
}

std::optional<KesuValue> ListHandler::get(size_t pos) const {
  if (local_) return detached::list_get(*local_, pos);
  DocLock g(*doc_);
  const auto* l = state_of<ListState>(*doc_, idx_);
  if (!l || pos >= l->len()) return std::nullopt;
  std::optional<KesuValue> out;
  size_t i = 0;
  // Elements are found by counting, and the callback cannot end the walk early, so a read costs a
  // pass over the list.
  l->for_each([&](const KesuValue& v, const IdFull&) {
    if (i++ == pos) out = v;
  });
  return out;
}

size_t ListHandler::len() const {
  if (local_) return detached::list_len(*local_);
  DocLock g(*doc_);
  const auto* l = state_of<ListState>(*doc_, idx_);
  return l ? l->len() : 0;
}

KesuResult<void> CounterHandler::increment(double delta) {
  if (local_) {
    detached::counter_add(*local_, delta);
    return {};
  }
  DocLock g(*doc_, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  // The op carries the amount added, not the resulting total, so the current value is not read
  // first.
  return doc_->apply_local(idx_, CounterOp{delta}, {}, [&] { return note::CounterAdd{delta}; });
}

double CounterHandler::value() const {
  if (local_) return detached::counter_value(*local_);
  DocLock g(*doc_);
  const auto* c = state_of<CounterState>(*doc_, idx_);
  // A counter that has no state yet reads as zero.
  return c ? c->value : 0;
}

}  // namespace kesu
