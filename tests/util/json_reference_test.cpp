// The fast JSON string and byte-array code against plain byte-by-byte
// references kept here, over random input: escaping (every escape class,
// invalid UTF-8, runs across every block boundary), string reading and
// skipping (every escape, bad escapes, surrogates, control bytes, invalid
// UTF-8, cut input), byte arrays in both directions (malformed numbers,
// whitespace, cut input) and record keys in any order. Results, error texts
// and positions must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/json_reader.h"
#include "util/json_writer.h"

namespace brenvik {
namespace {

// ---------------------------------------------------------------- references

// The length of the maximal well-formed prefix of a UTF-8 sequence at
// text[i] (1..4), and whether it is a whole character.
std::pair<size_t, bool> utf8_sequence_at(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return uint8_t(text[i + k]); };
  const uint8_t lead = b(0);
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead < 0x80) return {1, true};
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  size_t k = 1;
  for (; k < len && i + k < text.size(); ++k) {
    const uint8_t c = b(k);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
  }
  return {k, k == len};
}

std::string ref_json_string(std::string_view text) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = uint8_t(text[i]);
    if (c >= 0x80) {
      const auto [len, whole] = utf8_sequence_at(text, i);
      out += whole ? std::string(text.substr(i, len)) : std::string("\xEF\xBF\xBD");
      i += len;
      continue;
    }
    // The bytes escaped by a letter, then the other controls as \u00XX.
    const std::string_view by_letter = "\"\\\b\t\n\f\r";
    const std::string_view letters = "\"\\btnfr";
    if (const size_t k = by_letter.find(char(c)); k != std::string_view::npos) {
      out += '\\';
      out += letters[k];
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
    ++i;
  }
  return out + "\"";
}

bool ref_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto [len, whole] = utf8_sequence_at(text, i);
    if (!whole) return false;
    i += len;
  }
  return true;
}

// "message at line L column C" for an error after input[0..end).
std::string ref_error(std::string_view input, size_t end, const std::string& message) {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < end && i < input.size(); ++i) {
    if (input[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return message + " at line " + std::to_string(line) + " column " +
         std::to_string(std::min(end, input.size()) - line_start);
}

struct RefRead {
  std::optional<std::string> text;  // the value, or nothing on error
  std::string error;
  size_t end = 0;  // offset after the value
};

// Reads the string starting at input[0] == '"' byte by byte. Without
// `validate` only the syntax is checked (as when a value is skipped).
RefRead ref_read_string(std::string_view in, bool validate) {
  RefRead r;
  size_t pos = 1;
  std::string out;
  auto fail = [&](const char* message) {
    r.error = ref_error(in, pos, message);
    return r;
  };
  auto hex4 = [&](uint32_t& v) -> const char* {
    if (in.size() - pos < 4) {
      pos = in.size();
      return "EOF while parsing a string";
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[pos++];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return "invalid escape";
      v = v << 4 | uint32_t(d);
    }
    return nullptr;
  };
  bool high = false;
  for (;;) {
    if (pos >= in.size()) return fail("EOF while parsing a string");
    const uint8_t c = uint8_t(in[pos++]);
    if (c == '"') break;
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) high = true;
    if (c != '\\') {
      out += char(c);
      continue;
    }
    if (pos >= in.size()) return fail("EOF while parsing a string");
    const char e = in[pos++];
    const std::string_view simple = "\"\\/bfnrt";
    const std::string_view meaning = "\"\\/\b\f\n\r\t";
    if (const size_t k = simple.find(e); k != std::string_view::npos) {
      out += meaning[k];
      continue;
    }
    if (e != 'u') return fail("invalid escape");
    uint32_t cp = 0;
    if (const char* m = hex4(cp)) return fail(m);
    if (!validate) continue;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (const char want : {'\\', 'u'}) {
        if (pos >= in.size()) return fail("EOF while parsing a string");
        if (in[pos++] != want) return fail("unexpected end of hex escape");
      }
      uint32_t lo = 0;
      if (const char* m = hex4(lo)) return fail(m);
      if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | cp >> 6);
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | cp >> 18);
      out += char(0x80 | (cp >> 12 & 0x3F));
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  if (validate && high && !ref_valid_utf8(in.substr(1, pos - 2)))
    return fail("invalid unicode code point");
  r.text = out;
  r.end = pos;
  return r;
}

// ---------------------------------------------------------------- generators

// Up to `max_parts - 1` parts, each a run of up to 39 letters or one of
// `pieces`.
std::string random_pieces(std::mt19937_64& rng, const std::vector<std::string>& pieces,
                          int max_parts) {
  std::string s;
  const int parts = int(rng() % uint64_t(max_parts));
  for (int i = 0; i < parts; ++i) {
    if (rng() % 2) {
      s.append(rng() % 40, char('a' + rng() % 26));
    } else {
      s += pieces[rng() % pieces.size()];
    }
  }
  return s;
}

