// Values inside documents (limits, attachment records read back, doc_json),
// list and text positions, and interest patterns.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "datastore/value_convert.h"
#include "datastore_fixture.h"
#include "kesu/common/value.h"

namespace values_test {

using namespace datastore_fixture;
using brenvik::DataValue;
using ds::DataLayer;
using kesu::KesuValue;

const std::string kHash(64, 'a');

class DataValuesTest : public ::testing::Test {
 protected:
  // layer is built from env, and members initialise in declaration order, so env has to stay above
  // it.
  Env env;
  DataLayer layer{true, env};
};

// Each value goes through both map_set and list_push, which must give the same verdict; an empty
// error text stands for success. The limit is inclusive: 1,048,576 bytes pass and 1,048,577 fail,
// for text and bytes alike. The bad hash has the right length of 64, so its uppercase B is the one
// thing wrong with it, and NaN is accepted as a float.
TEST_F(DataValuesTest, ValueLimits) {
  const std::string mib(1'048'576, 'x');
  struct Case {
    DataValue value;
    std::string error;
  } cases[] = {
      {DataValue{DataValue::Text{mib}}, ""},
      {DataValue{DataValue::Text{mib + "x"}},
       "value is 1048577 bytes, over the 1048576 byte limit"},
      {DataValue{DataValue::Bytes{brenvik::Bytes(1'048'576, 1)}}, ""},
      {DataValue{DataValue::Bytes{brenvik::Bytes(1'048'577, 1)}},
       "value is 1048577 bytes, over the 1048576 byte limit"},
      {DataValue{DataValue::Attachment{kHash, 0, {}, {}}},
       "invalid attachment: size must not be zero"},
      {DataValue{DataValue::Attachment{std::string(63, 'a') + "B", 5, {}, {}}},
       "invalid attachment: hash must be lowercase hex"},
      {DataValue{DataValue::Float{std::nan("")}}, ""},
  };
  for (const auto& c : cases) {
    auto set = layer.map_set("s", "d", "m", "k", c.value);
    auto push = layer.list_push("s", "d", "l", c.value);
    EXPECT_EQ(set.ok() ? "" : set.error().message(), c.error);
    EXPECT_EQ(push.ok() ? "" : push.error().message(), c.error);
  }
  // Position 5 is also beyond the end of this still empty text, so the size message proves which
  // check comes first.
  auto r = layer.text_insert("s", "d", "t", 5, mib + "x");  // size before position
  EXPECT_EQ(r.error().message(), "value is 1048577 bytes, over the 1048576 byte limit");
  EXPECT_TRUE(layer.text_insert("s", "d", "t", 0, mib).ok());
}

// Every value overwrites the same key, so each read must give the newest one in its own type: Int
// 5 and Float 5.0 stay distinct, and an attachment's empty text stays apart from an absent one.
TEST_F(DataValuesTest, ValuesReadBack) {
  struct Case {
    DataValue value;
  } cases[] = {
      {DataValue{DataValue::Null{}}},
      {DataValue{DataValue::Bool{true}}},
      {DataValue{DataValue::Int{5}}},
      {DataValue{DataValue::Float{5.0}}},
      {DataValue{DataValue::Text{"x"}}},
      {DataValue{DataValue::Bytes{{0, 255}}}},
      {DataValue{DataValue::Attachment{kHash, 9, {}, {}}}},
      {DataValue{DataValue::Attachment{kHash, 9, std::string(), std::string("text/plain")}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(layer.map_set("s", "d", "m", "k", c.value).ok());
    // The outer star unwraps the call's result, and the optional inside tells a stored value from
    // a missing key. A stored Null is thus a value, while a key that was never set gives nullopt
    // without an error.
    EXPECT_EQ(*layer.map_get("s", "d", "m", "k"), std::optional<DataValue>(c.value));
  }
  EXPECT_EQ(*layer.map_get("s", "d", "m", "never"), std::nullopt);
}

// A map is read back as an attachment only if kind is exactly "attachment", the hash is lowercase
// hex and the size is a positive integer; 3.0 does not count as one. An optional field may be
// absent but, if present, has to be valid, so a null name or a 256 character mime disqualifies the
// map.
TEST(DataValueConversion, AttachmentRecordTest) {
  auto rec = [](std::vector<std::pair<std::string, KesuValue>> pairs) {
    return KesuValue::map_from_pairs(std::move(pairs));
  };
  auto s = [](std::string_view t) { return KesuValue::string(t); };
  struct Case {
    const char* what;
    KesuValue value;
    bool attachment;
  } cases[] = {
      {"plain",
       rec({{"kind", s("attachment")}, {"hash", s(kHash)}, {"size", KesuValue(int64_t{3})}}), true},
      {"extra keys ignored",
       rec({{"kind", s("attachment")},
            {"hash", s(kHash)},
            {"size", KesuValue(int64_t{3})},
            {"other", KesuValue(true)}}),
       true},
      {"null name",
       rec({{"kind", s("attachment")},
            {"hash", s(kHash)},
            {"size", KesuValue(int64_t{3})},
            {"name", KesuValue()}}),
       false},
      {"double size",
       rec({{"kind", s("attachment")}, {"hash", s(kHash)}, {"size", KesuValue(3.0)}}), false},
      {"no kind", rec({{"hash", s(kHash)}, {"size", KesuValue(int64_t{3})}}), false},
      {"other kind",
       rec({{"kind", s("attachments")}, {"hash", s(kHash)}, {"size", KesuValue(int64_t{3})}}),
       false},
      {"negative size",
       rec({{"kind", s("attachment")}, {"hash", s(kHash)}, {"size", KesuValue(int64_t{-1})}}),
       false},
      {"zero size",
       rec({{"kind", s("attachment")}, {"hash", s(kHash)}, {"size", KesuValue(int64_t{0})}}),
       false},
      {"upper hash",
       rec({{"kind", s("attachment")},
            {"hash", s(std::string(64, 'A'))},
            {"size", KesuValue(int64_t{3})}}),
       false},
      {"long mime",
       rec({{"kind", s("attachment")},
            {"hash", s(kHash)},
            {"size", KesuValue(int64_t{3})},
            {"mime", s(std::string(256, 'm'))}}),
       false},
      {"list", KesuValue::list({}), false},
  };
  for (const auto& c : cases) {
    auto v = ds::from_kesu_value(c.value);
    EXPECT_EQ(v.has_value() && std::holds_alternative<DataValue::Attachment>(v->v), c.attachment)
        << c.what;
  }
}

TEST_F(DataValuesTest, DocJsonRendering) {
  ASSERT_TRUE(layer.map_set("s", "d", "m", "a", DataValue{DataValue::Text{"x"}}).ok());
  ASSERT_TRUE(layer.counter_increment("s", "d", "c", 2).ok());
  EXPECT_EQ(*layer.doc_json("s", "d"), R"({"c":2.0,"m":{"a":"x"}})");

  ASSERT_TRUE(layer.map_set("s", "e", "m", "i", DataValue{DataValue::Int{5}}).ok());
  ASSERT_TRUE(layer.map_set("s", "e", "m", "f", DataValue{DataValue::Float{5.0}}).ok());
  // JSON has no infinity, so the rendering has to put null in its place.
  ASSERT_TRUE(layer.map_set("s", "e", "m", "n", DataValue{DataValue::Float{INFINITY}}).ok());
  ASSERT_TRUE(layer.map_set("s", "e", "m", "b", DataValue{DataValue::Bytes{{0, 255}}}).ok());
  ASSERT_TRUE(
      layer.map_set("s", "e", "m", "t", DataValue{DataValue::Attachment{kHash, 1, {}, {}}}).ok());
  // Key order is the engine's; the texts of the values are fixed.
  const std::string json = *layer.doc_json("s", "e");
  // Comparing parsed values ignores key order, but the JSON library also treats 5 and 5.0 as
  // equal. The text search below is what tells an Int from a Float.
  EXPECT_EQ(nlohmann::json::parse(json),
            nlohmann::json::parse(
                R"({"m":{"i":5,"f":5.0,"n":null,"b":[0,255],"t":{"kind":"attachment","hash":")" +
                kHash + R"(","size":1}}})"));
  for (auto part : {"\"i\":5", "\"f\":5.0", "\"n\":null", "\"b\":[0,255]"})
    EXPECT_NE(json.find(part), std::string::npos) << part;
  // Reading a text registers it.
  EXPECT_EQ(*layer.text_value("s", "f", "notes"), "");
  EXPECT_EQ(*layer.doc_json("s", "f"), R"({"notes":""})");
}

