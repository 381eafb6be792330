#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>

#include "kesu/delta/text_delta_value.h"
#include "kesu/richtext/loader.h"
#include "kesu/slot_arena/invariant.h"
#include "richtext_test_util.h"

namespace kesu {
namespace richtext_state_test {

using testing::picture;
using testing::slice_of;
using testing::state_of;
using testing::style;

constexpr const char* kMixed =
    "a\xC3\xA9\xF0\x9F\x98\x80"
    "b";  // a é 😀 b

TEST(RichtextState, EmptyStateConvertsToZero) {
  RichtextState s;
  for (PosType t : {PosType::Bytes, PosType::Unicode, PosType::Utf16, PosType::Entity}) {
    EXPECT_EQ(s.event_index_of(0, t), 0u);
    EXPECT_EQ(s.unicode_to_pos(0, t), 0u);
    EXPECT_EQ(s.convert_pos(0, PosType::Unicode, t), std::optional<size_t>(0));
  }
  EXPECT_TRUE(s.entity_ranges_for_delete(0, 0, PosType::Unicode).empty());
  EXPECT_EQ(s.entity_index_for_text_insert(0, PosType::Unicode).first, 0u);
  EXPECT_FALSE(s.entity_index_for_text_insert(0, PosType::Unicode).second.has_value());
}

TEST(RichtextState, EmojiMetrics) {
  RichtextState s = state_of(
      "a\xF0\x9F\x98\x80"
      "b");
  EXPECT_EQ(s.len(PosType::Bytes), 6u);
  EXPECT_EQ(s.len(PosType::Unicode), 3u);
  EXPECT_EQ(s.len(PosType::Utf16), 4u);
  EXPECT_EQ(s.len(PosType::Entity), 3u);
  auto q = s.query(2, PosType::Unicode);
  ASSERT_TRUE(q);
  EXPECT_EQ(s.index_of_cursor(q->cursor, PosType::Bytes), 5u);
  EXPECT_EQ(s.index_of_cursor(q->cursor, PosType::Utf16), 3u);
  EXPECT_EQ(s.index_of_cursor(q->cursor, PosType::Unicode), 2u);
  EXPECT_EQ(s.event_index_of(2, PosType::Event), 2u);
  EXPECT_EQ(s.event_index_of(3, PosType::Utf16), 2u);
}

TEST(RichtextState, OffsetTableInEveryUnit) {
  // Unicode k -> bytes, UTF-16 and entity offsets, first plain then with a
  // style anchor pair around é (entities shift after each anchor).
  struct Row {
    size_t unicode, bytes, utf16, entity_plain, entity_styled;
  } rows[] = {{0, 0, 0, 0, 0}, {1, 1, 1, 1, 2}, {2, 3, 2, 2, 4}, {3, 7, 4, 3, 5}, {4, 8, 5, 4, 6}};
  RichtextState plain = state_of(kMixed);
  RichtextState styled = state_of(kMixed);
  styled.mark_with_entity_index(1, 2, style("bold", 0));
  ASSERT_EQ(picture(styled),
            "a<\xC3\xA9>\xF0\x9F\x98\x80"
            "b");
  for (const auto& r : rows) {
    for (RichtextState* s : {&plain, &styled}) {
      EXPECT_EQ(s->convert_pos(r.unicode, PosType::Unicode, PosType::Bytes), r.bytes);
      EXPECT_EQ(s->convert_pos(r.unicode, PosType::Unicode, PosType::Utf16), r.utf16);
      EXPECT_EQ(s->convert_pos(r.bytes, PosType::Bytes, PosType::Unicode), r.unicode);
      EXPECT_EQ(s->convert_pos(r.utf16, PosType::Utf16, PosType::Unicode), r.unicode);
      EXPECT_EQ(s->convert_pos(r.utf16, PosType::Utf16, PosType::Bytes), r.bytes);
    }
    EXPECT_EQ(plain.convert_pos(r.unicode, PosType::Unicode, PosType::Entity), r.entity_plain);
    EXPECT_EQ(styled.convert_pos(r.unicode, PosType::Unicode, PosType::Entity), r.entity_styled);
  }
  // Inside a character: the start of that character; past the end: none.
  EXPECT_EQ(plain.convert_pos(2, PosType::Bytes, PosType::Unicode), 1u);
  EXPECT_EQ(plain.convert_pos(5, PosType::Bytes, PosType::Utf16), 2u);
  EXPECT_EQ(plain.convert_pos(3, PosType::Utf16, PosType::Unicode), 2u);
  EXPECT_FALSE(plain.convert_pos(5, PosType::Unicode, PosType::Bytes));
  EXPECT_EQ(plain.convert_unicode_pos(4, PosType::Bytes), 8u);
  EXPECT_FALSE(plain.convert_unicode_pos(5, PosType::Bytes));
}

TEST(RichtextState, ReadRangeInUnit) {
  RichtextState s = state_of(kMixed);
  std::string out;
  auto r = s.read_range_in_unit(out, PosType::Unicode, 1, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::make_pair(size_t(1), size_t(2)));
  EXPECT_EQ(out, "\xC3\xA9\xF0\x9F\x98\x80");
  s.mark_with_entity_index(0, 1, style("bold", 0));  // <a>é😀b
  out.clear();
  r = s.read_range_in_unit(out, PosType::Bytes, 1, 7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::make_pair(size_t(3), size_t(2)));
  EXPECT_EQ(out, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_FALSE(s.read_range_in_unit(out, PosType::Unicode, 2, 9).ok());
  EXPECT_FALSE(s.read_range_in_unit(out, PosType::Unicode, 3, 2).ok());
}

// x<ab>y with the style over "ab": where does text typed after x, or after
// b, go for each pair of expand flags?
TEST(RichtextState, ExpandFlagInsertionTable) {
  struct Case {
    uint8_t info;
    bool removal;
    size_t pos;
    size_t entity;
    bool styled;
  } cases[] = {
      {0, false, 1, 1, false}, {0, false, 3, 5, false}, {2, false, 1, 2, true},
      {2, false, 3, 5, false}, {4, false, 1, 1, false}, {4, false, 3, 4, true},
      {6, false, 1, 2, true},  {6, false, 3, 4, true},  {2, true, 1, 1, false},
  };
  for (const auto& c : cases) {
    RichtextState s = state_of("xaby");
    auto op = style("bold", c.info, 1, 1, 100, c.removal ? KesuValue() : KesuValue(true));
    s.mark_with_entity_index(1, 3, op);
    ASSERT_EQ(picture(s), "x<ab>y");
    auto [entity, cursor] = s.entity_index_for_text_insert(c.pos, PosType::Unicode);
    EXPECT_EQ(entity, c.entity) << int(c.info) << " pos " << c.pos;
    s.clear_cursor_cache();
    EXPECT_EQ(s.entity_index_for_text_insert(c.pos, PosType::Utf16).first, c.entity);
    ASSERT_TRUE(s.insert_text_at_entity(entity, slice_of("Z"), IdFull{9, 0, 0}).ok());
    bool z_styled = false;
    for (const auto& run : s.iter_with_styles())
      if (run.text.as_str() == "Z") z_styled = !run.styles.empty();
    EXPECT_EQ(z_styled, c.styled) << int(c.info) << " pos " << c.pos;
  }
}

TEST(RichtextState, SeveralAnchorsStopAtTheFirstSticky) {
  RichtextState s = state_of("ab");
  s.mark_with_entity_index(0, 1, style("italic", 0, 1, 1, 10));  // <a>b, end does not expand
  s.mark_with_entity_index(0, 4, style("bold", 4, 2, 1, 11));    // [<a>b], ends expand
  ASSERT_EQ(picture(s), "<<a>b>");
  // After a: pass the italic end (not sticky); entity 3 is before "b".
  EXPECT_EQ(s.entity_index_for_text_insert(1, PosType::Unicode).first, 4u);
  s.clear_cursor_cache();
  // After b: bold's end anchor expands after: text stays before it.
  EXPECT_EQ(s.entity_index_for_text_insert(2, PosType::Unicode).first, 5u);
}

TEST(RichtextState, PositionZeroRuleDoesNotDependOnTheCache) {
  RichtextState s = state_of("ab");
  s.mark_with_entity_index(0, 2, style("bold", TextStyleInfo::kExpandBefore));
  ASSERT_EQ(picture(s), "<ab>");
  // Cold: entity 0 is before everything; code point 0 passes the start anchor.
  EXPECT_EQ(s.entity_index_for_text_insert(0, PosType::Entity).first, 0u);
  s.clear_cursor_cache();
  EXPECT_EQ(s.entity_index_for_text_insert(0, PosType::Unicode).first, 1u);
  // Warm, on the first leaf: the same entity answer.
  s.seed_cursor_cache(*s.tree().first_leaf());
  EXPECT_EQ(s.entity_index_for_text_insert(0, PosType::Entity).first, 0u);
}

TEST(RichtextState, CacheAnswersTheEndOfATypedRunInsideANonExpandingStyle) {
  RichtextState s = state_of("ab");
  s.mark_with_entity_index(0, 2, style("link", 0));
  ASSERT_EQ(picture(s), "<ab>");
  ASSERT_TRUE(s.insert_text_at_entity(3, slice_of("X"), IdFull{5, 0, 0}).ok());
  ASSERT_EQ(picture(s), "<abX>");
  EXPECT_EQ(s.entity_index_for_text_insert(3, PosType::Unicode).first, 4u);
  s.clear_cursor_cache();
  EXPECT_EQ(s.entity_index_for_text_insert(3, PosType::Unicode).first, 5u);
}

// Insertion and the slow path of the insert-position lookup leave the cached
// leaf's start known in every unit, learned from the descent instead of a
// walk back up. A start that disagrees with the tree would send the next
// keystroke to the wrong place, so every learned start is checked against a
// fresh walk, through typing (runs that grow in place), jumps to random
// places in every unit, and style anchors.
TEST(RichtextState, CursorCacheStartsAgreeWithTheTree) {
  std::mt19937_64 rng(23);
  std::string text;
  const char* pieces[] = {"x", "\xC3\xA9", "\xF0\x9F\x98\x80", "yz"};
  for (int i = 0; i < 400; ++i) text += pieces[i % 4];
  BytesSlice buf = slice_of(text);
  RichtextState s = state_of(
      "ab\xC3\xA9\xF0\x9F\x98\x80"
      "cd");
  s.mark_with_entity_index(1, 3, style("bold", 0x04));
  const PosType units[] = {PosType::Bytes, PosType::Unicode, PosType::Utf16, PosType::Event,
                           PosType::Entity};
  auto check = [&](const char* what, int step) {
    const auto& cache = s.cursor_cache();
    if (!cache) return;
    for (PosType t : units) {
      const auto& start = cache->starts[size_t(t)];
      if (start) {
        ASSERT_EQ(*start, s.leaf_start(cache->leaf, t))
            << what << " step " << step << " unit " << int(t);
      }
    }
  };
  size_t used = 0;  // bytes of `buf` inserted so far
  Counter typed = 0;
  size_t typing_at = 0;  // code point position after the last typed piece
  for (int step = 0; step < 400 && used < text.size(); ++step) {
    bool typing = step % 3 != 0;
    size_t p = typing ? typing_at : rng() % (s.len(PosType::Unicode) + 1);
    PosType unit = typing ? PosType::Unicode : units[rng() % 5];
    size_t pos = *s.convert_pos(p, PosType::Unicode, unit);
    auto [entity, cur] = s.entity_index_for_text_insert(pos, unit);
    check("lookup", step);
    // Typing continues one peer's run out of one buffer; a jump starts a
    // run of its own.
    const char* piece = pieces[used / 2 % 4];
    size_t n = std::string_view(piece).size();
    if (text.compare(used, n, piece) != 0) {
      // Keep slices on character boundaries of the buffer.
      n = unicode_to_byte_offset(std::string_view(text).substr(used), 1);
    }
    IdFull id = typing ? IdFull{7, Lamport(typed), typed} : IdFull{PeerID(1000 + step), 0, 0};
    auto r = s.insert_text_at_entity(entity, buf.slice(used, used + n), id);
    ASSERT_TRUE(r.ok());
    size_t chars = count_unicode(std::string_view(text).substr(used, n));
    if (typing) typed += Counter(chars);
    used += n;
    typing_at = p + chars;
    check("insert", step);
  }
  EXPECT_EQ(s.tree().check_invariants(), "");
}

TEST(RichtextState, CursorCacheLookups) {
  RichtextState s = state_of("0123456789");
  EXPECT_FALSE(RichtextState().cached_cursor(0, PosType::Unicode));
  EXPECT_FALSE(RichtextState().cached_leaf_start(PosType::Unicode));
  auto c = s.insert_text_at_entity(10, slice_of("abcde"), IdFull{2, 0, 0});
  ASSERT_TRUE(c.ok());
  struct Case {
    size_t pos;
    std::optional<size_t> offset;
  } cases[] = {{10, 0}, {15, 5}, {12, 2}, {9, std::nullopt}, {16, std::nullopt}};
  for (const auto& k : cases) {
    s.seed_cursor_cache(c->leaf);
    auto got = s.cached_cursor(k.pos, PosType::Unicode);
    EXPECT_EQ(got.has_value(), k.offset.has_value()) << k.pos;
    if (got) {
      EXPECT_EQ(got->offset, *k.offset);
    }
    EXPECT_EQ(s.cursor_cache().has_value(), k.offset.has_value()) << k.pos;
  }
  s.seed_cursor_cache(c->leaf);
  EXPECT_FALSE(s.cursor_cache()->starts[2].has_value());
  EXPECT_EQ(s.cached_leaf_start(PosType::Utf16), 10u);
  EXPECT_TRUE(s.cursor_cache()->starts[2].has_value());
  // A byte offset inside a character misses.
  RichtextState m = state_of("x");
  auto mc = m.insert_text_at_entity(1, slice_of(kMixed), IdFull{3, 0, 0});
  m.seed_cursor_cache(mc->leaf);
  EXPECT_EQ(m.cached_cursor(4, PosType::Bytes)->offset, 2u);
  EXPECT_FALSE(m.cached_cursor(3, PosType::Bytes));
  // A cached anchor: offset 1 at its end in entities.
  RichtextState a = state_of("ab");
  a.mark_with_entity_index(1, 2, style("bold", 0));  // a<b>
  auto q = a.query(1, PosType::Entity);
  a.seed_cursor_cache(q->cursor.leaf);
  EXPECT_EQ(a.cached_cursor(2, PosType::Entity)->offset, 1u);
  a.seed_cursor_cache(q->cursor.leaf);
  EXPECT_EQ(a.cached_cursor(1, PosType::Unicode)->offset, 0u);
}

// Typing, backspaces, forward deletes, another peer's insertions and jumps
// on two states that take the same edits. One keeps its cursor cache
// through removals and through insertions elsewhere: typing grows the cached
// run in place, a deletion inside the cached run skips the descent and
// shrinks the run in place, and the run it leaves stays cached. The other
// forgets its cache around every removal and insertion, so that its deletions
// always descend and its typing lookups see a cache only when typing left
// one. Both must answer every lookup alike (where typed text goes among
// style anchors included) and end every step with the same elements; the
// kept cache's starts must agree with a fresh walk.
TEST(RichtextState, CacheKeptThroughRemovalsAnswersAsWithout) {
  const char* pieces[] = {"x", "y", "\xC3\xA9", "\xF0\x9F\x98\x80", "z"};
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937_64 rng(seed);
    std::string text;
    for (int i = 0; i < 6000; ++i) text += pieces[rng() % 5];
    BytesSlice buf = slice_of(text);
    RichtextState warm = state_of("0123456789");
    RichtextState cold = state_of("0123456789");
    const PosType units[] = {PosType::Bytes, PosType::Unicode, PosType::Utf16, PosType::Event,
                             PosType::Entity};
    auto same_elements = [&](int step) {
      auto a = warm.chunks(), b = cold.chunks();
      ASSERT_EQ(a.size(), b.size()) << "seed " << seed << " step " << step;
      for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].is_text(), b[i].is_text()) << "step " << step;
        if (!a[i].is_text()) continue;
        const TextChunk &x = a[i].as_text(), &y = b[i].as_text();
        ASSERT_EQ(x.as_str(), y.as_str()) << "seed " << seed << " step " << step;
        ASSERT_EQ(x.id, y.id) << "step " << step;
        ASSERT_EQ(x.utf16_len, y.utf16_len) << "step " << step;
      }
      for (PosType t : units) ASSERT_EQ(warm.len(t), cold.len(t)) << "step " << step;
      if (const auto& cache = warm.cursor_cache())
        for (PosType t : units)
          if (const auto& start = cache->starts[size_t(t)]) {
            ASSERT_EQ(*start, warm.leaf_start(cache->leaf, t)) << "step " << step;
          }
    };
    // Styled text: entity positions run ahead of code-point positions.
    warm.mark_with_entity_index(2, 5, style("bold", TextStyleInfo::kExpandAfter));
    cold.mark_with_entity_index(2, 5, style("bold", TextStyleInfo::kExpandAfter));
    size_t used = 0, at = 5;
    PeerID run_peer = 0;
    Counter run_len = 0;
    bool typing = false;  // the last edit was a keystroke at `at`
    for (int step = 0; step < 2500 && used < text.size(); ++step) {
      const size_t len = warm.len(PosType::Unicode);
      const uint64_t r = rng() % 100;
      if (r < 55) {
        // A keystroke: one character, continuing the peer's run when the
        // last edit was one too.
        const size_t n = unicode_to_byte_offset(std::string_view(text).substr(used), 1);
        if (!typing) {
          run_peer = PeerID(100 + step);
          run_len = 0;
        }
        const IdFull id{run_peer, Lamport(1000 + run_len), run_len};
        const size_t we = warm.entity_index_for_text_insert(at, PosType::Unicode).first;
        const size_t ce = cold.entity_index_for_text_insert(at, PosType::Unicode).first;
        ASSERT_EQ(we, ce) << "seed " << seed << " step " << step;
        ASSERT_TRUE(warm.insert_text_at_entity(we, buf.slice(used, used + n), id).ok());
        ASSERT_TRUE(cold.insert_text_at_entity(ce, buf.slice(used, used + n), id).ok());
        ++run_len;
        used += n;
        ++at;
        typing = true;
      } else if (r < 85 && len > 0) {
        // A backspace (before `at`) or a forward delete (at `at`) of one
        // to three characters.
        const bool back = r < 75 && at > 0;
        const size_t k = std::min<size_t>(1 + rng() % 3, back ? at : len - std::min(at, len));
        if (k == 0) continue;
        const size_t from = back ? at - k : at;
        cold.clear_cursor_cache();
        auto wr = warm.entity_ranges_for_delete(from, k, PosType::Unicode);
        auto cr = cold.entity_ranges_for_delete(from, k, PosType::Unicode);
        ASSERT_EQ(wr, cr) << "seed " << seed << " step " << step;
        for (size_t i = wr.size(); i-- > 0;) {
          const size_t n = wr[i].entity_end - wr[i].entity_start;
          cold.clear_cursor_cache();
          DrainResult wd = warm.drain_by_entity_index(wr[i].entity_start, n);
          DrainResult cd = cold.drain_by_entity_index(wr[i].entity_start, n);
          cold.clear_cursor_cache();
          ASSERT_EQ(wd.event_start, cd.event_start) << "seed " << seed << " step " << step;
          ASSERT_EQ(wd.event_end, cd.event_end) << "seed " << seed << " step " << step;
        }
        at = from;
        typing = false;
      } else if (r < 93) {
        // Another peer's text arrives (an import): one to four runs left to
        // right, the first at the cached leaf's start, inside it, at its end
        // or anywhere, each next one at or just past the end of the one
        // before. Typing goes on at `at`.
        const size_t total = warm.len(PosType::Entity);
        size_t e = rng() % (total + 1);
        if (const auto& cache = warm.cursor_cache();
            cache && warm.tree().contains_leaf(cache->leaf) && rng() % 2) {
          const size_t start = warm.leaf_start(cache->leaf, PosType::Entity);
          const size_t end = start + warm.tree().get_elem(cache->leaf).entity_len();
          const size_t near[] = {start, start + 1, end, end + 1, start ? start - 1 : 0};
          e = std::min(near[rng() % 5], total);
        }
        // The runs' ids continue one another, as one peer's typing does.
        Counter c = Counter(100000 + 16 * step);
        for (uint64_t k = 1 + rng() % 4; k > 0; --k) {
          const size_t n =
              unicode_to_byte_offset(std::string_view(text).substr(used), 1 + rng() % 3);
          if (used + n > text.size()) break;
          auto run = TextChunk::make(buf.slice(used, used + n), IdFull{7, Lamport(c), c});
          ASSERT_TRUE(run.ok());
          c = Counter(c + run->unicode_len);
          const size_t u = warm.event_index_of(e, PosType::Entity);
          cold.clear_cursor_cache();
          const auto wq = warm.insert_elem_at_entity(e, RichtextStateChunk::text(*run)).first;
          const auto cq = cold.insert_elem_at_entity(e, RichtextStateChunk::text(*run)).first;
          cold.clear_cursor_cache();
          ASSERT_EQ(wq, cq) << "seed " << seed << " step " << step;
          if (u < at) at += run->unicode_len;
          used += n;
          e = std::min<size_t>(e + run->unicode_len + rng() % 3, warm.len(PosType::Entity));
        }
      } else {
        at = rng() % (len + 1);
        typing = false;
      }
      same_elements(step);
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(warm.tree().check_invariants(), "");
  }
}

