// Large dense raw diffs on unstyled text are applied by rebuilding the element
// list instead of item by item: the cost rule that chooses, the choice on
// real states, the same text, lengths and bytes whichever method ran, and the
// errors of a diff that runs past the end.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "kesu/richtext/richtext_state.h"
#include "kesu/shared_arena/shared_arena.h"
#include "kesu/state/text_raw_diff.h"
#include "kesu/state/text_rebuild.h"
#include "kesu/state/text_state.h"
#include "kesu_text_sections.h"

namespace kesu::testing {
namespace state_text_rebuild_test {

using M = TextDiffMethod;

TEST(TextDiffMethod, CostRule) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t changed, covered, nodes;
    M want;
    const char* why;
  } cases[] = {
      {300, 9000, 100, M::Rebuild, "300 x 7 = 2100 >= 4 x 400"},
      {300, 9000, 1000, M::ItemByItem, "300 x 10 = 3000 < 4 x 1300"},
      {255, 255, 16, M::ItemByItem, "255 changed items are few"},
      {256, 256 * 32, 16, M::Rebuild, "256 x 5 = 1280 >= 4 x 272"},
      {256, 256 * 33 - 1, 16, M::Rebuild, "32 entities per item, integer division"},
      {256, 256 * 33, 16, M::ItemByItem, "33 entities per item"},
      {256, 256 * 32, 15, M::ItemByItem, "256 x 4 = 1024 < 4 x 271"},
      {256, 0, 16, M::Rebuild, "an empty diff counts one entity"},
      {256, 256, 0, M::ItemByItem, "no node counts as one: 256 x 1 < 4 x 257"},
      {0, 0, 0, M::ItemByItem, "nothing changed"},
      // Both products saturate: kMax >= kMax. Wrapping would give 0 < 4 x ...
      {uint64_t(1) << 62, uint64_t(1) << 62, uint64_t(1) << 63, M::Rebuild, "saturating"},
      {kMax, kMax, kMax, M::Rebuild, "saturating at the top"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_diff_method(c.changed, c.covered, c.nodes), c.want) << c.why;
}

TEST(TextDiffMethod, ShapeOfADiff) {
  SharedArena arena;
  auto chunk = [&](std::string_view t) {
    return RichtextStateChunk::text(
        TextChunk::make_trusted(arena.alloc_str(t).bytes, IdFull{1, 0, 0}));
  };
  auto style = std::make_shared<const StyleOp>(
      StyleOp{1, 1, 1, InternalString("bold"), KesuValue(true), TextStyleInfo{4}});
  // A replace that deletes and inserts counts twice; an empty insert not at all.
  TextRawDiff d{{{5, std::nullopt, 0},
                 {0, chunk("ab"), 3},
                 {0, chunk(""), 0},
                 {0, std::nullopt, 2},
                 {0, chunk("\xE2\x82\xAC"), 0}}};
  TextDiffShape s = text_diff_shape(d);
  EXPECT_EQ(s.changed, 4u);
  EXPECT_EQ(s.covered, 5u + 3u + 2u + 2u + 1u);
  EXPECT_FALSE(s.inserts_anchor);
  d.items.push_back({0, RichtextStateChunk::anchor(style, AnchorType::Start), 0});
  EXPECT_TRUE(text_diff_shape(d).inserts_anchor);
}

class DenseDiff : public ::testing::Test {
 protected:
  DenseDiff()
      : idx_(arena_.register_container(ContainerID::root("t", ContainerType::Kind::Text))) {}

  // `runs` runs of `run_len` characters typed at the end by two peers in turn,
  // so that no run continues another; decoded from its entry sections, the
  // text is built with one leaf per run.
  TextState text(size_t runs, size_t run_len, const char* piece = "x") {
    TextState s(idx_);
    for (size_t i = 0; i < runs; ++i) {
      std::string t;
      for (size_t k = 0; k < run_len; ++k) t += piece;
      auto at = arena_.alloc_str(t);
      EXPECT_TRUE(s.apply_local_op({{1 + i % 2, uint32_t(i * 1000), int32_t(i * 1000)},
                                    idx_,
                                    TextInsertOp{at.bytes, at.unicode_start, at.unicode_len,
                                                 uint32_t(s.len_entity())},
                                    {}})
                      .ok());
    }
    return reload(s);
  }

  // A state decoded from the entry sections of `s`, not loaded yet.
  TextState reload(const TextState& s) {
    TextSections sec = text_sections(s);
    KesuResult<TextState> back = TextState::decode(idx_, sec.text, sec.state);
    if (!back.ok()) ADD_FAILURE() << back.error().message();
    return back.ok() ? std::move(back).value() : TextState(idx_);
  }