TEST_F(DataValuesTest, ListAndTextPositions) {
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(layer.list_push("s", "d", "l", DataValue{DataValue::Int{i}}).ok());
  // The literal is split because a \x escape takes every hex digit that follows, and b, c and d
  // are hex digits.
  const std::string accented =
      "a\xC3\xA9"
      "bcd";  // 5 characters, 6 bytes
  ASSERT_TRUE(layer.text_insert("s", "d", "t", 0, accented).ok());
  // The calls run in order while the table is built. Position plus count must not pass the length:
  // 2 + 4 = 6 is refused for length 5, and 5 + 0 = 5 passes. 1 + 4294967295 gives 4294967296,
  // which needs a sum wider than 32 bits; wrapped to 0 it would look valid. The calls that succeed
  // here remove nothing, so later rows still see length 5.
  struct Case {
    const char* what;
    Result<void, ds::DataOpError> got;
    std::string error;
  } cases[] = {
      {"list count 4", layer.list_delete("s", "d", "l", 2, 4),
       "position 6 is out of range for length 5"},
      {"list end 2^32", layer.list_delete("s", "d", "l", 1, UINT32_MAX),
       "position 4294967296 is out of range for length 5"},
      {"list zero at end", layer.list_delete("s", "d", "l", 5, 0), ""},
      {"text insert past end", layer.text_insert("s", "d", "t", 6, "x"),
       "position 6 is out of range for length 5"},
      {"text delete past end", layer.text_delete("s", "d", "t", 4, 2),
       "position 6 is out of range for length 5"},
      {"empty text delete", layer.text_delete("s", "d", "e", 0, 0), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got.ok() ? "" : c.got.error().message(), c.error) << c.what;
  EXPECT_EQ(*layer.text_value("s", "d", "t"), accented);
  // Position 2 lies right after the accented character; 5 appends.
  ASSERT_TRUE(layer.text_insert("s", "d", "t", 2, "X").ok());
  ASSERT_TRUE(layer.text_insert("s", "d", "t", 6, "!").ok());
  EXPECT_EQ(*layer.text_value("s", "d", "t"), "a\xC3\xA9Xbcd!");
  ASSERT_TRUE(layer.list_delete("s", "d", "l", 2, 3).ok());
  EXPECT_EQ(*layer.list_len("s", "d", "l"), 2u);
  // Removes two characters, the accented one and X, which are three bytes.
  ASSERT_TRUE(layer.text_delete("s", "d", "t", 1, 2).ok());
  EXPECT_EQ(*layer.text_value("s", "d", "t"), "abcd!");
}

TEST_F(DataValuesTest, InterestPatterns) {
  // The limit counts patterns as given, so 33 copies of "a" are too many. One trailing star is
  // taken off before the name check, which leaves "*" of "**" and makes it invalid.
  struct SetCase {
    std::vector<std::string> patterns;
    std::string error;
  } sets[] = {
      {std::vector<std::string>(32, "a"), ""},
      {std::vector<std::string>(33, "a"), "at most 32 interest patterns per space, got 33"},
      {{"**"},
       "an interest pattern is a document name with an optional trailing `*`: \"**\" invalid name "
       "\"*\": may only contain A-Z a-z 0-9 . _ -"},
      {{"a:b"},
       "an interest pattern is a document name with an optional trailing `*`: \"a:b\" invalid name "
       "\"a:b\": may only contain A-Z a-z 0-9 . _ -"},
      {{""},
       "an interest pattern is a document name with an optional trailing `*`: \"\" invalid name "
       "\"\": must not be empty"},
  };
  for (const auto& c : sets) {
    auto r = layer.set_interest("s", c.patterns);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, ds::DataOpError::Kind::InvalidRequest);
    }
  }
  struct MatchCase {
    std::vector<std::string> patterns;
    std::string doc;
    bool match;
  } matches[] = {
      {{"notes*"}, "notes", true}, {{"notes*"}, "notes.1", true}, {{"notes*"}, "notes-old", true},
      {{"notes*"}, "note", false}, {{"a", "*"}, "zzz", true},     {{}, "a", false},
      {{"a"}, "a", true},          {{"a"}, "ab", false},          {{"*"}, "any", true},
  };
  // Each round replaces the patterns of the same space. A trailing star matches any rest, the
  // empty one included, so "notes*" covers "notes"; without it the name must be equal. The row
  // with "*" alone has to stay last, because the check after the loop looks at what it left
  // behind.
  for (const auto& m : matches) {
    ASSERT_TRUE(layer.set_interest("t", m.patterns).ok());
    EXPECT_EQ(layer.interest_matches("t", m.doc), m.match) << m.doc;
  }
  EXPECT_FALSE(layer.interest_of("t").has_value());  // "*" alone removes the entry
  // A space without an entry still matches, unlike one set to an empty list, which matches
  // nothing.
  EXPECT_TRUE(layer.interest_matches("never", "x"));
  // An interest change is offered only while the protocol runs, and only once.
  env.running = true;
  ASSERT_TRUE(layer.set_interest("u", {"a"}).ok());
  ASSERT_TRUE(layer.set_interest("u", {"a"}).ok());
  EXPECT_EQ(env.announcements, (std::vector<std::string>{"u interest_changed"}));
}

}  // namespace values_test
