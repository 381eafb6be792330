// Value and text-position checks: empty values per container kind,
// container-free values, and conversion of text positions between units.
#include <gtest/gtest.h>

#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/value_checks.h"

namespace kesu {
namespace value_checks_test {

using K = ContainerType::Kind;

// Emptiness depends on the container kind as well as the value. An empty string counts as empty
// for Text and List but not for Tree, and a Counter at 0.0 or a Text paired with a
// default-constructed value is not empty either.
TEST(KesuValueChecks, EmptyValueOfEachKind) {
  const KesuValue empty_map = KesuValue::map_from_pairs({});
  const KesuValue one_map = KesuValue::map_from_pairs({{"a", KesuValue(1)}});
  struct Case {
    K kind;
    KesuValue value;
    bool empty;
  } cases[] = {
      {K::Text, KesuValue::string(""), true},
      {K::Text, KesuValue::string("a"), false},
      {K::Map, empty_map, true},
      {K::Map, one_map, false},
      {K::List, KesuValue::string(""), true},
      {K::MovableList, KesuValue::binary({}), true},
      {K::Counter, KesuValue(0.0), false},
      {K::Tree, KesuValue::string(""), false},
      {K::Text, KesuValue(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_empty_value_of_kind(ContainerType(c.kind), c.value), c.empty)
        << int(c.kind) << " " << c.value.debug();
}

TEST(KesuValueChecks, ContainerValuesAreFoundAtAnyDepth) {
  const KesuValue child(ContainerID::normal(1, 0, K::Map));
  // The container sits two maps down, beside a plain number, so a check that looked only at the
  // top-level entries would miss it.
  const KesuValue deep = KesuValue::map_from_pairs(
      {{"l", KesuValue::map_from_pairs({{"inner", child}})}, {"n", KesuValue(2)}});
  auto r = ensure_no_container_value(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KesuErrorKind::ArgErr);
  // Searching backwards from position 0 makes this a prefix test, so the error may carry further
  // text after the sentence.
  EXPECT_EQ(r.error().text().rfind("Cannot use a KesuValue::Container as a regular value.", 0), 0u);
  EXPECT_TRUE(ensure_no_container_value(
                  KesuValue::map_from_pairs({{"a", KesuValue(1)}, {"b", KesuValue::string("x")}}))
                  .ok());
  // The document's handlers refuse such values without recording anything.
  KesuDoc d(DocOptions{PeerID(1)});
  EXPECT_FALSE(d.get_map("m").insert("k", deep).ok());
  EXPECT_EQ(d.get_map("m").len(), 0u);
}

TEST(KesuValueChecks, TextPositionsConvertBetweenUnits) {
  const std::string e_acute = "\xC3\xA9";  // one two-byte character
  const std::string grin_a =
      "\xF0\x9F\x98\x80"
      "a";  // U+1F600 then "a"
  // Unit 0 counts UTF-8 bytes, 1 code points and 2 UTF-16 units, so grin_a has length 5, 2 and 3
  // in turn. An index inside a character rounds down to its start: UTF-16 index 1 splits the
  // surrogate pair and gives 0. An index past the end gives nullopt, and unit 7 does so even at
  // index 0.
  struct From {
    std::string text;
    size_t index;
    int unit;
    std::optional<size_t> unicode;
  } from[] = {
      {e_acute, 1, 0, 0},
      {e_acute, 2, 0, 1},
      {e_acute, 3, 0, std::nullopt},
      {"", 0, 0, 0},
      {grin_a, 1, 2, 0},
      {grin_a, 2, 2, 1},
      {grin_a, 3, 2, 2},
      {grin_a, 4, 2, std::nullopt},
      {grin_a, 2, 1, 2},
      {grin_a, 3, 3, std::nullopt},
      {grin_a, 0, 7, std::nullopt},
  };
  for (const auto& c : from)
    EXPECT_EQ(unicode_index_from(c.text, c.index, c.unit), c.unicode)
        << c.text.size() << " " << c.index << " " << c.unit;
  // In the other direction the index counts code points: the position after the emoji is 2 in
  // UTF-16 units and 4 in bytes.
  EXPECT_EQ(unicode_index_to(grin_a, 1, 2), 2u);
  EXPECT_EQ(unicode_index_to(grin_a, 1, 0), 4u);
  EXPECT_EQ(unicode_index_to(grin_a, 2, 0), 5u);
  EXPECT_EQ(unicode_index_to(grin_a, 3, 0), std::nullopt);
  EXPECT_EQ(unicode_index_to(grin_a, 2, 1), 2u);
  EXPECT_EQ(unicode_index_to(grin_a, 1, 9), std::nullopt);
}

}  // namespace value_checks_test
}  // namespace kesu