// Random text from pieces that meet every branch of the string code: ASCII
// runs of any length (so that special bytes fall at every offset of a
// block), each escaped byte, control bytes, well-formed and broken UTF-8.
std::string random_text(std::mt19937_64& rng) {
  static const std::vector<std::string> kPieces = {
      "\"", "\\", "/", "\b", "\t", "\n", "\f", "\r", std::string("\0", 1), "\x01", "\x1f", " ",
      "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xef\xbf\xbd",
      // broken: stray continuation, bad leads, overlong, surrogate, above
      // U+10FFFF, cut sequences
      "\x80", "\xbf", "\xc0\xaf", "\xc1", "\xf5", "\xff", "\xe0\x80\xaf", "\xed\xa0\x80",
      "\xf4\x90\x80\x80", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xf0\x9f"};
  return random_pieces(rng, kPieces, 8);
}

// A JSON string body (what lies between the quotes) with every escape form,
// well-formed or not.
std::string random_string_body(std::mt19937_64& rng) {
  static const std::vector<std::string> kPieces = {
      "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0041", "\\u00e9", "\\u20AC",
      "\\uD83D\\uDE00", "\\ud83d\\ude00", "\\u0000", "\\u001f",
      // faults
      "\\x", "\\", "\\u12", "\\u12G4", "\\uDE00", "\\uD83D", "\\uD83Dx", "\\uD83D\\x",
      "\\uD83D\\u0041", "\\uD83D\\uDBFF", "\x01", "\t", "\n", "\x7f", "\xc3\xa9",
      "\xf0\x9f\x98\x80", "\xc3", "\x80", "\xff", "\xed\xa0\x80", "\""};
  return random_pieces(rng, kPieces, 6);
}

// ---------------------------------------------------------------- tests

TEST(JsonReference, WrittenStringsMatchTheReference) {
  std::mt19937_64 rng(21);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = random_text(rng);
    std::string out = "prefix";
    json_append_string(out, text);
    ASSERT_EQ(out, "prefix" + ref_json_string(text)) << ::testing::PrintToString(text);
    std::string key;
    const bool comma = rng() % 2;
    json_append_key(key, text, comma);
    ASSERT_EQ(key, (comma ? "," : "") + ref_json_string(text) + ":");
  }
}

TEST(JsonReference, ReadStringsMatchTheReference) {
  std::mt19937_64 rng(22);
  for (int i = 0; i < 30000; ++i) {
    std::string input = "\"" + random_string_body(rng);
    if (rng() % 8 != 0) input += "\"";
    if (rng() % 2) input.append(rng() % 24, ' ');
    if (rng() % 8 == 0) input.resize(rng() % (input.size() + 1));
    if (input.empty() || input[0] != '"') continue;

    const RefRead want = ref_read_string(input, true);
    {
      JsonReader r(input);
      auto got = r.read_string();
      ASSERT_EQ(got.ok(), want.text.has_value()) << ::testing::PrintToString(input);
      if (got.ok()) {
        EXPECT_EQ(*got, *want.text) << ::testing::PrintToString(input);
        EXPECT_EQ(r.offset(), want.end) << ::testing::PrintToString(input);
      } else {
        EXPECT_EQ(got.error().to_string(), want.error) << ::testing::PrintToString(input);
      }
    }
    {
      JsonReader r(input);
      auto got = r.read_string_view();
      ASSERT_EQ(got.ok(), want.text.has_value()) << ::testing::PrintToString(input);
      if (got.ok()) {
        EXPECT_EQ(*got, *want.text) << ::testing::PrintToString(input);
      }
    }
    const RefRead skip = ref_read_string(input, false);
    JsonReader r(input);
    auto got = r.skip_value();
    ASSERT_EQ(got.ok(), skip.text.has_value()) << ::testing::PrintToString(input);
    if (got.ok()) {
      EXPECT_EQ(r.offset(), skip.end) << ::testing::PrintToString(input);
    } else {
      EXPECT_EQ(got.error().to_string(), skip.error) << ::testing::PrintToString(input);
    }
  }
}

std::string ref_byte_array(ByteView b) {
  std::string out = "[";
  for (size_t k = 0; k < b.size(); ++k) out += (k ? "," : "") + std::to_string(b[k]);
  return out + "]";
}

