/*
 * Builds the quoted, escaped form of a text by appending to a caller's string. The form chooses
 * between a byte-wise pass and a UTF-8 pass; the latter hands its ASCII characters to the
 * byte-wise routine, so both escape those alike. Malformed input is written out as escapes and
 * does not stop the output.
 */
#include "util/debug_string.h"

#include <cstdint>
#include <cstdio>

#include "util/utf8.h"

namespace brenvik {

namespace {

// One byte of the byte-wise form: quote, backslash and the usual controls
// escaped, other controls as \u{hex}.
void append_quoted_byte(std::string& out, char ch, DebugQuoteForm form) {
  const uint8_t c = uint8_t(ch);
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
    default:
      if (c == 0 && form.nul_as_backslash_zero) {
        out += "\\0";
      } else if (c < 0x20 || c == 0x7F) {
        static constexpr char hex[] = "0123456789abcdef";
        out += "\\u{";
        if (c >= 16 || form.min_hex_digits > 1) out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
        out.push_back('}');
      } else {
        out.push_back(ch);
      }
  }
}

// Decodes one UTF-8 character at s[i]; returns its length, 0 when the bytes
// there are not a well-formed character.
size_t decode_utf8_at(std::string_view s, size_t i, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 < 0x80           ? 1
               : (b0 >> 5) == 0x6  ? 2
               : (b0 >> 4) == 0xE  ? 3
               : (b0 >> 3) == 0x1E ? 4
                                   : 0;
  // The lead byte merely suggests a length; the bounds test and the validator then decide whether
  // the character stands.
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return 0;
  // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  c = len == 1 ? b0 : char32_t(b0 & (0x7F >> len));
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

void append_utf8_aware(std::string& out, std::string_view text, DebugQuoteForm form) {
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t len = decode_utf8_at(text, i, c);
    // Skips a single byte, so a valid character right after a bad byte is still recognised.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x{%02x}", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    // C1 controls are as unprintable as C0 ones and DEL.
    if (c >= 0x80 && c < 0xA0) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else if (len == 1) {
      append_quoted_byte(out, text[i], form);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text, DebugQuoteForm form) {
  out.push_back('"');
  if (form.utf8_aware) {
    append_utf8_aware(out, text, form);
  } else {
    for (char ch : text) append_quoted_byte(out, ch, form);
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text, DebugQuoteForm form) {
  std::string out;
  // Room for the text and its two quotes; escapes may grow the string further.
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text, form);
  return out;
}

}  // namespace brenvik
