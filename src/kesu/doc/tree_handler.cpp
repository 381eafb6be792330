// The movable-tree handler: creates, moves and deletes nodes through the
// open transaction. A child index given by the caller becomes a fractional
// index between the neighbours the node gets, so that concurrent placements
// keep a defined sibling order on every replica.
#include "kesu/doc/detached_value.h"
#include "kesu/doc/doc_inner.h"
#include "kesu/doc/fractional_index.h"
#include "kesu/doc/kesu_doc.h"

namespace kesu {

namespace tree_handler {

const TreeState* state_of(DocInner& d, ContainerIdx idx) REQUIRES(d.mu) {
  const ContainerState* s = d.state_or_null(idx);
  return s ? std::get_if<TreeState>(s) : nullptr;
}

bool alive(const TreeState* s, TreeID t) {
  if (!s) return false;
  auto del = s->is_node_deleted(t);
  return del && !*del;
}

TreeParentId parent_id(const std::optional<TreeID>& p) {
  return p ? TreeParentId::of(*p) : TreeParentId::root();
}

// Where a node goes among `parent`'s children at child index `index` (with
// `skip` left out: a node moved within its own parent): its fractional
// index, and the siblings that first move to fresh keys. Siblings with
// equal keys (placed concurrently at one spot) are ordered by their last
// move alone, so no key sorts between two of them: a node asked between
// them gives that run of siblings fresh keys in their present order, with
// its own key in the gap it asked for.
struct Placement {
  Bytes position;
  std::vector<std::pair<TreeID, Bytes>> respaced;
};

KesuResult<Placement> placement_for(const TreeState* s, const TreeParentId& parent,
                                    std::optional<size_t> index, std::optional<TreeID> skip) {
  std::vector<const TreeState::Child*> kids;
  if (s)
    for (const auto& c : s->children(parent))
      if (!skip || !(c.id == *skip)) kids.push_back(&c);
  const size_t n = kids.size();
  const size_t at = index.value_or(n);
  if (at > n) return Err(KesuError::tree(KesuTreeError::index_out_of_bound(n, at)));
  auto key = [&](size_t i) { return &kids[i]->pos->position; };
  const Bytes* lo = at > 0 ? key(at - 1) : nullptr;
  const Bytes* hi = at < n ? key(at) : nullptr;
  if (!lo || !hi || *lo < *hi) return Placement{fractional_between(lo, hi), {}};
  // Siblings are sorted by key first: the equal keys form one run.
  size_t first = at - 1, last = at;
  while (first > 0 && *key(first - 1) == *lo) --first;
  while (last + 1 < n && *key(last + 1) == *lo) ++last;
  const Bytes* above = last + 1 < n ? key(last + 1) : nullptr;
  std::optional<Bytes> prev;
  if (first > 0) prev = *key(first - 1);
  Placement out;
  for (size_t i = first; i <= last + 1; ++i) {
    Bytes next = fractional_between(prev ? &*prev : nullptr, above);
    if (i == at) out.position = next;
    if (i != at) out.respaced.emplace_back(kids[i < at ? i : i - 1]->id, next);
    prev = std::move(next);
  }
  return out;
}

// Records a move of a live node to `parent` at `position`, with its event.
KesuResult<void> record_move(DocInner& d, ContainerIdx idx, TreeID target,
                             const std::optional<TreeID>& parent, Bytes position) REQUIRES(d.mu) {
  const TreeState* s = state_of(d, idx);
  const TreeParentId p = parent_id(parent);
  const TreeParentId old_parent = s->nodes().at(target).parent;
  const uint32_t old_index = s->index_of(target).value_or(0);
  auto op = std::make_shared<TreeOp>(TreeOp{TreeOp::Kind::Move, target, parent, position});
  // The note is made inside apply_local, under the lock (which the
  // analysis cannot follow into the callback).
  return d.apply_local(idx, std::shared_ptr<const TreeOp>(op), {}, [&]() NO_THREAD_SAFETY_ANALYSIS {
    const TreeState* after = state_of(d, idx);
    TreeDiffItem it;
    it.target = target;
    it.action = TreeDiffItem::Action::Move;
    it.parent = p;
    it.index = after ? after->index_of(target).value_or(0) : 0;
    it.position = position;
    it.old_parent = old_parent;
    it.old_index = old_index;
    return note::TreeOps{{it}};
  });
}

// Gives the siblings of a placement their fresh keys.
KesuResult<void> respace(DocInner& d, ContainerIdx idx, const std::optional<TreeID>& parent,
                         const Placement& place) REQUIRES(d.mu) {
  for (const auto& [sibling, key] : place.respaced)
    if (auto r = record_move(d, idx, sibling, parent, key); !r.ok()) return r;
  return {};
}

KesuResult<void> check_parent(const TreeState* s, const std::optional<TreeID>& parent) {
  if (parent && !alive(s, *parent))
    return Err(KesuError::tree(KesuTreeError::parent_not_found(*parent)));
  return {};
}

}  // namespace tree_handler

namespace th = tree_handler;

KesuResult<TreeID> TreeHandler::create(std::optional<TreeID> parent, std::optional<size_t> index) {
  if (local_) return detached::tree_create(*local_, parent, index);
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  const TreeState* s = th::state_of(d, idx_);
  if (auto r = th::check_parent(s, parent); !r.ok()) return Err(std::move(r).error());
  const TreeParentId p = th::parent_id(parent);
  auto place = th::placement_for(s, p, index, std::nullopt);
  if (!place.ok()) return Err(std::move(place).error());
  if (auto r = th::respace(d, idx_, parent, *place); !r.ok()) return Err(std::move(r).error());
  const Bytes* position = &place->position;
  auto next = d.next_op_id();
  if (!next.ok()) return Err(std::move(next).error());
  const TreeID target{next->peer, next->counter};
  auto op = std::make_shared<TreeOp>(TreeOp{TreeOp::Kind::Create, target, parent, *position});
  // Made inside apply_local, under the lock.
  auto r =
      d.apply_local(idx_, std::shared_ptr<const TreeOp>(op), {}, [&]() NO_THREAD_SAFETY_ANALYSIS {
        const TreeState* after = th::state_of(d, idx_);
        TreeDiffItem it;
        it.target = target;
        it.action = TreeDiffItem::Action::Create;
        it.parent = p;
        it.index = after ? after->index_of(target).value_or(0) : 0;
        it.position = *position;
        return note::TreeOps{{it}};
      });
  if (!r.ok()) return Err(std::move(r).error());
  return target;
}

KesuResult<void> TreeHandler::move(TreeID target, std::optional<TreeID> parent,
                                   std::optional<size_t> index) {
  if (local_) return detached::tree_move(*local_, target, parent, index);
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  const TreeState* s = th::state_of(d, idx_);
  if (!th::alive(s, target))
    return Err(KesuError::tree(KesuTreeError::deleted_or_not_exist(target)));
  if (auto r = th::check_parent(s, parent); !r.ok()) return r;
  const TreeParentId p = th::parent_id(parent);
  if (s->is_ancestor_of(target, p)) return Err(KesuError::tree(KesuTreeError::cyclic_move()));
  auto place = th::placement_for(s, p, index, target);
  if (!place.ok()) return Err(std::move(place).error());
  if (auto r = th::respace(d, idx_, parent, *place); !r.ok()) return r;
  return th::record_move(d, idx_, target, parent, std::move(place->position));
}

KesuResult<void> TreeHandler::erase(TreeID target) {
  if (local_) return detached::tree_erase(*local_, target);
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  const TreeState* s = th::state_of(d, idx_);
  if (!th::alive(s, target))
    return Err(KesuError::tree(KesuTreeError::deleted_or_not_exist(target)));
  const TreeParentId old_parent = s->nodes().at(target).parent;
  const uint32_t old_index = s->index_of(target).value_or(0);
  auto op = std::make_shared<TreeOp>(TreeOp{TreeOp::Kind::Delete, target, std::nullopt, {}});
  return d.apply_local(idx_, std::shared_ptr<const TreeOp>(op), {}, [&] {
    TreeDiffItem it;
    it.target = target;
    it.action = TreeDiffItem::Action::Delete;
    it.old_parent = old_parent;
    it.old_index = old_index;
    return note::TreeOps{{it}};
  });
}

KesuResult<MapHandler> TreeHandler::meta(TreeID node) {
  if (local_) {
    auto m = detached::tree_meta(*local_, node);
    if (!m.ok()) return Err(std::move(m).error());
    return DetachedAccess::handler_of<MapHandler>(std::move(*m));
  }
  ContainerID id = ContainerID::tree_meta(node);
  DocLock g(*doc_, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  if (!th::alive(th::state_of(*doc_, idx_), node))
    return Err(KesuError::tree(KesuTreeError::deleted_or_not_exist(node)));
  ContainerIdx idx = doc_->arena.register_container(id);
  return MapHandler(doc_, id, idx);
}

std::vector<TreeID> TreeHandler::children(std::optional<TreeID> parent) const {
  if (local_) return detached::tree_children(*local_, parent);
  DocLock g(*doc_);
  const TreeState* s = th::state_of(*doc_, idx_);
  std::vector<TreeID> out;
  if (!s || (parent && !th::alive(s, *parent))) return out;
  for (const auto& c : s->children(th::parent_id(parent))) out.push_back(c.id);
  return out;
}

std::optional<std::optional<TreeID>> TreeHandler::parent(TreeID node) const {
  if (local_) return detached::tree_parent(*local_, node);
  DocLock g(*doc_);
  const TreeState* s = th::state_of(*doc_, idx_);
  if (!th::alive(s, node)) return std::nullopt;
  const TreeParentId& p = s->nodes().at(node).parent;
  if (p.is_node()) return std::optional<TreeID>(p.node);
  return std::optional<TreeID>();
}

bool TreeHandler::contains(TreeID node) const {
  if (local_) return detached::tree_contains(*local_, node);
  DocLock g(*doc_);
  return th::alive(th::state_of(*doc_, idx_), node);
}

}  // namespace kesu