// Characters of peers that never continue each other, inserted at random
// places and some removed again, keep one element each: leaves fill, hand
// elements to a neighbour and split. The text must match a plain string,
// and the leaves must stay more than three quarters full on average
// (splits alone leave them about seven tenths full).
TEST(RichtextState, ScatteredInsertsFillLeavesAndKeepTheText) {
  std::mt19937_64 rng(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  BytesSlice buf = slice_of(letters);
  RichtextState s;
  std::string model;
  for (int i = 0; i < 3000; ++i) {
    const size_t pos = rng() % (model.size() + 1);
    const size_t k = size_t(i) % letters.size();
    ASSERT_TRUE(
        s.insert_text_at_entity(pos, buf.slice(k, k + 1), IdFull{PeerID(10 + i), 0, 0}).ok());
    model.insert(pos, 1, letters[k]);
    if (i % 7 == 6) {
      // A character out of the text, then one typed back at its place.
      const size_t at = rng() % model.size();
      s.drain_by_entity_index(at, 1);
      model.erase(at, 1);
    }
    if (i % 500 == 499) {
      ASSERT_EQ(s.to_string(), model) << i;
      ASSERT_EQ(s.tree().check_invariants(), "") << i;
    }
  }
  EXPECT_EQ(s.tree().size(), model.size());
  EXPECT_GT(s.tree().size() * 4, s.tree().leaves().size() * kLeafElems * 3);
}

TEST(RichtextState, TypingByOnePeerStaysOneRun) {
  BytesSlice buf = slice_of("abc");
  RichtextState s;
  for (int i = 0; i < 3; ++i) {
    auto [e, c] = s.entity_index_for_text_insert(size_t(i), PosType::Unicode);
    ASSERT_TRUE(s.insert_text_at_entity(e, buf.slice(i, i + 1), IdFull{1, Lamport(i), i}).ok());
  }
  EXPECT_EQ(s.tree().size(), 1u);
  EXPECT_EQ(s.to_string(), "abc");
  // A run of another peer at entity 0 becomes a new first leaf.
  ASSERT_TRUE(s.insert_text_at_entity(0, slice_of("z"), IdFull{2, 0, 0}).ok());
  EXPECT_EQ(s.tree().size(), 2u);
  EXPECT_EQ(s.to_string(), "zabc");
}

TEST(RichtextState, InsertRefusesInvalidUtf8AndBadPositions) {
  RichtextState s = state_of("ab");
  EXPECT_FALSE(s.insert_text_at_entity(1, slice_of("\xC3"), IdFull{}).ok());
  EXPECT_FALSE(s.insert_text_at_entity(3, slice_of("x"), IdFull{}).ok());
  EXPECT_FALSE(s.insert_text_at_entity(1, slice_of(""), IdFull{}).ok());
  EXPECT_EQ(s.to_string(), "ab");
  EXPECT_EQ(s.tree().check_invariants(), "");
}

// The element keeps a run or an anchor in one storage. Each case builds a
// target of one kind, then gives it a source of either kind by copy or
// move assignment (or builds it by copy or move): the result must be the
// source's kind and value, the source must stay usable, and every style
// handle and text buffer must be released once (ASan finds a leak or a
// double release).
TEST(RichtextStateChunk, KindSurvivesCopyMoveAndAssignment) {
  enum class Op { CopyBuild, MoveBuild, CopyAssign, MoveAssign };
  auto make = [](bool text) {
    return text ? RichtextStateChunk::text(testing::chunk_of("h\xC3\xA9", {7, 3, 9}))
                : RichtextStateChunk::anchor(style("bold", 0), AnchorType::End);
  };
  auto describe = [](const RichtextStateChunk& c) -> std::string {
    if (c.is_text())
      return "text " + std::string(c.as_text().as_str()) + " " +
             std::to_string(c.as_text().unicode_len) + "/" + std::to_string(c.as_text().utf16_len) +
             " " + std::to_string(c.as_text().id.counter);
    return std::string("anchor ") + std::string(c.as_anchor().style->key.as_str()) +
           (c.as_anchor().anchor_type == AnchorType::End ? " end" : " start");
  };
  for (bool from_text : {true, false}) {
    for (bool to_text : {true, false}) {
      for (Op op : {Op::CopyBuild, Op::MoveBuild, Op::CopyAssign, Op::MoveAssign}) {
        SCOPED_TRACE(::testing::Message()
                     << "from_text=" << from_text << " to_text=" << to_text << " op=" << int(op));
        RichtextStateChunk src = make(from_text);
        const std::string want = describe(src);
        std::optional<RichtextStateChunk> dst;
        switch (op) {
          case Op::CopyBuild:
            dst.emplace(src);
            EXPECT_EQ(describe(src), want);
            break;
          case Op::MoveBuild:
            dst.emplace(std::move(src));
            break;
          case Op::CopyAssign:
            dst.emplace(make(to_text));
            *dst = src;
            EXPECT_EQ(describe(src), want);
            break;
          case Op::MoveAssign:
            dst.emplace(make(to_text));
            *dst = std::move(src);
            break;
        }
        EXPECT_EQ(dst->is_text(), from_text);
        EXPECT_EQ(describe(*dst), want);
        EXPECT_EQ(dst->entity_len(), from_text ? 2u : 1u);
        EXPECT_EQ(dst->len_in(PosType::Utf16), from_text ? 2u : 0u);
        // A moved-from element keeps its kind and can take a new value.
        src = make(!from_text);
        EXPECT_EQ(src.is_text(), !from_text);
      }
    }
  }
  // The empty run (no code points, no UTF-16 units) is a run, not an anchor.
  RichtextStateChunk empty = RichtextStateChunk::text(TextChunk::empty_run());
  EXPECT_TRUE(empty.is_text());
  EXPECT_EQ(empty.entity_len(), 0u);
  // Asking an element for the other kind is a broken invariant.
  EXPECT_THROW((void)empty.as_anchor(), InvariantViolation);
  EXPECT_THROW((void)make(false).as_text(), InvariantViolation);
}

TEST(RichtextState, MarkAbcdef) {
  RichtextState s = state_of("abcdef");
  s.mark_with_entity_index(2, 5, style("bold", 0));
  EXPECT_EQ(picture(s), "ab<cde>f");
  auto ranges = s.style_ranges()->styled_ranges();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(std::get<0>(ranges[0]), 2u);
  EXPECT_EQ(std::get<1>(ranges[0]), 7u);
  RichtextState empty;
  EXPECT_THROW(empty.mark_with_entity_index(0, 0, style("bold", 0)), InvariantViolation);
}

TEST(RichtextState, DrainInsideOneRun) {
  RichtextState s = state_of("abcdef");
  std::vector<RichtextStateChunk> removed;
  auto r = s.drain_by_entity_index(2, 1, &removed);
  EXPECT_EQ(r.event_start, 2u);
  EXPECT_EQ(r.event_end, 3u);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].as_text().as_str(), "c");
  auto chunks = s.chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].as_text().as_str(), "def");
  EXPECT_EQ(chunks[1].as_text().id.counter, 3);
  s.drain_by_entity_index(0, 1);
  chunks = s.chunks();
  EXPECT_EQ(chunks[0].as_text().as_str(), "b");
  EXPECT_EQ(chunks[0].as_text().id.counter, 1);
  EXPECT_EQ(chunks[0].as_text().id.lamport, 1u);
  EXPECT_FALSE(s.style_ranges());
  EXPECT_THROW(s.drain_by_entity_index(3, 5), InvariantViolation);
}

