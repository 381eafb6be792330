#include "kesu/diff/tree_diff.h"

#include <algorithm>
#include <set>
#include <string>

#include "kesu/common/internal_error.h"

namespace kesu {

namespace {

std::string parent_debug(const TreeParentId& p) {
  switch (p.kind) {
    case TreeParentId::Kind::Node:
      return "Node(" + p.node.debug() + ")";
    case TreeParentId::Kind::Root:
      return "Root";
    case TreeParentId::Kind::Deleted:
      return "Deleted";
  }
  return "?";
}

}  // namespace

void TreeParentToChildrenCache::place(TreeID node, const std::optional<TreeParentId>& parent) {
  if (auto was = parent_of_.find(node); was != parent_of_.end()) {
    auto list = children_.find(was->second);
    if (list != children_.end()) {
      list->second.erase(node);
      if (list->second.empty()) children_.erase(list);
    }
    parent_of_.erase(was);
  }
  if (!parent) return;
  children_[*parent].insert(node);
  parent_of_.emplace(node, *parent);
}

const std::set<TreeID>* TreeParentToChildrenCache::children(const TreeParentId& parent) const {
  auto it = children_.find(parent);
  return it == children_.end() ? nullptr : &it->second;
}

TreeParentId TreeMoveCache::asked_parent(const TreeOp& op) {
  if (op.kind == TreeOp::Kind::Delete) return TreeParentId::deleted();
  return TreeParentId::from_op(op.parent);
}

std::optional<TreeMoveCache::Current> TreeMoveCache::current(TreeID node) const {
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return std::nullopt;
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
    if (!r->second.effective) continue;
    const TreeOp& op = *r->second.op;
    Current c{asked_parent(op), std::nullopt, r->second.id()};
    if (op.kind != TreeOp::Kind::Delete) c.position = op.position;
    return c;
  }
  return std::nullopt;
}

bool TreeMoveCache::is_ancestor_of(TreeID node, const TreeParentId& parent) const {
  if (!parent.is_node() || !nodes_.count(node)) return false;
  TreeID p = parent.node;
  // An acyclic chain of parents has at most one step per node the cache
  // holds; a longer walk is a cycle, which hostile history can build, and
  // must end at once instead of after millions of steps.
  const size_t limit = nodes_.size() + 1;
  for (size_t guard = 0; guard <= limit; ++guard) {
    if (p == node) return true;
    auto c = current(p);
    if (!c || !c->parent.is_node()) return false;
    p = c->parent.node;
  }
  throw InternalError("is_ancestor_of loop");
}

bool TreeMoveCache::is_parent_deleted(const TreeParentId& parent) const {
  TreeParentId p = parent;
  const size_t limit = nodes_.size() + 1;
  for (size_t guard = 0; guard <= limit; ++guard) {
    if (p.kind == TreeParentId::Kind::Deleted) return true;
    if (!p.is_node()) return false;
    auto c = current(p.node);
    if (!c) return false;
    p = c->parent;
  }
  throw InternalError("is_parent_deleted loop");
}

bool TreeMoveCache::apply(Record r) {
  const TreeParentId asked = asked_parent(*r.op);
  // A move under a node that does not exist at this point of the order
  // places nothing: an import that applies the move refuses it as well (its
  // parent is not found), and a checkout must rebuild the tree the import
  // made. A shallow root's moves are exempt: they give the root's tree as it
  // stands, ordered by each node's last move, so a parent may follow its
  // child.
  const bool no_parent = !r.from_root && asked.is_node() && !current(asked.node);
  r.effective = !no_parent && !is_ancestor_of(r.op->target, asked);
  const bool effective = r.effective;
  IdLp key{r.lamport, r.peer};
  nodes_[r.op->target].insert_or_assign(key, std::move(r));
  return effective;
}

void TreeMoveCache::retreat(const Record& r) {
  auto it = nodes_.find(r.op->target);
  if (it == nodes_.end()) return;
  it->second.erase(IdLp{r.lamport, r.peer});
  if (it->second.empty()) nodes_.erase(it);
}

