/*
 * Edits a tree with one leaf per element and answers whole-list reads by walking it. Local
 * operations and diffs both come down to insert and remove, which also keep child_, the map from a
 * child container to its leaf, in step with the tree. A diff has to pass check_diff first: the
 * apply methods fail an invariant on a bad position, possibly after earlier items have already
 * changed the list.
 */
#include "kesu/state/list_state.h"

#include <string>

#include "kesu/slot_arena/invariant.h"

namespace kesu {

namespace {

bool is_list_container(const KesuValue& v) {
  return v.type() == ValueType::Container;
}

}  // namespace

void push_list_values(ListDelta& d, const std::vector<KesuValue>& values, bool from_move) {
  // Cuts the values into arrays of at most kCapacity: with a capacity of eight, 20 values go out
  // as 8, 8 and 4. An empty vector pushes nothing.
  for (size_t i = 0; i < values.size(); i += ArrayVec::kCapacity) {
    ArrayVec a;
    for (size_t j = i; j < values.size() && j < i + ArrayVec::kCapacity; ++j) a.push(values[j]);
    d.push_insert(std::move(a), ListDeltaMeta{from_move});
  }
}

void ListState::insert(size_t pos, std::vector<KesuValue> values, IdFull first) {
  if (pos > len()) invariant_failed(kMsgUnwrapNone);
  for (size_t k = 0; k < values.size(); ++k) {
    IdFull id{first.peer, Lamport(first.lamport + k), Counter(first.counter + int32_t(k))};
    bool child = is_list_container(values[k]);
    std::optional<ContainerID> cid;
    // The container id is copied out first, since the value is moved into the tree before its leaf
    // is known.
    if (child) cid = values[k].as_container();
    Cursor at;
    if (tree_.is_empty()) {
      at = tree_.push({std::move(values[k]), id});
    } else {
      // The previous value changed the tree, so each one gets a fresh query, one place further on.
      ListIndexFinder<KesuValue, IdFull> f(pos + k);
      auto q = tree_.query(f);
      at = tree_.insert_by_path(q->cursor, {std::move(values[k]), id}).first;
    }
    if (cid) child_.insert_or_assign(*cid, at.leaf);
  }
}

std::vector<ContainerID> ListState::remove(size_t pos, size_t n) {
  if (pos + n > len()) invariant_failed(kMsgUnwrapNone);
  std::vector<ContainerID> removed;
  for (size_t k = 0; k < n; ++k) {
    // The position stays at pos because each removal slides the next element into it: removing 2
    // at 1 from [a, b, c, d] takes b, then c.
    ListIndexFinder<KesuValue, IdFull> f(pos);
    auto q = tree_.query(f);
    auto e = tree_.remove_leaf(q->cursor.leaf);
    if (e && is_list_container(e->v)) {
      child_.erase(e->v.as_container());
      removed.push_back(e->v.as_container());
    }
  }
  return removed;
}

std::vector<ContainerID> ListState::apply_local_op(const RawOp& op) {
  if (std::holds_alternative<ListInsertOp>(op.content)) {
    insert(std::get<ListInsertOp>(op.content).pos, op.values, op.id);
    return {};
  }
  if (const auto* d = std::get_if<DeleteOp>(&op.content)) {
    int64_t start = d->start();
    int64_t n = d->abs_len();
    // Returns before the bounds check in remove, so an empty delete is accepted whatever start it
    // names.
    if (n == 0) return {};
    return remove(size_t(start), size_t(n));
  }
  invariant_failed(kMsgUnreachable);
}

// Replays only the lengths: pos is the place in the list being built, n its length so far. With 5
// elements, retain 3 gives pos 3, delete 2 lowers n to 3, and insert 2 raises both to 5. A delete
// of 3 at that place would fail, as 3 + 3 exceeds 5.
KesuResult<void> ListState::check_diff(const ListRawDiff& d) const {
  size_t n = len(), pos = 0;
  for (const auto& it : d.items) {
    switch (it.kind) {
      case ListRawItem::Kind::Retain:
        pos += it.len;
        if (n < pos)
          return Err(KesuError::unknown("list diff retains " + std::to_string(pos) +
                                        " items but state only has " + std::to_string(n)));
        break;
      case ListRawItem::Kind::Insert:
        if (n < pos)
          return Err(KesuError::unknown("list diff inserts at " + std::to_string(pos) +
                                        " but state only has " + std::to_string(n)));
        pos += it.insert_count();
        n += it.insert_count();
        break;
      case ListRawItem::Kind::Delete:
        if (n < pos + it.len)
          return Err(KesuError::unknown("list diff deletes " + std::to_string(it.len) + " at " +
                                        std::to_string(pos) + " but state only has " +
                                        std::to_string(n)));
        n -= it.len;
        break;
    }
  }
  return {};
}

std::vector<KesuValue> ListState::gather(const ListRawItem& item, const SharedArena& arena) const {
  if (!item.range) return item.values;
  if (item.range->second <= item.range->first) return {};
  return arena.get_values(item.range->first, item.range->second);
}

void ListState::apply_diff(const ListRawDiff& d, const SharedArena& arena) {
  size_t cursor = 0;
  for (const auto& it : d.items) {
    switch (it.kind) {
      case ListRawItem::Kind::Retain:
        cursor += it.len;
        break;
      case ListRawItem::Kind::Insert: {
        auto v = gather(it, arena);
        // The count is read before the vector is moved away; the cursor then steps over the new
        // elements, so the next item lands behind them.
        size_t n = v.size();
        insert(cursor, std::move(v), it.id);
        cursor += n;
        break;
      }
      case ListRawItem::Kind::Delete:
        remove(cursor, it.len);
        break;
    }
  }
}

ListDelta ListState::apply_diff_and_convert(const ListRawDiff& d, const SharedArena& arena) {
  ListDelta out;
  size_t cursor = 0;
  for (const auto& it : d.items) {
    switch (it.kind) {
      case ListRawItem::Kind::Retain:
        cursor += it.len;
        out.push_retain(it.len);
        break;
      case ListRawItem::Kind::Insert: {
        auto v = gather(it, arena);
        // Must come before insert, which takes the values by move.
        push_list_values(out, v);
        size_t n = v.size();
        insert(cursor, std::move(v), it.id);
        cursor += n;
        break;
      }
      case ListRawItem::Kind::Delete:
        remove(cursor, it.len);
        out.push_delete(it.len);
        break;
    }
  }
  return out;
}

ListDelta ListState::to_diff() const {
  ListDelta out;
  std::vector<KesuValue> all;
  all.reserve(len());
  for (const auto& e : tree_) all.push_back(e.v);
  push_list_values(out, all);
  return out;
}

KesuValue ListState::get_value() const {
  KesuValue v = KesuValue::list_with_room(len());
  KesuList& l = v.list_mut();
  for (const auto& e : tree_) l.push_back(e.v);
  return v;
}

std::optional<size_t> ListState::child_index(const ContainerID& child) const {
  auto it = child_.find(child);
  if (it == child_.end()) return std::nullopt;
  // Only the leaf is stored, so the position is worked out from the tree's cached lengths on
  // demand, and edits elsewhere in the list need no update of child_.
  return tree_.index_of_leaf(it->second, [](uint64_t c) { return size_t(c); });
}

void ListState::for_each(const std::function<void(const KesuValue&, const IdFull&)>& f) const {
  for (const auto& e : tree_) f(e.v, e.id);
}

}  // namespace kesu
