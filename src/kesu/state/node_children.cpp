/*
 * Keeps siblings sorted by position, in a vector at first and later in a B-tree paired with a map
 * from child id to leaf. Whether tree_ is set decides which form a call works on. Insertion
 * searches by position, while removal and ranking start from the id: a scan of the vector, or a
 * lookup of the leaf in leaf_of_. Tree and map therefore have to change together, as ranking and
 * removal reach a leaf only through the map.
 */
#include "kesu/state/node_children.h"

#include <algorithm>
#include <string>

#include "kesu/slot_arena/invariant.h"

namespace kesu {

namespace {

using ChildPositionFinder = NodePositionFinder<NodePosition, TreeID>;

bool child_sorts_before(const NodeChildren::Child& c, const NodePosition& k) {
  return *c.pos < k;
}

}  // namespace

std::strong_ordering NodePosition::operator<=>(const NodePosition& o) const {
  // The bytes decide first, and a position that is a prefix of another sorts before it: 0x80 comes
  // before 0x80 0x01. Only equal bytes leave the order to idlp.
  auto c = std::lexicographical_compare_three_way(position.begin(), position.end(),
                                                  o.position.begin(), o.position.end());
  if (c != 0) return c;
  return idlp <=> o.idlp;
}

size_t NodeChildren::size() const {
  return tree_ ? tree_->root_cache().len : vec_.size();
}

void NodeChildren::insert_child(const NodePosition& pos, TreeID id) {
  Child c{std::make_shared<const NodePosition>(pos), id};
  if (tree_) {
    btree_insert(std::move(c));
    return;
  }
  // With 16 children held, the seventeenth moves them all into the tree first and is then placed
  // by the tree's own search.
  if (vec_.size() >= kMaxVecLen) {
    convert_to_btree();
    btree_insert(std::move(c));
    return;
  }
  // lower_bound yields the first child not less than pos, so an equal position could only stand
  // right there and one comparison finds it.
  auto at = std::lower_bound(vec_.begin(), vec_.end(), pos, child_sorts_before);
  if (at != vec_.end() && *at->pos == pos) invariant_failed("duplicate node position");
  vec_.insert(at, std::move(c));
}

void NodeChildren::convert_to_btree() {
  // The vector is sorted: the children become the leaves in that order.
  tree_ = std::make_unique<Tree>();
  for (auto& c : vec_) {
    TreeID id = c.id;
    leaf_of_.insert_or_assign(id, tree_->push(std::move(c)).leaf);
  }
  vec_.clear();
  vec_.shrink_to_fit();
}

void NodeChildren::btree_insert(Child c) {
  TreeID id = c.id;
  // Deleting the last child leaves an empty tree in place, not a vector, so this case can recur; a
  // query without a result is fatal below.
  if (tree_->is_empty()) {
    leaf_of_.insert_or_assign(id, tree_->push(std::move(c)).leaf);
    return;
  }
  ChildPositionFinder f(*c.pos);
  auto q = tree_->query(f);
  if (!q) invariant_failed(kMsgUnwrapNone);
  if (q->found) invariant_failed("duplicate node position");
  // The finder stops on the neighbour: offset 0 puts the child before it,
  // 1 after it; a leaf of length 1 has no other offsets.
  if (q->cursor.offset > 1) invariant_failed(kMsgUnreachable);
  LeafIndex leaf = tree_->insert_by_path(q->cursor, std::move(c)).first.leaf;
  leaf_of_.insert_or_assign(id, leaf);
}

void NodeChildren::delete_child(TreeID id) {
  if (!tree_) {
    auto first = std::find_if(vec_.begin(), vec_.end(), [&](const Child& c) { return c.id == id; });
    if (first == vec_.end()) return;
    // Every entry of the id goes, should insertion ever have left two.
    vec_.erase(std::remove_if(first, vec_.end(), [&](const Child& c) { return c.id == id; }),
               vec_.end());
    return;
  }
  auto it = leaf_of_.find(id);
  if (it == leaf_of_.end()) return;
  // Copied out because erasing the entry invalidates the iterator.
  LeafIndex leaf = it->second;
  leaf_of_.erase(it);
  // A stale leaf handle only drops the index entry.
  if (!tree_->try_get_elem(leaf)) return;
  // remove_leaf repairs the caches up to the root, drops a parent left
  // empty and rebalances one left below the minimum.
  if (!tree_->remove_leaf(leaf)) invariant_failed(kMsgUnwrapNone);
}

std::optional<size_t> NodeChildren::index_of(TreeID id) const {
  if (!tree_) {
    for (size_t i = 0; i < vec_.size(); ++i)
      if (vec_[i].id == id) return i;
    return std::nullopt;
  }
  auto it = leaf_of_.find(id);
  if (it == leaf_of_.end() || !tree_->try_get_elem(it->second)) return std::nullopt;
  return tree_->index_of_leaf(it->second, [](const auto& cache) { return cache.len; });
}

NodeChildren::Iterator& NodeChildren::Iterator::operator++() {
  if (vec_) {
    ++vec_;
  } else {
    ++tree_it_;
  }
  return *this;
}

// With no children in vector form both pointers stay null, so the comparison with end falls
// through to the default tree iterator and the loop body does not run.
NodeChildren::Iterator NodeChildren::begin() const {
  Iterator it;
  if (tree_) {
    it.tree_it_ = tree_->begin();
  } else if (!vec_.empty()) {
    it.vec_ = vec_.data();
    it.vec_end_ = vec_.data() + vec_.size();
  }
  return it;
}

std::string NodeChildren::TEST_check() const {
  if (!tree_) {
    if (vec_.size() > kMaxVecLen) return "vector form over its bound";
    for (size_t i = 1; i < vec_.size(); ++i)
      if (!(*vec_[i - 1].pos < *vec_[i].pos)) return "vector form out of order";
    return leaf_of_.empty() ? "" : "vector form with a leaf index";
  }
  if (!vec_.empty()) return "both forms hold children";
  if (std::string s = tree_->check_invariants(); !s.empty()) return s;
  // Equal sizes plus the lookup of each child below rule out leftover entries: 20 children with
  // one orphaned entry give 20 against 19.
  if (leaf_of_.size() != tree_->root_cache().len) return "leaf index and tree differ in size";
  const NodePosition* prev = nullptr;
  for (const Child& c : *tree_) {
    if (prev && !(*prev < *c.pos)) return "tree form out of order";
    prev = c.pos.get();
    auto it = leaf_of_.find(c.id);
    if (it == leaf_of_.end()) return "child missing from the leaf index";
    const Child* e = tree_->try_get_elem(it->second);
    if (!e || !(e->id == c.id)) return "leaf index names another leaf";
  }
  return "";
}

bool NodeChildren::TEST_orphan_index_entry(TreeID id) {
  if (!tree_) return false;
  auto it = leaf_of_.find(id);
  if (it == leaf_of_.end()) return false;
  return tree_->remove_leaf(it->second).has_value();
}

}  // namespace kesu
