#include "message_model/identifier.h"

#include <array>
#include <cstdint>

#include "util/json_scan.h"

namespace brenvik {

std::string IdentifierError::message() const {
  switch (kind) {
    case Kind::Empty:
      return label + " cannot be empty";
    case Kind::PathTraversal:
      return label + " cannot be '.' or '..' (path traversal)";
    case Kind::ControlCharacters:
      return label + " contains ASCII control characters";
    case Kind::InvalidCharacters:
      return label + " contains invalid characters ('/', '\\', or ':')";
    case Kind::TooLong:
      return label + " exceeds the maximum length of " + std::to_string(maximum) + " bytes (" +
             std::to_string(actual) + " bytes)";
  }
  return label;
}

Result<void, IdentifierError> validate_identifier(std::string_view value, std::string_view label) {
  if (value.size() > kMaxIdentifierLength) {
    return Err(IdentifierError{IdentifierError::Kind::TooLong, std::string(label), value.size(),
                               kMaxIdentifierLength});
  }
  return check_identifier_chars(value, label);
}

namespace {
// What each byte is to an identifier: 1 an ASCII control byte, 2 one of the
// separators '/', '\\' and ':', 0 anything else. A control byte anywhere is
// the error to report, whatever separators come before it, so the classes
// of all bytes can be gathered first and looked at once.
constexpr std::array<uint8_t, 256> kIdentifierByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[size_t(c)] = 1;
  t[0x7F] = 1;
  t['/'] = 2;
  t['\\'] = 2;
  t[':'] = 2;
  return t;
}();
}  // namespace

Result<void, IdentifierError> check_identifier_chars(std::string_view value,
                                                     std::string_view label) {
  auto fail = [&](IdentifierError::Kind k) {
    return Err(IdentifierError{k, std::string(label), 0, 0});
  };
  if (value.empty()) return fail(IdentifierError::Kind::Empty);
  if (value == "." || value == "..") return fail(IdentifierError::Kind::PathTraversal);
  // Whole words first: a byte below 0x20 or equal to 0x7F marks class 1, a
  // separator class 2 (bytes of 0x80 and above are neither).
  using json_scan::bytes_below, json_scan::bytes_equal;
  const auto* p = reinterpret_cast<const uint8_t*>(value.data());
  const size_t n = value.size();
  uint64_t control = 0, separator = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = json_scan::load_word(p + i);
    control |= bytes_below(w, 0x20) | bytes_equal(w, 0x7F);
    separator |= bytes_equal(w, '/') | bytes_equal(w, '\\') | bytes_equal(w, ':');
  }
  uint8_t classes = uint8_t((control != 0 ? 1 : 0) | (separator != 0 ? 2 : 0));
  for (; i < n; ++i) classes |= kIdentifierByteClass[p[i]];
  if (classes & 1) return fail(IdentifierError::Kind::ControlCharacters);
  if (classes & 2) return fail(IdentifierError::Kind::InvalidCharacters);
  return {};
}

}  // namespace brenvik
