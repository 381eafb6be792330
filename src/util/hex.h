// Lowercase hexadecimal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/codec_error.h"
#include "util/result.h"

namespace brenvik {

namespace hex_detail {
// 0-15 for the digits of either case, 0xFF for every other byte.
extern const std::array<uint8_t, 256> kDigitValue;
}  // namespace hex_detail

// The value of one hexadecimal digit of either case, or 0xFF for any other
// byte.
inline uint8_t hex_digit_value(char c) {
  return hex_detail::kDigitValue[uint8_t(c)];
}

std::string hex_encode(ByteView data);
// Accepts upper- and lowercase digits; odd length is InvalidLength.
Result<Bytes, CodecError> hex_decode(std::string_view text);

}  // namespace brenvik
