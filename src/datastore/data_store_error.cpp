#include "datastore/data_store_error.h"

#include <cstdio>

#include "util/utf8.h"

namespace brenvik::datastore {

namespace {

void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

// Decodes one UTF-8 character at s[i]; returns its length, 0 when the bytes
// there are not a well-formed character.
size_t decode_utf8(std::string_view s, size_t i, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 < 0x80           ? 1
               : (b0 >> 5) == 0x6  ? 2
               : (b0 >> 4) == 0xE  ? 3
               : (b0 >> 3) == 0x1E ? 4
                                   : 0;
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return 0;
  c = len == 1 ? b0 : char32_t(b0 & (0x7F >> len));
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

}  // namespace

std::string quote_name(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t len = decode_utf8(text, i, c);
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x{%02x}", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        // C0 and C1 controls and DEL are not printable.
        if (c < 0x20 || (c >= 0x7F && c < 0xA0))
          append_hex_escape(out, c);
        else
          out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string DataStoreError::message() const {
  switch (kind_) {
    case Kind::Corrupt:
      return "document data is corrupt: " + text_;
    case Kind::ValueTooLarge:
      return "value is " + std::to_string(a_) + " bytes, over the " + std::to_string(b_) +
             " byte limit";
    case Kind::InvalidName:
      return "invalid name " + quote_name(text_) + ": " + std::string(reason_);
    case Kind::InvalidAttachment:
      return "invalid attachment: " + std::string(reason_);
    case Kind::PositionOutOfRange:
      return "position " + std::to_string(a_) + " is out of range for length " + std::to_string(b_);
    case Kind::Failed:
      return "data operation failed: " + text_;
  }
  return text_;
}

}  // namespace brenvik::datastore
