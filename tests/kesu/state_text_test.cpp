// Text state: local edits and raw diffs against a string model, with the
// events applied to the old text, and its snapshot sections.
// (No delta header here: the rich-text element types share their names.)
#include <gtest/gtest.h>

#include <random>

#include "kesu/richtext/richtext_state.h"
#include "kesu/shared_arena/shared_arena.h"
#include "kesu/state/text_raw_diff.h"
#include "kesu/state/text_state.h"

namespace kesu::testing {
namespace state_text_test {

std::u32string to_u32(std::string_view t) {
  std::u32string out;
  for (size_t i = 0; i < t.size();) {
    unsigned char c = t[i];
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (t[i + k] & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

void apply_events(std::u32string& model, const std::vector<TextEventItem>& ev) {
  size_t pos = 0;
  for (const auto& e : ev) {
    switch (e.kind) {
      case TextEventItem::Kind::Retain:
        pos += e.len;
        break;
      case TextEventItem::Kind::Delete:
        model.erase(pos, e.len);
        break;
      case TextEventItem::Kind::Insert: {
        auto u = to_u32(e.text);
        model.insert(pos, u);
        pos += u.size();
        break;
      }
    }
  }
}

const char* const kPieces[] = {"a", "bc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "xyz"};

TEST(TextState, RandomLocalEditsAgreeWithAString) {
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  TextState s(idx);
  std::u32string model;
  std::mt19937 rng(4);
  for (int step = 0; step < 2000; ++step) {
    IdFull id{1 + rng() % 2, uint32_t(step * 4), step * 4};
    if (model.empty() || rng() % 3) {
      std::string piece = kPieces[rng() % 6];
      uint32_t pos = uint32_t(rng() % (model.size() + 1));
      auto at = arena.alloc_str(piece);
      ASSERT_TRUE(s.apply_local_op(
                       {id, idx, TextInsertOp{at.bytes, at.unicode_start, at.unicode_len, pos}, {}})
                      .ok());
      model.insert(pos, to_u32(piece));
    } else {
      size_t pos = rng() % model.size();
      size_t n = 1 + rng() % std::min<size_t>(5, model.size() - pos);
      bool back = rng() % 2;
      DeleteOp d{{}, back ? int64_t(pos + n - 1) : int64_t(pos), back ? -int64_t(n) : int64_t(n)};
      ASSERT_TRUE(s.apply_local_op({id, idx, d, {}}).ok());
      model.erase(pos, n);
    }
    ASSERT_EQ(to_u32(s.to_string()), model) << step;
    ASSERT_EQ(s.len_unicode(), model.size());
  }
  // Out of range and invalid input are errors that change nothing.
  auto at = arena.alloc_str("q");
  EXPECT_FALSE(s.apply_local_op(
                    {{1, 0, 0}, idx, TextInsertOp{at.bytes, 0, 1, uint32_t(model.size() + 1)}, {}})
                   .ok());
  EXPECT_FALSE(s.apply_local_op({{1, 0, 0}, idx, DeleteOp{{}, int64_t(model.size()), 2}, {}}).ok());
  EXPECT_EQ(to_u32(s.to_string()), model);
}

TEST(TextState, RandomRawDiffsAgreeWithAStringAndTheirEvents) {
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  TextState s(idx);
  std::u32string model;
  std::mt19937 rng(8);
  for (int step = 0; step < 1500; ++step) {
    TextRawDiff d;
    size_t pos = rng() % (model.size() + 1);
    if (pos) d.items.push_back({pos, std::nullopt, 0});
    size_t del = pos < model.size() && rng() % 2 ? 1 + rng() % (model.size() - pos) : 0;
    std::optional<RichtextStateChunk> ins;
    std::string piece;
    if (!del || rng() % 2) {
      piece = kPieces[rng() % 6];
      auto at = arena.alloc_str(piece);
      ins = RichtextStateChunk::text(
          TextChunk::make_trusted(at.bytes, IdFull{3, uint32_t(step * 8), step * 8}));
    }
    d.items.push_back({0, ins, del});
    std::u32string old = model;
    auto ev = s.apply_diff_and_convert(d);
    ASSERT_TRUE(ev.ok());
    model.erase(pos, del);
    model.insert(pos, to_u32(piece));
    apply_events(old, *ev);
    ASSERT_EQ(old, model) << step;
    ASSERT_EQ(to_u32(s.to_string()), model) << step;
  }
  // A retain past the end is an error, not a crash.
  TextRawDiff bad{{{model.size() + 1, std::nullopt, 0}, {0, std::nullopt, 1}}};
  EXPECT_FALSE(s.apply_diff(bad).ok());
}

TEST(TextState, StyledTextSurvivesItsSnapshotSections) {
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  TextState s(idx);
  auto at = arena.alloc_str("hello \xF0\x9F\x98\x80 world");
  ASSERT_TRUE(
      s.apply_local_op({{1, 0, 0}, idx, TextInsertOp{at.bytes, 0, at.unicode_len, 0}, {}}).ok());
  ASSERT_TRUE(
      s.apply_local_op(
           {{2, 20, 0}, idx, StyleStartOp{2, 9, InternalString("bold"), KesuValue(true), 4}, {}})
          .ok());
  ASSERT_TRUE(
      s.apply_local_op({{2, 22, 2},
                        idx,
                        StyleStartOp{0, 3, InternalString("link"), KesuValue::string("u"), 2},
                        {}})
          .ok());
  Bytes value, state;
  s.encode_value(value);
  s.encode_state(state);
  ByteReader r(value);
  auto text = r.read_str();
  ASSERT_TRUE(text.ok());
  auto back = TextState::decode(idx, *text, state);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->to_string(), s.to_string());
  EXPECT_EQ(back->len_entity(), s.len_entity());
  Bytes again;
  back->encode_state(again);
  EXPECT_EQ(again, state);
  auto runs = back->to_diff();
  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(runs[0].attrs.count("link"), 1u);
  // The text of the value section must be covered exactly by the spans.
  EXPECT_FALSE(TextState::decode(idx, std::string(*text) + "!", state).ok());
  EXPECT_FALSE(TextState::decode(idx, text->substr(1), state).ok());
}

// Text typed elsewhere and applied one diff per character, each in a buffer
// of its own (as imports bring it), is repacked as the diffs come: the tree
// holds the typed run as few leaves, not one per character, and a style on
// the text stops the repack rather than losing the style.
TEST(TextState, DiffsOneCharacterAtATimeAreRepacked) {
  for (bool styled : {false, true}) {
    SharedArena arena;
    ContainerIdx idx = arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
    TextState s(idx);
    // A local edit first: a text built by edits holds a tree from the start
    // (a text that is only appended to from empty keeps a flat list).
    auto first = arena.alloc_str("<");
    ASSERT_TRUE(s.apply_local_op({{1, 0, 0}, idx, TextInsertOp{first.bytes, 0, 1, 0}, {}}).ok());
    std::string model = "<";
    uint32_t chars = 0;
    for (int i = 0; i < 600; ++i) {
      const std::string piece = kPieces[i % 6];
      TextRawDiff d;
      d.items.push_back({s.len_entity(), {}, 0});
      // The ids continue each other: one peer typing on.
      auto chunk = TextChunk::make_trusted(BytesSlice::from_bytes(brenvik::as_bytes(piece)),
                                           IdFull{3, Lamport(chars), Counter(chars)});
      chars += chunk.unicode_len;
      d.items.push_back({0, RichtextStateChunk::text(std::move(chunk)), 0});
      if (i % 2) {
        ASSERT_TRUE(s.apply_diff(d).ok()) << i;
      } else {
        ASSERT_TRUE(s.apply_diff_and_convert(d).ok()) << i;
      }
      model += piece;
      if (styled && i == 0) {
        ASSERT_TRUE(
            s.apply_local_op({{2, 1000, 0},
                              idx,
                              StyleStartOp{0, 2, InternalString("bold"), KesuValue(true), 4},
                              {}})
                .ok());
      }
    }
    EXPECT_EQ(s.to_string(), model) << styled;
    if (styled) {
      auto ev = s.to_diff();
      ASSERT_FALSE(ev.empty());
      EXPECT_EQ(ev[0].attrs.count("bold"), 1u) << "the style was lost";
    } else {
      EXPECT_LE(s.inner().tree().size(), RichtextState::kRepackMinLeaves + 1);
    }
  }
}

}  // namespace state_text_test
}  // namespace kesu::testing
