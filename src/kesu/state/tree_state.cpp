/*
 * Holds a movable tree as two linked structures: trees_ maps each node to its parent, position and
 * last move, and children_ maps each parent to its ordered list of child nodes. Local ops and
 * diffs both change them through mov, which updates the pair together; undoing a creation removes
 * a node from both. Deleting only moves a node under a special deleted parent, so whether a node
 * is alive is found by walking up its parents. Diffs become events by comparing the node before
 * and after each item, and the readers walk children_ downward with explicit stacks or a queue.
 */
#include "kesu/state/tree_state.h"

#include <algorithm>
#include <deque>

#include "kesu/slot_arena/invariant.h"

namespace kesu {

namespace {

// Used wherever a node has no position of its own: in the sort key of its sibling list, in events
// and in values. The record itself keeps the missing position as missing.
const Bytes kDefaultPosition{0x80};

// Two lower-case digits per byte, high half first, so the text sorts the same way as the bytes do.
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

}  // namespace

// The counter comes first, then the peer: peer 7 with counter 3 gives "3@7".
std::string tree_id_text(TreeID t) {
  return std::to_string(t.counter) + "@" + std::to_string(t.peer);
}

namespace {

// The map of one node, its children's maps already built.
KesuValue node_map(TreeID id, const TreeParentId& parent, size_t index, const Bytes& position,
                   KesuValue children) {
  KesuValue parent_value;
  switch (parent.kind) {
    case TreeParentId::Kind::Node:
      parent_value = KesuValue::string(tree_id_text(parent.node));
      break;
    case TreeParentId::Kind::Deleted:
      // The deleted parent has no node id, so the largest peer and counter stand for it, written
      // "2147483647@18446744073709551615".
      parent_value = KesuValue::string(tree_id_text(TreeID{UINT64_MAX, INT32_MAX}));
      break;
    case TreeParentId::Kind::Root:
      break;
  }
  std::vector<std::pair<std::string, KesuValue>> m;
  m.reserve(6);
  m.emplace_back("id", KesuValue::string(tree_id_text(id)));
  m.emplace_back("parent", std::move(parent_value));
  m.emplace_back("meta", KesuValue(ContainerID::tree_meta(id)));
  m.emplace_back("index", KesuValue(int64_t(index)));
  m.emplace_back("fractional_index", KesuValue::string(hex(position)));
  m.emplace_back("children", std::move(children));
  return KesuValue::map_from_pairs(std::move(m));
}

}  // namespace

KesuValue TreeNode::to_value() const {
  // Without recursion: a deep tree must not exhaust the stack.
  struct Frame {
    const TreeNode* node;
    size_t next = 0;
    KesuValue kids;
  };
  std::vector<Frame> stack;
  stack.push_back({this, 0, KesuValue::list({})});
  while (true) {
    // This reference dies with the next push or pop of the stack, so each path finishes with the
    // frame first: the child index is advanced before the push, and the child list is moved out
    // before the pop.
    Frame& f = stack.back();
    if (f.next < f.node->children.size()) {
      const TreeNode* c = &f.node->children[f.next++];
      stack.push_back({c, 0, KesuValue::list({})});
      continue;
    }
    const TreeNode& n = *f.node;
    KesuValue v = node_map(n.id, n.parent, n.index, n.fractional_index, std::move(f.kids));
    stack.pop_back();
    if (stack.empty()) return v;
    stack.back().kids.list_mut().push_back(std::move(v));
  }
}

// A parent without an entry yields one shared empty list, so callers can iterate without a check.
// remove_child drops lists that run empty, so a missing entry and no children mean the same.
const NodeChildren& TreeState::children(const TreeParentId& p) const {
  static const NodeChildren none;
  auto it = children_.find(p);
  return it == children_.end() ? none : it->second;
}

void TreeState::remove_child(const TreeParentId& p, TreeID t) {
  auto it = children_.find(p);
  if (it == children_.end()) return;
  it->second.delete_child(t);
  if (it->second.empty()) children_.erase(it);
}

// Walks up from the proposed parent looking for the node. A node counts as its own ancestor, so a
// move under itself is caught too. With B under A, moving A under B visits B, then A, and answers
// true. A node without a record cannot close a cycle and gives false.
bool TreeState::is_ancestor_of(TreeID node, const TreeParentId& parent) const {
  if (!trees_.count(node) || !parent.is_node()) return false;
  TreeParentId cur = parent;
  // A walk without a loop visits each record at most once, so running out of this budget proves
  // that the parents form a cycle.
  size_t guard = trees_.size() + 1;
  while (cur.is_node()) {
    if (cur.node == node) return true;
    auto it = trees_.find(cur.node);
    if (it == trees_.end()) return false;
    if (it->second.parent.is_node() && it->second.parent.node == cur.node)
      invariant_failed("is_ancestor_of loop");
    cur = it->second.parent;
    if (guard-- == 0) invariant_failed("is_ancestor_of loop");
  }
  return false;
}

KesuResult<void> TreeState::mov(TreeID target, TreeParentId parent, IdFull op,
                                std::optional<Bytes> position, bool with_check) {
  // Both checks run before anything is written, so a refused move leaves the state unchanged. The
  // root and the deleted parent pass them, not being nodes.
  if (with_check) {
    if (parent.is_node() && !trees_.count(parent.node))
      return Err(KesuError::tree(KesuTreeError::parent_not_found(parent.node)));
    if (is_ancestor_of(target, parent)) return Err(KesuError::tree(KesuTreeError::cyclic_move()));
  }
  // The old entry must go first, while the record still names the old parent; otherwise the node
  // would stay in two lists, or a move within one parent would remove the new entry.
  if (auto it = trees_.find(target); it != trees_.end()) remove_child(it->second.parent, target);
  // The op id is part of the key, so siblings that share a position can still be told apart.
  children_[parent].insert_child({position ? *position : kDefaultPosition, op.idlp()}, target);
  trees_.insert_or_assign(target, TreeNodeRecord{parent, std::move(position), op});
  return {};
}

// Gives nothing when the node or one of its ancestors has no record. Descendants of a deleted node
// keep their own parent, so the answer has to come from the top of the chain: with C under B and B
// under the deleted parent, C is deleted as well.
std::optional<bool> TreeState::is_node_deleted(TreeID t) const {
  TreeID cur = t;
  size_t guard = trees_.size() + 1;
  while (true) {
    auto it = trees_.find(cur);
    if (it == trees_.end()) return std::nullopt;
    const auto& p = it->second.parent;
    if (p.kind == TreeParentId::Kind::Root) return false;
    if (p.kind == TreeParentId::Kind::Deleted) return true;
    cur = p.node;
    if (guard-- == 0) invariant_failed("is_ancestor_of loop");
  }
}

std::optional<uint32_t> TreeState::index_of(TreeID t) const {
  auto it = trees_.find(t);
  // Only direct children of the deleted parent are refused; a node deeper in a deleted subtree
  // still has its index among its siblings.
  if (it == trees_.end() || it->second.parent.kind == TreeParentId::Kind::Deleted)
    return std::nullopt;
  auto c = children_.find(it->second.parent);
  if (c == children_.end()) return std::nullopt;
  auto i = c->second.index_of(t);
  if (!i) return std::nullopt;
  return uint32_t(*i);
}

KesuResult<std::vector<ContainerID>> TreeState::apply_local_op(const RawOp& op) {
  const auto* t = std::get_if<std::shared_ptr<const TreeOp>>(&op.content);
  if (!t || !*t) invariant_failed(kMsgUnreachable);
  const TreeOp& o = **t;
  std::vector<ContainerID> deleted;
  if (o.kind == TreeOp::Kind::Delete) {
    auto r = mov(o.target, TreeParentId::deleted(), op.id, std::nullopt, true);
    if (!r.ok()) return Err(std::move(r).error());
    deleted.push_back(ContainerID::tree_meta(o.target));
    return deleted;
  }
  // Creating and moving take the same path, since mov adds the record or replaces it.
  auto r = mov(o.target, TreeParentId::from_op(o.parent), op.id, o.position, true);
  if (!r.ok()) return Err(std::move(r).error());
  return deleted;
}

void TreeState::apply_diff(const TreeDelta& d, DiffMode mode) {
  (void)apply_diff_and_convert(d, mode);
}

std::vector<TreeDiffItem> TreeState::apply_diff_and_convert(const TreeDelta& d, DiffMode mode) {
  using A = TreeDeltaItem::Action;
  using E = TreeDiffItem::Action;
  // In these modes creates and moves are checked, and one that fails is skipped without an event.
  // In the other modes they are applied unchecked.
  bool import = mode == DiffMode::Import || mode == DiffMode::ImportGreaterUpdates;
  std::vector<TreeDiffItem> out;
  auto alive = [&](TreeID t) {
    auto s = is_node_deleted(t);
    return s && !*s;
  };
  // A parent that cannot be traced to the root counts as deleted, so no event places a node where
  // a reader of the events could not find it.
  auto parent_deleted = [&](const TreeParentId& p) {
    if (p.kind == TreeParentId::Kind::Deleted) return true;
    if (!p.is_node()) return false;
    auto s = is_node_deleted(p.node);
    return !s || *s;
  };
  // Indexes are read as each item is applied, so they refer to the state left by the items before
  // it, and the events have to be replayed in order.
  for (const auto& it : d.items) {
    // A diff built from fed ops names the op's own kind: a move of a node
    // this state has not seen (its creation sorted after it, or never sent
    // by a hostile peer) places the node as its creation would.
    const A action = it.action == A::Move && !trees_.contains(it.target) ? A::Create : it.action;
    switch (action) {
      case A::UnCreate: {
        auto rec = trees_.find(it.target);
        if (rec == trees_.end()) invariant_failed(kMsgUnwrapNone);
        // The event needs the old parent and index, so it is built before the entry and the record
        // go.
        if (alive(it.target))
          out.push_back({it.target,
                         E::Delete,
                         {},
                         0,
                         {},
                         rec->second.parent,
                         index_of(it.target).value_or(0)});
        // The entry leaves its parent's children list whatever the parent,
        // the deleted parent included: every child entry names a live record.
        remove_child(rec->second.parent, it.target);
        // Erased last, because remove_child is handed the parent by reference from this record.
        trees_.erase(rec);
        break;
      }
      case A::Create: {
        if (import &&
            !mov(it.target, it.parent, it.last_effective_move_op_id, it.position, true).ok())
          break;
        if (!import)
          (void)mov(it.target, it.parent, it.last_effective_move_op_id, it.position, false);
        // The node is already placed at this point; only the event is withheld.
        if (parent_deleted(it.parent)) break;
        out.push_back({it.target,
                       E::Create,
                       it.parent,
                       index_of(it.target).value_or(0),
                       it.position.value_or(kDefaultPosition),
                       {},
                       0});
        break;
      }
      case A::Move: {
        auto rec = trees_.find(it.target);
        if (rec == trees_.end()) invariant_failed(kMsgUnwrapNone);
        // Copied, because mov overwrites the record it comes from. The index and the alive flag
        // are likewise taken before the move.
        TreeParentId old_parent = rec->second.parent;
        uint32_t old_index = index_of(it.target).value_or(0);
        bool was_alive = alive(it.target);
        if (import) {
          if (!mov(it.target, it.parent, it.last_effective_move_op_id, it.position, true).ok())
            break;
        } else {
          (void)mov(it.target, it.parent, it.last_effective_move_op_id, it.position, false);
        }
        bool now_alive = alive(it.target);
        if (!now_alive) {
          // A move can land under a deleted node, which to a reader of the events is a deletion.
          if (import && was_alive)
            out.push_back({it.target, E::Delete, {}, 0, {}, old_parent, old_index});
          break;
        }
        Bytes pos = it.position.value_or(kDefaultPosition);
        // A node that was not visible before is announced as created, since a move event would
        // name a node the reader does not have.
        if (was_alive) {
          out.push_back({it.target, E::Move, it.parent, index_of(it.target).value_or(0), pos,
                         old_parent, old_index});
        } else {
          out.push_back(
              {it.target, E::Create, it.parent, index_of(it.target).value_or(0), pos, {}, 0});
        }
        break;
      }
      case A::Delete: {
        if (alive(it.target)) {
          const auto& rec = trees_.at(it.target);
          out.push_back(
              {it.target, E::Delete, {}, 0, {}, rec.parent, index_of(it.target).value_or(0)});
        }
        (void)mov(it.target, it.parent, it.last_effective_move_op_id, it.position, false);
        break;
      }
      case A::MoveInDelete:
        (void)mov(it.target, it.parent, it.last_effective_move_op_id, it.position, false);
        break;
    }
  }
  return out;
}

// Goes breadth first, so a parent's creation comes before those of its children. Deleted nodes are
// not reached, as the walk starts at the root.
std::vector<TreeDiffItem> TreeState::to_diff() const {
  std::vector<TreeDiffItem> out;
  std::deque<TreeParentId> queue{TreeParentId::root()};
  while (!queue.empty()) {
    TreeParentId p = queue.front();
    queue.pop_front();
    uint32_t i = 0;
    for (const auto& kid : children(p)) {
      const auto& rec = trees_.at(kid.id);
      out.push_back({kid.id,
                     TreeDiffItem::Action::Create,
                     p,
                     i++,
                     rec.position.value_or(kDefaultPosition),
                     {},
                     0});
      queue.push_back(TreeParentId::of(kid.id));
    }
  }
  return out;
}

KesuValue TreeState::get_value() const {
  // Built bottom-up without recursion: a node's map is finished once all of
  // its children are.
  struct Frame {
    TreeParentId parent;
    NodeChildren::Iterator kid;
    // Counts the children already finished, which makes it the index of the next one to be added
    // to the list; the iterator tracks which child to visit.
    size_t next = 0;
    KesuValue list;
  };
  auto frame = [&](TreeParentId p) {
    return Frame{p, children(p).begin(), 0, KesuValue::list({})};
  };
  std::vector<Frame> stack;
  stack.push_back(frame(TreeParentId::root()));
  while (true) {
    Frame& f = stack.back();
    if (f.kid != nullptr) {
      TreeID id = f.kid->id;
      // Advanced before the push, which may move the frames and leave the reference dangling.
      ++f.kid;
      stack.push_back(frame(TreeParentId::of(id)));
      continue;
    }
    // The root has no map of its own: its list is the result, empty for an empty tree.
    if (stack.size() == 1) return std::move(stack.back().list);
    Frame done = std::move(stack.back());
    stack.pop_back();
    Frame& up = stack.back();
    TreeID id = done.parent.node;
    const auto& rec = trees_.at(id);
    up.list.list_mut().push_back(node_map(
        id, up.parent, up.next, rec.position.value_or(kDefaultPosition), std::move(done.list)));
    ++up.next;
  }
}

// The container id carries the node's peer and counter, so the node is found without a table.
// Unknown and deleted nodes give nothing.
std::optional<TreeID> TreeState::node_of_meta(const ContainerID& meta) const {
  const auto* n = meta.as_normal();
  if (!n) invariant_failed(kMsgUnreachable);
  TreeID t{n->peer, n->counter};
  auto s = is_node_deleted(t);
  if (!s || *s) return std::nullopt;
  return t;
}

// Lists the live nodes, then the deleted ones, with parents before their children. This is not
// breadth first: with A and B at the root, C under A, D under C and E under B, the order is A, B,
// C, D, E, where to_diff would put E before D.
std::vector<TreeID> TreeState::snapshot_order() const {
  std::vector<TreeID> out;
  for (TreeParentId top : {TreeParentId::root(), TreeParentId::deleted()}) {
    // Listing a parent writes all its children, then lists from each child.
    std::vector<NodeChildren::Iterator> stack{children(top).begin()};
    for (const auto& c : children(top)) out.push_back(c.id);
    while (!stack.empty()) {
      auto& kid = stack.back();
      if (!(kid != nullptr)) {
        stack.pop_back();
        continue;
      }
      // The child is read and the iterator advanced before the push below, which may invalidate
      // the reference into the stack.
      TreeParentId child = TreeParentId::of(kid->id);
      ++kid;
      for (const auto& c : children(child)) out.push_back(c.id);
      stack.push_back(children(child).begin());
    }
  }
  return out;
}

}  // namespace kesu
