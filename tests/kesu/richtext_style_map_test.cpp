/*
 * Checks how a map of styled runs over text positions changes as text is inserted, deleted, styled
 * and unstyled. The map keeps nothing up to date until the first annotate; from then on it is a
 * row of runs, each with a length and the style operations that cover it. Most tests annotate
 * half-open ranges, edit, then compare the run list or the styles at a position. Edits build on
 * each other within a test, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include "richtext_test_util.h"

namespace kesu {
namespace richtext_style_map_test {

using testing::style;

// Runs of the map up to `upto`, as (length, keys joined) pairs.
std::vector<std::pair<uint64_t, size_t>> runs(const StyleRangeMap& m, uint64_t upto) {
  std::vector<std::pair<uint64_t, size_t>> out;
  uint64_t pos = 0;
  for (const auto& e : m.tree()) {
    // The test is on a run's start, and a run that passes it is listed at full length. Callers
    // therefore choose `upto` at a run border, which also keeps the long unstyled tail out of the
    // result.
    if (pos >= upto) break;
    size_t ops = 0;
    // Counts operations, not keys: two operations on "bold" over one run give 2.
    for (const auto& [k, set] : e.styles.entries()) ops += set.size();
    out.emplace_back(e.len, ops);
    pos += e.len;
  }
  return out;
}

TEST(RichtextStyleMap, FreshMapIsUnmaintained) {
  StyleRangeMap m;
  EXPECT_FALSE(m.has_style());
  // Compares addresses: an unstyled map hands back the one shared empty set, whatever the
  // position.
  for (uint64_t pos : {0ull, 5ull, 1000ull}) {
    EXPECT_EQ(&m.insert(pos, 3), &empty_styles());
  }
  m.remove(0, 10);
  EXPECT_EQ(m.total_len(), StyleRangeMap::kInitialLen);
  EXPECT_TRUE(StyleRangeMap::styles_at(&m, 3).empty());
  EXPECT_TRUE(StyleRangeMap::styles_at(nullptr, 3).empty());
}

TEST(RichtextStyleMap, AnnotateThenInsertInsideAndAtBorders) {
  StyleRangeMap m;
  auto bold = style("bold", 0);
  m.annotate(2, 5, bold);
  ASSERT_TRUE(m.has_style());
  EXPECT_EQ(runs(m, 5), (std::vector<std::pair<uint64_t, size_t>>{{2, 0}, {3, 1}}));
  // Strictly inside: the styled run grows and its styles come back.
  const Styles& in = m.insert(3, 3);
  ASSERT_NE(in.get(InternalString("bold")), nullptr);
  EXPECT_EQ(runs(m, 8), (std::vector<std::pair<uint64_t, size_t>>{{2, 0}, {6, 1}}));
  // At the left border: intersection of nothing and bold is nothing.
  EXPECT_TRUE(m.insert(2, 1).empty());
  // The new run of 1 stays apart from the unstyled run of 2 before it, so neighbours with equal
  // styles are not always merged.
  EXPECT_EQ(runs(m, 9), (std::vector<std::pair<uint64_t, size_t>>{{2, 0}, {1, 0}, {6, 1}}));
  // At position 0 never styled, even when the first run is styled.
  StyleRangeMap m2;
  m2.annotate(0, 4, bold);
  EXPECT_TRUE(m2.insert(0, 2).empty());
  EXPECT_EQ(runs(m2, 6), (std::vector<std::pair<uint64_t, size_t>>{{2, 0}, {4, 1}}));
}

TEST(RichtextStyleMap, SameKeyFromTwoOperationsAndRepeatedAnnotate) {
  StyleRangeMap m;
  auto late = style("bold", 0, /*lamport=*/9, /*peer=*/1, 1);
  auto early = style("bold", 0, /*lamport=*/3, /*peer=*/2, 2);
  m.annotate(0, 6, late);
  // Leaves late alone on 0 to 4, both on 4 to 6 and early alone on 6 to 10. The repeat below must
  // not add early a second time.
  m.annotate(4, 10, early);
  m.annotate(4, 10, early);
  Styles at5 = StyleRangeMap::styles_at(&m, 5);
  const auto* set = at5.get(InternalString("bold"));
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->size(), 2u);
  // The set is ordered by lamport, so early comes first although it was annotated second.
  EXPECT_EQ((*set)[0]->lamport, 3u);
  EXPECT_EQ((*set)[1]->lamport, 9u);
  // The end anchor of `late` at 5: only `late` leaves the runs before it.
  auto start = m.remove_style_ending_at(5, *late);
  ASSERT_TRUE(start.has_value());
  // The result is where the style began: the removal went back past the border at 4 to the run at
  // 0.
  EXPECT_EQ(*start, 0u);
  Styles after = StyleRangeMap::styles_at(&m, 5);
  ASSERT_EQ(after.get(InternalString("bold"))->size(), 1u);
  EXPECT_EQ((*after.get(InternalString("bold")))[0]->lamport, 3u);
  EXPECT_TRUE(StyleRangeMap::styles_at(&m, 2).empty());
}

