// ListState: the elements of a list container in order, each with the id of
// the operation atom that inserted it. Deletions leave nothing behind: the
// tracker merges concurrent edits before the state sees a positional diff.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kesu/btree/state_trees.h"
#include "kesu/shared_arena/shared_arena.h"
#include "kesu/state/state_diff.h"

namespace kesu {

class ListState {
 public:
  explicit ListState(ContainerIdx idx) : idx_(idx) {}
  ListState(ListState&&) = default;
  ListState& operator=(ListState&&) = default;

  ContainerIdx idx() const { return idx_; }
  size_t len() const { return size_t(tree_.root_cache()); }
  bool is_empty() const { return len() == 0; }

  // Inserts values at `pos` with consecutive ids from `first`.
  // REQUIRES: pos <= len().
  void insert(size_t pos, std::vector<KesuValue> values, IdFull first);
  // Removes [pos, pos + n); returns the child containers removed.
  // REQUIRES: pos + n <= len().
  std::vector<ContainerID> remove(size_t pos, size_t n);

  // Insert of literal values or a delete; returns the deleted children.
  std::vector<ContainerID> apply_local_op(const RawOp& op);
  // The diff's fit against the current length; KesuError::Unknown otherwise.
  KesuResult<void> check_diff(const ListRawDiff& d) const;
  // REQUIRES: check_diff passed. Arena ranges are read from `arena`.
  void apply_diff(const ListRawDiff& d, const SharedArena& arena);
  ListDelta apply_diff_and_convert(const ListRawDiff& d, const SharedArena& arena);
  ListDelta to_diff() const;
  KesuValue get_value() const;
  // Position of the element holding a child container.
  std::optional<size_t> child_index(const ContainerID& child) const;
  // Every element in order with its id.
  void for_each(const std::function<void(const KesuValue&, const IdFull&)>& f) const;

 private:
  using Tree = ListStateTree<KesuValue, IdFull>;
  std::vector<KesuValue> gather(const ListRawItem& item, const SharedArena& arena) const;

  ContainerIdx idx_;
  Tree tree_;
  std::unordered_map<ContainerID, LeafIndex> child_;
};

// Pushes values onto a list delta as insert items of at most eight values.
void push_list_values(ListDelta& d, const std::vector<KesuValue>& values, bool from_move = false);

}  // namespace kesu