TEST(RichtextState, DrainAnchorsAndStyleChanges) {
  auto fresh = [] {
    RichtextState s = state_of("abcdef");
    s.mark_with_entity_index(1, 3, style("bold", 0));
    return s;
  };
  {
    RichtextState s = fresh();
    ASSERT_EQ(picture(s), "a<bc>def");
    auto r = s.drain_by_entity_index(4, 1);  // the end anchor alone
    EXPECT_EQ(r.event_start, r.event_end);
    ASSERT_TRUE(r.style_change);
    EXPECT_EQ(*r.style_change, (std::array<size_t, 4>{1, 4, 1, 3}));
    EXPECT_TRUE(s.style_ranges()->styled_ranges().empty());
  }
  {
    RichtextState s = fresh();
    auto r = s.drain_by_entity_index(3, 3);  // c > d
    EXPECT_EQ(picture(s), "a<bef");
    ASSERT_TRUE(r.style_change);
    EXPECT_EQ(*r.style_change, (std::array<size_t, 4>{1, 3, 1, 2}));
    EXPECT_EQ(r.event_start, 2u);
    EXPECT_EQ(r.event_end, 4u);
  }
  {
    RichtextState s = fresh();
    auto r = s.drain_by_entity_index(1, 1);  // the start anchor alone
    EXPECT_FALSE(r.style_change);
    // The style no longer opens: it leaves the text after the anchor, as
    // in a text rebuilt from its elements.
    ASSERT_TRUE(r.style_change_after);
    EXPECT_EQ(*r.style_change_after, (std::array<size_t, 4>{1, 4, 1, 3}));
    EXPECT_TRUE(s.style_ranges()->styled_ranges().empty());
  }
}

