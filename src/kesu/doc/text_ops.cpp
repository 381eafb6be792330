#include "kesu/doc/text_ops.h"

#include "kesu/richtext/richtext_state.h"
#include "kesu/state/text_state.h"

namespace kesu {

namespace {

PosType pos_type(TextUnit u) {
  switch (u) {
    case TextUnit::Bytes:
      return PosType::Bytes;
    case TextUnit::Utf16:
      return PosType::Utf16;
    case TextUnit::Unicode:
    case TextUnit::Event:
      break;
  }
  return PosType::Unicode;
}

// Code points of a UTF-8 lead byte's sequence.
size_t utf8_width(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

}  // namespace

size_t text_len_in(std::string_view text, TextUnit unit) {
  if (unit == TextUnit::Bytes) return text.size();
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    size_t w = utf8_width(static_cast<unsigned char>(text[i]));
    n += (unit == TextUnit::Utf16 && w == 4) ? 2 : 1;
    i += w;
  }
  return n;
}

std::optional<size_t> text_convert_pos(std::string_view text, size_t pos, TextUnit from,
                                       TextUnit to) {
  size_t at[4] = {0, 0, 0, 0};  // indexed by TextUnit (Event counts as Unicode)
  auto get = [&](TextUnit u) { return at[size_t(u == TextUnit::Event ? TextUnit::Unicode : u)]; };
  for (size_t i = 0;;) {
    if (get(from) == pos) return get(to);
    if (get(from) > pos || i >= text.size()) return std::nullopt;
    size_t w = utf8_width(static_cast<unsigned char>(text[i]));
    at[size_t(TextUnit::Bytes)] += w;
    at[size_t(TextUnit::Unicode)] += 1;
    at[size_t(TextUnit::Utf16)] += w == 4 ? 2 : 1;
    i += w;
  }
}

size_t text_state_len(const TextState& s, TextUnit unit) {
  switch (unit) {
    case TextUnit::Bytes:
      return s.len_utf8();
    case TextUnit::Utf16:
      return s.len_utf16();
    case TextUnit::Unicode:
    case TextUnit::Event:
      break;
  }
  return s.len_unicode();
}

std::optional<size_t> text_state_to_unicode(const TextState& s, size_t pos, TextUnit unit) {
  if (pos > text_state_len(s, unit)) return std::nullopt;
  PosType from = pos_type(unit);
  if (from == PosType::Unicode) return pos;
  auto u = s.inner().convert_pos(pos, from, PosType::Unicode);
  if (!u) return std::nullopt;
  // convert_pos maps a place inside a character to its start: refuse those.
  auto back = s.inner().convert_pos(*u, PosType::Unicode, from);
  if (!back || *back != pos) return std::nullopt;
  return u;
}

std::vector<TextDeleteRange> text_state_delete_ranges(const TextState& s, size_t pos, size_t len) {
  std::vector<TextDeleteRange> out;
  for (const auto& r : s.inner().entity_ranges_for_delete(pos, len, PosType::Unicode))
    out.push_back({r.id_start, r.entity_start, r.entity_end - r.entity_start});
  return out;
}

}  // namespace kesu
