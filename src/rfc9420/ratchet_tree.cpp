/*
 * Holds the group's public tree as one flat array, leaves at even indices and parents at odd ones,
 * and applies membership changes, hashes and checks to it. Nodes are shared between copies of a
 * tree, so a change puts a new node in the slot instead of editing the old one. Tree hashes are
 * cached per node: tree_hash fills the cache from the leaves up by way of tree_hash_excluding, and
 * a changed node has to be reported through changed, or a stale hash would reach the root. The
 * parent-hash checks build on those hashes and on resolution.
 */
#include "rfc9420/ratchet_tree.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "crypto/sha256.h"
#include "rfc9420/cipher_suite.h"

namespace brenvik::rfc9420 {

Result<PublicTree, Error> PublicTree::from_wire(const RatchetTree& wire) {
  if (wire.empty() || !wire.back())
    return Err(Error(ErrorCode::InvalidContent, "ratchet tree is empty or ends in a blank node"));
  // The doubling is done in 64 bits: 2^31 leaves give a limit of 2^32 - 1 nodes.
  if (wire.size() > uint64_t(tree_math::kMaxLeaves) * 2 - 1)
    return Err(Error(ErrorCode::InvalidContent, "ratchet tree too large"));
  for (size_t i = 0; i < wire.size(); ++i) {
    if (!wire[i]) continue;
    bool is_leaf = wire[i]->leaf() != nullptr;
    // Later code tells leaves from parents by index alone, so the stored kind has to agree with
    // the position.
    if (is_leaf != tree_math::is_leaf(NodeIndex(i)))
      return Err(Error(ErrorCode::InvalidContent, "node kind does not match its position"));
  }
  // Full width: the smallest 2^(d+1) - 1 that holds every node. A wire of
  // even length ends in a parent node, which needs one leaf more than
  // (size + 1) / 2 would give: rounding down would drop that node.
  uint64_t leaves = std::bit_ceil((uint64_t(wire.size()) + 2) / 2);
  // Five wire nodes give (5 + 2) / 2 = 3, rounded up to 4 leaves and 7 slots. Two wire nodes give
  // 2 leaves and 3 slots, where (2 + 1) / 2 would give one leaf and lose node 1.
  PublicTree t;
  t.nodes_.reserve(2 * leaves - 1);
  for (const auto& node : wire)
    t.nodes_.push_back(node ? std::make_shared<const Node>(*node) : nullptr);
  t.nodes_.resize(2 * leaves - 1);
  return t;
}

// Copies the nodes out, so the result shares nothing with the tree. A tree with every node blank
// gives an empty list, which from_wire refuses.
RatchetTree PublicTree::to_wire() const {
  size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  RatchetTree out;
  out.reserve(end);
  for (size_t i = 0; i < end; ++i)
    out.push_back(nodes_[i] ? OptionalBox<Node>(*nodes_[i]) : OptionalBox<Node>());
  return out;
}

void PublicTree::set_node(NodeIndex x, OptionalBox<Node> node) {
  // at() throws std::out_of_range for an index outside the tree; the array is not grown here.
  nodes_.at(x) = node ? std::make_shared<const Node>(std::move(*node)) : nullptr;
  changed(x);
}

const LeafNode* PublicTree::leaf(uint32_t leaf_index) const {
  NodeIndex x = tree_math::leaf_to_node(leaf_index);
  return blank(x) ? nullptr : nodes_[x]->leaf();
}

const ParentNode* PublicTree::parent_node(NodeIndex x) const {
  return blank(x) ? nullptr : nodes_[x]->parent();
}

// An index outside the tree gives an empty list, as does a subtree whose nodes are all blank.
std::vector<PublicTree::NodeIndex> PublicTree::resolution(NodeIndex x) const {
  std::vector<NodeIndex> out;
  if (x >= nodes_.size()) return out;
  // Iterative walk in left-to-right order (no recursion on tree depth).
  std::vector<NodeIndex> stack{x};
  uint32_t n = leaf_count();
  while (!stack.empty()) {
    NodeIndex y = stack.back();
    stack.pop_back();
    if (!blank(y)) {
      out.push_back(y);
      if (const ParentNode* p = nodes_[y]->parent())
        for (uint32_t l : p->unmerged_leaves) out.push_back(tree_math::leaf_to_node(l));
      continue;
    }
    if (tree_math::is_leaf(y)) continue;
    // Right goes on the stack first so that left is popped first: a blank node 1 over occupied
    // leaves 0 and 2 yields [0, 2].
    stack.push_back(*tree_math::right(y, n));
    stack.push_back(*tree_math::left(y, n));
  }
  return out;
}

// Const for callers, yet it fills the mutable cache. The cache is sized here because from_wire
// leaves it empty.
Bytes PublicTree::tree_hash(NodeIndex x) const {
  if (hash_cache_.size() != nodes_.size()) hash_cache_.resize(nodes_.size());
  if (x < hash_cache_.size() && hash_cache_[x].valid)
    return Bytes(hash_cache_[x].hash.begin(), hash_cache_[x].hash.end());
  Bytes h = tree_hash_excluding(x, {});
  if (x < hash_cache_.size() && h.size() == hash_cache_[x].hash.size()) {
    std::copy(h.begin(), h.end(), hash_cache_[x].hash.begin());
    hash_cache_[x].valid = true;
  }
  return h;
}

// An ancestor's hash covers the hashes of its children, so a change at x makes each hash up to the
// root stale. Hashes beside that path stay valid and are reused.
void PublicTree::changed(NodeIndex x) {
  if (hash_cache_.size() != nodes_.size()) hash_cache_.resize(nodes_.size());
  if (x < hash_cache_.size()) hash_cache_[x].valid = false;
  for (NodeIndex a : tree_math::direct_path(x, leaf_count())) hash_cache_[a].valid = false;
}

// Leaf indices, not node indices, go in excluded. With an empty list the children come from
// tree_hash, which caches them; with exclusions the whole subtree is hashed afresh and nothing is
// cached, since the result holds only for that list.
Bytes PublicTree::tree_hash_excluding(NodeIndex x, const std::vector<uint32_t>& excluded) const {
  auto is_excluded = [&](uint32_t leaf) {
    return std::find(excluded.begin(), excluded.end(), leaf) != excluded.end();
  };
  TlsWriter w;
  if (tree_math::is_leaf(x)) {
    w.u8(uint8_t(NodeType::leaf));
    w.u32(tree_math::node_to_leaf(x));
    const LeafNode* l = blank(x) ? nullptr : nodes_[x]->leaf();
    // An excluded leaf hashes exactly like a blank one: type, index and a zero presence byte.
    if (l && is_excluded(tree_math::node_to_leaf(x))) l = nullptr;
    w.u8(l ? 1 : 0);
    if (l) tls_write(w, *l);
  } else {
    uint32_t n = leaf_count();
    // Depth is at most 31 levels: the recursion is bounded by the tree math.
    // Without exclusions the cached hashes of the children serve.
    NodeIndex lc = *tree_math::left(x, n), rc = *tree_math::right(x, n);
    Bytes left = excluded.empty() ? tree_hash(lc) : tree_hash_excluding(lc, excluded);
    Bytes right = excluded.empty() ? tree_hash(rc) : tree_hash_excluding(rc, excluded);
    w.u8(uint8_t(NodeType::parent));
    const ParentNode* p = parent_node(x);
    w.u8(p ? 1 : 0);
    if (p && excluded.empty()) {
      tls_write(w, *p);
    } else if (p) {
      // Stored nodes are shared and const, so the list is filtered in a copy: unmerged leaves [1,
      // 3] with 3 excluded are hashed as [1].
      ParentNode filtered = *p;
      std::erase_if(filtered.unmerged_leaves, is_excluded);
      tls_write(w, filtered);
    }
    w.opaque(left);
    w.opaque(right);
  }
  auto d = crypto::sha256(w.bytes());
  return Bytes(d.begin(), d.end());
}

void PublicTree::blank_direct_path(uint32_t leaf_index) {
  for (NodeIndex x : tree_math::direct_path(tree_math::leaf_to_node(leaf_index), leaf_count()))
    nodes_[x].reset();
  // Also drops the cached hash of the leaf itself, which update_leaf and remove_leaf rely on after
  // replacing or clearing it.
  changed(tree_math::leaf_to_node(leaf_index));
}

// Indices of removed members are reused before the tree grows. Throws std::length_error when every
// leaf is taken at the maximum size.
uint32_t PublicTree::add_leaf(LeafNode leaf) {
  uint32_t index = 0;
  while (index < leaf_count() && !blank(tree_math::leaf_to_node(index))) ++index;
  if (index == leaf_count()) {
    if (leaf_count() >= tree_math::kMaxLeaves) throw std::length_error("ratchet tree is full");
    // Three nodes become seven: old indices keep their meaning, node 3 is the new root and the new
    // leaf 2 sits at node 4.
    nodes_.resize(nodes_.size() * 2 + 1);  // new blank root and right subtree
    hash_cache_.resize(nodes_.size());     // the left subtree and its hashes are unchanged
  }
  for (NodeIndex x : tree_math::direct_path(tree_math::leaf_to_node(index), leaf_count())) {
    if (blank(x)) continue;
    // Other copies of the tree may hold this node, so the leaf is added to a private copy that
    // then takes the slot.
    auto copy = std::make_shared<Node>(*nodes_[x]);
    auto& unmerged = std::get<1>(copy->body).value.unmerged_leaves;
    // Inserting at the upper bound keeps the list in ascending order.
    unmerged.insert(std::upper_bound(unmerged.begin(), unmerged.end(), index), index);
    nodes_[x] = std::move(copy);
  }
  nodes_[tree_math::leaf_to_node(index)] =
      std::make_shared<const Node>(Node{tls::Case<NodeType::leaf, LeafNode>{std::move(leaf)}});
  changed(tree_math::leaf_to_node(index));
  return index;
}

Result<void, Error> PublicTree::update_leaf(uint32_t leaf_index, LeafNode leaf) {
  // The parameter hides the member function of the same name, hence the explicit this.
  if (!this->leaf(leaf_index))
    return Err(Error(ErrorCode::InvalidSender, "update of a blank leaf"));
  nodes_[tree_math::leaf_to_node(leaf_index)] =
      std::make_shared<const Node>(Node{tls::Case<NodeType::leaf, LeafNode>{std::move(leaf)}});
  blank_direct_path(leaf_index);
  return {};
}

Result<void, Error> PublicTree::remove_leaf(uint32_t leaf_index) {
  if (!leaf(leaf_index)) return Err(Error(ErrorCode::InvalidSender, "removal of a blank leaf"));
  nodes_[tree_math::leaf_to_node(leaf_index)].reset();
  // Clearing the path also discards the unmerged_leaves lists in which add_leaf entered this leaf,
  // so no separate cleanup is needed.
  blank_direct_path(leaf_index);
  // Halving repeats until the right half has a member or one leaf is left. With 8 leaves and only
  // leaf 1 occupied, the node count goes 15, 7, 3 and stops there, since leaf 1 is in the right
  // half of two.
  while (leaf_count() > 1) {
    uint32_t half = leaf_count() / 2;
    bool right_occupied = false;
    for (uint32_t l = half; l < leaf_count() && !right_occupied; ++l)
      right_occupied = !blank(tree_math::leaf_to_node(l));
    if (right_occupied) break;
    nodes_.resize(nodes_.size() / 2);  // keep the left subtree
    hash_cache_.resize(nodes_.size());
  }
  return {};
}

// add_leaf enters a new leaf in p's unmerged leaves, so leaving those out gives the sibling's hash
// as it was before the add, and parent hashes stored earlier still match.
Bytes PublicTree::parent_hash(NodeIndex p, NodeIndex s) const {
  const ParentNode* pn = parent_node(p);
  if (!pn) throw std::logic_error("parent hash of a blank node");
  TlsWriter w;
  w.opaque(pn->encryption_key);
  w.opaque(pn->parent_hash);
  // Without unmerged leaves the sibling's cached tree hash serves.
  w.opaque(pn->unmerged_leaves.empty() ? tree_hash(s)
                                       : tree_hash_excluding(s, pn->unmerged_leaves));
  auto d = crypto::sha256(w.bytes());
  return Bytes(d.begin(), d.end());
}

// Needs p to be non-blank, since parent_hash throws otherwise; parent_hashes_valid skips blank
// parents before calling.
bool PublicTree::parent_hash_valid_for(NodeIndex d, NodeIndex p) const {
  if (blank(d) || d == p || !tree_math::in_subtree(d, p)) return false;
  const Bytes* d_hash = nullptr;
  if (const ParentNode* dp = nodes_[d]->parent())
    d_hash = &dp->parent_hash;
  else if (const LeafNode* dl = nodes_[d]->leaf())
    d_hash = dl->parent_hash();
  // A leaf may carry no parent hash, in which case it cannot chain to a parent.
  if (!d_hash) return false;
  uint32_t n = leaf_count();
  NodeIndex l = *tree_math::left(p, n), r = *tree_math::right(p, n);
  // c is the child of p on d's side and s the other one, whose tree hash goes into the parent
  // hash.
  NodeIndex c = tree_math::in_subtree(d, l) ? l : r;
  NodeIndex s = c == l ? r : l;
  if (*d_hash != parent_hash(p, s)) return false;
  // D in the resolution of C, and P's unmerged leaves under C are exactly
  // the rest of that resolution.
  std::vector<NodeIndex> res = resolution(c);
  auto it = std::find(res.begin(), res.end(), d);
  if (it == res.end()) return false;
  // Say p is node 3, d is node 0 and node 1 is blank over occupied leaves: c is 1, its resolution
  // [0, 2] leaves [2], so p must list leaf 1 as unmerged.
  res.erase(it);
  std::vector<NodeIndex> unmerged_under_c;
  for (uint32_t leaf : parent_node(p)->unmerged_leaves) {
    NodeIndex x = tree_math::leaf_to_node(leaf);
    if (tree_math::in_subtree(x, c)) unmerged_under_c.push_back(x);
  }
  // The comparison depends on order, and a resolution puts a parent ahead of its own unmerged
  // leaves, so both lists are sorted first.
  std::sort(res.begin(), res.end());
  std::sort(unmerged_under_c.begin(), unmerged_under_c.end());
  return res == unmerged_under_c;
}

bool PublicTree::parent_hashes_valid() const {
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    if (blank(p)) continue;
    // Descendants of p span [p - (2^k - 1), p + (2^k - 1)].
    uint32_t k = tree_math::level(p);
    // Node 3 has level 2, so its subtree spans 3 - 3 = 0 to 3 + 3 = 6.
    NodeIndex lo = p - ((NodeIndex{1} << k) - 1);
    NodeIndex hi = std::min<uint64_t>(p + ((uint64_t{1} << k) - 1), nodes_.size() - 1);
    int chains = 0;
    for (NodeIndex d = lo; d <= hi && chains < 2; ++d)
      if (d != p && parent_hash_valid_for(d, p)) ++chains;
    // No chain and two chains both fail; the scan stops at the second, as more would not change
    // the answer.
    if (chains != 1) return false;
  }
  return true;
}

Result<void, Error> verify_leaf_node_signature(const LeafNode& leaf, ByteView group_id,
                                               uint32_t leaf_index) {
  std::optional<LeafNodeGroupContext> group;
  // Leaves from an update or commit are signed together with the group and leaf index, so such a
  // signature does not verify at another position. A key-package leaf is signed before it has
  // either.
  if (leaf.leaf_node_source() != LeafNodeSource::key_package)
    group = LeafNodeGroupContext{group_id, leaf_index};
  auto ok = verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, group),
                              leaf.signature);
  if (!ok.ok())
    return Err(
        Error(ErrorCode::InvalidSignature, std::string(crypto::crypto_error_message(ok.error()))));
  // A failed crypto call and a signature that does not match both end as InvalidSignature; only
  // the message differs.
  if (!*ok) return Err(Error(ErrorCode::InvalidSignature, "leaf node"));
  return {};
}

}  // namespace brenvik::rfc9420
