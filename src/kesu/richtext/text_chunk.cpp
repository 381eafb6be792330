/*
 * Maintains pieces of UTF-8 text together with their code point and UTF-16 lengths, and converts
 * offsets between the three units. Text is validated and counted when a chunk is made; the
 * conversions depend on that, since they step from lead byte to lead byte. Cuts and joins then
 * derive the new counts from the old ones, and equal counts let conversions skip the scan.
 */
#include "kesu/richtext/text_chunk.h"

#include <cstring>

#include "kesu/slot_arena/invariant.h"
#include "util/utf8.h"

namespace kesu {

namespace {

// Needs valid UTF-8, as the lead byte alone decides the step. Four-byte characters take a
// surrogate pair: characters of 1, 2 and 4 bytes give cps 3 and u16 4.
void count(brenvik::ByteView b, uint32_t& cps, uint32_t& u16) {
  cps = 0;
  u16 = 0;
  for (size_t i = 0; i < b.size();) {
    size_t n = utf8_char_len(b[i]);
    ++cps;
    u16 += n == 4 ? 2 : 1;
    i += n;
  }
}

// Each code point uses one counter and one Lamport value: counter 10 and Lamport 20 moved by 3
// become 13 and 23.
IdFull advance(IdFull id, size_t k) {
  id.counter = Counter(int64_t(id.counter) + int64_t(k));
  id.lamport = Lamport(id.lamport + k);
  return id;
}

}  // namespace

KesuResult<std::pair<uint32_t, uint32_t>> TextChunk::measure(brenvik::ByteView b) {
  // Plain ASCII, most text, is valid UTF-8 with one code point and one
  // UTF-16 unit per byte: known from one pass over the bytes, eight at a
  // time, without the general validation and count.
  {
    const uint8_t* p = b.data();
    const size_t n = b.size();
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      // Copied because p + i may not be aligned for a 64-bit read. Byte order does not matter, as
      // the mask tests the same bit in each byte.
      std::memcpy(&w, p + i, 8);
      high |= w;
    }
    for (; i < n; ++i) high |= p[i];
    if ((high & 0x8080808080808080ull) == 0)
      return std::pair<uint32_t, uint32_t>{uint32_t(n), uint32_t(n)};
  }
  auto v = brenvik::validate_utf8(b);
  if (!v.ok()) {
    return brenvik::Err(KesuError::with_text(KesuErrorKind::ArgErr,
                                             "text is not valid UTF-8: " + v.error().message()));
  }
  std::pair<uint32_t, uint32_t> n;
  count(b, n.first, n.second);
  return n;
}

KesuResult<TextChunk> TextChunk::make(BytesSlice text, IdFull id) {
  BRENVIK_TRY(auto n, measure(text.bytes()));
  TextChunk c;
  c.text = std::move(text);
  c.id = id;
  c.unicode_len = n.first;
  c.utf16_len = n.second;
  return c;
}

// Validates just as make does, but bad text is an invariant failure here, not an error returned to
// the caller.
TextChunk TextChunk::make_trusted(BytesSlice text, IdFull id) {
  auto r = make(std::move(text), id);
  if (!r.ok()) invariant_failed(r.error().message());
  return std::move(r).value();
}

TextChunk TextChunk::empty_run() {
  TextChunk c;
  c.id = IdFull{kPeerIdMax, 0, 0};
  return c;
}

// The flag tells whether b is a character boundary; if it lies inside a character, the number is
// that character's index. For characters of 1 and 3 bytes, b = 1 gives true and 1, b = 2 gives
// false and 1.
std::pair<bool, uint32_t> TextChunk::unicode_offset_of_byte(size_t b) const {
  if (text.size() == unicode_len) return {true, uint32_t(b)};
  if (b == 0) return {true, 0};
  auto bytes = text.bytes();
  if (bytes.empty()) return {false, 0};
  if (b >= bytes.size()) return {b == bytes.size(), unicode_len};
  // Characters before b are the lead bytes before it. Counting them has no
  // branch per character, unlike stepping from lead to lead.
  uint32_t leads = 0;
  for (size_t i = 0; i < b; ++i) leads += (bytes[i] & 0xC0) != 0x80;
  if ((bytes[b] & 0xC0) != 0x80) return {true, leads};
  return {false, leads - 1};  // b lies inside the character whose lead was counted last
}

