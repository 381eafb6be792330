// Moves of a movable list replayed from the history: the element's source
// is found through the history cache at the tracker's version.
#include <gtest/gtest.h>

#include "dag_test_util.h"
#include "kesu/oplog/movable_list_replay.h"
#include "tracker_test_util.h"

namespace kesu {
namespace oplog_movable_list_replay_test {

using test::ChangeBuilder;

const ContainerID kList = ContainerID::root("l", ContainerType::Kind::MovableList);
const IdLp kElemC{2, 1};  // the third inserted element: Lamport 2 of peer 1

struct Replay {
  SharedArena arena;
  OpLog log{arena};
  Tracker tracker;
  std::unordered_map<ID, IdLp> moves;

  // Peer 1 inserts a, b, c, d (counters and Lamports 0..3).
  Replay() {
    add(ChangeBuilder(arena, 1, 0, 0)
            .list(kList, 0, {KesuValue(0), KesuValue(1), KesuValue(2), KesuValue(3)})
            .build());
  }
  Change add(Change c) {
    log.insert_new_change(c, false);
    return c;
  }
  Change move(PeerID peer, Counter ctr, Lamport lamport, Frontiers deps, uint32_t from,
              uint32_t to) {
    return add(ChangeBuilder(arena, peer, ctr, lamport)
                   .deps(std::move(deps))
                   .op(kList, ListMoveOp{from, kElemC, to})
                   .build());
  }
  void replay(const Change& c) {
    for (const Op& op : c.ops) {
      RichOp rich(op, c.id.peer, c.lamport + uint32_t(op.counter - c.id.counter), c.timestamp, 0,
                  op.atom_len());
      apply_movable_list_op(tracker, moves, log, rich, true);
    }
  }
};

TEST(MovableListReplay, AMoveTakesTheElementFromItsLatestPlacement) {
  Replay r;
  Change insert = r.log.change_store().get_block(ID{1, 0}).value().change();
  r.replay(insert);
  EXPECT_EQ(testing::visible_ids(r.tracker), (std::vector<ID>{{1, 0}, {1, 1}, {1, 2}, {1, 3}}));
  // c to the front reads c a b d; then to the end reads a b d c: the second
  // move leaves from the first move's anchor, which the cache names.
  Change m1 = r.move(1, 4, 4, Frontiers(ID{1, 3}), 2, 0);
  Change m2 = r.move(1, 5, 5, Frontiers(ID{1, 4}), 0, 3);
  r.replay(m1);
  EXPECT_EQ(testing::visible_ids(r.tracker), (std::vector<ID>{{1, 4}, {1, 0}, {1, 1}, {1, 3}}));
  r.replay(m2);
  EXPECT_EQ(testing::visible_ids(r.tracker), (std::vector<ID>{{1, 0}, {1, 1}, {1, 3}, {1, 5}}));
  EXPECT_EQ(r.moves.size(), 2u);
  EXPECT_EQ(r.moves.at(ID{1, 5}), kElemC);
  EXPECT_TRUE(testing::index_matches_rope(r.tracker));
}

TEST(MovableListReplay, ConcurrentMovesOfOneElementConvergeInEitherOrder) {
  auto run = [](bool two_first) {
    Replay r;
    Change insert = r.log.change_store().get_block(ID{1, 0}).value().change();
    Change m2 = r.move(2, 0, 4, Frontiers(ID{1, 3}), 2, 0);
    Change m3 = r.move(3, 0, 4, Frontiers(ID{1, 3}), 2, 3);
    r.replay(insert);
    const VersionVector base{{1, 4}};
    for (const Change* m : two_first ? std::vector{&m2, &m3} : std::vector{&m3, &m2}) {
      r.tracker.checkout_to(base, false);
      r.replay(*m);
    }
    r.tracker.checkout_to(VersionVector{{1, 4}, {2, 1}, {3, 1}}, false);
    return testing::visible_ids(r.tracker);
  };
  EXPECT_EQ(run(true), run(false));
}

TEST(MovableListReplay, OtherContentsAreRefusedAndSetsChangeNothing) {
  Replay r;
  r.replay(r.log.change_store().get_block(ID{1, 0}).value().change());
  Change set = r.add(ChangeBuilder(r.arena, 1, 4, 4)
                         .deps(Frontiers(ID{1, 3}))
                         .op(kList, ListSetOp{kElemC, KesuValue(9)})
                         .build());
  r.replay(set);
  EXPECT_EQ(testing::visible_ids(r.tracker), (std::vector<ID>{{1, 0}, {1, 1}, {1, 2}, {1, 3}}));
  Op style{5, r.arena.register_container(kList), StyleEndOp{}};
  RichOp rich(style, 1, 5, 0, 0, 1);
  EXPECT_THROW(apply_movable_list_op(r.tracker, r.moves, r.log, rich, true), InternalError);
}

}  // namespace oplog_movable_list_replay_test
}  // namespace kesu
