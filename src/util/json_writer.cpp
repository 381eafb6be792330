#include "util/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "util/json_scan.h"
#include "util/string_filler.h"
#include "util/utf8.h"

namespace brenvik {
namespace {

// 1 for the ASCII bytes a string holds as they are, 0 for the rest.
constexpr std::array<uint8_t, 256> make_plain_ascii_table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0x20; i < 0x80; ++i) t[size_t(i)] = 1;
  t['"'] = 0;
  t['\\'] = 0;
  return t;
}
constexpr auto kPlainAscii = make_plain_ascii_table();

// The escaped text of each byte that needs one ('"', '\\' and those below
// 0x20), padded to eight bytes so that it is written with one fixed copy.
struct EscapeText {
  char text[8];
  uint8_t len;
};
constexpr std::array<EscapeText, 0x5D> make_escape_texts() {
  std::array<EscapeText, 0x5D> t{};
  constexpr char hex[] = "0123456789abcdef";
  for (int c = 0; c < 0x20; ++c)
    t[size_t(c)] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]}, 6};
  t[0x08] = {{'\\', 'b'}, 2};
  t[0x09] = {{'\\', 't'}, 2};
  t[0x0A] = {{'\\', 'n'}, 2};
  t[0x0C] = {{'\\', 'f'}, 2};
  t[0x0D] = {{'\\', 'r'}, 2};
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  return t;
}
constexpr auto kEscapeTexts = make_escape_texts();

// Lays out the shortest digits of a finite non-zero value. `digits` holds the
// significant decimal digits (no sign, no point) and the value is
// 0.d1d2... * 10^kk, i.e. 10^(kk-1) <= |v| < 10^kk. `max_fixed` is the largest
// kk written without exponent; `min_fixed` the smallest kk (exclusive).
void layout(std::string& out, bool neg, std::string_view digits, int kk, int max_fixed,
            int min_fixed) {
  if (neg) out.push_back('-');
  const int len = int(digits.size());
  const int k = kk - len;  // value = digits * 10^k
  if (k >= 0 && kk <= max_fixed) {
    out.append(digits);
    out.append(size_t(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= max_fixed) {
    out.append(digits.substr(0, size_t(kk)));
    out.push_back('.');
    out.append(digits.substr(size_t(kk)));
  } else if (kk > min_fixed && kk <= 0) {
    out.append("0.");
    out.append(size_t(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, size_t(r.ptr - buf));
  }
}

template <typename F>
void append_float(std::string& out, F v, int max_fixed, int min_fixed) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, size_t(r.ptr - buf));
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  char digits[32];
  size_t nd = 0;
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits[nd++] = s[i];
  int exp10 = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  layout(out, neg, std::string_view(digits, nd), exp10 + 1, max_fixed, min_fixed);
}

}  // namespace

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// The length of the longest prefix of ASCII that needs no escape: no byte
// with the high bit, below 0x20, '"' or '\\'. Most text is such ASCII (every
// key and most values): it is passed many bytes at a time, so that a plain
// string never reaches the UTF-8 check.
size_t plain_ascii_prefix(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  if (n >= 16) return json_scan::find_stop<true>(p, 0, n);
  // A key or a short value: one or two words (the second overlapping the
  // first), else byte by byte. The lowest flag of a word is exact, and the
  // bytes the two words share are clean when the second is looked at.
  auto flags = [](uint64_t w) { return json_scan::stop_bytes(w) | (w & json_scan::kHighs); };
  if (n >= 8) {
    if (const uint64_t f = flags(json_scan::load_word(p)); f != 0)
      return size_t(std::countr_zero(f) / 8);
    if (const uint64_t f = flags(json_scan::load_word(p + n - 8)); f != 0)
      return n - 8 + size_t(std::countr_zero(f) / 8);
    return n;
  }
  size_t i = 0;
  while (i < n && kPlainAscii[p[i]]) ++i;
  return i;
}