std::pair<bool, uint32_t> TextChunk::unicode_offset_of_utf16(size_t u) const {
  // No character needs a surrogate pair, so offsets agree. u is returned without a bounds check.
  if (unicode_len == utf16_len) return {true, uint32_t(u)};
  if (u == 0) return {true, 0};
  auto bytes = text.bytes();
  if (bytes.empty()) return {false, 0};
  size_t t = 0;
  uint32_t n = 0;
  for (size_t i = 0; i < bytes.size();) {
    size_t len = utf8_char_len(bytes[i]);
    t += len == 4 ? 2 : 1;
    i += len;
    if (t == u) return {true, n + 1};
    // u falls between the halves of a surrogate pair, so n is the index of that character.
    if (t > u) return {false, n};
    ++n;
  }
  return {false, n};
}

size_t TextChunk::bytes_of_prefix(size_t k) const {
  // A k past the end is clamped to the whole text.
  if (is_ascii() || k >= unicode_len) return k >= unicode_len ? text.size() : k;
  auto b = text.bytes();
  size_t i = 0;
  for (size_t c = 0; c < k; ++c) i += utf8_char_len(b[i]);
  return i;
}

size_t TextChunk::utf16_of_prefix(size_t k) const {
  if (unicode_len == utf16_len || k >= unicode_len) return k >= unicode_len ? utf16_len : k;
  auto b = text.bytes();
  size_t i = 0, u = 0;
  for (size_t c = 0; c < k; ++c) {
    size_t n = utf8_char_len(b[i]);
    u += n == 4 ? 2 : 1;
    i += n;
  }
  return u;
}

// Takes code point offsets and refuses an empty range. For characters of 1, 2 and 1 UTF-16 units,
// slicing 1 to 3 gives utf16_len 4 - 1 = 3.
TextChunk TextChunk::slice(size_t start, size_t end) const {
  if (!(start < end)) invariant_failed("assertion failed: range.start < range.end");
  if (end > unicode_len) invariant_failed("assertion failed: end <= max_len");
  size_t bs = bytes_of_prefix(start), be = bytes_of_prefix(end);
  TextChunk c;
  c.text = text.slice(bs, be);
  c.id = advance(id, start);
  c.unicode_len = uint32_t(end - start);
  c.utf16_len = uint32_t(utf16_of_prefix(end) - utf16_of_prefix(start));
  return c;
}

void TextChunk::narrow(size_t start, size_t end) {
  if (!(start < end)) invariant_failed("assertion failed: range.start < range.end");
  if (end > unicode_len) invariant_failed("assertion failed: end <= max_len");
  // Measured first, because the prefix methods read the text and lengths that are about to change.
  const size_t us = utf16_of_prefix(start), ue = utf16_of_prefix(end);
  text.narrow(bytes_of_prefix(start), bytes_of_prefix(end));
  id = advance(id, start);
  unicode_len = uint32_t(end - start);
  utf16_len = uint32_t(ue - us);
}

TextChunk TextChunk::split(size_t k) {
  if (k == 0 || k >= unicode_len) invariant_failed(kMsgUnreachable);
  TextChunk right = slice(k, unicode_len);
  // Must come before text and unicode_len change. The left part keeps its id, since its start does
  // not move.
  size_t bk = bytes_of_prefix(k);
  text = text.slice(0, bk);
  utf16_len -= right.utf16_len;
  unicode_len = uint32_t(k);
  return right;
}

void TextChunk::prepend(const TextChunk& left) {
  // Only the byte slices are checked; that the ids follow on is up to the caller.
  if (!left.text.can_merge(text)) invariant_failed(kMsgUnreachable);
  BytesSlice joined = left.text;
  joined.merge(text);
  text = std::move(joined);
  unicode_len += left.unicode_len;
  utf16_len += left.utf16_len;
  id = left.id;
}

// Unlike prepend, the start stays put, so the id does too.
void TextChunk::append(const TextChunk& next) {
  if (!text.can_merge(next.text)) invariant_failed(kMsgUnreachable);
  text.merge(next.text);
  unicode_len += next.unicode_len;
  utf16_len += next.utf16_len;
}

}  // namespace kesu
