// The group layer's seen window: pruning by age and by count keeps the
// newest entries, with an id recorded again counting from its new time and
// an erased id gone for good, however many erase/record rounds went before.
#include <gtest/gtest.h>

#include <chrono>

#include "protocol/groups/group_seen_window.h"

namespace brenvik::testing {
namespace {

MonoTime at(int64_t s) {
  return MonoTime{std::chrono::seconds(s)};
}

TEST(GroupSeenWindow, PruningKeepsTheNewestByTheirLastRecording) {
  struct Case {
    const char* what;
    int64_t now;
    size_t limit;
    std::vector<std::string> kept;
  } cases[] = {
      {"nothing aged, under the limit", 10, 10, {"b", "c", "d", "a"}},
      {"count: the oldest go first", 10, 2, {"d", "a"}},
      {"age: only b, recorded at 2, is 300 s old at 302", 302, 10, {"c", "d", "a"}},
      {"age and count", 304, 1, {"a"}},
      {"everything aged", 1000, 10, {}},
  };
  for (const Case& c : cases) {
    GroupSeenWindow w;
    w.record("a", at(1));
    w.record("b", at(2));
    w.record("c", at(3));
    w.erase("c");  // gone, and not brought back by its stale place in the order
    w.record("c", at(3));
    w.record("d", at(4));
    w.record("a", at(5));  // recorded again: now the newest
    w.prune([&](MonoTime t) { return c.now - t.since_origin.count() / 1'000'000'000 >= 300; },
            c.limit);
    std::vector<std::string> kept;
    for (const char* id : {"b", "c", "d", "a"})
      if (w.contains(id)) kept.push_back(id);
    EXPECT_EQ(kept, c.kept) << c.what;
    EXPECT_EQ(w.size(), c.kept.size()) << c.what;
  }
}

TEST(GroupSeenWindow, ManyEraseAndRecordRoundsStillPruneToTheNewest) {
  GroupSeenWindow w;
  int64_t t = 0;
  // A peer whose copies are recorded and then refused: each id is recorded
  // and erased again, 50,000 times, while ten ids stay.
  for (int i = 0; i < 10; ++i) w.record("keep" + std::to_string(i), at(++t));
  for (int i = 0; i < 50'000; ++i) {
    w.record("refused" + std::to_string(i), at(++t));
    w.erase("refused" + std::to_string(i));
  }
  EXPECT_EQ(w.size(), 10u);
  w.record("newest", at(++t));
  w.prune([](MonoTime) { return false; }, 3);
  EXPECT_EQ(w.size(), 3u);
  EXPECT_TRUE(w.contains("newest"));
  EXPECT_TRUE(w.contains("keep9"));
  EXPECT_TRUE(w.contains("keep8"));
}

}  // namespace
}  // namespace brenvik::testing
