// UTF-8 validation with the conventional error description: how many bytes
// were valid before the fault and how long the bad sequence is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/result.h"

namespace brenvik {

struct Utf8Error {
  // Bytes before the fault that form valid UTF-8.
  size_t valid_up_to = 0;
  // Length (1..3) of the invalid sequence starting at valid_up_to, or 0 when
  // the input ends inside an otherwise well-formed sequence ("incomplete").
  uint8_t error_len = 0;

  bool incomplete() const { return error_len == 0; }
  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string message() const;
  bool operator==(const Utf8Error&) const = default;
};

// The checker of validate_utf8 for any input.
Result<void, Utf8Error> validate_utf8_sequences(ByteView data);

// True when no byte of a short text (at most kShortAsciiLimit bytes, the
// size of identifiers, keys and message ids) has its high bit set, found
// with a few overlapping word loads instead of a loop over the bytes.
// Longer texts answer false: the full check skips their ASCII runs itself.
inline constexpr size_t kShortAsciiLimit = 64;
inline bool is_short_ascii(ByteView data) {
  const uint8_t* p = data.data();
  const size_t n = data.size();
  uint64_t seen;
  if (n >= 8) {
    if (n > kShortAsciiLimit) return false;
    // Whole words from the front, then the last eight bytes (which may
    // overlap the words before them).
    seen = 0;
    for (size_t i = 0; i + 8 < n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      seen |= w;
    }
    uint64_t last;
    std::memcpy(&last, p + n - 8, 8);
    seen |= last;
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    seen = a | b;
  } else {
    // 0 to 3 bytes: the first, middle and last byte cover them all.
    seen = n == 0 ? 0 : uint64_t(p[0] | p[n / 2] | p[n - 1]);
  }
  return (seen & 0x8080808080808080ull) == 0;
}

// Checks that `data` is well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF). ASCII runs are checked eight bytes at a time.
inline Result<void, Utf8Error> validate_utf8(ByteView data) {
  if (is_short_ascii(data)) return {};
  return validate_utf8_sequences(data);
}
inline Result<void, Utf8Error> validate_utf8(std::string_view text) {
  return validate_utf8(as_bytes(text));
}
inline bool is_valid_utf8(std::string_view text) {
  return validate_utf8(text).ok();
}

// Returns the bytes as text when they are valid UTF-8.
inline Result<std::string_view, Utf8Error> utf8_view(ByteView data) {
  auto r = validate_utf8(data);
  if (!r.ok()) return Err(r.error());
  return as_chars(data);
}

}  // namespace brenvik