TEST(RichtextState, EntityRangesForDelete) {
  RichtextState s = state_of("abcdef");
  s.mark_with_entity_index(1, 3, style("bold", 0));  // a<bc>def
  auto r = s.entity_ranges_for_delete(0, 4, PosType::Unicode);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (EntityRangeInfo{{1, 0}, 0, 1, 1}));
  EXPECT_EQ(r[1], (EntityRangeInfo{{1, 1}, 2, 4, 2}));
  EXPECT_EQ(r[2], (EntityRangeInfo{{1, 3}, 5, 6, 1}));
  EXPECT_TRUE(s.entity_ranges_for_delete(4, 3, PosType::Unicode).empty());
  RichtextState two = state_of("abc");
  ASSERT_TRUE(two.insert_text_at_entity(3, slice_of("def"), IdFull{1, 3, 3}).ok());
  ASSERT_EQ(two.tree().size(), 2u);
  r = two.entity_ranges_for_delete(1, 4, PosType::Unicode);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (EntityRangeInfo{{1, 1}, 1, 5, 4}));
}

TEST(RichtextLoader, PairsAnchorsInOrder) {
  auto x = style("bold", 0, 1, 1, 50);
  auto y = style("italic", 0, 2, 1, 60);
  RichtextStateLoader l;
  l.push(RichtextStateChunk::text(testing::chunk_of("ab")));
  l.push(RichtextStateChunk::anchor(x, AnchorType::Start));
  l.push(RichtextStateChunk::anchor(y, AnchorType::Start));
  l.push(RichtextStateChunk::text(testing::chunk_of("c", IdFull{1, 2, 2})));
  l.push(RichtextStateChunk::anchor(y, AnchorType::End));
  l.push(RichtextStateChunk::anchor(x, AnchorType::End));
  EXPECT_EQ(l.entity_index(), 7u);
  ASSERT_EQ(l.styles().size(), 2u);
  EXPECT_EQ(std::get<0>(l.styles()[0]), y);
  EXPECT_EQ(std::get<1>(l.styles()[0]), 3u);
  EXPECT_EQ(std::get<2>(l.styles()[0]), 6u);
  EXPECT_EQ(std::get<1>(l.styles()[1]), 2u);
  EXPECT_EQ(std::get<2>(l.styles()[1]), 7u);
  RichtextState s = std::move(l).into_state();
  EXPECT_EQ(picture(s), "ab<<c>>");
  EXPECT_EQ(StyleRangeMap::styles_at(s.style_ranges(), 5).size(), 2u);
}

