/*
 * Keeps a list in which places and values are separate: the tree holds items, and an element, with
 * its value, points to the item it occupies through pos while the item points back through
 * pointed_by. An item without an element is dead, so there are two index spaces: op indexes count
 * dead items, user indexes do not. Local operations and diffs both insert dead items first and
 * then let update_pos attach elements to them. Both must also keep id_to_item_ and child_to_elem_
 * in step with the tree and the elements.
 */
#include "kesu/state/movable_list_state.h"

#include <deque>

#include "kesu/common/internal_error.h"
#include "kesu/slot_arena/invariant.h"
#include "kesu/state/list_state.h"

namespace kesu {

namespace {

using Slots = IncludeDeadLenFinder<IdLp, IdFull>;
using Users = UserLenFinder<IdLp, IdFull>;

bool is_movable_container(const KesuValue& v) {
  return v.type() == ValueType::Container;
}

// A list delta of one retain followed by one change.
ListDelta at(size_t retain) {
  ListDelta d;
  d.push_retain(retain);
  return d;
}

}  // namespace

const MovableListElement* MovableListState::element(const IdLp& id) const {
  auto it = elements_.find(id);
  return it == elements_.end() ? nullptr : &it->second;
}

std::optional<IdFull> MovableListState::item_id(const IdLp& pos) const {
  auto it = id_to_item_.find(pos);
  if (it == id_to_item_.end()) return std::nullopt;
  return tree_.get_elem(it->second).id;
}

// Counts the items before the leaf in one of the two index spaces. In [A, dead, B], B has op index
// 2 and user index 1.
size_t MovableListState::index_of(LeafIndex l, bool user) const {
  return tree_.index_of_leaf(l, [user](const MovableListCache& c) {
    return size_t(user ? c.user_len : c.include_dead_len);
  });
}

std::optional<LeafIndex> MovableListState::leaf_at_op(size_t op_index) const {
  if (op_index >= len_with_dead()) return std::nullopt;
  Slots f(op_index);
  auto q = tree_.query(f);
  if (!q) return std::nullopt;
  return q->cursor.leaf;
}

// The new item is dead, so len_with_dead() grows but len() does not until update_pos gives the
// item an element.
LeafIndex MovableListState::insert_list_item(size_t op_index, IdFull id) {
  if (op_index > len_with_dead()) invariant_failed(kMsgUnwrapNone);
  Cursor c;
  if (tree_.is_empty()) {
    c = tree_.push({std::nullopt, id});
  } else {
    Slots f(op_index);
    auto q = tree_.query(f);
    // At the end the finder lands after the last item.
    Cursor where = q->cursor;
    // Without the offset the new item would go before the last one instead of after it.
    if (op_index == len_with_dead()) where.offset = 1;
    c = tree_.insert_by_path(where, {std::nullopt, id}).first;
  }
  id_to_item_.insert_or_assign(id.idlp(), c.leaf);
  return c.leaf;
}

// Whether an item is held decides its share of user_len, so the change goes through the tree's
// update call; index_of reads those lengths right afterwards.
void MovableListState::set_pointed(LeafIndex l, std::optional<IdLp> by) {
  tree_.update_leaf(l, [&](auto& e) {
    e.pointed_by = by;
    using E = std::decay_t<decltype(e)>;
    return std::pair<std::optional<E>, std::optional<E>>();
  });
}

void MovableListState::remove_item(LeafIndex l) {
  const auto& e = tree_.get_elem(l);
  // The id is read through a reference into the tree, so this comes before the leaf is removed.
  // The element that held the item is left for the caller to deal with.
  id_to_item_.erase(e.id.idlp());
  tree_.remove_leaf(l);
}

std::optional<KesuValue> MovableListState::update_value(const IdLp& elem, KesuValue value,
                                                        IdLp value_id) {
  if (is_movable_container(value)) child_to_elem_.insert_or_assign(value.as_container(), elem);
  auto it = elements_.find(elem);
  if (it == elements_.end()) {
    // The position is a placeholder that matches no item until the caller runs update_pos for the
    // same element.
    elements_.emplace(elem, MovableListElement{std::move(value), value_id, IdLp{0, UINT64_MAX}});
    return std::nullopt;
  }
  KesuValue old = std::move(it->second.value);
  // The new child was registered above, so erasing without this test would lose the mapping when
  // the old and the new value are the same container.
  if (is_movable_container(old) &&
      !(is_movable_container(value) && value.as_container() == old.as_container()))
    child_to_elem_.erase(old.as_container());
  it->second.value = std::move(value);
  it->second.value_id = value_id;
  return old;
}

// Points an element at a new item and reports what changed on screen. With remove_old the former
// item is taken out of the tree, as a local move needs; otherwise it stays as a dead item and is
// returned in old_item. A new_pos that is not in this list is still recorded, but new_item stays
// empty.
MovableListState::PosResult MovableListState::update_pos(const IdLp& elem, IdLp new_pos,
                                                         bool remove_old) {
  PosResult r;
  std::optional<IdLp> old_pos;
  // An item is the insertion or the move of one element: an item another
  // live element holds cannot be this one's (taking it would leave that
  // element's item to a pointer no read can follow).
  const auto ni = id_to_item_.find(new_pos);
  if (ni != id_to_item_.end()) {
    const auto& held = tree_.get_elem(ni->second).pointed_by;
    // A pointer whose element is gone or has moved elsewhere is no conflict and is overwritten
    // below. The throw comes before the first change, so a refused claim leaves the state as it
    // was.
    if (held && !(*held == elem)) {
      auto other = elements_.find(*held);
      if (other != elements_.end() && other->second.pos == new_pos)
        throw InternalError("a movable-list item is claimed by two elements");
    }
  }
  auto it = elements_.find(elem);
  if (it != elements_.end()) {
    // The empty result tells the caller that nothing appeared and nothing was left behind.
    if (it->second.pos == new_pos) return r;
    old_pos = it->second.pos;
    it->second.pos = new_pos;
  } else {
    elements_.emplace(elem, MovableListElement{KesuValue(), IdLp{0, UINT64_MAX}, new_pos});
  }
  if (ni != id_to_item_.end()) {
    // Has to be read before set_pointed marks the item as held.
    r.became_visible = !tree_.get_elem(ni->second).pointed_by.has_value();
    set_pointed(ni->second, elem);
    r.new_item = ni->second;
  }
  if (old_pos) {
    // An element that update_value has just made carries the placeholder position, which is not
    // found here, so no old item is reported for it.
    auto oi = id_to_item_.find(*old_pos);
    if (remove_old) {
      if (oi == id_to_item_.end()) invariant_failed(kMsgUnwrapNone);
      if (tree_.get_elem(oi->second).pointed_by != std::optional<IdLp>(elem))
        invariant_failed("assertion `left == right` failed: moved item not held by its element");
      LeafIndex l = oi->second;
      remove_item(l);
    } else if (oi != id_to_item_.end()) {
      set_pointed(oi->second, std::nullopt);
      r.old_item = oi->second;
    }
  }
  return r;
}

std::vector<ContainerID> MovableListState::apply_local_op(const RawOp& op) {
  std::vector<ContainerID> deleted;
  if (const auto* ins = std::get_if<ListInsertOp>(&op.content)) {
    for (size_t i = 0; i < op.values.size(); ++i) {
      // One id serves as the id of the item, of the element and of its value. Later moves and sets
      // change the element's position and value id but keep the element id.
      IdFull id{op.id.peer, Lamport(op.id.lamport + i), Counter(op.id.counter + int32_t(i))};
      insert_list_item(ins->pos + i, id);
      update_value(id.idlp(), op.values[i], id.idlp());
      update_pos(id.idlp(), id.idlp(), false);
    }
    return deleted;
  }
  if (const auto* d = std::get_if<DeleteOp>(&op.content)) {
    int64_t start = d->start();
    int64_t n = d->abs_len();
    for (int64_t k = 0; k < n; ++k) {
      // The op index stays at start, as each removal brings the next item to it. Dead items count
      // here too and are removed without touching an element.
      auto l = leaf_at_op(size_t(start));
      if (!l) invariant_failed(kMsgUnwrapNone);
      // Copied out, because remove_item destroys the tree element that holds it.
      auto pb = tree_.get_elem(*l).pointed_by;
      remove_item(*l);
      if (pb) {
        auto e = elements_.find(*pb);
        if (e != elements_.end()) {
          if (is_movable_container(e->second.value)) {
            deleted.push_back(e->second.value.as_container());
            child_to_elem_.erase(e->second.value.as_container());
          }
          elements_.erase(e);
        }
      }
    }
    return deleted;
  }
  if (const auto* mv = std::get_if<ListMoveOp>(&op.content)) {
    // The old item is still in the list when the new one goes in. Moving A from 0 to 2 in [A, B,
    // C] inserts at 3 and then removes the old item, which leaves [B, C, A]. Moving towards the
    // front needs no correction.
    insert_list_item(mv->to > mv->from ? mv->to + 1 : mv->to, op.id);
    update_pos(mv->elem_id, op.id.idlp(), true);
    return deleted;
  }
  if (const auto* set = std::get_if<ListSetOp>(&op.content)) {
    auto old = update_value(set->elem_id, set->value, op.id.idlp());
    // Setting the same container again deletes no child.
    if (old && is_movable_container(*old) &&
        !(is_movable_container(set->value) && set->value.as_container() == old->as_container()))
      deleted.push_back(old->as_container());
    return deleted;
  }
  invariant_failed(kMsgUnreachable);
}

// Gives the number of visible items before an op index. A dead item maps to the user index of the
// next visible one: in [A, dead, B] the op indexes 1 and 2 both give 1.
size_t MovableListState::op_to_user(size_t op_index) const {
  if (op_index == len_with_dead()) return len();
  if (op_index > len_with_dead()) invariant_failed("op index beyond the list");
  auto l = leaf_at_op(op_index);
  return index_of(*l, true);
}

// Applies the diff in four passes and composes one event delta on the way. Each event step is
// written against the list as the earlier steps left it, so the order of the compose calls
// matters. The diff is taken by value because the first pass fills in its element updates.
ListDelta MovableListState::apply_diff_and_convert(MovableListInnerDelta d, DiffMode mode) {
  ListDelta ev;
  struct Moved {
    size_t index;
    KesuValue value;
  };
  // Elements whose item a deletion took, with the value they had; a later insertion of an equal
  // value is then reported as a move.
  std::unordered_map<IdLp, Moved, IdLpHash> maybe_moved;

  // 1. Deletions, against the list as the diff found it.
  size_t i = 0;
  for (const auto& item : d.list) {
    if (item.kind == MovableListListItem::Kind::Retain) {
      i += item.len;
    } else if (item.kind == MovableListListItem::Kind::Delete) {
      // Both ends are converted before anything is removed, and the difference counts visible
      // items only: three items of which one is dead give an event that deletes two.
      size_t us = op_to_user(i), ue = op_to_user(i + item.len);
      ListDelta step = at(us);
      step.push_delete(ue - us);
      ev.compose(step);
      size_t counter = us;
      for (size_t k = 0; k < item.len; ++k) {
        // The index i does not advance during a deletion, because the following items move up to
        // it.
        auto l = leaf_at_op(i);
        if (!l) invariant_failed("op index beyond the list");
        auto pb = tree_.get_elem(*l).pointed_by;
        remove_item(*l);
        if (!pb) continue;
        auto e = elements_.find(*pb);
        if (e == elements_.end()) invariant_failed("no entry found for key");
        maybe_moved.insert_or_assign(*pb, Moved{counter, e->second.value});
        if (mode != DiffMode::Checkout) {
          // The element is about to be erased, yet its update may carry only a value or only a
          // position. The absent half is taken from the old element here, since an element not in
          // the state needs both in the third pass. A checkout diff is used as given.
          if (auto de = d.elements.find(*pb); de != d.elements.end()) {
            if (!de->second.value_id) {
              de->second.value = e->second.value;
              de->second.value_id = e->second.value_id;
              de->second.value_updated = false;
            }
            if (!de->second.pos) de->second.pos = e->second.pos;
          }
        }
        if (is_movable_container(e->second.value))
          child_to_elem_.erase(e->second.value.as_container());
        elements_.erase(e);
        ++counter;
      }
      // The visible items met in the loop must add up to the range announced in the event.
      if (counter != ue) invariant_failed("assertion `left == right` failed: deleted items");
    }
  }
  // 2. Insertions: new items are dead until an element takes them.
  i = 0;
  // Deletions are skipped, as their items are already gone: retain 2, delete 1, insert 2 puts the
  // new items at op indexes 2 and 3.
  for (const auto& item : d.list) {
    if (item.kind == MovableListListItem::Kind::Retain) {
      i += item.len;
    } else if (item.kind == MovableListListItem::Kind::Insert) {
      for (size_t k = 0; k < item.ids.size(); ++k) insert_list_item(i + k, item.ids[k]);
      i += item.ids.size();
    }
  }
  // 3. Element updates.
  auto insert_event = [&](size_t index, const KesuValue& v, bool from_move) {
    ListDelta step = at(index);
    push_list_values(step, {v}, from_move);
    ev.compose(step);
  };
  auto delete_event = [&](size_t index) {
    ListDelta step = at(index);
    step.push_delete(1);
    ev.compose(step);
  };
  // Matches an insertion with an earlier deletion of the same element. The match is used up on
  // success; with a different value the entry stays and the insertion does not count as a move.
  auto take_moved = [&](const IdLp& id, const KesuValue& v) {
    auto m = maybe_moved.find(id);
    if (m == maybe_moved.end() || !(m->second.value == v)) return false;
    maybe_moved.erase(m);
    return true;
  };
  for (auto& [id, delta] : d.elements) {
    auto e = elements_.find(id);
    if (e != elements_.end()) {
      // An import takes the incoming value only if its id is greater than the current one; the
      // other modes take it as it is. The position test further down follows the same rule.
      const bool value_wins =
          delta.value_id && (mode != DiffMode::Import || e->second.value_id < *delta.value_id);
      // An equal value shows no change, but the op that wrote it still
      // becomes the element's: concurrent sets are ordered by it later, and
      // a state saved at a version may name only that version's ops.
      if (value_wins && delta.value == e->second.value) e->second.value_id = *delta.value_id;
      if (value_wins && !(delta.value == e->second.value)) {
        update_value(id, delta.value, *delta.value_id);
        auto item = id_to_item_.find(e->second.pos);
        // Observers hear of the new value only if the element's item is in the list and points
        // back to it. The replacement is a delete and an insert at the same user index.
        if (item != id_to_item_.end() && tree_.get_elem(item->second).pointed_by == id) {
          size_t u = index_of(item->second, true);
          ListDelta step = at(u);
          step.push_delete(1);
          push_list_values(step, {delta.value}, false);
          ev.compose(step);
        }
      }
      if (delta.pos && !(*delta.pos == e->second.pos) &&
          (mode != DiffMode::Import || e->second.pos < *delta.pos)) {
        auto r = update_pos(id, *delta.pos, false);
        std::optional<size_t> new_index, old_index;
        bool visible = false;
        if (r.became_visible && r.old_item) {
          // The event inserts before it deletes, while these indexes are read with the old item
          // already dead. Moving X to the end of [X, B, C] gives ni 2 and oi 0, so it inserts at 3
          // and deletes at 0. Moving towards the front needs no shift, since oi already counts the
          // new item.
          size_t ni = index_of(*r.new_item, true), oi = index_of(*r.old_item, true);
          new_index = ni > oi ? ni + 1 : ni;
          old_index = oi;
          visible = true;
        } else if (r.became_visible) {
          new_index = index_of(*r.new_item, true);
          visible = true;
        } else if (r.old_item) {
          old_index = index_of(*r.old_item, true);
        }
        if (new_index) {
          const KesuValue& cur = elements_.at(id).value;
          // Unless an earlier deletion matches, this counts as a move only when the old place was
          // visible and the update brought no new value.
          bool from_move = take_moved(id, cur) || (old_index && !delta.value_updated);
          insert_event(*new_index, cur, from_move);
        }
        if (old_index) delete_event(*old_index);
        // No item took the element at its new position, so it leaves the state together with its
        // child mapping.
        if (!visible) {
          auto ee = elements_.find(id);
          if (is_movable_container(ee->second.value))
            child_to_elem_.erase(ee->second.value.as_container());
          elements_.erase(ee);
        }
      }
      continue;
    }
    // An element unknown to the state can only be built from a full update with both a value and a
    // position.
    if (!delta.pos || !delta.value_id) invariant_failed(kMsgUnwrapNone);
    // The value goes first: it creates the element, and update_pos then finds it and replaces the
    // placeholder position.
    update_value(id, delta.value, *delta.value_id);
    auto r = update_pos(id, *delta.pos, false);
    if (r.became_visible) {
      // Placed again: whatever its value now, step 4 must not take it away
      // (an occupied item without its element would break every read).
      bool from_move = take_moved(id, delta.value);
      maybe_moved.erase(id);
      insert_event(index_of(*r.new_item, true), delta.value, from_move);
    } else {
      // The element was created just above but is not shown by an item, so both it and its child
      // mapping are taken back.
      auto ee = elements_.find(id);
      if (is_movable_container(ee->second.value))
        child_to_elem_.erase(ee->second.value.as_container());
      elements_.erase(ee);
    }
  }
  // 4. Elements whose item went away and that nothing placed again.
  for (auto& [id, m] : maybe_moved) {
    (void)m;
    auto ee = elements_.find(id);
    if (ee == elements_.end()) continue;
    if (is_movable_container(ee->second.value))
      child_to_elem_.erase(ee->second.value.as_container());
    elements_.erase(ee);
  }
  return ev;
}

ListDelta MovableListState::to_diff() const {
  ListDelta d;
  auto v = get_value();
  // Built from get_value, so dead items do not show up in the delta.
  std::vector<KesuValue> all(v.as_list().begin(), v.as_list().end());
  push_list_values(d, all);
  return d;
}

KesuValue MovableListState::get_value() const {
  KesuValue v = KesuValue::list_with_room(len());
  KesuList& l = v.list_mut();
  for (const auto& item : tree_) {
    // Dead items have no value and are passed over; a held item whose element is absent breaks the
    // link between the two and stops the read.
    if (!item.pointed_by) continue;
    auto e = elements_.find(*item.pointed_by);
    if (e == elements_.end()) invariant_failed("no entry found for key");
    l.push_back(e->second.value);
  }
  return v;
}

std::optional<IdLp> MovableListState::elem_at(size_t user_index) const {
  if (user_index >= len()) return std::nullopt;
  Users f(user_index);
  auto q = tree_.query(f);
  if (!q) return std::nullopt;
  return tree_.get_elem(q->cursor.leaf).pointed_by;
}

// Translates a user index into the op index and id of the same item: in [A, dead, B] user index 1
// gives op index 2.
std::optional<std::pair<size_t, IdFull>> MovableListState::item_at(size_t user_index) const {
  if (user_index >= len()) return std::nullopt;
  Users f(user_index);
  auto q = tree_.query(f);
  if (!q) return std::nullopt;
  return std::pair(index_of(q->cursor.leaf, false), tree_.get_elem(q->cursor.leaf).id);
}

std::optional<size_t> MovableListState::child_index(const ContainerID& child) const {
  auto c = child_to_elem_.find(child);
  if (c == child_to_elem_.end()) return std::nullopt;
  auto e = elements_.find(c->second);
  // The mapping counts only while the element's current value is this very child; otherwise the
  // child is reported as absent.
  if (e == elements_.end() || !is_movable_container(e->second.value) ||
      !(e->second.value.as_container() == child))
    return std::nullopt;
  auto item = id_to_item_.find(e->second.pos);
  if (item == id_to_item_.end()) return std::nullopt;
  if (tree_.get_elem(item->second).pointed_by != std::optional<IdLp>(c->second))
    invariant_failed("assertion `left == right` failed: child item held by another element");
  return index_of(item->second, true);
}

// Appends one item at the end, so a caller has to give the items in list order. Without an element
// the item is dead. The element's pos is stored as given and not compared with the item, so the
// two have to match already.
void MovableListState::push_decoded(IdFull item,
                                    std::optional<std::pair<IdLp, MovableListElement>> elem) {
  std::optional<IdLp> by;
  if (elem) by = elem->first;
  Cursor c = tree_.push({by, item});
  id_to_item_.insert_or_assign(item.idlp(), c.leaf);
  if (elem) {
    // The child id is read before the element is moved into the map.
    if (is_movable_container(elem->second.value))
      child_to_elem_.insert_or_assign(elem->second.value.as_container(), elem->first);
    elements_.insert_or_assign(elem->first, std::move(elem->second));
  }
}

}  // namespace kesu