// A key or a short value is copied into `to` (room for `n` bytes; nothing
// is written past them) while it is checked; true when every byte is plain ASCII
// (json_append_string writes it between quotes as it is). Words of eight
// bytes, the last overlapping the one before, so that a typical key costs a
// few loads and stores; shorter text byte by byte.
[[gnu::always_inline]] inline bool copy_if_plain(char* to, const uint8_t* p, size_t n) {
  auto flags = [](uint64_t w) { return json_scan::stop_bytes(w) | (w & json_scan::kHighs); };
  if (n >= 8) {
    uint64_t f = 0;
    for (size_t i = 0; i + 8 < n; i += 8) {
      const uint64_t w = json_scan::load_word(p + i);
      f |= flags(w);
      std::memcpy(to + i, &w, 8);
    }
    const uint64_t w = json_scan::load_word(p + n - 8);
    std::memcpy(to + n - 8, &w, 8);
    return (f | flags(w)) == 0;
  }
  uint8_t plain = 1;
  for (size_t i = 0; i < n; ++i) {
    to[i] = char(p[i]);
    plain &= kPlainAscii[p[i]];
  }
  return plain != 0;
}

// Text up to this length is written by quoted_plain_at.
constexpr size_t kShortText = 64;

// Writes [','] '"' text '"' [tail] at `p`, which has room for the text and
// four bytes, when the text is short and plain; returns the end of what it
// wrote, or nullptr (what it wrote is then to be ignored).
[[gnu::always_inline]] inline char* quoted_plain_at(char* p, bool comma, std::string_view text,
                                                    std::string_view tail) {
  const size_t n = text.size();
  if (n > kShortText) return nullptr;
  *p = ',';
  p += comma ? 1 : 0;
  *p++ = '"';
  if (!copy_if_plain(p, reinterpret_cast<const uint8_t*>(text.data()), n)) return nullptr;
  p += n;
  *p++ = '"';
  if (!tail.empty()) *p++ = tail[0];
  return p;
}

// Appends `lead` (0 or 1 byte), the quoted `text` (which needs no escape) and
// `tail` (0 or 1 byte) in one growth of `out`.
void append_plain_quoted(std::string& out, std::string_view lead, std::string_view text,
                         std::string_view tail) {
  const size_t at = out.size();
  out.append(lead.size() + text.size() + 2 + tail.size(), '"');
  char* p = out.data() + at;
  if (!lead.empty()) *p++ = lead[0];
  if (!text.empty()) std::memcpy(p + 1, text.data(), text.size());
  if (!tail.empty()) p[text.size() + 2] = tail[0];
}

// Room for the text, its quotes and a few escapes, so that a long text (a
// record carried inside another as a string) grows the output once.
size_t quoted_room(std::string_view text) {
  return text.size() + text.size() / 16 + 16;
}

// The quoted string from its first byte that needs a look: escapes and
// U+FFFD for invalid UTF-8; `plain` bytes before it are copied as they are.
template <typename Sink>
void put_string_slow(Sink& f, std::string_view text, size_t plain) {
  f.put('"');
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t run = 0;  // the first byte not yet written
  // One pass: the text is cut at the bytes that need an escape, and only a
  // piece between two of them that holds a non-ASCII byte is checked as
  // UTF-8. Every output is valid UTF-8 JSON: each invalid sequence (the
  // longest prefix of a well-formed sequence, or one stray byte) becomes
  // U+FFFD, as a reader with replacement would see it. An escaped byte is
  // ASCII and so never continues a sequence: a sequence cut short by one is
  // the same fault as a sequence cut short by the piece's end.
  for (size_t from = plain;;) {
    bool high = false;
    const size_t stop = json_scan::find_stop(p, from, n, high);
    for (size_t at = from; high;) {
      auto v = validate_utf8(ByteView(p + at, stop - at));
      if (v.ok()) break;
      const Utf8Error& e = v.error();
      f.put(text.data() + run, at + e.valid_up_to - run);
      f.put(kReplacementCharacter.data(), kReplacementCharacter.size());
      at += e.valid_up_to + (e.incomplete() ? stop - at - e.valid_up_to : e.error_len);
      run = at;
    }
    if (stop == n) break;
    f.put(text.data() + run, stop - run);
    f.put_padded8(kEscapeTexts[p[stop]].text, kEscapeTexts[p[stop]].len);
    run = from = stop + 1;
  }
  f.put(text.data() + run, n - run);
  f.put('"');
}

