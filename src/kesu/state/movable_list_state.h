// MovableListState: a list whose elements can be inserted, deleted, moved and
// overwritten in place. Positions (list items) and elements are apart: a move
// creates a new position and points the element at it; the position it left
// stays as a dead item that operation indices still count. Concurrent moves
// and sets of one element are settled by (Lamport, peer).
//
// Two index spaces: op indices count every list item, dead ones included;
// user indices count only items that hold an element.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kesu/btree/state_trees.h"
#include "kesu/state/state_diff.h"

namespace kesu {

struct MovableListElement {
  KesuValue value;
  IdLp value_id;  // the insert or set whose value it holds
  IdLp pos;       // the list item it occupies (its insert or the winning move)
};

class MovableListState {
 public:
  using Tree = MovableListTree<IdLp, IdFull>;

  explicit MovableListState(ContainerIdx idx) : idx_(idx) {}
  MovableListState(MovableListState&&) = default;
  MovableListState& operator=(MovableListState&&) = default;

  ContainerIdx idx() const { return idx_; }
  size_t len() const { return size_t(tree_.root_cache().user_len); }
  size_t len_with_dead() const { return size_t(tree_.root_cache().include_dead_len); }
  bool is_empty() const { return tree_.is_empty() && elements_.empty(); }

  // Insert (literal values), delete, move or set; returns the deleted
  // children. A local operation always wins.
  std::vector<ContainerID> apply_local_op(const RawOp& op);
  ListDelta apply_diff_and_convert(MovableListInnerDelta d, DiffMode mode);
  void apply_diff(MovableListInnerDelta d, DiffMode mode) {
    (void)apply_diff_and_convert(std::move(d), mode);
  }
  ListDelta to_diff() const;
  KesuValue get_value() const;
  std::optional<size_t> child_index(const ContainerID& child) const;
  // The element id at a user index.
  std::optional<IdLp> elem_at(size_t user_index) const;
  // The op index and id of the list item that holds the element at a user
  // index; none past the end.
  std::optional<std::pair<size_t, IdFull>> item_at(size_t user_index) const;

  // For the encoder: every list item in order with its occupant.
  const Tree& tree() const { return tree_; }
  const MovableListElement* element(const IdLp& id) const;
  // The full id of the list item `pos` names; none when there is none.
  std::optional<IdFull> item_id(const IdLp& pos) const;
  // For the decoder: appends a list item (occupied when `elem` is given)
  // and, for an occupied one, its element.
  void push_decoded(IdFull item, std::optional<std::pair<IdLp, MovableListElement>> elem);

 private:
  struct PosResult {
    std::optional<LeafIndex> new_item, old_item;
    bool became_visible = false;
  };
  LeafIndex insert_list_item(size_t op_index, IdFull id);
  size_t index_of(LeafIndex l, bool user) const;
  std::optional<KesuValue> update_value(const IdLp& elem, KesuValue value, IdLp value_id);
  PosResult update_pos(const IdLp& elem, IdLp new_pos, bool remove_old);
  void set_pointed(LeafIndex l, std::optional<IdLp> by);
  // Op index -> user index (the end converts to the user length).
  size_t op_to_user(size_t op_index) const;
  std::optional<LeafIndex> leaf_at_op(size_t op_index) const;
  void remove_item(LeafIndex l);

  ContainerIdx idx_;
  Tree tree_;
  std::unordered_map<IdLp, LeafIndex, IdLpHash> id_to_item_;
  std::unordered_map<IdLp, MovableListElement, IdLpHash> elements_;
  std::unordered_map<ContainerID, IdLp> child_to_elem_;
};

}  // namespace kesu
