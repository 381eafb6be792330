// Word-at-a-time scanning of JSON string text, shared by the reader and the
// writer: eight bytes are tested at once for the bytes a JSON string cannot
// hold as they are ('"', '\\' and control bytes below 0x20).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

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

// The high bit of each byte of `w` that is '"', '\\' or below 0x20. A borrow
// can also flag a byte after a flagged one, never one before it, so the
// lowest flag is exact.
inline uint64_t stop_bytes(uint64_t w) {
  auto any_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return ((w - kOnes * 0x20) & ~w & kHighs) | any_zero(w ^ (kOnes * uint8_t('"'))) |
         any_zero(w ^ (kOnes * uint8_t('\\')));
}

}  // namespace brenvik::json_scan
