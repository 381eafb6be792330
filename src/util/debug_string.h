// The "debug form" of a text used in log lines and error descriptions: the
// text between double quotes, with quote, backslash and control characters
// escaped (\" \\ \n \r \t \0, others as \u{hex}).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvik {

// The variants that records already written in logs and debug texts use:
// the events' diagnostic form writes NUL as \u{0}, the document engine's
// debug form writes every \u{..} escape with two hex digits, and the data
// layer's names are read as UTF-8 (C1 controls escaped as characters, a
// byte that starts no well-formed character as \x{..}).
struct DebugQuoteForm {
  bool nul_as_backslash_zero = true;
  uint8_t min_hex_digits = 1;
  bool utf8_aware = false;
};

std::string debug_quoted(std::string_view text, DebugQuoteForm form = {});
void append_debug_quoted(std::string& out, std::string_view text, DebugQuoteForm form = {});

}  // namespace brenvik