// Bytes of every width (one, two and three digits), arrays of every length
// around the writer's rounds of eight, long ones, and arrays written after
// other values (the comma before) from a writer with little room.
TEST(JsonReference, WrittenByteArraysMatchTheReference) {
  Bytes all(256);
  for (size_t v = 0; v < 256; ++v) all[v] = uint8_t(v);
  std::vector<Bytes> cases = {
      {}, all, Bytes(all.rbegin(), all.rend()), Bytes(4096, 255), Bytes(17, 0)};
  for (size_t v = 0; v < 256; ++v) cases.push_back(Bytes{uint8_t(v)});
  std::mt19937_64 rng(23);
  for (int i = 0; i < 3000; ++i) {
    Bytes b(i < 400 ? size_t(i % 40) : rng() % (rng() % 8 == 0 ? 5000 : 300));
    const uint64_t below = std::array<uint64_t, 3>{10, 100, 256}[rng() % 3];  // every width
    for (auto& x : b) x = uint8_t(rng() % below);
    cases.push_back(std::move(b));
  }
  for (const Bytes& b : cases) {
    JsonWriter w;
    w.byte_array(b);
    ASSERT_EQ(w.text(), ref_byte_array(b));
    // After a value and inside an object, growing from a small room.
    JsonWriter nested(b.size() % 7);
    nested.begin_array().u64(b.size()).byte_array(b).begin_object().key("k").byte_array(b);
    nested.end_object().byte_array(b).end_array();
    const std::string a = ref_byte_array(b);
    ASSERT_EQ(nested.take(),
              "[" + std::to_string(b.size()) + "," + a + ",{\"k\":" + a + "}," + a + "]");
  }
}

// A writer fed random pieces (keys and strings of every class, integers of
// every width, byte arrays, nesting, raw values, floats) from a small first
// room, with the text looked at halfway: it must write what the reference
// string and byte-array writers, with commas placed by hand, write.
TEST(JsonReference, WriterMatchesThePieceByPieceReference) {
  std::mt19937_64 rng(24);
  for (int i = 0; i < 3000; ++i) {
    JsonWriter w(rng() % 3 == 0 ? size_t(rng() % 40) : 0);
    std::string want;
    bool comma = false;
    auto lead = [&] {
      if (comma) want += ',';
    };
    const int steps = int(rng() % 40);
    for (int k = 0; k < steps; ++k) {
      switch (rng() % 9) {
        case 0: {
          const std::string t = rng() % 2 ? random_text(rng) : std::string(rng() % 80, 'k');
          w.key(t);
          want += (comma ? "," : "") + ref_json_string(t) + ":";
          comma = false;
          continue;
        }
        case 1: {
          const std::string t = rng() % 2 ? random_text(rng) : std::string(rng() % 300, 'v');
          w.str(t);
          lead();
          want += ref_json_string(t);
          break;
        }
        case 2: {
          const uint64_t v = rng() >> (rng() % 64);
          w.u64(v);
          lead();
          want += std::to_string(v);
          break;
        }
        case 3: {
          const int64_t v = int64_t(rng()) >> (rng() % 64);
          w.i64(v);
          lead();
          want += std::to_string(v);
          break;
        }
        case 4: {
          Bytes b(rng() % (rng() % 8 == 0 ? 600 : 50));
          for (auto& x : b) x = uint8_t(rng());
          w.byte_array(b);
          lead();
          want += ref_byte_array(b);
          break;
        }
        case 5:
          if (rng() % 2) {
            w.begin_object();
            lead();
            want += '{';
          } else {
            w.begin_array();
            lead();
            want += '[';
          }
          comma = false;
          continue;
        case 6:
          if (rng() % 2) {
            w.end_object();
            want += '}';
          } else {
            w.end_array();
            want += ']';
          }
          break;
        case 7: {
          const int pick = int(rng() % 4);
          if (pick == 0) w.boolean(true);
          if (pick == 1) w.boolean(false);
          if (pick == 2) w.null();
          if (pick == 3) w.raw("{\"r\":[1,2]}");
          lead();
          want += pick == 0 ? "true" : pick == 1 ? "false" : pick == 2 ? "null" : "{\"r\":[1,2]}";
          break;
        }
        case 8: {
          const double v = double(int64_t(rng() % 2000) - 1000) / 8.0;
          w.f64(v);
          lead();
          json_append_f64(want, v);
          break;
        }
      }
      comma = true;
      if (rng() % 16 == 0) {
        ASSERT_EQ(w.text(), want);
      }
    }
    ASSERT_EQ(w.text(), want);
    ASSERT_EQ(w.take(), want);
    ASSERT_EQ(w.text(), "");
  }
}

