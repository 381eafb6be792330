// TreeState: the nodes of a movable tree, the parent of each and the order of
// every parent's children (fractional index, then Lamport, then peer of the
// placing operation). A deleted node is not dropped: it moves under the
// hidden deleted parent and keeps its record.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kesu/state/node_children.h"
#include "kesu/state/state_diff.h"

namespace kesu {

struct TreeNodeRecord {
  TreeParentId parent;
  std::optional<Bytes> position;
  IdFull last_move_op;
};

class TreeState {
 public:
  using Child = NodeChildren::Child;

  explicit TreeState(ContainerIdx idx) : idx_(idx) {}

  ContainerIdx idx() const { return idx_; }
  bool is_empty() const { return trees_.empty(); }
  const std::unordered_map<TreeID, TreeNodeRecord>& nodes() const { return trees_; }
  // The children of a parent in sibling order (empty when it has none).
  const NodeChildren& children(const TreeParentId& p) const;

  // Places `target` under `parent`. With `with_check`, a missing parent node
  // is TreeNodeParentNotFound and a move under itself or a descendant is
  // CyclicMoveError, and nothing changes.
  KesuResult<void> mov(TreeID target, TreeParentId parent, IdFull op, std::optional<Bytes> position,
                       bool with_check);
  // True when `parent` is `node` or lies below it.
  bool is_ancestor_of(TreeID node, const TreeParentId& parent) const;
  // None: missing; true: deleted; false: alive.
  std::optional<bool> is_node_deleted(TreeID t) const;
  std::optional<uint32_t> index_of(TreeID t) const;

  // Create/move/delete; a delete reports the node's metadata map.
  KesuResult<std::vector<ContainerID>> apply_local_op(const RawOp& op);
  void apply_diff(const TreeDelta& d, DiffMode mode);
  std::vector<TreeDiffItem> apply_diff_and_convert(const TreeDelta& d, DiffMode mode);
  // The alive tree from empty, breadth first.
  std::vector<TreeDiffItem> to_diff() const;
  KesuValue get_value() const;
  // The alive node whose metadata map this is.
  std::optional<TreeID> node_of_meta(const ContainerID& meta) const;

  // The node order of the snapshot: live nodes listed from the root, then
  // deleted ones from the deleted parent; each listing writes all children
  // of a parent, then lists from each child in order.
  std::vector<TreeID> snapshot_order() const;

  // The children list of a parent, for tests that damage it on purpose;
  // created empty when the parent has none.
  NodeChildren& TEST_children(const TreeParentId& p) { return children_[p]; }

 private:
  void remove_child(const TreeParentId& p, TreeID t);

  ContainerIdx idx_;
  std::unordered_map<TreeID, TreeNodeRecord> trees_;
  std::unordered_map<TreeParentId, NodeChildren, TreeParentIdHash> children_;
};

// Node id as text: counter "@" peer.
std::string tree_id_text(TreeID t);

// A view of one node with its subtree, as a reader of the tree sees it.
struct TreeNode {
  TreeID id;
  TreeParentId parent;
  size_t index = 0;  // among its siblings
  Bytes fractional_index;
  std::vector<TreeNode> children;  // in sibling order

  // A map: "id" (text form), "parent" (null at the top level, the deleted
  // parent as the id peer all ones, counter i32 maximum), "meta" (the
  // node's metadata map container), "index", "fractional_index" (hex) and
  // "children" (the children's maps, in order).
  KesuValue to_value() const;
};

}  // namespace kesu
