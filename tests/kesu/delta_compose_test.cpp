// Composition of delta ropes: applying compose(A, B) must equal applying A and
// then B, for random deltas of every shape, and the documented corner cases
// must give exactly the documented items.
#include <gtest/gtest.h>

#include <random>

#include "delta_test_model.h"

namespace kesu {
namespace delta_compose_test {

using namespace kesu::testing;

// ---- random deltas ------------------------------------------------------------

const char* const kChars[] = {"a", "b", "c", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"};

// Tests composition against a simple model: a delta is applied to a plain vector of elements, and
// applying A then B must give the same vector as applying the composed delta once. The generators
// build deltas that fit a given source length, and B is generated for the length of A's result,
// since its positions refer to that. Random rounds check the effect only, while the table tests
// further down pin the exact items, including where they are split. Seeds are fixed, so a failing
// round can be run again.
std::string random_text(std::mt19937_64& rng, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kChars[rng() % 6];
  return s;
}

// Two of the five outcomes give no style at all, and the others reuse two keys with few values. So
// neighbouring items often match and join, and styles from A and B often clash on the same key,
// null included.
TextMeta random_meta(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      return meta({{"bold", KesuValue(true)}});
    case 1:
      return meta({{"italic", KesuValue(int64_t(rng() % 3))}});
    case 2:
      return meta({{"bold", KesuValue()}});
    default:
      return {};
  }
}

// A valid text delta over a source of `len` positions, built by the push
// steps or by the builder; text comes as owned strings or as slices of one
// shared buffer, so that both joining rules are exercised.
TextDelta random_text_delta(std::mt19937_64& rng, size_t len, size_t ops) {
  std::string pool = random_text(rng, 64);
  auto buf = BytesSlice::from_bytes(brenvik::as_bytes(std::string_view(pool)));
  // Both the rope and the builder are declared, but one call fills only one of them; the choice
  // holds for the whole delta.
  bool use_builder = rng() % 3 == 0;
  TextDelta d;
  TextDeltaBuilder b;
  size_t pos = 0;
  size_t pool_at = 0;
  for (size_t i = 0; i < ops; ++i) {
    size_t kind = rng() % 3;
    // Counts source positions not yet used. Only retains and deletes advance pos, by at most this
    // amount, so the subtraction cannot wrap. With len 10 and pos 8, k is 1 or 2. Once nothing
    // remains, every step falls through to an insert, so the delta does not run past its source.
    size_t remaining = len - pos;
    if (kind == 0 && remaining > 0) {
      size_t k = 1 + rng() % std::min<size_t>(remaining, 6);
      TextMeta m = rng() % 3 == 0 ? random_meta(rng) : TextMeta{};
      if (use_builder) {
        b.retain_with_attr(k, m);
      } else {
        d.push_retain(k, m);
      }
      pos += k;
    } else if (kind == 1 && remaining > 0) {
      size_t k = 1 + rng() % std::min<size_t>(remaining, 6);
      if (use_builder) {
        b.delete_(k);
      } else {
        d.push_delete(k);
      }
      pos += k;
    } else {
      StringSlice v = StringSlice::owned(random_text(rng, 1 + rng() % 4));
      if (rng() % 2 == 0) {
        // A slice of the shared pool, continuing the previous one at times.
        std::string_view p = pool;
        size_t chars = count_unicode(p);
        // Leaving pool_at where the last slice ended makes the two slices touch in the buffer, the
        // condition for joining them. A jump to a random place, one time in three or at the end of
        // the pool, gives slices that mostly do not touch.
        if (pool_at >= chars || rng() % 3 == 0) pool_at = rng() % chars;
        // At least one character is left here because pool_at is below chars, so the modulus is
        // not zero. At pool_at 63 of 64, n can only be 1.
        size_t n = 1 + rng() % std::min<size_t>(3, chars - pool_at);
        // The pool mixes characters of one to four bytes, so character positions are turned into
        // byte offsets; cutting at the raw numbers could split a character.
        size_t from = unicode_to_byte_offset(p, pool_at);
        size_t to = unicode_to_byte_offset(p, pool_at + n);
        v = StringSlice::slice(buf.slice(from, to));
        pool_at += n;
      }
      TextMeta m = rng() % 4 == 0 ? random_meta(rng) : TextMeta{};
      if (use_builder) {
        // The text builder has no insert step of its own in the engine; the
        // generic one follows the same rule as the push step.
        b.insert(std::move(v), std::move(m));
      } else {
        d.push_insert(std::move(v), std::move(m));
      }
    }
  }
  if (use_builder) return b.build();
  // Half of the pushed deltas keep a trailing unstyled retain, so compose also meets deltas that
  // end in one.
  if (rng() % 2) d.trim_trailing_retains();
  return d;
}

// The caller passes the same next_value for A and B, so each inserted entry is a different number.
// An entry that is lost, repeated or out of order therefore changes the result. Inserts of 1 to 5
// entries fall on both sides of the eight-entry joining limit.
ListDelta random_list_delta(std::mt19937_64& rng, size_t len, size_t ops, int64_t& next_value) {
  bool use_builder = rng() % 3 == 0;
  ListDelta d;
  ListDeltaBuilder b;
  size_t pos = 0;
  for (size_t i = 0; i < ops; ++i) {
    size_t kind = rng() % 3;
    size_t remaining = len - pos;
    if (kind == 0 && remaining > 0) {
      size_t k = 1 + rng() % std::min<size_t>(remaining, 6);
      ListDeltaMeta m{rng() % 4 == 0};
      if (use_builder) {
        if (m.from_move) {
          b.retain_with_attr(k, m);
        } else {
          b.retain(k);
        }
      } else {
        d.push_retain(k, m);
      }
      pos += k;
    } else if (kind == 1 && remaining > 0) {
      size_t k = 1 + rng() % std::min<size_t>(remaining, 6);
      if (use_builder) {
        b.delete_(k);
      } else {
        d.push_delete(k);
      }
      pos += k;
    } else {
      ArrayVec v;
      size_t n = 1 + rng() % 5;
      for (size_t j = 0; j < n; ++j) v.push(KesuValue(next_value++));
      ListDeltaMeta m{rng() % 4 == 0};
      if (use_builder) {
        b.insert(std::move(v), m);
      } else {
        d.push_insert(std::move(v), m);
      }
    }
  }
  // A local named inside a conditional expression is not moved implicitly, so without std::move
  // this branch would ask for a copy.
  return use_builder ? b.build() : std::move(d);
}

// One element per character, unstyled, so any style in a result comes from a delta.
std::vector<TextElem> random_source_text(std::mt19937_64& rng, size_t n) {
  std::vector<TextElem> v;
  for (auto& c : split_chars(random_text(rng, n))) v.push_back({c, {}});
  return v;
}

// apply(apply(S, A), B) == apply(S, compose(A, B)), for text deltas of many
// sizes (small ones stay in one leaf, large ones build trees of depth 3+).
TEST(DeltaComposeProperty, TextComposeMatchesSequentialApply) {
  std::mt19937_64 rng(0x5eed1);
  for (int round = 0; round < 600; ++round) {
    size_t src_len = rng() % 40;
    // The first 400 rounds use up to 12 steps on short sources; the last 200 use 100 to 399 steps
    // on sources of 200 to 399 characters, to reach trees of several levels.
    size_t ops = round < 400 ? 1 + rng() % 12 : 100 + rng() % 300;
    if (round >= 400) src_len = 200 + rng() % 200;
    auto src = random_source_text(rng, src_len);
    TextDelta a = random_text_delta(rng, src_len, ops);
    auto mid = apply_text(src, a);
    ASSERT_TRUE(mid.has_value()) << a.debug();
    // B is sized by the result of A, not by src: its positions count what A left and inserted.
    TextDelta b = random_text_delta(rng, mid->size(), ops);
    auto want = apply_text(*mid, b);
    ASSERT_TRUE(want.has_value());
    std::string before_b = b.debug();
    // Composing changes its receiver, so a clone is used; A itself stays intact for the failure
    // messages.
    TextDelta c = a.clone();
    c.compose(b);
    auto got = apply_text(src, c);
    ASSERT_TRUE(got.has_value()) << "round " << round << "\nA=" << a.debug() << "\nB=" << b.debug()
                                 << "\nC=" << c.debug();
    // Text is compared before styles, so a failure tells misplaced or lost characters apart from
    // wrong attributes.
    ASSERT_EQ(text_of(*got), text_of(*want))
        << "round " << round << "\nA=" << a.debug() << "\nB=" << b.debug() << "\nC=" << c.debug();
    ASSERT_TRUE(*got == *want) << "styles differ in round " << round << "\nA=" << a.debug()
                               << "\nB=" << b.debug() << "\nC=" << c.debug();
    ASSERT_EQ(c.tree().check_invariants(), "") << "round " << round;
    ASSERT_EQ(b.debug(), before_b) << "compose changed its argument";
  }
}

TEST(DeltaComposeProperty, ListComposeMatchesSequentialApply) {
  std::mt19937_64 rng(0x5eed2);
  for (int round = 0; round < 600; ++round) {
    size_t src_len = round < 400 ? rng() % 40 : 200 + rng() % 200;
    size_t ops = round < 400 ? 1 + rng() % 12 : 100 + rng() % 300;
    std::vector<ListElem> src;
    // Source values run -1, -2, -3 and so on, while inserted ones count up from 1, so an element
    // of the source cannot be mistaken for an inserted one.
    for (size_t i = 0; i < src_len; ++i) src.push_back({KesuValue(-int64_t(i) - 1), false});
    int64_t next = 1;
    ListDelta a = random_list_delta(rng, src_len, ops, next);
    auto mid = apply_list(src, a);
    ASSERT_TRUE(mid.has_value());
    ListDelta b = random_list_delta(rng, mid->size(), ops, next);
    auto want = apply_list(*mid, b);
    ASSERT_TRUE(want.has_value());
    ListDelta c = a.clone();
    c.compose(b);
    auto got = apply_list(src, c);
    ASSERT_TRUE(got.has_value()) << "round " << round << "\nA=" << a.debug() << "\nB=" << b.debug()
                                 << "\nC=" << c.debug();
    ASSERT_TRUE(*got == *want) << "round " << round << "\nA=" << a.debug() << "\nB=" << b.debug()
                               << "\nC=" << c.debug();
    ASSERT_EQ(c.tree().check_invariants(), "") << "round " << round;
  }
}

// Composing three deltas in either grouping gives the same effect.
TEST(DeltaComposeProperty, CompositionIsAssociativeInEffect) {
  std::mt19937_64 rng(0x5eed3);
  for (int round = 0; round < 200; ++round) {
    size_t src_len = rng() % 30;
    auto src = random_source_text(rng, src_len);
    TextDelta a = random_text_delta(rng, src_len, 1 + rng() % 10);
    auto s1 = apply_text(src, a);
    TextDelta b = random_text_delta(rng, s1->size(), 1 + rng() % 10);
    auto s2 = apply_text(*s1, b);
    TextDelta c = random_text_delta(rng, s2->size(), 1 + rng() % 10);
    // Left is (A, B) then C; right is A then (B, C). The second form composes two deltas before
    // any source is involved, so B's deletes have to survive until A is known. Only the effects
    // are compared, as the two groupings may split items differently.
    TextDelta left = a.clone();
    left.compose(b);
    left.compose(c);
    TextDelta bc = b.clone();
    bc.compose(c);
    TextDelta right = a.clone();
    right.compose(bc);
    auto l = apply_text(src, left);
    auto r = apply_text(src, right);
    ASSERT_TRUE(l && r);
    ASSERT_TRUE(*l == *r) << "round " << round;
  }
}

// ---- the documented corner cases ---------------------------------------------

struct ComposeCase {
  const char* name;
  std::vector<TextDeltaItem> a;
  // Chooses a default-built rope instead of one made from the list in a, for the row where A holds
  // no items.
  bool a_empty_rope;
  std::vector<TextDeltaItem> b;
  std::vector<TextDeltaItem> want;
};

TEST(DeltaComposeCases, TextTable) {
  const TextMeta bold = meta({{"bold", KesuValue(true)}});
  const TextMeta italic = meta({{"italic", KesuValue(true)}});
  const TextMeta both = meta({{"bold", KesuValue(true)}, {"italic", KesuValue(true)}});
  // Some rows traced: a delete of 5 over the inserted "ab" uses 2 to drop the text, and the other
  // 3 become a delete of what follows in the source. With A keeping 2 and deleting 4, deleting at
  // position 1 turns the second kept position into a delete of 1, and A's 4 stay behind it.
  // Cutting "bc" out of a replace leaves "ad" with its own delete of 1.
  std::vector<ComposeCase> cases = {
      {"empty A takes a copy of B, retains included",
       {},
       true,
       {T::retain(2), T::ins("x")},
       {T::retain(2), T::ins("x")}},
      {"empty B leaves A", {T::ins("ab")}, false, {}, {T::ins("ab")}},
      {"replace over a retain", {T::retain(3)}, false, {T::ins("X", {}, 3)}, {T::ins("X", {}, 3)}},
      {"deleting inserted text leaves nothing", {T::ins("abc")}, false, {T::del(3)}, {}},
      {"delete past an insert deletes beyond A", {T::ins("ab")}, false, {T::del(5)}, {T::del(3)}},
      {"a delete of A is never undone",
       {T::retain(2), T::del(4)},
       false,
       {T::retain(1), T::del(1)},
       {T::retain(1), T::del(1), T::del(4)}},
      {"retain past A's end pads and appends",
       {T::retain(2)},
       false,
       {T::retain(5), T::ins("Z")},
       {T::retain(5), T::ins("Z")}},
      {"item at A's end is appended",
       {T::ins("ab")},
       false,
       {T::retain(2), T::ins("c")},
       {T::ins("ab"), T::ins("c")}},
      {"default retain only moves the index",
       {T::ins("ab")},
       false,
       {T::retain(1), T::ins("X")},
       {T::ins("a"), T::ins("X"), T::ins("b")}},
      {"style over an insert splits it",
       {T::ins("abc", bold)},
       false,
       {T::retain(2, italic)},
       {T::ins("ab", both), T::ins("c", bold)}},
      {"empty replace changes nothing",
       {T::ins("ab")},
       false,
       {T::ins(""), T::retain(1, italic)},
       {T::ins("a", italic), T::ins("b")}},
      {"delete ending on an item boundary",
       {T::retain(2), T::ins("xy")},
       false,
       {T::del(2)},
       {T::del(2), T::ins("xy")}},
      {"insert into a retain splits it",
       {T::retain(4)},
       false,
       {T::retain(2), T::ins("Q")},
       {T::retain(2), T::ins("Q"), T::retain(2)}},
      {"delete inside a replace",
       {T::ins("abcd", {}, 1)},
       false,
       {T::retain(1), T::del(2)},
       {T::ins("ad", {}, 1)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextDelta a = c.a_empty_rope ? TextDelta() : rope_of<TextDeltaOps>(c.a);
    TextDelta b = rope_of<TextDeltaOps>(c.b);
    a.compose(b);
    // The debug forms are compared, not the effects, so an extra split or a missed join fails the
    // row too.
    EXPECT_EQ(a.debug(), rope_of<TextDeltaOps>(c.want).debug());
    EXPECT_EQ(a.tree().check_invariants(), "");
  }
}

TEST(DeltaComposeCases, ZeroLengthStyledRetainDoesNothing) {
  TextDelta a = rope_of<TextDeltaOps>({T::ins("ab")});
  TextDelta b =
      rope_of<TextDeltaOps>({T::retain(0, meta({{"bold", KesuValue(true)}})), T::ins("c")});
  a.compose(b);
  // The index is still 0 after the empty retain, so "c" goes in front, and neither text turns
  // bold.
  EXPECT_EQ(a.debug(), rope_of<TextDeltaOps>({T::ins("c"), T::ins("ab")}).debug());
}

// An owned string with spare capacity takes later text in place, at its end
// or inside it, instead of a new item.
TEST(DeltaComposeCases, RoomyOwnedStringTakesTextInPlace) {
  struct Case {
    const char* name;
    std::vector<TextDeltaItem> b;
    const char* want;
  };
  std::vector<Case> cases = {
      {"appended at the end", {T::retain(2), T::ins("c")}, "abc"},
      {"inserted inside", {T::retain(1), T::ins("X")}, "aXb"},
      {"inserted at the start", {T::ins("X")}, "Xab"},
  };
  for (auto& c : cases) {
    TextDelta a;
    // Eight bytes of capacity leave room for the one-byte inserts. The spare room makes the
    // difference: the similar rows of the table above, built without it, expect separate items.
    a.push_insert(StringSlice::owned_with_capacity("ab", 8));
    a.compose(rope_of<TextDeltaOps>(c.b));
    ASSERT_EQ(a.tree().size(), 1u) << c.name << ": " << a.debug();
    EXPECT_EQ(a.begin().operator*().as_replace().value.text(), c.want) << c.name;
  }
}

TEST(DeltaComposeCases, ListFromMoveIsSetNeverCleared) {
  using L = ListDeltaItem;
  ListDelta a = rope_of<ListDeltaOps>({L::insert(ArrayVec{KesuValue(1), KesuValue(2)}),
                                       L::retain(2), L::insert(ArrayVec{KesuValue(3)}, {true})});
  // Four positions cover the two inserted entries and the retain of 2. The last insert lies beyond
  // them but was marked from the start, so afterwards all items carry the flag.
  ListDelta set = rope_of<ListDeltaOps>({L::retain(4, {true})});
  a.compose(set);
  for (const auto& it : a) EXPECT_TRUE(it.attr().from_move) << it.debug();
  // This covers all five positions with the flag off. Merging acts like a logical or, so the marks
  // stay.
  ListDelta clear = rope_of<ListDeltaOps>({L::retain(5, {false})});
  a.compose(clear);
  for (const auto& it : a) EXPECT_TRUE(it.attr().from_move) << it.debug();
}

// The deletion walk over many leaves turns kept positions into deletes and
// drops inserted content, with the caches exact afterwards.
TEST(DeltaComposeCases, DeletionWalkAcrossManyLeaves) {
  std::vector<TextDeltaItem> items;
  for (int i = 0; i < 100; ++i) {
    // The attribute value changes with each pair, and retains alternate with inserts, so
    // neighbours cannot join and the rope keeps 200 items to walk over.
    items.push_back(T::retain(1, meta({{"k", KesuValue(int64_t(i))}})));
    items.push_back(T::ins("x", meta({{"k", KesuValue(int64_t(i))}})));
  }
  TextDelta a = rope_of<TextDeltaOps>(items);
  ASSERT_EQ(a.len(), 200u);
  // Of A's 200 positions the first 10 and the last 10 survive. The 180 between them alternate
  // between kept and inserted, so 90 are of each kind, and the length falls to 20 since deletes do
  // not count.
  TextDelta b = rope_of<TextDeltaOps>({T::retain(10), T::del(180)});
  a.compose(b);
  EXPECT_EQ(a.len(), 20u);
  EXPECT_EQ(a.tree().check_invariants(), "");
  // 90 retained positions of A became deletes; the 90 inserted characters vanished.
  size_t deleted = 0;
  for (const auto& it : a)
    if (it.is_replace()) deleted += it.as_replace().del;
  EXPECT_EQ(deleted, 90u);
}

// Deletes composed one after another, as a chain of edits composes them:
// each table row pins the items left, and the result must act as the edits
// applied in turn. A delete that has used up its positions leaves the
// deletes of A lying after them as they were, and one that reaches past
// them goes on behind them.
TEST(DeltaComposeCases, DeletesComposedInTurn) {
  const TextMeta bold = meta({{"bold", KesuValue(true)}});
  const TextMeta italic = meta({{"italic", KesuValue(true)}});
  struct Case {
    const char* name;
    std::vector<TextDeltaItem> a;
    std::vector<std::vector<TextDeltaItem>> bs;  // composed in this order
    std::vector<TextDeltaItem> want;
  };
  // A run of backspaces over kept text: each lands just before the
  // deletes the earlier ones left.
  std::vector<std::vector<TextDeltaItem>> backspaces;
  std::vector<TextDeltaItem> after_backspaces = {T::retain(20)};
  for (size_t i = 0; i < 20; ++i) {
    // The first delete removes position 39, the next 38, down to 20. Positions 0 to 19 and 40 to
    // 59 remain kept, with twenty separate deletes of 1 between them.
    backspaces.push_back({T::retain(39 - i), T::del(1)});
    after_backspaces.push_back(T::del(1));
  }
  after_backspaces.push_back(T::retain(20));
  // In the second row the delete of 3 takes one kept position before A's two deletes and two after
  // them, giving 1, then A's 1 and 1, then 2. In the last row only one position is left before A's
  // end, so the other 3 extend A's delete of 3 to 6; the next delete then turns the first retain
  // into a delete of 1.
  std::vector<Case> cases = {
      {"a run of backspaces piles up deletes", {T::retain(60)}, backspaces, after_backspaces},
      {"a delete reaching past piled deletes goes on behind them",
       {T::retain(2), T::del(1), T::del(1), T::retain(4)},
       {{T::retain(1), T::del(3)}},
       {T::retain(1), T::del(1), T::del(1), T::del(1), T::del(2), T::retain(2)}},
      {"a delete that ends before piled deletes leaves them",
       {T::retain(3), T::del(2), T::del(1), T::retain(1)},
       {{T::retain(1), T::del(2)}, {T::del(1)}},
       {T::del(1), T::del(2), T::del(2), T::del(1), T::retain(1)}},
      {"a delete over inserts and styled retains",
       {T::ins("ab", bold), T::retain(2, italic), T::ins("cd"), T::retain(1)},
       {{T::retain(1), T::del(4)}},
       {T::ins("a", bold), T::del(2), T::ins("d"), T::retain(1)}},
      {"a delete inside an insert that deletes too",
       {T::retain(1), T::ins("abc", {}, 2), T::del(1)},
       {{T::retain(2), T::del(1)}, {T::retain(1), T::del(1)}},
       {T::retain(1), T::ins("c", {}, 2), T::del(1)}},
      {"deletes at the end of A and past it",
       {T::retain(2), T::del(3)},
       {{T::retain(1), T::del(4)}, {T::del(1)}},
       {T::del(1), T::del(1), T::del(6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded again for each row, so every row reads the same source text and does not depend on
    // the rows before it.
    std::mt19937_64 rng(7);
    TextDelta a = rope_of<TextDeltaOps>(c.a);
    // A source long enough for every row: A's retains and deletes read it.
    auto src = random_source_text(rng, 80);
    auto want_text = apply_text(src, a);
    ASSERT_TRUE(want_text.has_value());
    for (const auto& b_items : c.bs) {
      TextDelta b = rope_of<TextDeltaOps>(b_items);
      // The expected text moves on edit by edit while a gathers the same edits; at the end the
      // composed delta is applied once to the untouched src and has to match.
      want_text = apply_text(*want_text, b);
      ASSERT_TRUE(want_text.has_value());
      a.compose(b);
      ASSERT_EQ(a.tree().check_invariants(), "");
    }
    EXPECT_EQ(a.debug(), rope_of<TextDeltaOps>(c.want).debug());
    auto got = apply_text(src, a);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == *want_text) << a.debug();
  }
}

TEST(DeltaComposeCases, RawRichtextComposeItemsRecordsDeletion) {
  auto buf = BytesSlice::from_bytes(brenvik::as_bytes(std::string_view("hello")));
  RichtextRawDelta a;
  a.push_retain(2);
  a.push_insert(RichtextItem(DeltaTextChunk::make(buf, 7, 0, 0)));
  // Index 3 is past the retain of 2 and one character into the chunk, so the edit starts inside an
  // item and has to split it.
  size_t index = 3;
  a.compose_items(RichtextItem(), NoAttr{}, 2, index);
  // Positions 3..5 of the new text are characters 1..3 of the chunk.
  auto items = a.items();
  ASSERT_EQ(items.size(), 3u) << a.debug();
  EXPECT_EQ(items[1].as_replace().value.as_text().unicode_len, 1u);
  EXPECT_EQ(items[2].as_replace().value.as_text().unicode_len, 2u);
  // The part after the cut begins at the fourth character of "hello", so its counter moves from 0
  // to 3; the cut characters keep their counters and are not renumbered.
  EXPECT_EQ(items[2].as_replace().value.as_text().counter, 3);
  // Nothing was inserted, so the index stays where the deletion began, ready for the next edit.
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(a.len(), 5u);
}

}  // namespace delta_compose_test
}  // namespace kesu
