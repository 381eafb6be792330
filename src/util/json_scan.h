// Scanning of JSON string text, shared by the reader and the writer: the
// bytes a JSON string cannot hold as they are ('"', '\\' and control bytes
// below 0x20) are found sixteen bytes at a time with SSE2 where the machine
// has it, else eight at a time in a word, and the last few one by one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brenvik::json_scan {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

// Eight bytes as one word with the first byte in the lowest bits, whatever
// the machine's byte order.
inline uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The high bit of each zero byte of `x`. A borrow can also flag a byte after
// a flagged one, never one before it, so the lowest flag is exact and the
// word has a flag exactly when it has a zero byte.
inline constexpr uint64_t zero_bytes(uint64_t x) {
  return (x - kOnes) & ~x & kHighs;
}
// The same for bytes of `w` below `limit` (at most 0x80).
inline constexpr uint64_t bytes_below(uint64_t w, uint8_t limit) {
  return (w - kOnes * limit) & ~w & kHighs;
}
// The same for bytes of `w` equal to `c`.
inline constexpr uint64_t bytes_equal(uint64_t w, uint8_t c) {
  return zero_bytes(w ^ (kOnes * c));
}

// The high bit of each byte of `w` that is '"', '\\' or below 0x20 (lowest
// flag exact, as above).
inline uint64_t stop_bytes(uint64_t w) {
  return bytes_below(w, 0x20) | bytes_equal(w, '"') | bytes_equal(w, '\\');
}

inline bool is_stop_byte(uint8_t c) {
  return c < 0x20 || c == '"' || c == '\\';
}

#if defined(__SSE2__)
// One bit per byte of `v` (first byte lowest) that stops the scan: '"',
// '\\', below 0x20, and with kStopHigh any byte of 0x80 or more. The signed
// compare below 0x20 flags both the control bytes and the high ones.
template <bool kStopHigh>
inline unsigned stop_mask16(__m128i v) {
  const __m128i below = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  __m128i stop =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (kStopHigh) {
    stop = _mm_or_si128(stop, below);
  } else {
    stop = _mm_or_si128(stop, _mm_andnot_si128(v, below));  // high bit clear
  }
  return unsigned(_mm_movemask_epi8(stop));
}
#endif

// find_stop() past its first sixteen bytes.
template <bool kStopHigh>
[[gnu::noinline]] size_t find_stop_rest(const uint8_t* p, size_t i, size_t n, bool& high) {
#if defined(__SSE2__)
  __m128i seen = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (const unsigned m = stop_mask16<kStopHigh>(v); m != 0) {
      const unsigned before = (1u << std::countr_zero(m)) - 1;
      if (((unsigned(_mm_movemask_epi8(v)) & before) | unsigned(_mm_movemask_epi8(seen))) != 0)
        high = true;
      return i + size_t(std::countr_zero(m));
    }
    seen = _mm_or_si128(seen, v);
  }
  if (_mm_movemask_epi8(seen) != 0) high = true;
  if (i < n && n >= 16) {
    // The last bytes in one load that ends at the last byte, with the bits
    // of the bytes already passed cleared.
    const size_t at = n - 16;
    const unsigned done = unsigned(i - at);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const unsigned m = stop_mask16<kStopHigh>(v) >> done << done;
    const unsigned end = m != 0 ? unsigned(std::countr_zero(m)) : 16;
    const unsigned passed = unsigned(_mm_movemask_epi8(v)) >> done << done;
    if ((passed & ((1u << end) - 1)) != 0) high = true;
    return at + end;
  }
#endif
  uint64_t highs = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = load_word(p + i);
    uint64_t stop = stop_bytes(w);
    if constexpr (kStopHigh) stop |= w & kHighs;
    if (stop != 0) {
      const int first = std::countr_zero(stop) / 8;
      highs |= w & ((uint64_t(1) << (8 * first)) - 1);
      i += size_t(first);
      if (highs & kHighs) high = true;
      return i;
    }
    highs |= w;
  }
  if (highs & kHighs) high = true;
  for (; i < n; ++i) {
    const uint8_t c = p[i];
    if (is_stop_byte(c) || (kStopHigh && c >= 0x80)) break;
    if (c >= 0x80) high = true;
  }
  return i;
}

// The offset of the first byte of p[i, n) that is '"', '\\' or below 0x20
// (with kStopHigh: or 0x80 and above), or n when there is none. Bytes up to
// p[n - 1] may be read. When a byte passed over has its high bit set, `high`
// is set (left alone otherwise).
// Most texts a reader meets are keys and short values that end within
// sixteen bytes: that first look is made in line, the rest by a call.
template <bool kStopHigh = false>
inline size_t find_stop(const uint8_t* p, size_t i, size_t n, bool& high) {
#if defined(__SSE2__)
  if (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned highs = unsigned(_mm_movemask_epi8(v));
    if (const unsigned m = stop_mask16<kStopHigh>(v); m != 0) {
      if ((highs & ((1u << std::countr_zero(m)) - 1)) != 0) high = true;
      return i + size_t(std::countr_zero(m));
    }
    if (highs != 0) high = true;
    return find_stop_rest<kStopHigh>(p, i + 16, n, high);
  }
#endif
  return find_stop_rest<kStopHigh>(p, i, n, high);
}

template <bool kStopHigh = false>
inline size_t find_stop(const uint8_t* p, size_t i, size_t n) {
  bool high = false;
  return find_stop<kStopHigh>(p, i, n, high);
}

}  // namespace brenvik::json_scan
