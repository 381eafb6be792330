// The movable-tree handler: creates, moves and deletes nodes through the
// open transaction. A child index given by the caller becomes a fractional
// index between the neighbours the node gets, so that concurrent placements
// keep a defined sibling order on every replica.
#include "kesu/doc/doc_access.h"
#include "kesu/doc/fractional_index.h"
#include "kesu/doc/kesu_doc.h"

namespace kesu {

namespace tree_handler {

const TreeState* state_of(DocInner& d, ContainerIdx idx) {
  const ContainerState* s = doc_access::state(d, idx);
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

// The fractional index for child index `index` among `parent`'s children,
// leaving `skip` out (a node moved within its own parent).
KesuResult<Bytes> position_for(const TreeState* s, const TreeParentId& parent,
                               std::optional<size_t> index, std::optional<TreeID> skip) {
  std::vector<const Bytes*> keys;
  if (s)
    for (const auto& c : s->children(parent))
      if (!skip || !(c.id == *skip)) keys.push_back(&c.pos.position);
  const size_t at = index.value_or(keys.size());
  if (at > keys.size())
    return Err(KesuError::tree(KesuTreeError::index_out_of_bound(keys.size(), at)));
  return fractional_between(at > 0 ? keys[at - 1] : nullptr, at < keys.size() ? keys[at] : nullptr);
}

KesuResult<void> check_parent(const TreeState* s, const std::optional<TreeID>& parent) {
  if (parent && !alive(s, *parent))
    return Err(KesuError::tree(KesuTreeError::parent_not_found(*parent)));
  return {};
}

}  // namespace tree_handler

namespace th = tree_handler;

KesuResult<TreeID> TreeHandler::create(std::optional<TreeID> parent, std::optional<size_t> index) {
  std::lock_guard g(doc_access::lock_of(*doc_));
  DocInner& d = *doc_;
  const TreeState* s = th::state_of(d, idx_);
  if (auto r = th::check_parent(s, parent); !r.ok()) return Err(std::move(r).error());
  const TreeParentId p = th::parent_id(parent);
  auto position = th::position_for(s, p, index, std::nullopt);
  if (!position.ok()) return Err(std::move(position).error());
  auto next = doc_access::next_op_id(d);
  if (!next.ok()) return Err(std::move(next).error());
  const TreeID target{next->peer, next->counter};
  auto op = std::make_shared<TreeOp>(TreeOp{TreeOp::Kind::Create, target, parent, *position});
  auto r = doc_access::apply_local(d, idx_, std::shared_ptr<const TreeOp>(op), {}, [&] {
    const TreeState* after = th::state_of(d, idx_);
    TreeDiffItem it;
    it.target = target;
    it.action = TreeDiffItem::Action::Create;
    it.parent = p;
    it.index = after ? after->index_of(target).value_or(0) : 0;
    it.position = *position;
    return StateEventDiff(StateEventDiff::Variant(TreeDiff<TreeDiffItem>{{it}}));
  });
  if (!r.ok()) return Err(std::move(r).error());
  return target;
}

KesuResult<void> TreeHandler::move(TreeID target, std::optional<TreeID> parent,
                                   std::optional<size_t> index) {
  std::lock_guard g(doc_access::lock_of(*doc_));
  DocInner& d = *doc_;
  const TreeState* s = th::state_of(d, idx_);
  if (!th::alive(s, target))
    return Err(KesuError::tree(KesuTreeError::deleted_or_not_exist(target)));
  if (auto r = th::check_parent(s, parent); !r.ok()) return r;
  const TreeParentId p = th::parent_id(parent);
  if (s->is_ancestor_of(target, p)) return Err(KesuError::tree(KesuTreeError::cyclic_move()));
  auto position = th::position_for(s, p, index, target);
  if (!position.ok()) return Err(std::move(position).error());
  const TreeParentId old_parent = s->nodes().at(target).parent;
  const uint32_t old_index = s->index_of(target).value_or(0);
  auto op = std::make_shared<TreeOp>(TreeOp{TreeOp::Kind::Move, target, parent, *position});
  return doc_access::apply_local(d, idx_, std::shared_ptr<const TreeOp>(op), {}, [&] {
    const TreeState* after = th::state_of(d, idx_);
    TreeDiffItem it;
    it.target = target;
    it.action = TreeDiffItem::Action::Move;
    it.parent = p;
    it.index = after ? after->index_of(target).value_or(0) : 0;
    it.position = *position;
    it.old_parent = old_parent;
    it.old_index = old_index;
    return StateEventDiff(StateEventDiff::Variant(TreeDiff<TreeDiffItem>{{it}}));
  });
}

KesuResult<void> TreeHandler::erase(TreeID target) {
  std::lock_guard g(doc_access::lock_of(*doc_));
  DocInner& d = *doc_;
  const TreeState* s = th::state_of(d, idx_);
  if (!th::alive(s, target))
    return Err(KesuError::tree(KesuTreeError::deleted_or_not_exist(target)));
  const TreeParentId old_parent = s->nodes().at(target).parent;
  const uint32_t old_index = s->index_of(target).value_or(0);
  auto op = std::make_shared<TreeOp>(TreeOp{TreeOp::Kind::Delete, target, std::nullopt, {}});
  return doc_access::apply_local(d, idx_, std::shared_ptr<const TreeOp>(op), {}, [&] {
    TreeDiffItem it;
    it.target = target;
    it.action = TreeDiffItem::Action::Delete;
    it.old_parent = old_parent;
    it.old_index = old_index;
    return StateEventDiff(StateEventDiff::Variant(TreeDiff<TreeDiffItem>{{it}}));
  });
}

KesuResult<MapHandler> TreeHandler::meta(TreeID node) {
  ContainerID id = ContainerID::tree_meta(node);
  std::lock_guard g(doc_access::lock_of(*doc_));
  if (!th::alive(th::state_of(*doc_, idx_), node))
    return Err(KesuError::tree(KesuTreeError::deleted_or_not_exist(node)));
  ContainerIdx idx = doc_access::arena(*doc_).register_container(id);
  return MapHandler(doc_, id, idx);
}

std::vector<TreeID> TreeHandler::children(std::optional<TreeID> parent) const {
  std::lock_guard g(doc_access::lock_of(*doc_));
  const TreeState* s = th::state_of(*doc_, idx_);
  std::vector<TreeID> out;
  if (!s || (parent && !th::alive(s, *parent))) return out;
  for (const auto& c : s->children(th::parent_id(parent))) out.push_back(c.id);
  return out;
}

std::optional<std::optional<TreeID>> TreeHandler::parent(TreeID node) const {
  std::lock_guard g(doc_access::lock_of(*doc_));
  const TreeState* s = th::state_of(*doc_, idx_);
  if (!th::alive(s, node)) return std::nullopt;
  const TreeParentId& p = s->nodes().at(node).parent;
  if (p.is_node()) return std::optional<TreeID>(p.node);
  return std::optional<TreeID>();
}

bool TreeHandler::contains(TreeID node) const {
  std::lock_guard g(doc_access::lock_of(*doc_));
  return th::alive(th::state_of(*doc_, idx_), node);
}

}  // namespace kesu
