// Whole short columns written from arrays straight into a buffer: the bytes
// the streaming encoders of rle.h and delta_of_delta.h give for the same
// values, without their per-column state and buffers. The small-block path
// of the block encoder writes its few rows with them.
//
// Every writer stores at p and returns the end of what it stored. p must have
// room for the longest form: put_any_rle and put_delta_rle at most
// kMaxRleCellBytes per value, put_bool_rle at most 10 bytes per value plus
// 10, put_delta_of_delta at most 12 bytes plus 10 per value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kesu/columnar/delta_of_delta.h"
#include "kesu/columnar/rle.h"
#include "util/leb128.h"

namespace kesu::small_column {

// A value of a run-length column with the group count in front of it: at
// most 10 bytes of count and 19 of value (a 128-bit difference).
inline constexpr size_t kMaxRleCellBytes = 29;

using brenvik::leb128_store_unsigned;

// A value as RleValue<T>::write writes it.
template <typename T>
uint8_t* put_rle_value(uint8_t* p, T v) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    *p = v;
    return p + 1;
  } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
    return leb128_store_unsigned(p, v);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return leb128_store_unsigned(p, zigzag32(v));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return leb128_store_unsigned(p, brenvik::zigzag_encode(v));
  } else {
    static_assert(std::is_same_v<T, i128>, "a column type of rle.h");
    const u128 z = zigzag128(v);
    if ((z >> 64) == 0) return leb128_store_unsigned(p, uint64_t(z));
    return brenvik::leb128_store_unsigned(p, z);
  }
}

// The n values at(0) .. at(n - 1) of type T as an AnyRle column: maximal runs
// of two or more equal values as runs, the values between them as literal
// stretches (AnyRleEncoder's groups, split at kMaxRleCount alike).
template <typename T, typename At>
uint8_t* put_any_rle(uint8_t* p, size_t n, At&& at) {
  // One value, the usual column of a block of one row: a literal of one.
  if (n == 1) {
    *p = 0x01;  // zigzag(-1)
    return put_rle_value<T>(p + 1, at(0));
  }
  size_t literal = 0;  // start of the pending literal stretch
  auto flush_literal = [&](size_t end) {
    while (literal < end) {
      const size_t part = size_t(std::min<uint64_t>(end - literal, kMaxRleCount));
      p = leb128_store_unsigned(p, brenvik::zigzag_encode(-int64_t(part)));
      for (size_t k = 0; k < part; ++k) p = put_rle_value<T>(p, at(literal + k));
      literal += part;
    }
  };
  size_t i = 0;
  while (i < n) {
    const T v = at(i);
    size_t j = i + 1;
    while (j < n && at(j) == v) ++j;
    if (j - i >= 2) {
      flush_literal(i);
      for (uint64_t left = j - i; left > 0;) {
        const uint64_t part = std::min(left, kMaxRleCount);
        p = leb128_store_unsigned(p, brenvik::zigzag_encode(int64_t(part)));
        p = put_rle_value<T>(p, v);
        left -= part;
      }
      literal = j;
    }
    i = j;
  }
  flush_literal(n);
  return p;
}

// The n values at(0) .. at(n - 1) as a DeltaRle column of T: the AnyRle
// column of their differences, each from the value before (the first from
// zero), in DeltaRleEncoder's arithmetic.
template <typename T, typename At>
uint8_t* put_delta_rle(uint8_t* p, size_t n, At&& at) {
  using Acc = std::conditional_t<(sizeof(T) < 8), int64_t, i128>;
  auto diff = [&](size_t i) -> Acc {
    const Acc x = Acc(at(i));
    const Acc prev = i == 0 ? Acc(0) : Acc(at(i - 1));
    if constexpr (sizeof(T) < 8)
      return x - prev;
    else
      return saturating_sub(x, prev);
  };
  return put_any_rle<Acc>(p, n, diff);
}

// The n values at(0) .. at(n - 1) as a BoolRle column: the lengths of the
// alternating runs, the first one of false.
template <typename At>
uint8_t* put_bool_rle(uint8_t* p, size_t n, At&& at) {
  bool current = false;
  uint64_t count = 0;
  auto put_count = [&](uint64_t c) {
    for (; c > kMaxRleCount; c -= kMaxRleCount) {
      p = leb128_store_unsigned(p, kMaxRleCount);
      p = leb128_store_unsigned(p, 0);
    }
    p = leb128_store_unsigned(p, c);
  };
  for (size_t i = 0; i < n; ++i) {
    if (at(i) == current) {
      ++count;
    } else {
      put_count(count);
      current = !current;
      count = 1;
    }
  }
  if (count != 0) put_count(count);
  return p;
}

// The n values at(0) .. at(n - 1) as a DeltaOfDelta column. A value whose
// difference or change of difference leaves 64 bits is left out, as
// DeltaOfDeltaEncoder::append leaves it out when it fails.
template <typename At>
uint8_t* put_delta_of_delta(uint8_t* p, size_t n, At&& at) {
  if (n == 0) {
    p[0] = 0;  // no first value
    p[1] = 0;  // no bits
    return p + 2;
  }
  const int64_t first = int64_t(at(0));
  *p++ = 1;
  p = leb128_store_unsigned(p, brenvik::zigzag_encode(first));
  uint8_t* const last_bits = p++;
  if (n == 1) {
    *last_bits = 0;  // no bits
    return p;
  }
  // Bits go out most significant first; `acc` holds the `held` (< 8) bits
  // not yet stored.
  uint64_t acc = 0;
  unsigned held = 0;
  uint64_t total = 0;
  auto put_bits = [&](uint64_t w, unsigned k) {  // k <= 56
    acc = (acc << k) | (w & ((uint64_t(1) << k) - 1));
    held += k;
    total += k;
    while (held >= 8) {
      held -= 8;
      *p++ = uint8_t(acc >> held);
    }
  };
  int64_t prev = first, prev_delta = 0;
  bool wrote = false;
  for (size_t i = 1; i < n; ++i) {
    const int64_t v = int64_t(at(i));
    int64_t delta, dod;
    if (__builtin_sub_overflow(v, prev, &delta) || __builtin_sub_overflow(delta, prev_delta, &dod))
      continue;
    prev = v;
    prev_delta = delta;
    wrote = true;
    put_delta_of_delta_code(dod, put_bits);
  }
  if (held > 0) *p++ = uint8_t(acc << (8 - held));
  // The bits used in the last byte: 8 for a full one, 0 when none was written.
  *last_bits = !wrote ? 0 : (total % 8 == 0 ? 8 : uint8_t(total % 8));
  return p;
}

}  // namespace kesu::small_column
