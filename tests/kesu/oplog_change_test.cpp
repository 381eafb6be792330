// Changes and ops: folding rules, op runs, slicing and trimming.
#include <gtest/gtest.h>

#include "change_test_util.h"
#include "kesu/change/change.h"

namespace kesu {
namespace oplog_change_test {

using test::ChangeBuilder;

// Small changes are built over an arena local to each test, then merged, sliced or trimmed, and
// the results are compared by value. Merging is checked at two levels: whole changes, by author,
// counter, dependencies, time and message, and single ops, by whether one continues the other.
// Slicing and trimming are checked for the counters, Lamports, ids and positions the remaining
// part must carry. The last test checks when an op view refers to the original op and when it
// holds a cut copy.
const ContainerID kText = ContainerID::root("t", ContainerType::Kind::Text);

// `prev` holds counters 0-1 of peer 1 at time 100, so a successor must start at counter 2 and
// depend on 1@1 alone. Each refused case breaks one of the conditions and keeps the rest.
TEST(Change, CanMergeRightChecksPeerCounterDepsTimeAndMessage) {
  SharedArena a;
  Change prev = ChangeBuilder(a, 1, 0, 0).timestamp(100).text(kText, 0, "ab").build();
  // The text continues "ab" at position 2 in every case, so a refusal comes from the change's own
  // fields and not from ops that fail to fold.
  auto next = [&](PeerID peer, Counter ctr, Frontiers deps, int64_t ts, const char* msg) {
    ChangeBuilder b(a, peer, ctr, 2);
    b.deps(std::move(deps)).timestamp(ts).text(kText, 2, "c");
    if (msg) b.message(msg);
    return b.build();
  };
  // Contains the right dependency 1@1 plus a second head; the extra head alone must prevent the
  // merge.
  Frontiers two(ID{1, 1});
  two.push(ID{2, 0});
  struct Case {
    const char* name;
    Change c;
    bool merge;
  } cases[] = {
      {"one second later", next(1, 2, Frontiers(ID{1, 1}), 101, nullptr), true},
      {"earlier timestamp", next(1, 2, Frontiers(ID{1, 1}), 50, nullptr), true},
      {"past the interval", next(1, 2, Frontiers(ID{1, 1}), 102, nullptr), false},
      {"other peer", next(2, 2, Frontiers(ID{1, 1}), 101, nullptr), false},
      {"counter gap", next(1, 3, Frontiers(ID{1, 1}), 101, nullptr), false},
      {"no deps", next(1, 2, Frontiers(), 101, nullptr), false},
      {"two deps", next(1, 2, two, 101, nullptr), false},
      {"dep on other peer", next(1, 2, Frontiers(ID{2, 1}), 101, nullptr), false},
      {"message differs", next(1, 2, Frontiers(ID{1, 1}), 101, "m"), false},
  };
  // The last argument is the merge interval: 101 - 100 = 1 still merges, 102 - 100 = 2 does not. A
  // timestamp that goes backwards, such as 50, merges as well.
  for (const auto& c : cases) EXPECT_EQ(can_merge_right(prev, c.c, 1), c.merge) << c.name;
}

TEST(Change, TypedCharactersMergeAndADeleteStaysSeparate) {
  SharedArena a;
  ChangeBuilder b(a, 1, 0, 0);
  b.text(kText, 0, "a").text(kText, 1, "b").text(kText, 2, "c");
  b.op(kText, DeleteOp{ID{1, 2}, 2, 1});
  Change c = b.build();
  ASSERT_EQ(c.ops.size(), 2u);
  // The three one-character inserts have become one op with counters 0-2; the delete at counter 3
  // begins the second.
  EXPECT_EQ(c.ops[0].atom_len(), 3u);
  // Backspace twice more: the deletes continue each other backwards.
  b.op(kText, DeleteOp{ID{1, 1}, 1, 1});
  // The builder keeps its earlier ops, so this build holds the typing and both deletes.
  c = b.build();
  ASSERT_EQ(c.ops.size(), 2u);
  const auto& d = std::get<DeleteOp>(c.ops[1].content);
  // Deleting position 2 and then 1 turns the length negative, while `id_start` drops to the lowest
  // deleted id, 1@1, not the first one deleted.
  EXPECT_EQ(d.signed_len, -2);
  EXPECT_EQ(d.id_start, (ID{1, 1}));
}

constexpr uint32_t kUnstored = 2147483647;

TEST(Change, AnOpFoldsIntoTheLastOnlyWhenItContinuesIt) {
  SharedArena a;
  const ContainerID list = ContainerID::root("l", ContainerType::Kind::List);
  const ContainerID other = ContainerID::root("u", ContainerType::Kind::Text);
  // The last op of each case: "ab" typed at 0 (counters 0-1), list values
  // [0, 2) at 0 or a two-atom delete at 4 (counters 8-9); each next op
  // starts where its last op ends unless the case says otherwise.
  auto text_last = [&] { return ChangeBuilder(a, 1, 0, 0).text(kText, 0, "ab").build().ops[0]; };
  // Built from the same arena as the last op, so equal containers get equal indexes and the two
  // ops can be compared.
  auto text_next = [&](Counter ctr, const ContainerID& c, uint32_t pos, const char* s) {
    return ChangeBuilder(a, 1, ctr, 0).text(c, pos, s).build().ops[0];
  };
  auto op = [&](const ContainerID& c, Counter ctr, OpContent content) {
    return Op{ctr, a.register_container(c), std::move(content)};
  };
  // A one-atom delete may continue in either direction. In "backspace before", length -2 at 4
  // removes positions 4 and 3 (ids 6 and 5), so a delete of id 4 at position 2 extends it to three
  // atoms.
  struct Case {
    const char* name;
    Op last;
    Op next;
    bool folds;
    uint32_t len;  // the last op's atoms afterwards
  } cases[] = {
      {"typing on", text_last(), text_next(2, kText, 2, "c"), true, 3},
      {"counter gap", text_last(), text_next(3, kText, 2, "c"), false, 2},
      {"typed elsewhere", text_last(), text_next(2, kText, 0, "c"), false, 2},
      {"other container", text_last(), text_next(2, other, 2, "c"), false, 2},
      {"delete after typing", text_last(), op(kText, 2, DeleteOp{ID{1, 0}, 0, 1}), false, 2},
      {"list values on", op(list, 0, ListInsertOp{0, 2, 0}), op(list, 2, ListInsertOp{2, 3, 2}),
       true, 3},
      {"list values apart", op(list, 0, ListInsertOp{0, 2, 0}), op(list, 2, ListInsertOp{5, 6, 2}),
       false, 2},
      // Values not stored (ranges from 2147483647) tell only their length.
      {"placeholders on", op(list, 0, ListInsertOp{kUnstored, kUnstored + 2, 0}),
       op(list, 2, ListInsertOp{kUnstored, kUnstored + 1, 2}), true, 3},
      {"placeholders elsewhere", op(list, 0, ListInsertOp{kUnstored, kUnstored + 2, 0}),
       op(list, 2, ListInsertOp{kUnstored, kUnstored + 1, 5}), false, 2},
      {"stored values after placeholders", op(list, 0, ListInsertOp{kUnstored, kUnstored + 2, 0}),
       op(list, 2, ListInsertOp{0, 1, 2}), false, 2},
      {"forward delete on", op(kText, 8, DeleteOp{ID{1, 0}, 4, 2}),
       op(kText, 10, DeleteOp{ID{1, 2}, 4, 1}), true, 3},
      {"backspace before", op(kText, 8, DeleteOp{ID{1, 5}, 4, -2}),
       op(kText, 10, DeleteOp{ID{1, 4}, 2, 1}), true, 3},
      {"delete elsewhere", op(kText, 8, DeleteOp{ID{1, 0}, 4, 2}),
       op(kText, 10, DeleteOp{ID{1, 2}, 9, 1}), false, 2},
      {"map sets never fold",
       op(ContainerID::root("m", ContainerType::Kind::Map), 0,
          MapSetOp{InternalString("k"), std::nullopt}),
       op(ContainerID::root("m", ContainerType::Kind::Map), 1,
          MapSetOp{InternalString("k"), std::nullopt}),
       false, 1},
  };
  for (auto& c : cases) {
    // Copied first because a successful merge changes `c.last` in place.
    const Op before = c.last;
    const Op next = c.next;
    EXPECT_EQ(try_merge_op(c.last, c.next), c.folds) << c.name;
    EXPECT_EQ(c.last.atom_len(), c.len) << c.name;
    EXPECT_EQ(c.next, next) << c.name;  // the folded op is only read
    // A refused merge must leave the last op untouched, not partly extended.
    if (!c.folds) {
      EXPECT_EQ(c.last, before) << c.name;
    }
    // push_op folds into the run where the table says so, else appends.
    std::vector<Op> run{before};
    EXPECT_EQ(push_op(run, Op(next)), c.folds) << c.name;
    EXPECT_EQ(run.size(), c.folds ? 1u : 2u) << c.name;
    // Holds in both outcomes: the front is the merged op, or the unchanged one with `next` behind
    // it.
    EXPECT_EQ(run.front(), c.last) << c.name;
  }
}

TEST(Change, SlicesKeepCountersLamportsAndDeps) {
  SharedArena a;
  Change c =
      ChangeBuilder(a, 1, 10, 100).deps(Frontiers(ID{5, 5})).text(kText, 0, "h\xC3\xA9llo").build();
  // Offsets count atoms from the change's start, end exclusive: 1 to 3 covers counters 11-12 and
  // Lamports 101-102.
  Change s = c.slice(1, 3);
  EXPECT_EQ(s.id, (ID{1, 11}));
  EXPECT_EQ(s.lamport, 101u);
  // A slice from the middle depends on the op just before it, 1@10; only a slice from offset 0
  // keeps the original dependencies.
  EXPECT_EQ(s.deps, Frontiers(ID{1, 10}));
  // The two-byte "é" is one atom, so two atoms give three bytes and the character is not split.
  EXPECT_EQ(brenvik::as_chars(std::get<TextInsertOp>(s.ops[0].content).slice.bytes()), "\xC3\xA9l");
  EXPECT_EQ(c.slice(0, 5).deps, Frontiers(ID{5, 5}));

  Change t = c;
  // The known end is exclusive: 14 drops counters 10-13 and leaves one atom, while 15 covers the
  // whole change and returns false.
  EXPECT_TRUE(trim_known_prefix(t, 14));
  EXPECT_EQ(t.atom_len(), 1u);
  Change u = c;
  EXPECT_FALSE(trim_known_prefix(u, 15));

  // Seven atoms from 2147483640 put the exclusive end at 2147483647, the largest signed 32-bit
  // value.
  Change far = ChangeBuilder(a, 1, 2147483640, 0)
                   .list(ContainerID::root("l", ContainerType::Kind::List), 0,
                         std::vector<KesuValue>(7, KesuValue(true)))
                   .build();
  EXPECT_EQ(far.id_last(), (ID{1, 2147483646}));
  EXPECT_EQ(Change{}.id_last(), (ID{0, -1}));

  std::vector<Change> out;
  // Version entries are exclusive ends too: 12 keeps the part from counter 12, 20 covers
  // everything and adds nothing, and a missing peer keeps the whole change.
  push_unknown_suffix(c, VersionVector{{1, 12}}, out);
  push_unknown_suffix(c, VersionVector{{1, 20}}, out);
  push_unknown_suffix(c, VersionVector{}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id.counter, 12);
  EXPECT_EQ(out[1].id.counter, 10);
}

TEST(Change, BackwardDeleteSlicesTakeTheirOwnIds) {
  OpContent d = DeleteOp{ID{1, 10}, 5, -4};  // deletes ids 10..13 at positions 5, 4, 3, 2
  // Op order runs against id order here: the first atom removes the highest id, 13, at position 5,
  // and the remaining three keep `id_start` 10.
  auto first = std::get<DeleteOp>(content_slice(d, 0, 1));
  EXPECT_EQ(first.pos, 5);
  EXPECT_EQ(first.id_start, (ID{1, 13}));
  auto rest = std::get<DeleteOp>(content_slice(d, 1, 4));
  EXPECT_EQ(rest.pos, 4);
  EXPECT_EQ(rest.signed_len, -3);
  EXPECT_EQ(rest.id_start, (ID{1, 10}));
  // A style end is a single atom, so a range of two must throw.
  EXPECT_THROW(content_slice(OpContent(StyleEndOp{}), 0, 2), InternalError);
}

TEST(Change, ListInsertSlicesKeepThePlaceholderMark) {
  // Stored values shift with the offset: the range becomes 10+1 to 10+4 and the position 3+1.
  EXPECT_EQ(content_slice(ListInsertOp{10, 15, 3}, 1, 4), OpContent(ListInsertOp{11, 14, 4}));
  // A placeholder range restarts at the mark and only its length shrinks to 3; shifting its start
  // would lose the mark that later merges compare.
  EXPECT_EQ(content_slice(ListInsertOp{kUnstored, kUnstored + 5, 3}, 1, 4),
            OpContent(ListInsertOp{kUnstored, kUnstored + 3, 4}));
}

}  // namespace oplog_change_test
}  // namespace kesu

#include "kesu/change/rich_op.h"

namespace kesu {
namespace oplog_change_test {

TEST(RichOp, WholeOpIsBorrowedAndAPartIsAnOwnedSlice) {
  SharedArena a;
  Change c = test::ChangeBuilder(a, 1, 20, 0)
                 .list(ContainerID::root("l", ContainerType::Kind::List), 0,
                       {KesuValue(int64_t(1)), KesuValue(int64_t(2)), KesuValue(int64_t(3))})
                 .build();
  const Op& op = c.ops[0];
  RichOp whole(op, 1, 5, 9, 0, 3);
  // The address is compared, not the value: a full range refers to the original op, which must
  // therefore outlive the view.
  EXPECT_EQ(&whole.op(), &op);
  RichOp part(op, 1, 5, 9, 1, 2);
  EXPECT_EQ(part.op().counter, 21);
  EXPECT_EQ(part.op().atom_len(), 1u);
  EXPECT_NE(&part.op(), &op);
  // The range ends past the op's three atoms; construction accepts this and the error comes when
  // `op()` is called.
  RichOp past(op, 1, 5, 9, 1, 4);
  EXPECT_THROW(past.op(), InternalError);
}

}  // namespace oplog_change_test
}  // namespace kesu
