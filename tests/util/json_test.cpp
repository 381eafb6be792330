/*
 * Holds the JSON writer and reader to exact results: the bytes written, the values read, and the
 * error texts with their line and column. Writer tests build text through JsonWriter's chained
 * calls or the json_append functions and compare it with text put together separately. Record
 * tests go through read_rec, which hands a five-field table to read_record, stores values by field
 * index and then requires the input to end. The remaining reader tests call JsonReader directly,
 * where a value may be read only after the call that leads to it, such as next_element or
 * next_key. A reader moves forward through its input, so a test makes a new one for another input
 * or returns to a mark.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "util/json_reader.h"
#include "util/json_writer.h"

namespace brenvik {
namespace {

// ---------------------------------------------------------------- writer

TEST(JsonWriter, StringEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("ab\"c\x01") + "\xc3\xa9", "\"ab\\\"c\\u0001\xc3\xa9\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"back\\slash/slash", "\"back\\\\slash/slash\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\x0b\x1e", "\"\\u000b\\u001e\""},
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    json_append_string(out, in);
    EXPECT_EQ(out, want);
  }
}

// Every road through the writer's string and key code (short keys and values
// copied a word at a time, the 64-byte short-text limit, the plain-prefix
// scan of longer text, escapes and replacements) against text written out
// by hand: each byte class at every position of texts of every length
// around the word and block sizes, the first and last byte included.
TEST(JsonWriter, EscapesAtEveryPositionOfEveryLength) {
  // Each pair is the raw bytes and what must stand in their place, without the outer quotes. The
  // ASCII letters placed around them cannot complete a cut UTF-8 sequence. The surrogate gives
  // three replacements because 0xA0 may not follow 0xED, so no two of its bytes form a valid
  // beginning, while 0xE2 0x82 is one valid beginning and gives one.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {std::string("\x00", 1), "\\u0000"},
      {"\n", "\\n"},
      {"\x1f", "\\u001f"},
      {"\x01 ", "\\u0001 "},  // a space right after a control byte
      {"\x7f", "\x7f"},
      {" ", " "},
      {"\xc3\xa9", "\xc3\xa9"},                                  // two-byte sequence
      {"\xe2\x82\xac", "\xe2\x82\xac"},                          // three-byte sequence
      {"\xff", "\xEF\xBF\xBD"},                                  // never valid
      {"\xc3", "\xEF\xBF\xBD"},                                  // cut short (by the end or by 'b')
      {"\xe2\x82", "\xEF\xBF\xBD"},                              // longest valid prefix, one U+FFFD
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  // Every length from 0 to 34 is taken, then the neighbours of larger sizes, such as 63 to 68
  // around the 64-byte limit.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 34; ++n) lengths.push_back(n);
  for (size_t n :
       {47, 48, 49, 63, 64, 65, 66, 67, 68, 79, 80, 81, 127, 128, 129, 200, 406, 407, 408, 600})
    lengths.push_back(n);
  // Position 0 puts the special bytes first and the last position puts them right at the end: a
  // two-byte sequence in a text of length 3 is tried at 0 and 1. Lengths shorter than the special
  // bytes give no case, so the empty text is met only in the plain loop below.
  for (const auto& [special, escaped] : specials)
    for (size_t n : lengths)
      for (size_t at = 0; at + special.size() <= n; ++at) {
        // The loop condition keeps at plus the special size within n, so this unsigned subtraction
        // cannot wrap.
        const std::string head(at, 'a'), tail(n - at - special.size(), 'b');
        const std::string text = head + special + tail;
        const std::string want = "\"" + head + escaped + tail + "\"";
        // The hex setting stays on for whatever is streamed after it, so the decimal numbers come
        // first. The cast to uint8_t keeps a byte such as 0xff from printing as a negative int
        // widened to ffffffff.
        SCOPED_TRACE(::testing::Message() << "length " << n << ", at " << at << ", byte 0x"
                                          << std::hex << int(uint8_t(special[0])));
        // Starting from "x" shows that the function adds to the text already there instead of
        // replacing it.
        std::string appended = "x";
        json_append_string(appended, text);
        ASSERT_EQ(appended, "x" + want);
        JsonWriter w(n % 3 == 0 ? 0 : n);  // from no room, and from room just too short
        // The same text goes through key as a std::string, through str, and through key again as a
        // string_view, so all three must escape alike. The second key follows a value and must
        // bring its own comma; the first must not.
        w.begin_object().key(text).str(text).key(std::string_view(text)).u64(n).end_object();
        ASSERT_EQ(w.text(), "{" + want + ":" + want + "," + want + ":" + std::to_string(n) + "}");
      }
  // Plain text of every length in the same places: no escape is invented.
  for (size_t n : lengths) {
    const std::string text(n, 'p');
    JsonWriter w;
    // The second copy starts after a comma, so the same text is also written at a different offset
    // in the output.
    w.begin_array().str(text).str(text).end_array();
    ASSERT_EQ(w.text(), "[\"" + text + "\",\"" + text + "\"]") << "length " << n;
  }
}

// Long pieces (a stored text carried whole, a sealed text) are appended to
// the text rather than copied into room made ahead: whatever room the writer
// started with, the short values around them land where they belong.
TEST(JsonWriter, LongPiecesBetweenShortValues) {
  Bytes bytes(600);
  // The product is cut to eight bits, so 36 gives 252 and 37 gives 3. Since 7 is odd, any 256
  // entries in a row hold every byte value once, which mixes one, two and three digit numbers.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  std::string bytes_text = "[";
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes_text += (i ? "," : "") + std::to_string(int(bytes[i]));
  bytes_text += "]";
  // The starting rooms lie on both sides of what is needed: 5000 is enough for the smallest case,
  // about 3300 bytes of text, but not for the largest, which passes 8000.
  for (size_t reserve : {0, 40, 700, 5000})
    for (size_t raw_len : {510, 511, 512, 513, 3000})
      for (size_t text_len : {300, 407, 408, 1000, 1500})
        for (const char* late : {"\n", "\xc3\xa9", "\xff"}) {
          SCOPED_TRACE(::testing::Message()
                       << reserve << " " << raw_len << " " << text_len << " " << late);
          // The two quotes count towards raw_len, so 512 means 510 letters between them. The
          // writer takes this text as a finished value and must not escape it again.
          const std::string raw = "\"" + std::string(raw_len - 2, 'r') + "\"";
          // An escape early, another halfway, and last a byte that is escaped
          // or that sends the whole text to the UTF-8 road after escaping has
          // begun.
          std::string text(text_len, 't');
          // With the shortest text of 300 bytes the three special places are 1, 150 and the last
          // one or two bytes, so they never overlap.
          text[1] = '"';
          text[text_len / 2] = '\\';
          // The late bytes overwrite the end, so the length stays text_len: the two-byte sequence
          // starts at text_len - 2.
          text.replace(text_len - std::strlen(late), std::string::npos, late);
          JsonWriter w(reserve);
          // A raw value must count as a value like any other, or the key after it would lack its
          // comma.
          w.begin_object().key("k").raw(raw).key(text).str(text).field_u64("n", 7);
          w.key("b").byte_array(bytes).field_null("z").end_object();
          std::string quoted;
          // The expected quoting comes from json_append_string itself, so this test checks where
          // the pieces land and that both roads agree. The escapes themselves are held to
          // handwritten text in the tests above.
          json_append_string(quoted, text);
          const std::string want = "{\"k\":" + raw + "," + quoted + ":" + quoted +
                                   ",\"n\":7,\"b\":" + bytes_text + ",\"z\":null}";
          ASSERT_EQ(w.text(), want);
          // Looking at the text must leave the writer as it was, so taking it afterwards still
          // gives the whole result.
          ASSERT_EQ(w.take(), want);
        }
}

// Keys written as literals are laid out when the program is built; they
// must write exactly what the same key given at run time writes, first or
// after a value, up to the longest laid-out key and past it.
TEST(JsonWriter, LiteralKeysWriteWhatRuntimeKeysWrite) {
  // One key given as a literal, with whether it should count as laid out. Plain ASCII up to 27
  // bytes does; a longer key, or one with a quote, a control byte or a non-ASCII byte, does not,
  // yet must still write the same text.
  struct Case {
    JsonKey key;
    bool laid_out;
  };
  const Case cases[] = {
      {"", true},
      {"a", true},
      {"type", true},
      {"abcdefg", true},                        // 7
      {"abcdefgh", true},                       // 8
      {"abcdefghi", true},                      // 9
      {"message_id/with.more-chars", true},     // 26
      {"abcdefghijklmnopqrstuvwxyz0", true},    // 27, the longest laid out
      {"abcdefghijklmnopqrstuvwxyz01", false},  // 28
      {"with \"quote\"", false},                // escaped at write time
      {"tab\there", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    // Copying the key into a std::string makes the second writer take the run-time road. Passing
    // the JsonKey to both would compare the literal road with itself.
    const std::string runtime(c.key.text());
    SCOPED_TRACE(runtime);
    EXPECT_EQ(c.key.laid_out(), c.laid_out);
    JsonWriter lit, run;
    // Three uses cover a key right after the brace, a key after a value, and a key inside a field
    // helper. The writer does not refuse repeated keys, so one key can serve for all three.
    lit.begin_object().key(c.key).u64(1).key(c.key).null().field_bool(c.key, true).end_object();
    run.begin_object().key(runtime).u64(1).key(runtime).null().field_bool(runtime, true);
    run.end_object();
    // The flag passed to json_append_key asks for a leading comma. For the key a this builds
    // {"a":1,"a":null,"a":true}.
    std::string want = "{";
    json_append_key(want, runtime, false);
    want += "1";
    json_append_key(want, runtime, true);
    want += "null";
    json_append_key(want, runtime, true);
    want += "true}";
    EXPECT_EQ(lit.text(), want);
    EXPECT_EQ(run.text(), want);
  }
}

// These are the ends of both 64-bit ranges. The u64 maximum would lose digits if it went through a
// double, and the i64 minimum has no positive counterpart in int64_t, so plain negation of it
// would overflow.
TEST(JsonWriter, IntegersInFull) {
  JsonWriter w;
  w.begin_array()
      .u64(18446744073709551615ull)
      .i64(std::numeric_limits<int64_t>::min())
      .u64(0)
      .i64(-1)
      .end_array();
  EXPECT_EQ(w.text(), "[18446744073709551615,-9223372036854775808,0,-1]");
}

// One exponent style, pinned: "e" and the exponent, '-' only when negative.
TEST(JsonWriter, ShortestFloatsF64) {
  // Whole values keep ".0", which marks them as floats when read back. Plain digits run up to 1e15
  // and down to 0.00001; 1e16 and 1e-6 already take an exponent. JSON has no form for NaN or the
  // infinities, so they become null. The sum 0.1 + 0.2 needs all 17 digits to be told from 0.3.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e21, "1e21"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (auto [v, want] : cases) {
    std::string out;
    json_append_f64(out, v);
    EXPECT_EQ(out, want) << v;
  }
}

TEST(JsonWriter, ShortestFloatsF32) {
  // The change to an exponent falls elsewhere than for f64: 1e12 and 0.000001 are still plain
  // here, and 1e13 and 1e-7 are the first with an exponent. Widening a float to double and using
  // the f64 function would therefore give different text.
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},  // not the f64 expansion 0.10000000149011612
      {1.0f, "1.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {std::nanf(""), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (auto [v, want] : cases) {
    std::string out;
    json_append_f32(out, v);
    EXPECT_EQ(out, want) << v;
  }
}

TEST(JsonWriter, CompactStructureWithCommas) {
  // A comma belongs between values, but not after an opening bracket or a key. Empty containers
  // must count as values too: the empty object in "arr" is followed by a comma, and so is the
  // empty "list".
  JsonWriter w;
  w.begin_object()
      .field_str("type", "x")
      .key("list")
      .begin_array()
      .end_array()
      .key("nested")
      .begin_object()
      .field_bool("a", true)
      .field_null("b")
      .end_object()
      .key("bytes")
      .byte_array(Bytes{0, 7, 255})
      .key("arr")
      .begin_array()
      .begin_object()
      .end_object()
      .begin_array()
      .u64(1)
      .end_array()
      .str("s")
      .end_array()
      .field_f32("r", std::nanf(""))
      .end_object();
  EXPECT_EQ(w.text(), R"({"type":"x","list":[],"nested":{"a":true,"b":null},"bytes":[0,7,255],)"
                      R"("arr":[{},[1],"s"],"r":null})");
}

// Every byte value in one array, inside an array beside other values: the
// text must be what writing each number gives, whatever its digit count.
TEST(JsonWriter, ByteArraysWriteEveryValueAsItsNumber) {
  Bytes all(256);
  std::string expected = "[[],[";
  // The expected text is [[],[0,1,...,255],[100],1]. The leading empty array shows that writing no
  // bytes still leaves a value behind, so the next array gets its comma.
  for (int b = 0; b < 256; ++b) {
    all[size_t(b)] = uint8_t(b);
    expected += (b ? "," : "") + std::to_string(b);
  }
  expected += "],[100],1]";
  JsonWriter w;
  w.begin_array().byte_array({}).byte_array(all).byte_array(Bytes{100}).u64(1).end_array();
  EXPECT_EQ(w.text(), expected);
}

TEST(JsonWriter, GenericValueUsesTheSameRules) {
  // The value 1.0 must stay a float with its ".0", and 1e16 must use the writer's exponent style.
  // nlohmann's default object sorts its keys; "k" and "n" are already in that order, so the output
  // can equal the input.
  nlohmann::json v = nlohmann::json::parse(R"({"k":[1,-2,1.0,1e16,"a/b"],"n":null})");
  EXPECT_EQ(json_dump(v), R"({"k":[1,-2,1.0,1e16,"a/b"],"n":null})");
}

TEST(JsonFloats, RandomValuesRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns, unlike random numbers from a range, spread over the exponents and both
    // signs. The fixed seed gives the same values in every run, so a failure can be repeated.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    // NaN and the infinities are written as null, which leaves no number to read back. This also
    // passes over the float half of the same round.
    if (!std::isfinite(d)) continue;
    std::string s;
    json_append_f64(s, d);
    JsonReader r(s);
    auto back = r.read_f64();
    ASSERT_TRUE(back.ok()) << s << ": " << back.error().to_string();
    // Comparing the bytes is stricter than ==, which would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&*back, &d, 8), 0) << s;

    // The low 32 bits serve as a separate float. It must come back through read_f32, since its
    // shortest text singles it out only among floats, not among doubles.
    uint32_t fb = uint32_t(bits);
    float f;
    std::memcpy(&f, &fb, 4);
    if (!std::isfinite(f)) continue;
    std::string t;
    json_append_f32(t, f);
    JsonReader rf(t);
    auto fback = rf.read_f32();
    ASSERT_TRUE(fback.ok()) << t;
    ASSERT_EQ(std::memcmp(&*fback, &f, 4), 0) << t;
  }
}

// ---------------------------------------------------------------- reader

const std::string_view kTransport[] = {"internet", "ble", "wifiDirect", "reticulum", "nostr"};

// The record that the table tests read into. The initial values are what a field keeps when the
// input leaves it out.
struct Rec {
  std::string id;
  uint64_t count = 0;
  // Empty both when the key is absent and when its value is null.
  std::optional<std::string> note;
  bool flag = false;
  // An index into kTransport, so "wifiDirect" gives 2 and a missing field means 0, "internet".
  size_t transport = 0;
};

// The order matters in three ways: the index reaches the switch in read_rec, the array form gives
// its elements in this order, and the first missing field in this order is the one reported. An
// Optional field may be absent from an object but not from the array form, so ["x",1] is refused
// and ["x",1,null] is read. Defaulted fields may be left out of both.
constexpr JsonField kRecFields[] = {
    {"id", FieldRule::Required},         {"count", FieldRule::Required},
    {"note", FieldRule::Optional},       {"flag", FieldRule::Defaulted},
    {"transport", FieldRule::Defaulted},
};

// Reads a whole text as one Rec, in object or array form, and returns the first error met.
Result<Rec, JsonError> read_rec(std::string_view text) {
  JsonReader r(text);
  Rec rec;
  // Called with the table index of the field whose value comes next. Each case reads just that one
  // value, because read_record carries on from where the reader then stands. Unknown keys are
  // skipped without reaching this function.
  auto st = read_record(r, "struct Rec", kRecFields, [&](size_t i) -> JsonStatus {
    switch (i) {
      case 0: {
        BRENVIK_TRY(rec.id, r.read_string());
        return {};
      }
      case 1: {
        BRENVIK_TRY(rec.count, r.read_u64());
        return {};
      }
      case 2: {
        BRENVIK_TRY(rec.note, r.read_optional_string());
        return {};
      }
      case 3: {
        BRENVIK_TRY(rec.flag, r.read_bool());
        return {};
      }
      case 4: {
        // Accepts the name as a string or as the single key of an object with a null value, and
        // yields its index in the list.
        BRENVIK_TRY(rec.transport, read_unit_enum(r, "enum TransportType", kTransport));
        return {};
      }
    }
    return {};
  });
  if (!st.ok()) return Err(std::move(st).error());
  // Anything but whitespace after the record is an error. Without this step a text such as
  // {"id":"x","count":1} x would be accepted.
  BRENVIK_TRY_VOID(r.finish());
  return rec;
}

// One row of the record table. A row without an error only asks that the input be read; the values
// themselves are checked in ReadsValuesIntoFields.
struct ReadCase {
  const char* name;
  std::string input;
  const char* error;  // nullptr: must read
};

// The record rules as one table: unknown keys, duplicates, missing fields,
// the array form, types, ranges, enumerations, syntax and positions.
// Long runs are skipped a word at a time: each special byte, at every
// offset of a 24-byte string, still ends the string, is unescaped, or is
// refused (a control byte, invalid UTF-8).
TEST(JsonReader, SpecialBytesAtEveryOffsetOfALongRun) {
  struct Case {
    std::string raw;      // as it stands between the quotes
    std::string decoded;  // empty with `ok` false: refused
    bool ok;
  } specials[] = {
      {"\\\"", "\"", true},          {"\\\\", "\\", true},
      {"\\u00e9", "\xc3\xa9", true}, {"\xc3\xa9", "\xc3\xa9", true},
      {"\x7f", "\x7f", true},        {std::string("\x00", 1), "", false},
      {"\x1f", "", false},           {"\x01 ", "", false},
      {"\xff", "", false},           {"\xc3", "", false},
  };
  for (const Case& c : specials)
    for (size_t at = 0; at + c.raw.size() <= 24; ++at) {
      const std::string head(at, 'a'), tail(24 - at - c.raw.size(), 'b');
      const std::string text = "\"" + head + c.raw + tail + "\"";
      JsonReader r(text);
      auto got = r.read_string();
      ASSERT_EQ(got.ok(), c.ok) << "offset " << at << " of " << ::testing::PrintToString(c.raw);
      if (c.ok) {
        EXPECT_EQ(got.value(), head + c.decoded + tail) << "offset " << at;
      }
    }
}

// A key is first compared with the name of the field expected next, by
// word loads for names up to sixteen bytes: a name of any length matches
// only itself, never a key differing in any one byte.
TEST(JsonReader, ExpectedKeyMatchesOnlyItsOwnName) {
  // The names are "a", "ab" and so on up to twenty letters, so they pass the sixteen-byte limit of
  // the word compare by four.
  for (size_t n = 1; n <= 20; ++n) {
    std::string name;
    for (size_t i = 0; i < n; ++i) name += char('a' + i);
    const JsonField fields[] = {{name, FieldRule::Required}};
    // Gives the value as text on success and the bare message on failure, so both outcomes can be
    // compared as strings without working out a column for each length.
    auto read = [&](const std::string& key) {
      const std::string text = "{\"" + key + "\":7}";
      JsonReader r(text);
      uint64_t v = 0;
      JsonStatus st = read_record(r, "struct K", fields, [&](size_t) -> JsonStatus {
        BRENVIK_TRY(v, r.read_u64());
        return {};
      });
      return st.ok() ? std::to_string(v) : st.error().message;
    };
    EXPECT_EQ(read(name), "7") << name;
    for (size_t at = 0; at < n; ++at) {
      std::string other = name;
      // The names hold only lowercase letters, so a capital Z makes a different key at any place.
      // Such a key is unknown and skipped with its value, which is why the error speaks of a
      // missing field.
      other[at] = 'Z';
      EXPECT_EQ(read(other), "missing field `" + name + "`") << other;
    }
    // The expected name is a prefix of this key, so comparing only the name's own length would
    // wrongly match.
    EXPECT_EQ(read(name + "Z"), "missing field `" + name + "`");
  }
}

TEST(JsonReader, RecordRulesTable) {
  // A repeated key is refused right after the key, before its value is read. A number too large
  // for 64 bits is treated as a float, so 18446744073709551616 is reported as
  // 1.8446744073709552e19 with a wrong type, while -1 is an integer with a wrong value. Skipped
  // values have only their syntax checked: a lone surrogate escape or invalid UTF-8 passes there
  // but is refused in a string that is read.
  const ReadCase cases[] = {
      {"plain", R"({"id":"x","count":1})", nullptr},
      {"keys in any order", R"({"count":1,"id":"x","note":null})", nullptr},
      {"unknown key is skipped", R"({"id":"x","zz":[1,{"a":null,"b":"\ud800"}],"count":1})",
       nullptr},
      {"duplicate key", R"({"id":"x","count":1,"id":"x"})",
       "duplicate field `id` at line 1 column 24"},
      {"duplicate even when equal", R"({"id":"x","count":1,"count":1})",
       "duplicate field `count` at line 1 column 27"},
      // Keys are first matched against the field expected next; any other
      // spelling of the same text, or a near one, takes the full road.
      {"escaped key naming the expected field", R"({"\u0069d":"x","count":1})", nullptr},
      {"key extending the expected name", R"({"idx":5,"id":"x","count":1})", nullptr},
      {"key cut short of the expected name", R"({"i":5,"id":"x","count":1})", nullptr},
      {"duplicate spelled with an escape", R"({"id":"x","\u0069d":"y","count":1})",
       "duplicate field `id` at line 1 column 19"},
      {"eof inside the expected name", R"({"id)", "EOF while parsing a string at line 1 column 4"},
      {"eof after the expected name", R"({"id")", "EOF while parsing an object at line 1 column 5"},
      {"missing required", R"({"id":"x"})", "missing field `count` at line 1 column 10"},
      {"first missing in declared order", R"({"note":"n"})",
       "missing field `id` at line 1 column 12"},
      {"wrong type", R"({"id":5,"count":1})",
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"negative for unsigned", R"({"id":"x","count":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"whole float for integer", R"({"id":"x","count":5.0})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 21"},
      {"exponent for integer", R"({"id":"x","count":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 21"},
      {"beyond u64", R"({"id":"x","count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 38"},
      {"u64 max", R"({"id":"x","count":18446744073709551615})", nullptr},
      {"nineteen digits", R"({"id":"x","count":9999999999999999999})", nullptr},
      {"zero", R"({"id":"x","count":0})", nullptr},
      {"fraction of zero", R"({"id":"x","count":0.5})",
       "invalid type: floating point `0.5`, expected u64 at line 1 column 21"},
      {"capital exponent", R"({"id":"x","count":2E1})",
       "invalid type: floating point `20.0`, expected u64 at line 1 column 21"},
      {"string for bool", R"({"id":"x","count":1,"flag":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 32"},
      {"null for required string", R"({"id":null,"count":1})",
       "invalid type: null, expected a string at line 1 column 10"},
      {"array form", R"(["x",1,null])", nullptr},
      {"array form with defaults", R"(["x",1,"n",true,"ble"])", nullptr},
      {"array too short for optional", R"(["x",1])",
       "invalid length 2, expected struct Rec with 5 elements at line 1 column 7"},
      {"array too short", R"(["x"])",
       "invalid length 1, expected struct Rec with 5 elements at line 1 column 5"},
      {"array too long", R"(["x",1,null,true,"ble",7])", "trailing characters at line 1 column 24"},
      {"not a record", R"("str")",
       "invalid type: string \"str\", expected struct Rec at line 1 column 5"},
      {"not a record: number", "12",
       "invalid type: integer `12`, expected struct Rec at line 1 column 2"},
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"eof in object", R"({"id":"x")", "EOF while parsing an object at line 1 column 9"},
      {"eof in string", R"({"id":"x)", "EOF while parsing a string at line 1 column 8"},
      {"eof after colon", R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {"eof in list", R"(["x")", "EOF while parsing a list at line 1 column 4"},
      {"eof after comma in list", R"(["x",)", "EOF while parsing a value at line 1 column 5"},
      {"eof in literal", R"({"id":"x","count":1,"note":nu)",
       "EOF while parsing a value at line 1 column 29"},
      {"trailing characters", R"({"id":"x","count":1} x)",
       "trailing characters at line 1 column 22"},
      {"trailing whitespace is fine", "{\"id\":\"x\",\"count\":1} \r\n\t", nullptr},
      {"trailing comma", R"({"id":"x",})", "trailing comma at line 1 column 11"},
      {"missing colon", R"({"id" "x"})", "expected `:` at line 1 column 7"},
      {"unquoted key", R"({id:1})", "key must be a string at line 1 column 2"},
      {"missing comma", R"({"id":"x" "count":1})", "expected `,` or `}` at line 1 column 11"},
      {"bad literal", R"({"id":"x","count":1,"flag":tru})", "expected ident at line 1 column 31"},
      {"position on a later line", "{\n  \"id\": 5,\n  \"count\": 1\n}",
       "invalid type: integer `5`, expected a string at line 2 column 9"},
      {"enum by name", R"({"id":"x","count":1,"transport":"wifiDirect"})", nullptr},
      {"enum wrong case", R"({"id":"x","count":1,"transport":"wifidirect"})",
       "unknown variant `wifidirect`, expected one of `internet`, `ble`, `wifiDirect`, "
       "`reticulum`, `nostr` at line 1 column 44"},
      {"enum as single-key object", R"({"id":"x","count":1,"transport":{"ble":null}})", nullptr},
      {"enum object with value", R"({"id":"x","count":1,"transport":{"ble":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 40"},
      {"enum of wrong type", R"({"id":"x","count":1,"transport":3})",
       "invalid type: integer `3`, expected enum TransportType at line 1 column 33"},
      {"escapes", R"({"id":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","count":1})", nullptr},
      {"lone leading surrogate", R"({"id":"\ud83d","count":1})",
       "unexpected end of hex escape at line 1 column 14"},
      {"lone trailing surrogate", R"({"id":"\ude00","count":1})",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"surrogate then non-surrogate", R"({"id":"\ud83d\u0041","count":1})",
       "lone leading surrogate in hex escape at line 1 column 19"},
      {"bad escape", R"({"id":"\x","count":1})", "invalid escape at line 1 column 9"},
      {"bad hex escape", R"({"id":"\u12g4","count":1})", "invalid escape at line 1 column 12"},
      {"raw control character", std::string("{\"id\":\"a\x01\",\"count\":1}"),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"invalid utf-8 in a read string", std::string("{\"id\":\"\xc3\x28\",\"count\":1}"),
       "invalid unicode code point at line 1 column 10"},
      {"invalid utf-8 in a skipped value",
       std::string("{\"zz\":\"\xff\",\"id\":\"x\",\"count\":1}"), nullptr},
      {"leading zero", R"({"id":"x","count":01})", "invalid number at line 1 column 20"},
      {"plus sign", R"({"id":"x","count":+1})", "expected value at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto r = read_rec(c.input);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().to_string());
    } else {
      // Stops the test here when the input was read after all, since there would be no error to
      // compare.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
}

// Strings are scanned a word at a time, reading past their end into what
// follows: each escape, raw control byte and non-ASCII byte, at every offset,
// and the closing quote at every offset, are still met where they stand.
TEST(JsonReader, SpecialBytesAtEveryOffsetOfAString) {
  struct Case {
    std::string raw;
    std::optional<std::string> decoded;  // none: refused with `error`
    std::string error;
  };
  const std::string kControl = "control character (\\u0000-\\u001F) found while parsing a string";
  const Case cases[] = {
      {"", "", ""},
      {"\\\"", "\"", ""},
      {"\\\\", "\\", ""},
      {"\\n", "\n", ""},
      {"\\u00e9", "\xc3\xa9", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\x7f", "\x7f", ""},
      {"\xff", std::nullopt, "invalid unicode code point"},
      {"\xc3", std::nullopt, "invalid unicode code point"},
      {"\x01", std::nullopt, kControl},
      {"\x1f", std::nullopt, kControl},
  };
  for (const Case& c : cases)
    for (size_t at = 0; at <= 17; ++at)
      for (size_t after : {0, 1, 7, 8, 9, 17}) {
        const std::string head(at, 'a'), tail(after, 'b');
        // The second string holds an escape and non-ASCII bytes close behind the first closing
        // quote. A word load reaching past that quote can see them, but they must not change how
        // the first string is read.
        const std::string input = "[\"" + head + c.raw + tail + "\",\"x\\u0041\xc3\xa9\"]";
        JsonReader r(input);
        // The reader has to enter the list and be asked for an element before the string can be
        // read.
        ASSERT_TRUE(r.begin_array().ok());
        ASSERT_TRUE(*r.next_element());
        auto s = r.read_string();
        const std::string where = "raw " + std::to_string(c.raw.size()) + " bytes at " +
                                  std::to_string(at) + ", " + std::to_string(after) + " after";
        if (!c.decoded) {
          ASSERT_FALSE(s.ok()) << where;
          // Only the message is compared, because the column changes with the offset.
          EXPECT_EQ(s.error().message, c.error) << where;
          continue;
        }
        ASSERT_TRUE(s.ok()) << where << ": " << s.error().to_string();
        EXPECT_EQ(*s, head + *c.decoded + tail) << where;
        // Reading the second element proves that the reader stopped just after the first closing
        // quote and not at the end of a loaded word.
        ASSERT_TRUE(*r.next_element());
        EXPECT_EQ(*r.read_string(), "xA\xc3\xa9") << where;
      }
}

TEST(JsonReader, ReadsValuesIntoFields) {
  // The keys stand out of declared order, and "extra" is unknown, so its nested value must be
  // skipped whole.
  auto r = read_rec(R"({"note":"n","count":18446744073709551615,"id":"a\u00e9\ud83d\ude00",)"
                    R"("transport":{"ble":null},"flag":true,"extra":{"k":[1,2,3]}})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->id, "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(r->count, 18446744073709551615ull);
  EXPECT_EQ(r->note, "n");
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->transport, 1u);

  // The array form stops after the Optional field, so flag and transport keep their defaults.
  auto a = read_rec(R"(["x",2,null])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->count, 2u);
  EXPECT_FALSE(a->note.has_value());
  EXPECT_FALSE(a->flag);
}

struct NumCase {
  std::string input;
  const char* error;
};

TEST(JsonReader, IntegerRanges) {
  // An integer that fits 64 bits but not the target type is an invalid value. Minus zero has no
  // integer form, so "-0" counts as a float and is an invalid type.
  const NumCase u8_cases[] = {
      {"255", nullptr},
      {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"}};
  for (const auto& c : u8_cases) {
    JsonReader r(c.input);
    auto v = r.read_u8();
    if (!c.error) {
      EXPECT_TRUE(v.ok()) << c.input;
    } else {
      ASSERT_FALSE(v.ok()) << c.input;
      EXPECT_EQ(v.error().to_string(), c.error);
    }
  }
  // One past the i64 maximum still fits u64 and is reported as an integer. One below the minimum
  // fits neither 64-bit type, so it is reported as a float, rounded to -9.223372036854776e18. The
  // last rows separate a number cut off by the end of the input from one followed by a wrong byte.
  const NumCase i64_cases[] = {
      {"-9223372036854775808", nullptr},
      {"9223372036854775807", nullptr},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
      {"+1", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
  };
  for (const auto& c : i64_cases) {
    JsonReader r(c.input);
    auto v = r.read_i64();
    if (!c.error) {
      EXPECT_TRUE(v.ok()) << c.input;
    } else {
      ASSERT_FALSE(v.ok()) << c.input;
      EXPECT_EQ(v.error().to_string(), c.error) << c.input;
    }
  }
}

TEST(JsonReader, FloatRanges) {
  // A number too small for a double is read as zero and keeps its sign.
  const std::pair<const char*, double> ok[] = {{"1e-400", 0.0}, {"-1e-400", -0.0}, {"0.5", 0.5},
                                               {"12", 12.0},    {"-3", -3.0},      {"1E2", 100.0}};
  for (auto [in, want] : ok) {
    JsonReader r(in);
    auto v = r.read_f64();
    ASSERT_TRUE(v.ok()) << in;
    EXPECT_EQ(*v, want) << in;
    // The comparison above holds for 0.0 and -0.0 alike, so the sign needs its own check.
    EXPECT_EQ(std::signbit(*v), std::signbit(want)) << in;
  }
  // Too large a number is an error, in contrast to one that is too small.
  for (const char* in : {"1e400", "-1e400", "0.5e400"}) {
    JsonReader r(in);
    auto v = r.read_f64();
    ASSERT_FALSE(v.ok()) << in;
    EXPECT_EQ(v.error().message, "number out of range") << in;
  }
  // The value 1e300 fits a double but not a float. Here read_f32 gives infinity, where read_f64
  // refuses a number beyond its own range.
  JsonReader big("1e300");
  auto f = big.read_f32();
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(std::isinf(*f));
}

// Depth 2 with square brackets gives [[]]. This suits arrays only, since an object needs a key
// before a nested value; the test below builds its objects separately.
std::string nested(int depth, char open, char close) {
  return std::string(size_t(depth), open) + std::string(size_t(depth), close);
}

TEST(JsonReader, RecursionLimitIs128Levels) {
  for (auto [open, close] : {std::pair{'[', ']'}}) {
    EXPECT_TRUE(parse_json(nested(128, open, close)).ok());
    auto deep = parse_json(nested(129, open, close));
    ASSERT_FALSE(deep.ok());
    // The error comes at the bracket that goes too deep, the 129th byte, before any closing
    // bracket is read.
    EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 129");
  }
  std::string objs;
  // Each round opens one more object as the value of "a", so the innermost value 1 lies 129 levels
  // down.
  for (int i = 0; i < 129; ++i) objs += "{\"a\":";
  objs += "1" + std::string(129, '}');
  auto o = parse_json(objs);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message, "recursion limit exceeded");
  // Skipping an unknown value is held to the same limit.
  auto skipped = read_rec("{\"id\":\"x\",\"count\":1,\"zz\":" + nested(128, '[', ']') + "}");
  // The record is itself one level, so 128 arrays inside it make 129 and are refused, while 127
  // reach the limit exactly and pass.
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error().message, "recursion limit exceeded");
  EXPECT_TRUE(read_rec("{\"id\":\"x\",\"count\":1,\"zz\":" + nested(127, '[', ']') + "}").ok());
}

TEST(JsonReader, UnknownVariantWording) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  // The wording depends on how many names there are: none, one, or two joined by "or". A longer
  // list reads "expected one of", as the transport rows of the record table show.
  EXPECT_EQ(unknown_variant_message("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant_message("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_message("x", two), "unknown variant `x`, expected `a` or `b`");
}

TEST(JsonReader, MarkAndResetAllowLookAhead) {
  // A tagged record whose tag is not the first key: find it, then read again.
  JsonReader r(R"({"v":7,"type":"b"})");
  // The mark is set before the object is entered, so going back to it also means entering the
  // object again.
  auto m = r.mark();
  ASSERT_TRUE(r.begin_object().ok());
  std::string_view key;
  std::string tag;
  // The loop ends when next_key reports that the object is closed. Each key's value must be read
  // or skipped before the next key is asked for.
  while (*r.next_key(key)) {
    if (key == "type") {
      tag = *r.read_string();
    } else {
      ASSERT_TRUE(r.skip_value().ok());
    }
  }
  EXPECT_EQ(tag, "b");
  r.reset(m);
  ASSERT_TRUE(r.begin_object().ok());
  // The first key comes up again, which shows that the reader is back at the start of the object.
  ASSERT_TRUE(*r.next_key(key));
  EXPECT_EQ(key, "v");
  EXPECT_EQ(*r.read_u64(), 7u);
}

TEST(JsonReader, PeekObjectStringFindsTagAnywhere) {
  struct Case {
    const char* input;
    std::optional<std::string> tag;
    const char* error;
  };
  // Only keys of the outer object count: the "type" inside the list is passed over and "b" is
  // found. An object without the key gives an empty result and no error, while a tag that is not a
  // string, or input that is cut off, is an error.
  const Case cases[] = {
      {R"({"type":"a","v":1})", "a", nullptr},
      {R"({"v":[1,{"type":"x"}],"type":"b"})", "b", nullptr},
      {R"({"v":1})", std::nullopt, nullptr},
      {R"({"type":5})", std::nullopt,
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"v":1,)", std::nullopt, "EOF while parsing a value at line 1 column 7"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.input);
    auto t = peek_object_string(r, "type");
    EXPECT_EQ(r.offset(), 0u) << c.input;  // position restored either way
    if (c.error) {
      ASSERT_FALSE(t.ok()) << c.input;
      EXPECT_EQ(t.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.input << ": " << t.error().to_string();
    EXPECT_EQ(*t, c.tag) << c.input;
    // After the look ahead the same reader can still take the whole object from its beginning.
    EXPECT_TRUE(r.skip_value().ok());
    EXPECT_TRUE(r.finish().ok());
  }
}

TEST(JsonReader, GenericValues) {
  // Whitespace around the value is allowed. The repeated "a" is accepted here, although
  // read_record refuses a repeated field.
  auto v = parse_json(R"( {"a":[1,-2,2.5,true,null,"s"],"a":{"b":18446744073709551615}} )");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  // A repeated key keeps the last value in a generic value.
  EXPECT_EQ((*v)["a"]["b"].get<uint64_t>(), 18446744073709551615ull);
  auto w = parse_json(R"([1,-2,2.5,true,null,"s"])");
  ASSERT_TRUE(w.ok());
  // Writing the parsed value gives the input back, so the integers stayed integers and 2.5 stayed
  // a float.
  EXPECT_EQ(json_dump(*w), R"([1,-2,2.5,true,null,"s"])");
  // A second value after the first is refused at its first byte, column 5.
  auto bad = parse_json("[1] [2]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "trailing characters at line 1 column 5");
}

TEST(JsonReader, ByteArrays) {
  JsonReader r("[0,255,7]");
  auto b = r.read_byte_array();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (Bytes{0, 255, 7}));
  JsonReader bad("[0,256]");
  auto e = bad.read_byte_array();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "invalid value: integer `256`, expected u8 at line 1 column 6");
}

// Plain byte arrays take a direct scan; every other form must read exactly
// as the general path reads it, errors and positions included.
TEST(JsonReader, ByteArrayForms) {
  struct Case {
    const char* input;
    std::optional<Bytes> bytes;
    const char* error;
  };
  // The first rows are valid with whitespace in various places; the others break off from the
  // plain form in one way each. The column shows where reading stopped: "[01]" fails at the digit
  // after the zero, and "[1000]" only after the whole number has been read.
  const Case cases[] = {
      {"[]", Bytes{}, nullptr},
      {" [ ] ", Bytes{}, nullptr},
      {"[ 1 ,\n2\t, 250 ]", Bytes{1, 2, 250}, nullptr},
      {"[0,0]", Bytes{0, 0}, nullptr},
      {"[01]", std::nullopt, "invalid number at line 1 column 3"},
      {"[1,]", std::nullopt, "trailing comma at line 1 column 4"},
      {"[1 2]", std::nullopt, "expected `,` or `]` at line 1 column 4"},
      {"[1.0]", std::nullopt, "invalid type: floating point `1.0`, expected u8 at line 1 column 4"},
      {"[-1]", std::nullopt, "invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {"[1000]", std::nullopt, "invalid value: integer `1000`, expected u8 at line 1 column 5"},
      {"[1e2]", std::nullopt,
       "invalid type: floating point `100.0`, expected u8 at line 1 column 4"},
      {"[1", std::nullopt, "EOF while parsing a list at line 1 column 2"},
      {"\"ab\"", std::nullopt,
       "invalid type: string \"ab\", expected a sequence at line 1 column 4"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.input);
    auto b = r.read_byte_array();
    if (c.bytes) {
      ASSERT_TRUE(b.ok()) << c.input << ": " << b.error().to_string();
      EXPECT_EQ(*b, *c.bytes) << c.input;
      // The row " [ ] " ends in a space, which must still be accepted as the end of the input.
      EXPECT_TRUE(r.finish().ok()) << c.input;
    } else {
      ASSERT_FALSE(b.ok()) << c.input;
      EXPECT_EQ(b.error().to_string(), c.error) << c.input;
    }
  }
  // Inside a list the reader carries on after the scanned array.
  JsonReader r("[[1,2] , [3],[]]");
  ASSERT_TRUE(r.begin_array().ok());
  std::vector<Bytes> got;
  // Each call to next_element passes the comma, if there is one, and says whether an element
  // follows. The space before the first comma checks that the scan leaves the reader just after
  // the inner bracket, ready for ordinary reading.
  for (;;) {
    auto more = r.next_element();
    ASSERT_TRUE(more.ok()) << more.error().to_string();
    if (!*more) break;
    got.push_back(*r.read_byte_array());
  }
  EXPECT_EQ(got, (std::vector<Bytes>{{1, 2}, {3}, {}}));
  EXPECT_TRUE(r.finish().ok());
}

}  // namespace
}  // namespace brenvik
