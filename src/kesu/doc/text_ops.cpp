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

}  // namespace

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

size_t text_state_entity_for_insert(TextState& s, size_t pos) {
  if (s.inner().is_empty()) return 0;
  return s.inner().entity_index_for_text_insert(pos, PosType::Unicode).first;
}

std::optional<size_t> text_state_entity_of(const TextState& s, size_t pos) {
  if (s.inner().is_empty()) return pos == 0 ? std::optional<size_t>(0) : std::nullopt;
  return s.inner().convert_pos(pos, PosType::Unicode, PosType::Entity);
}

std::vector<TextSpan> text_state_richtext(const TextState& s) {
  std::vector<TextSpan> out;
  for (const StyledRun& run : s.inner().iter_with_styles()) {
    TextSpan span;
    auto bytes = run.text.text.bytes();
    span.text.assign(bytes.begin(), bytes.end());
    for (const auto& [key, set] : run.styles.entries()) {
      if (set.empty()) continue;
      const StyleOp& winner = *set.back();  // the newest by (Lamport, peer)
      if (!winner.is_removal()) span.attributes.emplace(std::string(key.as_str()), winner.value);
    }
    if (!out.empty() && out.back().attributes == span.attributes)
      out.back().text += span.text;
    else if (!span.text.empty())
      out.push_back(std::move(span));
  }
  return out;
}

}  // namespace kesu
