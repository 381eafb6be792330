// NodeChildren: the children of one tree parent in sibling order (node
// position: fractional index bytes, then Lamport, then peer).
//
// A parent with few children keeps them in a sorted vector; the seventeenth
// child turns the vector into the children B-tree together with an index
// from child id to its leaf, so that finding, removing and ranking a child
// among many siblings costs a descent instead of a scan. A collection never
// goes back to the vector form. Both forms give the same answers.
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kesu/btree/state_trees.h"
#include "kesu/common/id.h"

namespace kesu {

// The sibling order key of a child.
struct NodePosition {
  Bytes position;  // fractional index; a node placed without one gets 0x80
  IdLp idlp;
  std::strong_ordering operator<=>(const NodePosition& o) const;
  bool operator==(const NodePosition& o) const = default;
};

class NodeChildren {
 public:
  // One child: its position (shared with the B-tree's cached key ranges) and id.
  using Child = TreeChildrenElem<NodePosition, TreeID>;
  using Tree = TreeChildrenTree<NodePosition, TreeID>;
  // The vector form holds at most this many children.
  static constexpr size_t kMaxVecLen = 16;

  NodeChildren() = default;
  NodeChildren(NodeChildren&&) noexcept = default;
  NodeChildren& operator=(NodeChildren&&) noexcept = default;
  NodeChildren(const NodeChildren&) = delete;
  NodeChildren& operator=(const NodeChildren&) = delete;

  size_t size() const;
  bool empty() const { return size() == 0; }
  bool is_btree() const { return tree_ != nullptr; }

  // Places a child at its sorted place. REQUIRES: no child has an equal
  // position (positions carry the placing op's Lamport and peer); an equal
  // one is an internal error.
  void insert_child(const NodePosition& pos, TreeID id);
  // Removes the child; an id that is not there changes nothing.
  void delete_child(TreeID id);
  // The child's index among its siblings; none when it is not there.
  std::optional<size_t> index_of(TreeID id) const;

  // Forward iteration in sibling order; invalidated by any change.
  class Iterator {
   public:
    const Child& operator*() const { return vec_ ? *vec_ : *tree_it_; }
    const Child* operator->() const { return &**this; }
    Iterator& operator++();
    bool operator!=(std::nullptr_t) const { return vec_ ? vec_ != vec_end_ : tree_it_ != nullptr; }

   private:
    friend class NodeChildren;
    const Child* vec_ = nullptr;
    const Child* vec_end_ = nullptr;
    Tree::ElemIterator tree_it_;
  };
  Iterator begin() const;
  std::nullptr_t end() const { return nullptr; }

  // Structure checks for tests: "" when the form's invariants hold (sorted,
  // index and leaves agree), else what is broken.
  std::string TEST_check() const;
  // Takes the child's leaf out of the B-tree form and leaves its index entry
  // behind, naming a freed leaf: what a lost removal would leave. False (and
  // nothing changed) when the B-tree form has no such child.
  bool TEST_orphan_index_entry(TreeID id);

 private:
  void convert_to_btree();
  void btree_insert(Child c);

  std::vector<Child> vec_;
  // The B-tree form: set once the vector overflows (vec_ is then empty).
  std::unique_ptr<Tree> tree_;
  std::unordered_map<TreeID, LeafIndex> leaf_of_;
};

}  // namespace kesu
