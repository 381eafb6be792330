// TreeMoveCache: the moves of one movable-tree container, replayed in
// (Lamport, peer) order, and the diff between two versions of the tree.
//
// The tree's conflict rule: ordered by (Lamport, peer), a move that would put
// a node under itself or a descendant, or under a node that does not exist at
// that point, is ineffective; a node's parent is the one its latest effective
// move asked for. Moving from one version to another undoes, newest first,
// every move that the target lacks or that must be replayed after a move the
// target adds, then replays the target's moves in order; each change of a
// node's effective parent becomes one diff item.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
  // A move that stands for a node of a shallow root's tree as it stands (no
  // op of the retained history).
  bool from_root = false;
};

// The children of every parent while one diff is computed: built from the
// nodes' parents at the diff's start and moved with every item the diff
// emits, so that the descendants of a node that comes back to life are
// listed without scanning every node.
class TreeParentToChildrenCache {
 public:
  // Puts `node` under `parent`, out of wherever it was; none: under no
  // parent (the node does not exist).
  void place(TreeID node, const std::optional<TreeParentId>& parent);
  // The children listed under `parent` (none: an empty set).
  const std::set<TreeID>* children(const TreeParentId& parent) const;

 private:
  std::unordered_map<TreeParentId, std::set<TreeID>, TreeParentIdHash> children_;
  std::unordered_map<TreeID, TreeParentId> parent_of_;
};

class TreeMoveCache {
 public:
  // The diff that moves the tree from `from` to `to`. `moves` lists every
  // move of the tree the history holds, in (Lamport, peer) order; both
  // versions must lie within it. The cache stays at `to`.
  TreeDelta diff(const std::vector<TreeMoveSource>& moves, const VersionVector& from,
                 const VersionVector& to);

  // Called on the children cache of each diff once it is built, for tests
  // that damage it on purpose.
  std::function<void(TreeParentToChildrenCache&)> TEST_on_children_cache;

 private:
  struct Record {
    std::shared_ptr<const TreeOp> op;
    PeerID peer = 0;
    Lamport lamport = 0;
    Counter counter = 0;
    bool effective = false;
    bool from_root = false;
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