TEST(RichtextLoader, OrphanEndAnchorStillLoads) {
  RichtextState s = state_of("abcdef");
  s.mark_with_entity_index(1, 3, style("bold", 0));
  s.drain_by_entity_index(1, 1);  // the start anchor alone
  ASSERT_EQ(picture(s), "abc>def");
  RichtextStateLoader l;
  for (auto& c : s.chunks()) l.push(std::move(c));
  EXPECT_EQ(l.orphan_end_anchors(), 1u);
  RichtextState back = std::move(l).into_state();
  EXPECT_EQ(picture(back), "abc>def");
  EXPECT_EQ(back.len(PosType::Entity), 7u);
  EXPECT_EQ(back.tree().check_invariants(), "");
  EXPECT_EQ(back.entity_index_for_text_insert(6, PosType::Unicode).first, 7u);
}

TEST(RichtextLoader, TheFirstElementIsHeldInTheLoader) {
  RichtextStateLoader l;
  l.push(RichtextStateChunk::text(testing::chunk_of("ab")));
  EXPECT_TRUE(l.elements().is_inline());
  l.push(RichtextStateChunk::text(testing::chunk_of("cd", IdFull{2, 0, 0})));
  EXPECT_FALSE(l.elements().is_inline());
  ASSERT_EQ(l.elements().size(), 2u);
  EXPECT_EQ(l.elements()[1].as_text().as_str(), "cd");
  // Either form builds the same state.
  RichtextStateLoader one;
  one.push(RichtextStateChunk::text(testing::chunk_of("ab")));
  EXPECT_EQ(picture(std::move(one).into_state()), "ab");
  EXPECT_EQ(picture(std::move(l).into_state()), "abcd");
}

