/*
 * Converts bytes to lowercase hex text and back. Both directions take 16 bytes per round with SSE2
 * where the build has it, then finish the remainder, or the whole input without SSE2, through
 * lookup tables built at compile time. The decoder's vector and table paths accept the same digits
 * of either case, so a change to one must be matched in the other.
 */
#include "util/hex.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brenvik {
namespace {

constexpr std::array<uint8_t, 256> make_hex_table() {
  std::array<uint8_t, 256> t{};
  // 0xFF cannot be a digit value, and its high bits let the decoder test two lookups at once.
  for (auto& v : t) v = 0xFF;
  for (int i = 0; i < 10; ++i) t['0' + i] = uint8_t(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = uint8_t(10 + i);
    t['A' + i] = uint8_t(10 + i);
  }
  return t;
}

// Two output characters per byte value, so the encoder does one store per byte.
constexpr std::array<char, 512> make_pair_table() {
  std::array<char, 512> t{};
  constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) {
    t[2 * i] = digits[i >> 4];
    t[2 * i + 1] = digits[i & 15];
  }
  return t;
}
constexpr auto kHexPairs = make_pair_table();

}  // namespace

const std::array<uint8_t, 256> hex_detail::kDigitValue = make_hex_table();

#if defined(__SSE2__)
namespace {

// Nibbles 0..15 to '0'..'9', 'a'..'f'.
inline __m128i nibbles_to_ascii(__m128i n) {
  const __m128i gt9 = _mm_cmpgt_epi8(n, _mm_set1_epi8(9));
  // 39 is 'a' - '0' - 10, the gap between the two digit ranges: 11 becomes 11 + 48 + 39 = 98, 'b'.
  return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), _mm_and_si128(gt9, _mm_set1_epi8(39)));
}

// 16 hex characters to their values; sets `bad` lanes where a character is
// not a hex digit.
inline __m128i ascii_to_nibbles(__m128i c, __m128i& bad) {
  const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
  const __m128i is_d =
      _mm_and_si128(_mm_cmpgt_epi8(d, _mm_set1_epi8(-1)), _mm_cmplt_epi8(d, _mm_set1_epi8(10)));
  // Setting bit 0x20 folds 'A'-'F' onto 'a'-'f', so one range check covers both cases.
  const __m128i l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i is_l =
      _mm_and_si128(_mm_cmpgt_epi8(l, _mm_set1_epi8(-1)), _mm_cmplt_epi8(l, _mm_set1_epi8(6)));
  bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_or_si128(is_d, is_l), _mm_set1_epi8(-1)));
  return _mm_or_si128(_mm_and_si128(is_d, d),
                      _mm_and_si128(is_l, _mm_add_epi8(l, _mm_set1_epi8(10))));
}

// Pairs of nibble bytes (high first) in each 16-bit lane to one byte.
inline __m128i join_pairs(__m128i v) {
  // Lanes are little-endian, so the first character sits in the low byte: "a7" gives 0x070A, then
  // 0xA0 | 0x07 = 0xA7.
  const __m128i hi = _mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00ff)), 4);
  return _mm_or_si128(hi, _mm_srli_epi16(v, 8));
}

}  // namespace
#endif

std::string hex_encode(ByteView data) {
  std::string out(data.size() * 2, '\0');
  char* o = out.data();
  const uint8_t* p = data.data();
  size_t n = data.size();
#if defined(__SSE2__)
  for (; n >= 16; n -= 16, p += 16, o += 32) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lo = _mm_and_si128(in, _mm_set1_epi8(0x0f));
    // The shift works on 16-bit lanes and drags in bits of the neighbouring byte; the mask drops
    // them.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(in, 4), _mm_set1_epi8(0x0f));
    const __m128i h = nibbles_to_ascii(hi), l = nibbles_to_ascii(lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(h, l));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi8(h, l));
  }
#endif
  for (; n > 0; --n, ++p, o += 2) std::memcpy(o, &kHexPairs[2 * *p], 2);
  return out;
}

Result<Bytes, CodecError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Err(CodecError::InvalidLength);
  Bytes out(text.size() / 2);
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
#if defined(__SSE2__)
  __m128i bad = _mm_setzero_si128();
  for (; i + 16 <= out.size(); i += 16) {
    const __m128i a =
        ascii_to_nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i)), bad);
    const __m128i b =
        ascii_to_nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16)), bad);
    // Each joined lane is at most 0xFF, so the saturating pack keeps it unchanged.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + i),
                     _mm_packus_epi16(join_pairs(a), join_pairs(b)));
  }
  // Faults gather across all rounds and are tested once; the output written so far is then
  // dropped.
  if (_mm_movemask_epi8(bad) != 0) return Err(CodecError::InvalidCharacter);
#endif
  for (; i < out.size(); ++i) {
    uint8_t hi = hex_detail::kDigitValue[in[2 * i]], lo = hex_detail::kDigitValue[in[2 * i + 1]];
    // Valid values stay below 16, so any high bit means at least one lookup gave 0xFF.
    if ((hi | lo) & 0xF0) return Err(CodecError::InvalidCharacter);
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

}  // namespace brenvik
