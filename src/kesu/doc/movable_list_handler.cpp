// The movable-list handler. Callers count elements (user indices); the
// operations it records count every list item, dead positions included (op
// indices), because that is what a replica replaying them sees.
#include "kesu/doc/detached_value.h"
#include "kesu/doc/doc_inner.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/doc/position_error.h"
#include "kesu/encoding/value_checks.h"
#include "kesu/state/list_state.h"

namespace kesu {

namespace movable_list_handler {

// Null both when the container has no state and when its state is of another kind; the callers
// here read null as an empty list.
const MovableListState* state_of(DocInner& d, ContainerIdx idx) REQUIRES(d.mu) {
  const ContainerState* s = d.state_or_null(idx);
  return s ? std::get_if<MovableListState>(s) : nullptr;
}

size_t len_of(DocInner& d, ContainerIdx idx) REQUIRES(d.mu) {
  const auto* s = state_of(d, idx);
  return s ? s->len() : 0;
}

// Called with the lock held, by insert and insert_container. `pos` may equal the length, which
// appends; without a state the length is 0, so only position 0 passes and `s` is not dereferenced.
KesuResult<void> insert(DocInner& d, ContainerIdx idx, size_t pos, KesuValue value) REQUIRES(d.mu) {
  const auto* s = state_of(d, idx);
  const size_t len = s ? s->len() : 0;
  if (pos > len) return Err(out_of_bound_at(pos, len));
  // Before the item of the element now at `pos`; past the last element: at
  // the very end, after any dead positions.
  const size_t op_pos = pos < len ? s->item_at(pos)->first : (s ? s->len_with_dead() : 0);
  std::vector<KesuValue> values{std::move(value)};
  // The op carries the op index, the note the caller's index. With items a, dead, b, an insert at
  // 1 records op index 2, where b stands, and notes 1.
  return d.apply_local(idx, ListInsertOp{0, 0, uint32_t(op_pos)}, std::move(values), [&] {
    return note::ListInsert{pos, 1};
  });
}

KesuResult<void> check_child_kind(ContainerType::Kind kind) {
  if (kind == ContainerType::Kind::Unknown)
    return Err(KesuError::with_text(KesuErrorKind::ArgErr, "unknown container kind"));
  return {};
}

}  // namespace movable_list_handler

namespace mlh = movable_list_handler;

KesuResult<void> MovableListHandler::insert(size_t pos, KesuValue value) {
  if (local_) return detached::list_insert(*local_, pos, std::move(value));
  if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  DocLock g(*doc_, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  return mlh::insert(*doc_, idx_, pos, std::move(value));
}

KesuResult<ContainerID> MovableListHandler::insert_container(size_t pos, ContainerType::Kind kind) {
  if (local_) return Err(detached::misuse());
  if (auto r = mlh::check_child_kind(kind); !r.ok()) return Err(std::move(r).error());
  DocLock g(*doc_, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  // The child's id is built from the peer and counter the insert below is to take, so both steps
  // share one lock: an op recorded in between would take that counter.
  auto next = doc_->next_op_id();
  if (!next.ok()) return Err(std::move(next).error());
  ContainerID child = ContainerID::normal(next->peer, next->counter, kind);
  auto r = mlh::insert(*doc_, idx_, pos, KesuValue(child));
  if (!r.ok()) return Err(std::move(r).error());
  return child;
}

KesuResult<void> MovableListHandler::erase(size_t pos, size_t n) {
  if (local_) return detached::list_erase(*local_, pos, n);
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  const size_t len = mlh::len_of(d, idx_);
  // Compared by subtraction so that a huge `n` cannot wrap past the check: at `pos` 2 of 5
  // elements, `n` may be at most 3. The error names the end of the range, or UINT64_MAX when that
  // sum overflows.
  if (pos > len || n > len - pos)
    return Err(out_of_bound_at(pos + n < pos ? UINT64_MAX : pos + n, len));
  // One item at a time: after each deletion the next element stands at pos.
  for (size_t k = 0; k < n; ++k) {
    // Looked up again each round, since the deletion before it changed the list. A state exists
    // here: the loop runs only when `len` was above 0.
    auto item = mlh::state_of(d, idx_)->item_at(pos);
    if (!item) return Err(out_of_bound_at(pos, len - k));
    auto r = d.apply_local(idx_, DeleteOp{item->second.id(), int64_t(item->first), 1}, {}, [&] {
      return note::ListDelete{DeleteSpan{int64_t(pos), 1}};
    });
    if (!r.ok()) return r;
  }
  return {};
}

KesuResult<void> MovableListHandler::move(size_t from, size_t to) {
  if (local_) return detached::list_move(*local_, from, to);
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  const auto* s = mlh::state_of(d, idx_);
  const size_t len = s ? s->len() : 0;
  if (from >= len) return Err(out_of_bound_at(from, len));
  // `to` is the index the element has after the move, so the length itself is refused, unlike in
  // insert.
  if (to >= len) return Err(out_of_bound_at(to, len));
  if (from == to) return {};
  const size_t from_op = s->item_at(from)->first;
  const IdLp elem = *s->elem_at(from);
  const KesuValue value = s->element(elem)->value;
  // The op index, in the list without the moved item, before which the
  // element lands: before the element that will follow it, or after the
  // last one.
  size_t to_op;
  if (to + 1 < len) {
    // A move towards the front pushes the element at `to` back; one towards the end lands before
    // the element after `to`. In a b c d without dead positions, moving 0 to 2 picks d at op index
    // 3, less 1 for the removed a, so 2: b c a d. Moving 3 to 1 picks b at 1, which the removal
    // does not shift: a d b c.
    const size_t follower = to < from ? to : to + 1;
    const size_t op = s->item_at(follower)->first;
    to_op = op > from_op ? op - 1 : op;
  } else {
    // `from` differs from `to`, the last index, so the moved item stands before the last one. Dead
    // positions after the last element stay behind the moved one, whereas an insert at the end
    // goes after them.
    to_op = s->item_at(len - 1)->first;  // the last item's index, shifted by the removal, + 1
  }
  return d.apply_local(idx_, ListMoveOp{uint32_t(from_op), elem, uint32_t(to_op)}, {}, [&] {
    return note::ListMove{uint32_t(from), uint32_t(to), value};
  });
}

KesuResult<void> MovableListHandler::set(size_t pos, KesuValue value) {
  if (local_) return detached::list_set(*local_, pos, std::move(value));
  if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  const auto* s = mlh::state_of(d, idx_);
  const size_t len = s ? s->len() : 0;
  if (pos >= len) return Err(out_of_bound_at(pos, len));
  const IdLp elem = *s->elem_at(pos);
  // Setting an equal value records no op. Otherwise the op names the element by its id, so no op
  // index is needed.
  if (s->element(elem)->value == value) return {};
  return d.apply_local(idx_, ListSetOp{elem, value}, {}, [&] { return note::ListSet{pos, value}; });
}

std::optional<KesuValue> MovableListHandler::get(size_t pos) const {
  if (local_) return detached::list_get(*local_, pos);
  DocLock g(*doc_);
  const auto* s = mlh::state_of(*doc_, idx_);
  if (!s) return std::nullopt;
  auto elem = s->elem_at(pos);
  if (!elem) return std::nullopt;
  const MovableListElement* e = s->element(*elem);
  if (!e) return std::nullopt;
  return e->value;
}

size_t MovableListHandler::len() const {
  if (local_) return detached::list_len(*local_);
  DocLock g(*doc_);
  return mlh::len_of(*doc_, idx_);
}

}  // namespace kesu
