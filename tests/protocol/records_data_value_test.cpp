// Data values as the host exchanges them with the data store: the tagged
// object and array forms, every refusal with its text and position, the
// written form of floats and attachments, and random round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "protocol/records/data_value_json.h"
#include "random_message.h"

namespace brenvik {
namespace records_data_value_test {
namespace {

// The value written back, or the refusal with its position.
std::string reread(std::string_view text) {
  // Refusals and written values come back through the same string, so one table can expect either.
  // If an input that should be refused is accepted, the failure message shows the value it was
  // read as.
  auto v = read_data_value_json(text);
  return v.ok() ? write_data_value_json(*v) : v.error().to_string();
}

// Most expected texts differ from their inputs on purpose: the reader takes several spellings of a
// value and the writer gives back one, with `kind` first.
TEST(DataValueJson, ReadsAndWritesBack) {
  // Rows with `value` ahead of `kind` make the reader cope with a payload whose type it does not
  // know yet. Both ends of the i64 range must survive exactly, which a detour through double would
  // break for 9223372036854775807. A float keeps its fraction mark, so 3 comes back as 3.0, and -0
  // keeps its sign. For an attachment, a null `name` is dropped while an empty `mime` is kept, so
  // absent and empty stay distinct.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"kind":"null"})", R"({"kind":"null"})"},
      {R"({"value":[1,"x"],"kind":"null"})", R"({"kind":"null"})"},
      {R"({"kind":"bool","value":true})", R"({"kind":"bool","value":true})"},
      {R"({"value":-9223372036854775808,"kind":"int"})",
       R"({"kind":"int","value":-9223372036854775808})"},
      {R"({"kind":"int","value":9223372036854775807})",
       R"({"kind":"int","value":9223372036854775807})"},
      {R"({"kind":"float","value":3})", R"({"kind":"float","value":3.0})"},
      {R"({"kind":"float","value":-0})", R"({"kind":"float","value":-0.0})"},
      {R"({"kind":"float","value":0.1})", R"({"kind":"float","value":0.1})"},
      {R"({"kind":"text","value":"a\"b\u0001\u00e9"})",
       "{\"kind\":\"text\",\"value\":\"a\\\"b\\u0001\xc3\xa9\"}"},
      {R"({"kind":"bytes","value":[0,255]})", R"({"kind":"bytes","value":[0,255]})"},
      {R"({"kind":"bytes","value":[]})", R"({"kind":"bytes","value":[]})"},
      {R"({"kind":"attachment","hash":"h","size":18446744073709551615})",
       R"({"kind":"attachment","hash":"h","size":18446744073709551615})"},
      {R"({"kind":"attachment","hash":"h","size":1,"name":null,"mime":""})",
       R"({"kind":"attachment","hash":"h","size":1,"mime":""})"},
      {R"({"kind":"text","value":"x","extra":{"deep":[null]}})", R"({"kind":"text","value":"x"})"},
      {"{\"kind\":\"int\",\"value\":1}\n \t\r", R"({"kind":"int","value":1})"},
      // Array form: the tag, then the variant's fields in declared order.
      {R"(["text","x"])", R"({"kind":"text","value":"x"})"},
      {R"(["null"])", R"({"kind":"null"})"},
      {R"(["attachment","h",2,"n",null])",
       R"({"kind":"attachment","hash":"h","size":2,"name":"n"})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(reread(in), want) << in;
}

// The expected texts include the column, so changing when the reader notices a fault breaks these
// rows even if the wording stays the same.
TEST(DataValueJson, Refusals) {
  // A column counts from 1 and names the last character consumed when the fault is found. In the
  // duplicate `kind` row that is 20, the closing quote of the second key. Integers just outside
  // i64 differ by side: 9223372036854775808 still fits u64 and is called an integer, while
  // -9223372036854775809 fits neither type and is reported as floating point. In the array form
  // the tag is not counted, so `["attachment","h",1]` has length 2, and the optional fields still
  // need their places.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"value":1})", "missing field `kind` at line 1 column 11"},
      {R"({"kind":"int","kind":"int","value":1})", "duplicate field `kind` at line 1 column 20"},
      {R"({"kind":"Text","value":"x"})",
       "unknown variant `Text`, expected one of `null`, `bool`, `int`, `float`, `text`, `bytes`, "
       "`attachment` at line 1 column 14"},
      {R"({"kind":1})",
       "invalid type: integer `1`, expected a variant tag string at line 1 column 9"},
      {R"({"kind":"int"})", "missing field `value` at line 1 column 14"},
      {R"({"kind":"int","value":1,"value":2})", "duplicate field `value` at line 1 column 31"},
      {R"({"kind":"int","value":5.0})",
       "invalid type: floating point `5.0`, expected i64 at line 1 column 25"},
      {R"({"kind":"int","value":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 25"},
      {R"({"kind":"int","value":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41"},
      {R"({"kind":"int","value":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 42"},
      {R"({"kind":"int","value":-0})",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 24"},
      {R"({"kind":"float","value":1e400})", "number out of range at line 1 column 29"},
      {R"({"kind":"float","value":null})", "invalid type: null, expected f64 at line 1 column 28"},
      {R"({"kind":"bool","value":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 29"},
      {R"({"kind":"bytes","value":[256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 28"},
      {R"({"kind":"bytes","value":[-1]})",
       "invalid value: integer `-1`, expected u8 at line 1 column 27"},
      {R"({"kind":"bytes","value":"AAE="})",
       "invalid type: string \"AAE=\", expected a sequence at line 1 column 30"},
      {R"({"kind":"attachment","hash":"h"})", "missing field `size` at line 1 column 32"},
      {R"({"kind":"attachment","hash":"h","size":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 41"},
      {R"(["int"])",
       "invalid length 0, expected struct variant DataValue::Int with 1 element at line 1 column "
       "7"},
      {R"(["attachment","h",1])",
       "invalid length 2, expected struct variant DataValue::Attachment with 4 elements at line "
       "1 column 20"},
      {R"(["int",1,2])", "trailing characters at line 1 column 10"},
      {R"([])", "invalid length 0, expected tag at line 1 column 2"},
      {R"("text")",
       "invalid type: string \"text\", expected internally tagged enum DataValue at line 1 column "
       "6"},
      {R"({"kind":"int","value":1} {"kind":"null"})", "trailing characters at line 1 column 26"},
      {R"({"kind":"int","value":1)", "EOF while parsing an object at line 1 column 23"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(reread(in), want) << in;
}

// JSON has no spelling for NaN or the infinities, so writing one loses the value. The test pins
// that the loss shows up as a refusal on reading and not as some other number.
TEST(DataValueJson, NonFiniteFloatIsWrittenAsNullAndNotReadBack) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // All three inputs must give the same text, so even the sign of an infinity is gone once
    // written.
    std::string text = write_data_value_json({DataValue::Float{d}});
    EXPECT_EQ(text, R"({"kind":"float","value":null})");
    // Only the failure is checked here; the wording for a null float is pinned in the Refusals
    // table.
    EXPECT_FALSE(read_data_value_json(text).ok());
  }
}

TEST(DataValueJson, BytesInputMustBeUtf8) {
  // The byte 0xff cannot occur anywhere in well-formed UTF-8, so no neighbouring bytes could make
  // this text valid.
  const std::string bad = "{\"kind\":\"text\",\"value\":\"\xff\"}";
  EXPECT_FALSE(read_data_value_json(as_bytes(bad)).ok());
  // A skipped key's value is only checked for syntax.
  const std::string skipped = "{\"kind\":\"null\",\"x\":\"\xff\"}";
  // Checking the whole input for UTF-8 before parsing would break this expectation, since the same
  // bad byte is accepted under a key that is ignored.
  EXPECT_TRUE(read_data_value_json(as_bytes(skipped)).ok());
}

// Draws one of the seven kinds with nearly equal chance. Each value must be one the writer can
// express in full, because the caller compares it with what is read back.
DataValue random_value(std::mt19937_64& rng) {
  switch (rng() % 7) {
    case 0:
      return {DataValue::Null{}};
    case 1:
      return {DataValue::Bool{rng() % 2 == 1}};
    case 2:
      // The cast reinterprets all 64 random bits, so negative and very large integers come up as
      // often as small positive ones.
      return {DataValue::Int{int64_t(rng())}};
    case 3: {
      double d;
      // Random bits reach subnormals and extreme exponents that a uniform range would hardly ever
      // give. About one pattern in 2048 has all exponent bits set and is NaN or infinite; it is
      // drawn again, because it would be written as null and fail the round trip.
      do {
        uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
      } while (!std::isfinite(d));
      return {DataValue::Float{d}};
    }
    case 4:
      return {DataValue::Text{testing::random_text(rng, 20)}};
    case 5: {
      // The length runs from 0 to 39, so the empty list is covered as well.
      Bytes b(rng() % 40);
      for (auto& x : b) x = uint8_t(rng());
      return {DataValue::Bytes{b}};
    }
    default: {
      // Braced initializers are evaluated left to right, so the text is drawn before the size and
      // a seed gives the same attachment each time. The size uses the full u64 range.
      DataValue::Attachment a{testing::random_text(rng, 10), rng(), std::nullopt, std::nullopt};
      // The two optional fields are drawn independently, so a `mime` without a `name` also occurs
      // and must not be read back as the name.
      if (rng() % 2) a.name = testing::random_text(rng, 6);
      if (rng() % 2) a.mime = testing::random_text(rng, 6);
      return {a};
    }
  }
}

TEST(DataValueJson, RandomValuesRoundTrip) {
  // The seed is fixed, so a failure can be repeated by running the test again.
  std::mt19937_64 rng(0xda7a);
  for (int i = 0; i < 2000; ++i) {
    DataValue v = random_value(rng);
    std::string text = write_data_value_json(v);
    auto back = read_data_value_json(text);
    // This has to be an ASSERT, because the next lines dereference the result. The error is
    // streamed only when the check fails, so it is not asked of a good result.
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, v) << text;
    // Comparing the texts as well catches what value equality may hide: 0.0 and -0.0 compare equal
    // as doubles.
    EXPECT_EQ(write_data_value_json(*back), text);
  }
}

}  // namespace
}  // namespace records_data_value_test
}  // namespace brenvik