TreeDelta TreeMoveCache::diff(const std::vector<TreeMoveSource>& moves, const VersionVector& from,
                              const VersionVector& to) {
  using A = TreeDeltaItem::Action;
  TreeDelta out;
  checkout(moves, from);
  if (from == to) return out;

  TreeParentToChildrenCache children;
  for (const auto& [id, recs] : nodes_) {
    (void)recs;
    if (auto c = current(id)) children.place(id, c->parent);
  }
  if (TEST_on_children_cache) TEST_on_children_cache(children);

  auto emit = [&](TreeID target, bool old_deleted, const std::optional<Current>& now) {
    TreeDeltaItem item;
    item.target = target;
    if (!now) {
      item.action = A::UnCreate;
      out.items.push_back(std::move(item));
      children.place(target, std::nullopt);
      return;
    }
    children.place(target, now->parent);
    const bool new_deleted = is_parent_deleted(now->parent);
    item.action = old_deleted ? (new_deleted ? A::MoveInDelete : A::Create)
                              : (new_deleted ? A::Delete : A::Move);
    item.parent = now->parent;
    item.position = now->position;
    item.last_effective_move_op_id = now->id;
    const bool created = item.action == A::Create;
    out.items.push_back(std::move(item));
    if (!created) return;
    // The node came to life: so did everything below it, each reported
    // under its parent in sibling order.
    std::vector<TreeID> stack{target};
    while (!stack.empty()) {
      const TreeID n = stack.back();
      stack.pop_back();
      struct Kid {
        TreeID id;
        Current at;
      };
      std::vector<Kid> kids;
      if (const std::set<TreeID>* listed = children.children(TreeParentId::of(n))) {
        for (TreeID id : *listed) {
          // The cache moves with every item: a child it lists sits under n
          // by its latest effective move, or the cache is broken.
          auto c = current(id);
          if (!c || !(c->parent == TreeParentId::of(n)))
            throw InternalError("child " + id.id().to_string() + " has no last effective move");
          if (!c->position) throw InternalError("a tree node is created without a position");
          kids.push_back({id, *c});
        }
      }
      std::sort(kids.begin(), kids.end(), [](const Kid& a, const Kid& b) {
        if (a.at.position != b.at.position) return a.at.position < b.at.position;
        return a.at.id.idlp() < b.at.id.idlp();
      });
      for (const Kid& k : kids) {
        TreeDeltaItem d;
        d.target = k.id;
        d.action = A::Create;
        d.parent = TreeParentId::of(n);
        d.position = k.at.position;
        d.last_effective_move_op_id = k.at.id;
        out.items.push_back(std::move(d));
      }
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(it->id);
    }
  };

  move_to(
      moves, to,
      [&](const Record& undone) {
        if (!undone.effective) return;
        const TreeID target = undone.op->target;
        const auto now = current(target);
        // A node's creation is its first move: taking it back leaves the
        // node without a parent, unless the history moved it before it
        // existed.
        if (now && undone.peer == target.peer && undone.counter == target.counter)
          throw InternalError("old_parent = " + parent_debug(now->parent) + " instead");
        const bool old_deleted = is_parent_deleted(asked_parent(*undone.op));
        emit(target, old_deleted, now);
      },
      [&](TreeID target, const std::optional<Current>& before, bool effective) {
        if (!effective) return;
        const bool old_deleted = !before || is_parent_deleted(before->parent);
        emit(target, old_deleted, current(target));
      });
  return out;
}

void TreeMoveCache::move_to(
    const std::vector<TreeMoveSource>& moves, const VersionVector& v,
    const std::function<void(const Record&)>& on_undo,
    const std::function<void(TreeID, const std::optional<Current>&, bool)>& on_apply) {
  auto applied = [&](const TreeMoveSource& m) {
    auto it = nodes_.find(m.op->target);
    return it != nodes_.end() && it->second.count(m.idlp);
  };
  // Everything from the earliest move that `v` adds or lacks on is undone
  // and replayed, so that each move's effect is judged after exactly the
  // moves before it in (Lamport, peer) order.
  std::optional<IdLp> from;
  for (const auto& m : moves)
    if (includes(v, m.idlp.peer, m.counter) && !applied(m)) {
      from = m.idlp;
      break;
    }
  for (const auto& [node, recs] : nodes_) {
    (void)node;
    for (const auto& [key, r] : recs)
      if (!includes(v, r.peer, r.counter) && (!from || key < *from)) from = key;
  }
  if (from) {
    std::vector<Record> undo;
    for (const auto& [node, recs] : nodes_) {
      (void)node;
      for (auto it = recs.lower_bound(*from); it != recs.end(); ++it) undo.push_back(it->second);
    }
    std::sort(undo.begin(), undo.end(), [](const Record& a, const Record& b) {
      return IdLp{a.lamport, a.peer} > IdLp{b.lamport, b.peer};
    });
    for (const Record& r : undo) {
      retreat(r);
      if (on_undo) on_undo(r);
    }
    auto it = std::lower_bound(moves.begin(), moves.end(), *from,
                               [](const TreeMoveSource& m, const IdLp& k) { return m.idlp < k; });
    for (; it != moves.end(); ++it) {
      if (!includes(v, it->idlp.peer, it->counter)) continue;
      const TreeID target = it->op->target;
      std::optional<Current> before;
      if (on_apply) before = current(target);
      const bool effective =
          apply(Record{it->op, it->idlp.peer, it->idlp.lamport, it->counter, false, it->from_root});
      if (on_apply) on_apply(target, before, effective);
    }
  }
  current_version_ = v;
}

void TreeMoveCache::checkout(const std::vector<TreeMoveSource>& moves, const VersionVector& v) {
  if (current_version_ == v) return;
  move_to(moves, v, nullptr, nullptr);
}

}  // namespace kesu