// Appends each piece to a string with room reserved (not filled): for a long
// text, whose zero-filled room would cost about what copying it does.
struct StringAppender {
  std::string& out;
  void put(const char* p, size_t n) { out.append(p, n); }
  void put(char c) { out.push_back(c); }
  void put_padded8(const char* p8, size_t n) { out.append(p8, n); }
};

// Writes `p[0, n)` escaped (no quotes) at `out`, which has room for six
// bytes per byte and sixteen more, when it holds no byte of 0x80 or more;
// returns the end of what it wrote, or nullptr at the first such byte (that
// text takes the UTF-8 road). Each step copies a block of sixteen (or eight)
// bytes whatever it holds and keeps the bytes before the first one that needs
// an escape, so that a run needing none costs one load and one store per block.
char* escape_ascii(char* out, const uint8_t* p, size_t n) {
  size_t i = 0;
  auto escape = [&](uint8_t c) {
    if (c >= 0x80) return false;
    std::memcpy(out, kEscapeTexts[c].text, 8);
    out += kEscapeTexts[c].len;
    ++i;
    return true;
  };
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    const unsigned m = json_scan::stop_mask16<true>(v);
    if (m == 0) {
      i += 16;
      out += 16;
      continue;
    }
    const unsigned k = unsigned(std::countr_zero(m));
    i += k;
    out += k;
    if (!escape(p[i])) return nullptr;
  }
#endif
  while (i + 8 <= n) {
    const uint64_t w = json_scan::load_word(p + i);
    std::memcpy(out, p + i, 8);
    const uint64_t f = json_scan::stop_bytes(w) | (w & json_scan::kHighs);
    if (f == 0) {
      i += 8;
      out += 8;
      continue;
    }
    const size_t k = size_t(std::countr_zero(f) / 8);
    i += k;
    out += k;
    if (!escape(p[i])) return nullptr;
  }
  while (i < n) {
    const uint8_t c = p[i];
    if (kPlainAscii[c]) {
      *out++ = char(c);
      ++i;
    } else if (!escape(c)) {
      return nullptr;
    }
  }
  return out;
}

// Input bytes escaped per piece on the stack by append_escaped_ascii.
constexpr size_t kEscapePiece = 512;

// Appends the quoted text when it is ASCII; else appends nothing and
// returns false. `plain` leading bytes need no look. The text is escaped a
// piece at a time on the stack and each piece appended, so that the string
// gets no zero-filled room for it.
bool append_escaped_ascii(std::string& out, std::string_view text, size_t plain) {
  const size_t start = out.size();
  out.push_back('"');
  out.append(text.data(), plain);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  char buf[6 * kEscapePiece + 16];
  for (size_t at = plain; at < text.size(); at += kEscapePiece) {
    const size_t n = std::min(kEscapePiece, text.size() - at);
    const char* end = escape_ascii(buf, p + at, n);
    if (end == nullptr) {
      out.resize(start);
      return false;
    }
    out.append(buf, size_t(end - buf));
  }
  out.push_back('"');
  return true;
}

void append_string_slow(std::string& out, std::string_view text, size_t plain) {
  StringFiller f(out, quoted_room(text));
  put_string_slow(f, text, plain);
  f.finish();
}

}  // namespace

void json_append_string(std::string& out, std::string_view text) {
  // A short plain text is built on the stack and appended in one piece.
  char buf[kShortText + 4];
  if (const char* end = quoted_plain_at(buf, false, text, {})) {
    out.append(buf, size_t(end - buf));
    return;
  }
  const size_t plain = plain_ascii_prefix(text);
  if (plain == text.size()) {
    append_plain_quoted(out, {}, text, {});
    return;
  }
  append_string_slow(out, text, plain);
}

