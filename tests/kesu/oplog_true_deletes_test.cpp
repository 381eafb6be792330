// The log's record of ops known to name their targets truly: ranges noted in
// any order join into the ops they cover and nothing beyond; imported
// changes count only once noted; an aborted import batch takes its ops out
// of the record, so that other changes arriving under the same ids are not
// taken for true. (The document's own commits, which count at once, are
// exercised through checkouts in checkout_start_version_test.)
#include <gtest/gtest.h>

#include <vector>

#include "change_test_util.h"
#include "kesu/oplog/oplog.h"

namespace kesu {
namespace oplog_true_deletes_test {

using test::ChangeBuilder;

const ContainerID kText = ContainerID::root("t", ContainerType::Kind::Text);

struct Case {
  const char* name;
  std::vector<IdSpan> noted;
  std::vector<ID> held, not_held;
};

const Case kCases[] = {
    {"in order, touching", {{1, {0, 3}}, {1, {3, 5}}}, {{1, 0}, {1, 4}}, {{1, 5}, {2, 0}}},
    {"apart", {{1, {0, 2}}, {1, {4, 6}}}, {{1, 1}, {1, 4}}, {{1, 2}, {1, 3}, {1, 6}}},
    {"backwards, filling a gap",
     {{1, {6, 8}}, {1, {0, 2}}, {1, {2, 6}}},
     {{1, 0}, {1, 5}, {1, 7}},
     {{1, 8}, {1, -1}}},
    {"overlapping several",
     {{1, {10, 12}}, {1, {14, 16}}, {1, {5, 15}}},
     {{1, 5}, {1, 15}},
     {{1, 4}, {1, 16}}},
    {"one inside another", {{1, {0, 10}}, {1, {3, 4}}}, {{1, 9}}, {{1, 10}}},
    {"empty span", {{1, {3, 3}}}, {}, {{1, 3}}},
    {"peers apart", {{1, {0, 2}}, {2, {5, 6}}}, {{1, 1}, {2, 5}}, {{2, 1}, {1, 5}}},
};

TEST(OpLogTrueDeletes, NotedRangesHoldExactlyTheirOps) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SharedArena arena;
    OpLog log(arena);
    for (const IdSpan& s : c.noted) log.note_named_truly(s);
    for (ID id : c.held) EXPECT_TRUE(log.names_truly(id)) << id.to_string();
    for (ID id : c.not_held) EXPECT_FALSE(log.names_truly(id)) << id.to_string();
  }
}

TEST(OpLogTrueDeletes, ImportsCountOnlyOnceNotedAndAnAbortForgetsItsOwn) {
  SharedArena arena;
  OpLog log(arena);
  log.insert_new_change(ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "abc").build(), false);
  EXPECT_FALSE(log.names_truly(ID{1, 0}));
  log.note_named_truly(IdSpan{1, {0, 3}});
  EXPECT_TRUE(log.names_truly(ID{1, 2}));

  // A batch whose ops a replay found true, then aborted: its ids are free,
  // the ops before the batch stay true.
  log.begin_import(arena.checkpoint());
  log.insert_new_change(std::move(ChangeBuilder(arena, 1, 3, 3).deps(Frontiers(ID{1, 2})))
                            .text(kText, 0, "yz")
                            .build(),
                        false);
  log.insert_new_change(std::move(ChangeBuilder(arena, 2, 0, 5).deps(Frontiers(ID{1, 4})))
                            .text(kText, 0, "x")
                            .build(),
                        false);
  log.note_named_truly(IdSpan{1, {3, 5}});
  log.note_named_truly(IdSpan{2, {0, 1}});
  EXPECT_TRUE(log.names_truly(ID{1, 4}));
  EXPECT_TRUE(log.names_truly(ID{2, 0}));
  log.abort_import();
  EXPECT_TRUE(log.names_truly(ID{1, 2}));
  EXPECT_FALSE(log.names_truly(ID{1, 3}));
  EXPECT_FALSE(log.names_truly(ID{1, 4}));
  EXPECT_FALSE(log.names_truly(ID{2, 0}));
}

}  // namespace oplog_true_deletes_test
}  // namespace kesu