  TextRawItem insert(std::string_view t, size_t del = 0) {
    counter_ += 10;
    return text_item(arena_, t, IdFull{9, uint32_t(100000 + counter_), counter_}, del);
  }
  static TextRawItem retain(size_t n) { return {n, std::nullopt, 0}; }
  static TextRawItem del(size_t n) { return {0, std::nullopt, n}; }

  // `items` changed items, each after a retain of `gap`: deletes and
  // one-character inserts in turn.
  TextRawDiff dense(size_t items, size_t gap) {
    TextRawDiff d;
    for (size_t i = 0; i < items; ++i) {
      d.items.push_back(retain(gap));
      d.items.push_back(i % 2 ? del(1) : insert("y"));
    }
    return d;
  }

  static uint64_t nodes(const TextState& s) {
    return s.inner().tree().size() + s.inner().tree().internal_node_count();
  }

  SharedArena arena_;
  ContainerIdx idx_;
  int32_t counter_ = 0;
};

// The text an unstyled state of runs of "x" holds after dense(items, gap).
std::string dense_result(size_t len, size_t items, size_t gap) {
  std::string out;
  size_t at = 0;
  for (size_t i = 0; i < items; ++i) {
    out.append(gap, 'x');
    at += gap;
    if (i % 2) {
      ++at;
    } else {
      out += 'y';
    }
  }
  out.append(len - at, 'x');
  return out;
}

TEST_F(DenseDiff, TheMethodFollowsTheTreeAndTheDiff) {
  struct Case {
    size_t runs, run_len;  // the text
    uint64_t nodes;        // its tree: elements plus leaves and internal nodes
    size_t items, gap;     // the diff
    M want;
    const char* why;
  } cases[] = {
      // 300 changed items over 9,000 entities on trees of about 100 and
      // 1,000 nodes.
      {90, 100, 94, 300, 29, M::Rebuild, "small tree"},
      {900, 10, 934, 300, 29, M::ItemByItem, "large tree"},
      {90, 100, 94, 255, 29, M::ItemByItem, "255 changed items"},
      {90, 100, 94, 256, 29, M::Rebuild, "256 changed items"},
      {90, 100, 94, 260, 33, M::ItemByItem, "34 entities per changed item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TextState s = text(c.runs, c.run_len);
    ASSERT_EQ(nodes(s), c.nodes);
    TextRawDiff d = dense(c.items, c.gap);
    EXPECT_EQ(s.diff_method(d), c.want);
    ASSERT_TRUE(s.apply_diff(d).ok());
    EXPECT_EQ(s.TEST_last_diff_method(), c.want);
    const size_t len = c.runs * c.run_len;
    std::string want = dense_result(len, c.items, c.gap);
    EXPECT_EQ(s.to_string(), want);
    EXPECT_EQ(s.len_entity(), want.size());
    EXPECT_EQ(s.inner().tree().check_invariants(), "");
  }
}

TEST_F(DenseDiff, StyledTextAndAnchorsAreAppliedItemByItem) {
  auto style = std::make_shared<const StyleOp>(
      StyleOp{1, 7, 1, InternalString("bold"), KesuValue(true), TextStyleInfo{4}});
  {
    // A mark anywhere: the style ranges stay exact only item by item.
    TextState s = text(90, 100);
    ASSERT_TRUE(s.apply_local_op({{7, 500000, 1},
                                  idx_,
                                  StyleStartOp{3, 5, InternalString("bold"), KesuValue(true), 4},
                                  {}})
                    .ok());
    TextRawDiff d = dense(300, 29);
    EXPECT_EQ(s.diff_method(d), M::ItemByItem);
    ASSERT_TRUE(s.apply_diff(d).ok());
    EXPECT_EQ(s.TEST_last_diff_method(), M::ItemByItem);
  }
  {
    TextState s = text(90, 100);
    TextRawDiff d = dense(300, 29);
    d.items.push_back({0, RichtextStateChunk::anchor(style, AnchorType::Start), 0});
    EXPECT_EQ(s.diff_method(d), M::ItemByItem);
  }
}

TEST_F(DenseDiff, PastTheEndIsAnErrorThatChangesNothing) {
  struct Case {
    TextRawItem last;
    const char* text;
  } cases[] = {
      // dense(300, 29) reaches entity 8,850 of 9,000.
      {retain(151), "Delta retain exceeds source length"},
      {del(151), "Delta delete exceeds source length"},
      {insert("z", 151), "Delta delete exceeds source length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TextState s = text(90, 100);
    Bytes before;
    s.encode_state(before);
    TextRawDiff d = dense(300, 29);
    d.items.push_back(c.last);
    ASSERT_EQ(s.diff_method(d), M::Rebuild);
    auto r = s.apply_diff(d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KesuErrorKind::Unknown);
    EXPECT_EQ(r.error().text(), c.text);
    Bytes after;
    s.encode_state(after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(s.to_string(), std::string(9000, 'x'));
  }
}

// One element per text run or anchor, with runs that continue each other
// joined: how the two methods split the text into leaves may differ.
std::vector<std::string> elements(const TextState& s) {
  std::vector<RichtextStateChunk> joined;
  for (auto& c : s.inner().chunks()) {
    if (!joined.empty() && can_join(joined.back(), c)) {
      joined.back().as_text().append(c.as_text());
    } else {
      joined.push_back(std::move(c));
    }
  }
  std::vector<std::string> out;
  for (const auto& c : joined) {
    if (!c.is_text()) {
      const StyleAnchor& a = c.as_anchor();
      out.push_back((a.anchor_type == AnchorType::Start ? "<" : ">") +
                    std::to_string(a.style->peer) + "@" + std::to_string(a.style->cnt));
      continue;
    }
    const TextChunk& t = c.as_text();
    out.push_back(std::string(t.as_str()) + "|" + std::to_string(t.id.peer) + "@" +
                  std::to_string(t.id.counter) + "/" + std::to_string(t.id.lamport) + " " +
                  std::to_string(t.unicode_len) + "," + std::to_string(t.utf16_len));
  }
  return out;
}

// The same random dense diffs on the same random unstyled texts: apply_diff
// rebuilds, apply_diff_and_convert always goes item by item.
TEST_F(DenseDiff, RebuildAndItemByItemAgree) {
  const char* const pieces[] = {"a", "bc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  auto style = std::make_shared<const StyleOp>(
      StyleOp{1, 7, 1, InternalString("bold"), KesuValue(true), TextStyleInfo{4}});
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const size_t runs = 20 + rng() % 100;
    TextState a = text(runs, 1 + rng() % 30, pieces[rng() % 5]);
    TextState b = reload(a);  // the same entry bytes
    // A start anchor whose end has not come leaves the text unstyled.
    if (seed % 3 == 0) {
      TextRawDiff open{{retain(rng() % (a.len_entity() + 1)),
                        {0, RichtextStateChunk::anchor(style, AnchorType::Start), 0}}};
      ASSERT_TRUE(a.apply_diff(open).ok());
      ASSERT_TRUE(b.apply_diff(open).ok());
    }
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // Changes a few entities apart, touching both ends; twice as many as
      // the tree has nodes, so that the rule picks the rebuild.
      TextRawDiff d;
      size_t left = a.len_entity();
      const size_t items = 300 + rng() % 200 + 2 * nodes(a);
      for (size_t i = 0; i < items; ++i) {
        size_t gap = left == 0 || rng() % 4 == 0 ? 0 : rng() % std::min<size_t>(left, 6);
        if (gap) d.items.push_back(retain(gap));
        left -= gap;
        size_t del = left && rng() % 2 ? 1 + rng() % std::min<size_t>(left, 3) : 0;
        left -= del;
        std::string ins;
        if (!del || rng() % 2) {
          for (size_t k = rng() % 3; k-- > 0;) ins += pieces[rng() % 5];
          if (ins.empty()) ins = "z";
        }
        if (ins.empty()) {
          d.items.push_back(DenseDiff::del(del));
        } else {
          d.items.push_back(insert(ins, del));
        }
      }
      if (rng() % 2) d.items.push_back(retain(left));
      ASSERT_EQ(a.diff_method(d), M::Rebuild);
      ASSERT_TRUE(a.apply_diff(d).ok());
      ASSERT_EQ(a.TEST_last_diff_method(), M::Rebuild);
      ASSERT_TRUE(b.apply_diff_and_convert(d).ok());
      EXPECT_EQ(elements(a), elements(b));
      EXPECT_EQ(a.to_string(), b.to_string());
      for (PosType u : {PosType::Bytes, PosType::Unicode, PosType::Utf16, PosType::Entity})
        EXPECT_EQ(a.inner().len(u), b.inner().len(u));
      Bytes sa, sb;
      a.encode_state(sa);
      b.encode_state(sb);
      EXPECT_EQ(sa, sb);
      EXPECT_EQ(a.inner().tree().check_invariants(), "");
    }
  }
}

}  // namespace state_text_rebuild_test
}  // namespace kesu::testing