void json_append_key(std::string& out, std::string_view key, bool comma) {
  char buf[kShortText + 4];
  if (const char* end = quoted_plain_at(buf, comma, key, ":")) {
    out.append(buf, size_t(end - buf));
    return;
  }
  const size_t plain = plain_ascii_prefix(key);
  if (plain == key.size()) {
    append_plain_quoted(out, comma ? std::string_view(",") : std::string_view(), key, ":");
    return;
  }
  if (comma) out.push_back(',');
  append_string_slow(out, key, plain);
  out.push_back(':');
}

void json_append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}

void json_append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}

void json_append_f64(std::string& out, double v) {
  append_float(out, v, 16, -5);
}
void json_append_f32(std::string& out, float v) {
  append_float(out, v, 13, -6);
}

namespace {

// Each byte's decimal text with its comma, padded to four characters, in the
// low 32 bits of a word (in memory order once stored), and the length of that
// text (the digits and the comma) above them: a byte costs one load, one
// four-byte store and one add (stored keys and trees are written this way,
// tens of kilobytes per group).
constexpr std::array<uint64_t, 256> make_byte_texts() {
  std::array<uint64_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    char text[4] = {};
    int n = 0;
    if (b >= 100) text[n++] = char('0' + b / 100);
    if (b >= 10) text[n++] = char('0' + b / 10 % 10);
    text[n++] = char('0' + b % 10);
    text[n++] = ',';
    uint32_t word = 0;
    for (int k = 0; k < 4; ++k) {
      const int shift = std::endian::native == std::endian::little ? 8 * k : 24 - 8 * k;
      word |= uint32_t(uint8_t(text[k])) << shift;
    }
    t[size_t(b)] = uint64_t(word) | uint64_t(n) << 32;
  }
  return t;
}
constexpr std::array<uint64_t, 256> kByteTexts = make_byte_texts();

// Writes each byte's text with its comma at `p` (room for four characters
// per byte) and returns the end. Eight bytes per round, so that the loop's
// own count and test are paid once per eight.
[[gnu::always_inline]] inline char* put_byte_texts(char* p, const uint8_t* s, size_t n) {
  auto put = [&p](uint8_t b) {
    const uint64_t e = kByteTexts[b];
    const auto text = uint32_t(e);
    std::memcpy(p, &text, 4);
    p += e >> 32;
  };
  const uint8_t* const end = s + n;
  for (; end - s >= 8; s += 8) {
    put(s[0]);
    put(s[1]);
    put(s[2]);
    put(s[3]);
    put(s[4]);
    put(s[5]);
    put(s[6]);
    put(s[7]);
  }
  for (; s != end; ++s) put(*s);
  return p;
}

}  // namespace

// The least room made at once.
constexpr size_t kMinRoom = 256;
// A piece at least this long is appended to the text instead of being
// copied into zero-filled room.
constexpr size_t kAppendFrom = 512;

void JsonWriter::grow(size_t n) {
  // Within the capacity already held, the room at most doubles the string,
  // so that a large reservation is not zero-filled ahead of the text; only
  // a piece that does not fit there makes the string reallocate (and then
  // doubles it).
  const size_t want = len_ + n;
  if (want <= out_.capacity()) {
    out_.resize(std::min(out_.capacity(), std::max({want, out_.size() * 2, kMinRoom})));
  } else {
    out_.resize(std::max(out_.size() * 2, want + 64));
  }
}

namespace {
// Cuts `out` to its text (`len` bytes) and makes sure of capacity for `n`
// more, for pieces that are appended.
void cut_for_append(std::string& out, size_t len, size_t n) {
  out.resize(len);
  if (out.capacity() - len < n) out.reserve(std::max(len + n, 2 * out.capacity()));
}
}  // namespace