TEST(RichtextLoader, CollectChunksInIdSpan) {
  RichtextStateChunk text = RichtextStateChunk::text(testing::chunk_of("abcde", IdFull{1, 10, 10}));
  RichtextStateChunk anchor =
      RichtextStateChunk::anchor(style("bold", 0, 1, 1, 7), AnchorType::End);
  struct Case {
    IdSpan target;
    const RichtextStateChunk* chunk;
    std::string expect;  // text of the piece, "*" for an anchor, "" for nothing
  } cases[] = {
      {{1, {12, 20}}, &text, "cde"}, {{2, {12, 20}}, &text, ""},  {{1, {19, 11}}, &text, "cde"},
      {{1, {0, 10}}, &text, ""},     {{1, {7, 8}}, &anchor, "*"}, {{1, {5, 7}}, &anchor, ""},
  };
  for (const auto& c : cases) {
    std::vector<RichtextStateChunk> out;
    collect_chunks_in_id_span(c.target, out, *c.chunk);
    std::string got;
    for (const auto& o : out) got += o.is_text() ? std::string(o.as_text().as_str()) : "*";
    EXPECT_EQ(got, c.expect) << c.target.debug();
  }
}

// The runs of a state with every pair of neighbours whose ids continue each
// other joined: what two states holding the same text agree on however
// their trees split it. (text, peer, counter, Lamport) per run.
std::vector<std::tuple<std::string, PeerID, Counter, Lamport>> id_runs(const RichtextState& s) {
  std::vector<std::tuple<std::string, PeerID, Counter, Lamport>> out;
  std::optional<TextChunk> last;
  for (const auto& c : s.chunks()) {
    const TextChunk& t = c.as_text();
    if (last && last->ids_continued_by(t.id)) {
      std::get<0>(out.back()) += t.as_str();
      last->unicode_len += t.unicode_len;
      continue;
    }
    out.emplace_back(std::string(t.as_str()), t.id.peer, t.id.counter, t.id.lamport);
    last = t;
  }
  return out;
}