TEST(RichtextStyleMap, RemoveStyleWhereItIsAbsentChangesNothing) {
  StyleRangeMap m;
  auto bold = style("bold", 0);
  auto link = style("link", 0, 2, 1, 5);
  m.annotate(2, 5, bold);
  EXPECT_FALSE(m.remove_style_ending_at(7, *link).has_value());
  // Bold covers 2 to 5 only, so an end at 7 does not match it, and the call does not search
  // further left.
  EXPECT_FALSE(m.remove_style_ending_at(7, *bold).has_value());
  EXPECT_FALSE(StyleRangeMap::styles_at(&m, 4).empty());
}

TEST(RichtextStyleMap, DeleteInsideOneRunAndAcrossRuns) {
  StyleRangeMap m;
  m.annotate(2, 5, style("bold", 0));
  m.remove(4, 3);  // end < start: nothing
  EXPECT_EQ(runs(m, 5), (std::vector<std::pair<uint64_t, size_t>>{{2, 0}, {3, 1}}));
  m.remove(3, 4);
  EXPECT_EQ(runs(m, 4), (std::vector<std::pair<uint64_t, size_t>>{{2, 0}, {2, 1}}));
  m.remove(1, 3);  // across the border
  EXPECT_EQ(runs(m, 2), (std::vector<std::pair<uint64_t, size_t>>{{1, 0}, {1, 1}}));
  // One position went in the second remove and two in the third; the reversed range took none.
  EXPECT_EQ(m.total_len(), StyleRangeMap::kInitialLen - 3);
  m.remove(1, 2);  // the whole styled run
  EXPECT_TRUE(m.styled_ranges().empty());
}

TEST(RichtextStyleMap, StylesAtBordersIsTheIntersection) {
  StyleRangeMap m;
  auto bold = style("bold", 0, 1, 1, 1);
  auto italic = style("italic", 0, 2, 1, 2);
  m.annotate(0, 6, bold);
  m.annotate(3, 9, italic);
  // The runs are bold on 0 to 3, both on 3 to 6, italic on 6 to 9. Position 3 lies between bold
  // and both, which leaves bold; position 4 is inside a run and gets both keys.
  struct Case {
    uint64_t pos;
    size_t keys;
  } cases[] = {{0, 0}, {2, 1}, {3, 1}, {4, 2}, {6, 1}, {8, 1}, {9, 0}, {12, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(StyleRangeMap::styles_at(&m, c.pos).size(), c.keys) << c.pos;
}

TEST(RichtextStyleMap, ConfigurationDefaultsAndInfoDebug) {
  auto cfg = StyleConfigMap::default_rich_text();
  EXPECT_EQ(cfg.size(), 7u);
  EXPECT_EQ(*cfg.get(InternalString("bold")), 1);
  EXPECT_EQ(*cfg.get(InternalString("link")), 3);
  // A key that was not configured gives null, not a default.
  EXPECT_EQ(cfg.get(InternalString("size")), nullptr);
  EXPECT_EQ(TextStyleInfo{6}.debug(),
            "TextStyleInfo { data: 0b110, expand_before: true, expand_after: true }");
}

}  // namespace richtext_style_map_test
}  // namespace kesu