// The general reading of a byte array, one element at a time through the
// reader's own integer rules: the direct scan must read exactly as it does.
Result<Bytes, JsonError> ref_read_byte_array(JsonReader& r) {
  BRENVIK_TRY_VOID(r.begin_array("a sequence"));
  Bytes out;
  for (;;) {
    BRENVIK_TRY(bool more, r.next_element());
    if (!more) return out;
    BRENVIK_TRY(uint8_t b, r.read_u8());
    out.push_back(b);
  }
}

TEST(JsonReference, ReadByteArraysMatchTheGeneralReading) {
  static const std::vector<std::string> kTokens = {
      "0",  "7",  "42",  "255", "100", "256",   "999",  "1000", "01", "00",
      "-1", "-0", "1.0", "1e2", "2E0", "+1",    ",",    ",",    ",",  " ",
      "\n", "\t", "\r",  "]",   "[",   "\"1\"", "null", "x",    "1 2"};
  std::mt19937_64 rng(24);
  for (int i = 0; i < 30000; ++i) {
    std::string input = rng() % 4 ? "[" : " [";
    const int n = int(rng() % 12);
    for (int k = 0; k < n; ++k) {
      if (rng() % 3) {
        input += std::to_string(rng() % 256);
        input += rng() % 6 ? "," : " , ";
      } else {
        input += kTokens[rng() % kTokens.size()];
      }
    }
    if (!input.empty() && input.back() == ',' && rng() % 2) input.pop_back();
    if (rng() % 6) input += "]";
    if (rng() % 3 == 0) input += rng() % 2 ? ",[1]]" : " ";
    if (rng() % 10 == 0) input.resize(rng() % (input.size() + 1));

    JsonReader ref(input);
    auto want = ref_read_byte_array(ref);
    JsonReader r(input);
    auto got = r.read_byte_array();
    ASSERT_EQ(got.ok(), want.ok()) << input;
    if (got.ok()) {
      EXPECT_EQ(*got, *want) << input;
      EXPECT_EQ(r.offset(), ref.offset()) << input;
      // And the reader goes on in the same state.
      EXPECT_EQ(r.finish().ok(), ref.finish().ok()) << input;
    } else {
      EXPECT_EQ(got.error().to_string(), want.error().to_string()) << input;
    }
  }
}

// Keys are looked up from the field after the last one found; any order,
// unknown keys and repeats must read as they do in declared order.
TEST(JsonReference, RecordKeysInAnyOrder) {
  static constexpr JsonField kFields[] = {{"a", FieldRule::Required},
                                          {"bb", FieldRule::Required},
                                          {"c", FieldRule::Optional},
                                          {"dd", FieldRule::Defaulted}};
  std::mt19937_64 rng(25);
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> keys = {"a", "bb", "c", "dd", "zz"};
    std::shuffle(keys.begin(), keys.end(), rng);
    keys.resize(2 + rng() % 4);
    if (rng() % 4 == 0) keys.insert(keys.begin() + long(rng() % keys.size()), keys[rng() % 2]);
    std::string input = "{";
    std::vector<std::string> seen;
    std::string duplicate;
    size_t duplicate_end = 0;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k) input += ",";
      input += "\"" + keys[k] + "\"";
      if (duplicate.empty() && keys[k] != "zz" &&
          std::find(seen.begin(), seen.end(), keys[k]) != seen.end()) {
        duplicate = keys[k];
        duplicate_end = input.size();
      }
      seen.push_back(keys[k]);
      input += ":" + std::to_string(k);
    }
    input += "}";

    std::string expected_error;
    std::vector<std::pair<size_t, uint64_t>> expected;
    if (!duplicate.empty()) {
      expected_error = ref_error(input, duplicate_end, "duplicate field `" + duplicate + "`");
    } else {
      for (const char* required : {"a", "bb"})
        if (std::find(keys.begin(), keys.end(), required) == keys.end()) {
          expected_error =
              ref_error(input, input.size(), std::string("missing field `") + required + "`");
          break;
        }
      for (size_t k = 0; k < keys.size(); ++k)
        for (size_t f = 0; f < 4; ++f)
          if (kFields[f].key == keys[k]) expected.push_back({f, k});
    }

    JsonReader r(input);
    std::vector<std::pair<size_t, uint64_t>> got;
    auto st = read_record(r, "struct T", kFields, [&](size_t f) -> JsonStatus {
      BRENVIK_TRY(uint64_t v, r.read_u64());
      got.push_back({f, v});
      return {};
    });
    if (expected_error.empty()) {
      ASSERT_TRUE(st.ok()) << input << ": " << st.error().to_string();
      EXPECT_EQ(got, expected) << input;
    } else {
      ASSERT_FALSE(st.ok()) << input;
      EXPECT_EQ(st.error().to_string(), expected_error) << input;
    }
  }
}

}  // namespace
}  // namespace brenvik