// Edits that arrive one at a time, each character in a buffer of its own
// (as imported runs are), into a state that repacks when due and into its
// twin that never does: both must read alike after every step, in every
// unit, and the repacked one must hold each id run as one leaf right after
// a repack. Cursor caches left over from before a repack would place the
// next insertion wrongly.
TEST(RichtextState, RepackedStateReadsAsItsUnpackedTwin) {
  const char* const pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(21);
  RichtextState packed, twin;
  std::map<PeerID, std::pair<Counter, Lamport>> next;  // next id per peer
  Lamport clock = 0;
  size_t typed_end = 0;  // where peer 1 typed last, moved by the other edits
  size_t repacks = 0;
  for (int step = 0; step < 3000; ++step) {
    const size_t len = twin.len(PosType::Unicode);
    if (len == 0 || rng() % 4) {
      // Mostly peer 1 typing on where it typed last; others at random.
      const PeerID peer = rng() % 3 ? 1 : 2 + rng() % 3;
      auto& [cnt, lam] = next[peer];
      std::string text;
      for (size_t k = 1 + rng() % 2; k-- > 0;) text += pieces[rng() % 4];
      const size_t pos = peer == 1 && rng() % 8 ? typed_end : rng() % (len + 1);
      const PosType unit = rng() % 2 ? PosType::Unicode : PosType::Utf16;
      const size_t at = *twin.convert_pos(pos, PosType::Unicode, unit);
      const IdFull id{peer, peer == 1 ? lam : clock, cnt};
      const uint32_t n = TextChunk::measure(brenvik::as_bytes(text))->first;
      for (RichtextState* s : {&packed, &twin}) {
        auto [e, cur] = s->entity_index_for_text_insert(at, unit);
        ASSERT_EQ(e, pos) << step;
        ASSERT_TRUE(s->insert_text_at_entity(e, slice_of(text), id).ok()) << step;
      }
      cnt += Counter(n);
      lam = (peer == 1 ? lam : clock) + n;
      clock += n;
      if (peer == 1)
        typed_end = pos + n;
      else if (pos < typed_end)
        typed_end += n;
    } else {
      const size_t pos = rng() % len;
      const size_t n = 1 + rng() % std::min<size_t>(len - pos, 4);
      EXPECT_EQ(packed.entity_ranges_for_delete(pos, n, PosType::Unicode),
                twin.entity_ranges_for_delete(pos, n, PosType::Unicode))
          << step;
      packed.drain_by_entity_index(pos, n);
      twin.drain_by_entity_index(pos, n);
      typed_end = typed_end >= pos + n ? typed_end - n : std::min(typed_end, pos);
    }
    if (packed.repack_if_loose()) {
      ++repacks;
      const auto chunks = packed.chunks();
      for (size_t i = 1; i < chunks.size(); ++i)
        ASSERT_FALSE(chunks[i - 1].as_text().ids_continued_by(chunks[i].as_text().id))
            << "step " << step << ": runs " << i - 1 << " and " << i << " left apart";
      ASSERT_EQ(packed.tree().check_invariants(), "") << step;
    }
    ASSERT_EQ(packed.to_string(), twin.to_string()) << step;
    for (PosType t : {PosType::Bytes, PosType::Unicode, PosType::Utf16, PosType::Entity})
      ASSERT_EQ(packed.len(t), twin.len(t)) << step;
    if (step % 50 == 0) {
      ASSERT_EQ(id_runs(packed), id_runs(twin)) << step;
      for (size_t p = 0; p <= twin.len(PosType::Unicode); p += 7)
        ASSERT_EQ(packed.convert_pos(p, PosType::Unicode, PosType::Utf16),
                  twin.convert_pos(p, PosType::Unicode, PosType::Utf16))
            << step;
    }
  }
  EXPECT_GE(repacks, 3u);
  EXPECT_LT(packed.tree().size(), twin.tree().size());
}

}  // namespace richtext_state_test
}  // namespace kesu
