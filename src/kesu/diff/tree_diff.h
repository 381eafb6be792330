// TreeMoveCache: the moves of one movable-tree container, replayed in
// (Lamport, peer) order, and the diff between two versions of the tree.
//
// The tree's conflict rule: ordered by (Lamport, peer), a move that would put
// a node under itself or a descendant is ineffective; a node's parent is the
// one its latest effective move asked for. Moving from one version to another
// undoes, newest first, every move that the target lacks or that must be
// replayed after a move the target adds, then replays the target's moves in
// order; each change of a node's effective parent becomes one diff item.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "kesu/change/op.h"
#include "kesu/common/version.h"
#include "kesu/state/state_diff.h"

namespace kesu {

// One move of a tree as the history cache lists them: (Lamport, peer) ->
// the operation and its counter.
struct TreeMoveSource {
  IdLp idlp;
  Counter counter = 0;
  std::shared_ptr<const TreeOp> op;
};

class TreeMoveCache {
 public:
  // The diff that moves the tree from `from` to `to`. `moves` lists every
  // move of the tree the history holds, in (Lamport, peer) order; both
  // versions must lie within it. The cache stays at `to`.
  TreeDelta diff(const std::vector<TreeMoveSource>& moves, const VersionVector& from,
                 const VersionVector& to);

 private:
  struct Record {
    std::shared_ptr<const TreeOp> op;
    PeerID peer = 0;
    Lamport lamport = 0;
    Counter counter = 0;
    bool effective = false;
    IdFull id() const { return {peer, lamport, counter}; }
  };
  // The parent a node has now: none when it has no effective record.
  struct Current {
    TreeParentId parent;
    std::optional<Bytes> position;
    IdFull id;
  };

  std::optional<Current> current(TreeID node) const;
  bool is_ancestor_of(TreeID node, const TreeParentId& parent) const;
  bool is_parent_deleted(const TreeParentId& parent) const;
  static TreeParentId asked_parent(const TreeOp& op);
  bool apply(Record r);
  void retreat(const Record& r);
  // Moves the cache to `v` without producing items.
  void checkout(const std::vector<TreeMoveSource>& moves, const VersionVector& v);
  // Moves the cache to `v`, telling `on_undo` of each record taken back
  // (newest first) and `on_apply` of each move replayed (the node's parent
  // before it, and whether it took effect).
  void move_to(const std::vector<TreeMoveSource>& moves, const VersionVector& v,
               const std::function<void(const Record&)>& on_undo,
               const std::function<void(TreeID, const std::optional<Current>&, bool)>& on_apply);
  static bool includes(const VersionVector& v, PeerID peer, Counter counter) {
    return counter >= 0 && counter < v.get(peer);
  }

  std::unordered_map<TreeID, std::map<IdLp, Record>> nodes_;
  VersionVector current_version_;
};

}  // namespace kesu
