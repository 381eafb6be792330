// A text state decoded from its snapshot sections keeps a flat list until
// something needs the tree: reads, encoding and plain appends at the end of
// unstyled text leave it so; anything else builds the tree first. Either
// way the answers and the bytes are those of a state loaded at once.
#include <gtest/gtest.h>

#include "kesu/richtext/richtext_state.h"
#include "kesu/shared_arena/shared_arena.h"
#include "kesu/state/text_raw_diff.h"
#include "kesu/state/text_state.h"
#include "kesu_text_sections.h"

namespace kesu::testing {
namespace state_text_unloaded_test {

using Sections = TextSections;

class UnloadedText : public ::testing::Test {
 protected:
  UnloadedText()
      : idx_(arena_.register_container(ContainerID::root("t", ContainerType::Kind::Text))) {}

  // "0123456789" in one insert, optionally with a bold mark over [2, 5).
  Sections make(bool styled) {
    TextState s(idx_);
    auto at = arena_.alloc_str("0123456789");
    EXPECT_TRUE(
        s.apply_local_op({{1, 0, 0}, idx_, TextInsertOp{at.bytes, 0, at.unicode_len, 0}, {}}).ok());
    if (styled) {
      EXPECT_TRUE(s.apply_local_op({{1, 10, 10},
                                    idx_,
                                    StyleStartOp{2, 5, InternalString("bold"), KesuValue(true), 4},
                                    {}})
                      .ok());
    }
    return text_sections(s);
  }

  TextState decode(const Sections& sec) {
    auto s = TextState::decode(idx_, sec.text, sec.state);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }

  TextRawItem insert(std::string_view text, size_t del = 0) {
    ++counter_;
    return text_item(arena_, text, IdFull{2, uint32_t(100 + counter_), counter_}, del);
  }

  static TextRawItem retain(size_t n) { return {n, std::nullopt, 0}; }

  static Bytes state_bytes(const TextState& s) {
    Bytes b;
    s.encode_state(b);
    return b;
  }

  SharedArena arena_;
  ContainerIdx idx_;
  int32_t counter_ = 0;
};

TEST_F(UnloadedText, ReadsAndEncodingLeaveItUnloaded) {
  Sections sec = make(true);
  TextState s = decode(sec);
  EXPECT_FALSE(s.is_loaded());
  EXPECT_EQ(s.get_value(), KesuValue::string("0123456789"));
  EXPECT_FALSE(s.is_empty());
  EXPECT_EQ(s.len_entity(), 12u);  // two anchors
  EXPECT_EQ(state_bytes(s), sec.state);
  Bytes value;
  s.encode_value(value);
  ByteReader r(value);
  EXPECT_EQ(*r.read_str(), sec.text);
  EXPECT_FALSE(s.is_loaded());
  // A query of positions or styles builds the tree.
  EXPECT_EQ(s.to_diff().size(), 3u);
  EXPECT_TRUE(s.is_loaded());
}

TEST_F(UnloadedText, DiffsAgainstAStateLoadedAtOnce) {
  struct Case {
    const char* what;
    bool styled;
    std::vector<TextRawItem> items;
    const char* text;
    bool stays_unloaded;
  };
  const Case cases[] = {
      {"append at the end", false, {retain(10), insert("abc")}, "0123456789abc", true},
      {"two appends in a row",
       false,
       {retain(10), insert("ab"), insert("c")},
       "0123456789abc",
       true},
      {"one before the end", false, {retain(9), insert("x")}, "012345678x9", false},
      {"at the start", false, {insert("x")}, "x0123456789", false},
      // A retain that ends past the old end (even an empty one) falls back.
      {"a retain after an append",
       false,
       {retain(10), insert("a"), retain(0), insert("b")},
       "0123456789ab",
       false},
      {"append that deletes", false, {retain(9), insert("x", 1)}, "012345678x", false},
      {"append to styled text", true, {retain(12), insert("abc")}, "0123456789abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sections sec = make(c.styled);
    TextRawDiff d{c.items};
    TextState lazy = decode(sec);
    TextState eager = decode(sec);
    (void)eager.inner();  // builds the tree
    ASSERT_TRUE(eager.is_loaded());
    ASSERT_TRUE(lazy.apply_diff(d).ok());
    ASSERT_TRUE(eager.apply_diff(d).ok());
    EXPECT_EQ(lazy.is_loaded(), !c.stays_unloaded);
    EXPECT_EQ(lazy.to_string(), c.text);
    EXPECT_EQ(eager.to_string(), c.text);
    EXPECT_EQ(lazy.len_entity(), eager.len_entity());
    EXPECT_EQ(state_bytes(lazy), state_bytes(eager));
    EXPECT_EQ(lazy.to_diff().size(), eager.to_diff().size());
  }
}

TEST_F(UnloadedText, AnAppendPastTheEndIsRefusedLikeALoadedOne) {
  Sections sec = make(false);
  TextState s = decode(sec);
  TextRawDiff d{{retain(11), insert("a")}};
  EXPECT_FALSE(s.apply_diff(d).ok());
  EXPECT_EQ(s.to_string(), "0123456789");
}

}  // namespace state_text_unloaded_test
}  // namespace kesu::testing
