// The tree's diff between two versions of its moves: a node that comes back
// to life brings its whole subtree back, each descendant created under its
// parent in sibling order, found through the children cache the diff keeps
// in step with every item.
#include <gtest/gtest.h>

#include "kesu/common/internal_error.h"
#include "kesu/diff/tree_diff.h"

namespace kesu {
namespace tree_move_cache_test {

using A = TreeDeltaItem::Action;

// The moves of one peer, op i at counter and Lamport i.
struct Moves {
  std::vector<TreeMoveSource> list;
  void add(TreeOp::Kind kind, TreeID target, std::optional<TreeID> parent, Bytes pos) {
    const Counter c = Counter(list.size());
    list.push_back(TreeMoveSource{
        IdLp{Lamport(c), 1}, c,
        std::make_shared<const TreeOp>(TreeOp{kind, target, parent, std::move(pos)})});
  }
  VersionVector upto(Counter end) const {
    VersionVector v;
    v.set(1, end);
    return v;
  }
};

const TreeID kA{1, 0}, kB{1, 1}, kC{1, 2}, kD{1, 3};

// A at the top with children B (0x80) and C (0x40), D under C; then A is
// deleted (op 4).
Moves subtree_then_delete() {
  Moves m;
  m.add(TreeOp::Kind::Create, kA, std::nullopt, {0x80});
  m.add(TreeOp::Kind::Create, kB, kA, {0x80});
  m.add(TreeOp::Kind::Create, kC, kA, {0x40});
  m.add(TreeOp::Kind::Create, kD, kC, {0x80});
  m.add(TreeOp::Kind::Delete, kA, std::nullopt, {});
  return m;
}

TEST(KesuTreeMoveCache, UndoingADeleteCreatesTheNodeThenEachDescendantInSiblingOrder) {
  const Moves m = subtree_then_delete();
  TreeMoveCache cache;
  const TreeDelta d = cache.diff(m.list, m.upto(5), m.upto(4));
  struct Want {
    TreeID target;
    TreeParentId parent;
    Bytes pos;
  };
  // C sorts before B by position; D, C's child, follows the listing of A's
  // children.
  const std::vector<Want> want{{kA, TreeParentId::root(), {0x80}},
                               {kC, TreeParentId::of(kA), {0x40}},
                               {kB, TreeParentId::of(kA), {0x80}},
                               {kD, TreeParentId::of(kC), {0x80}}};
  ASSERT_EQ(d.items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.items[i].action, A::Create);
    EXPECT_EQ(d.items[i].target, want[i].target);
    EXPECT_TRUE(d.items[i].parent == want[i].parent);
    EXPECT_EQ(d.items[i].position, std::optional<Bytes>(want[i].pos));
    // Each node carries the move that placed it: here its creation.
    EXPECT_EQ(d.items[i].last_effective_move_op_id.counter, want[i].target.counter);
  }
}

TEST(KesuTreeMoveCache, AChildTheCacheListsWithoutAnEffectiveMoveUnderItsParentIsFatal) {
  const Moves m = subtree_then_delete();
  struct Case {
    const char* name;
    TreeID stray;
    const char* what;
  };
  const Case cases[] = {
      // A node the moves never name.
      {"unknown node", TreeID{9, 0}, "child 0@9 has no last effective move"},
      // D sits under C, not under A.
      {"node under another parent", kD, "child 3@1 has no last effective move"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeMoveCache cache;
    cache.TEST_on_children_cache = [&](TreeParentToChildrenCache& children) {
      children.place(c.stray, TreeParentId::of(kA));
    };
    try {
      (void)cache.diff(m.list, m.upto(5), m.upto(4));
      ADD_FAILURE() << "the diff went through";
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

}  // namespace tree_move_cache_test
}  // namespace kesu