JsonWriter& JsonWriter::key_text(std::string_view k) {
  // Room is made only for a piece short enough to take this road.
  const char* end =
      k.size() <= kShortText ? quoted_plain_at(room(k.size() + 4), need_comma_, k, ":") : nullptr;
  if (end) {
    wrote_to(end);
  } else {
    append_through([&](std::string& out) { json_append_key(out, k, need_comma_); });
  }
  need_comma_ = false;
  return *this;
}

// Room kept after a long text for the short values that follow it (a comma
// and the longest integer take 21 bytes), so that they need no growth.
constexpr size_t kRoomAfterText = 64;

JsonWriter& JsonWriter::str(std::string_view v) {
  const char* end =
      v.size() <= kShortText ? quoted_plain_at(room(v.size() + 4), need_comma_, v, {}) : nullptr;
  if (end) {
    wrote_to(end);
  } else {
    // A long or escaped text is written into the room after the text, with
    // room left for a few short values after it, so that the string is
    // neither cut to the text nor grown (and zero-filled) again for them.
    const size_t plain = plain_ascii_prefix(v);
    const size_t room = quoted_room(v) + kRoomAfterText;
    if (room >= kAppendFrom) {
      cut_for_append(out_, len_, room);
      if (need_comma_) out_.push_back(',');
      if (plain == v.size()) {
        out_.push_back('"');
        out_.append(v);
        out_.push_back('"');
      } else if (!append_escaped_ascii(out_, v, plain)) {
        StringAppender a{out_};
        put_string_slow(a, v, plain);
      }
      len_ = out_.size();
      return done();
    }
    StringFiller f(out_, len_, room);
    if (need_comma_) f.put(',');
    if (plain == v.size()) {
      f.put('"');
      f.put(v.data(), v.size());
      f.put('"');
    } else {
      put_string_slow(f, v, plain);
    }
    len_ = f.offset();
  }
  return done();
}

JsonWriter& JsonWriter::u64(uint64_t v) {
  char* p = room(24);
  if (need_comma_) *p++ = ',';
  wrote_to(std::to_chars(p, p + 21, v).ptr);
  return done();
}

JsonWriter& JsonWriter::i64(int64_t v) {
  char* p = room(24);
  if (need_comma_) *p++ = ',';
  wrote_to(std::to_chars(p, p + 21, v).ptr);
  return done();
}

JsonWriter& JsonWriter::f64(double v) {
  sep();
  append_through([&](std::string& out) { json_append_f64(out, v); });
  return done();
}

JsonWriter& JsonWriter::f32(float v) {
  sep();
  append_through([&](std::string& out) { json_append_f32(out, v); });
  return done();
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  if (json.size() >= kAppendFrom) {
    cut_for_append(out_, len_, json.size() + kRoomAfterText);
    if (need_comma_) out_.push_back(',');
    out_.append(json);
    len_ = out_.size();
    return done();
  }
  char* p = room(json.size() + 1);
  if (need_comma_) *p++ = ',';
  if (!json.empty()) std::memcpy(p, json.data(), json.size());
  wrote_to(p + json.size());
  return done();
}

JsonWriter& JsonWriter::byte_array(ByteView bytes) {
  // A byte takes at most four characters with its comma.
  char* p = room(3 + 4 * bytes.size());
  if (need_comma_) *p++ = ',';
  *p++ = '[';
  p = put_byte_texts(p, bytes.data(), bytes.size());
  if (!bytes.empty()) --p;  // the last comma
  *p++ = ']';
  wrote_to(p);
  return done();
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return null();
    case T::boolean:
      return boolean(v.get<bool>());
    case T::number_unsigned:
      return u64(v.get<uint64_t>());
    case T::number_integer:
      return i64(v.get<int64_t>());
    case T::number_float:
      return f64(v.get<double>());
    case T::string:
      return str(v.get_ref<const std::string&>());
    case T::binary:
      return byte_array(v.get_binary());
    case T::array:
      begin_array();
      for (const auto& e : v) value(e);
      return end_array();
    case T::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      return end_object();
  }
  return null();
}

std::string json_dump(const nlohmann::json& v) {
  JsonWriter w;
  w.value(v);
  return w.take();
}

}  // namespace brenvik
