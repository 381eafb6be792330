/*
 * Converts text positions between byte, UTF-16, code-point and entity units, reads text as styled
 * runs, and works out which styles inserted text takes. The unit conversions pivot on the
 * code-point position. The free functions take no lock: the TextHandler methods at the end reach
 * the state under the document's lock, or hand a detached text its own path, and pass it down.
 * Inserting with attributes reads the styles in force at the place and returns how the requested
 * attributes differ from them.
 */
#include "kesu/doc/text_ops.h"

#include "kesu/doc/detached_text.h"
#include "kesu/doc/detached_value.h"
#include "kesu/doc/doc_inner.h"
#include "kesu/doc/position_error.h"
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
    case TextUnit::Entity:
      return PosType::Entity;
    case TextUnit::Unicode:
    case TextUnit::Event:
      break;
  }
  return PosType::Unicode;
}

// Units whose positions are code-point positions.
bool counts_code_points_only(TextUnit u) {
  return u == TextUnit::Unicode || u == TextUnit::Event;
}

}  // namespace

// Must stay in step with pos_type: text_state_to_unicode checks its bound with this length and
// converts with that mapping, so both have to treat Event as code points.
size_t text_state_len(const TextState& s, TextUnit unit) {
  switch (unit) {
    case TextUnit::Bytes:
      return s.len_utf8();
    case TextUnit::Utf16:
      return s.len_utf16();
    case TextUnit::Entity:
      return s.len_entity();
    case TextUnit::Unicode:
    case TextUnit::Event:
      break;
  }
  return s.len_unicode();
}

std::optional<size_t> text_state_to_unicode(const TextState& s, size_t pos, TextUnit unit) {
  // A position equal to the length passes, since the end of the text is a place too.
  if (pos > text_state_len(s, unit)) return std::nullopt;
  PosType from = pos_type(unit);
  if (from == PosType::Unicode) return pos;
  auto u = s.inner().convert_pos(pos, from, PosType::Unicode);
  if (!u) return std::nullopt;
  // Every entity position is a place: an anchor's is the code point after it.
  if (from == PosType::Entity) return u;
  // convert_pos maps a place inside a character to its start: refuse those.
  auto back = s.inner().convert_pos(*u, PosType::Unicode, from);
  // With the text "é" in bytes, position 1 maps to code point 0 and back to byte 0, so it is
  // refused; position 2 maps to code point 1 and back to 2, so it is accepted.
  if (!back || *back != pos) return std::nullopt;
  return u;
}

size_t text_state_entity_for_insert(TextState& s, size_t pos) {
  if (s.inner().is_empty()) return 0;
  return s.inner().entity_index_for_text_insert(pos, PosType::Unicode).first;
}

std::optional<size_t> text_state_entity_of(const TextState& s, size_t pos) {
  // An empty text has the single position 0; any other is refused here, while
  // text_state_entity_for_insert answers 0 whatever position it is given.
  if (s.inner().is_empty()) return pos == 0 ? std::optional<size_t>(0) : std::nullopt;
  return s.inner().convert_pos(pos, PosType::Unicode, PosType::Entity);
}

std::vector<TextSpan> text_state_richtext(const TextState& s) {
  return richtext_spans(s.inner());
}

std::vector<TextSpan> richtext_spans(const RichtextState& s) {
  std::vector<TextSpan> out;
  for (const StyledRun& run : s.iter_with_styles()) {
    TextSpan span;
    auto bytes = run.text.text.bytes();
    span.text.assign(bytes.begin(), bytes.end());
    for (const auto& [key, set] : run.styles.entries()) {
      if (set.empty()) continue;
      const StyleOp& winner = *set.back();  // the newest by (Lamport, peer)
      if (!winner.is_removal()) span.attributes.emplace(std::string(key.as_str()), winner.value);
    }
    // Attributes are compared after removals and superseded ops are dropped, so a bold "ab"
    // followed by a "c" that is bold with a removed italic becomes one span "abc". A run without
    // text never opens a span.
    if (!out.empty() && out.back().attributes == span.attributes)
      out.back().text += span.text;
    else if (!span.text.empty())
      out.push_back(std::move(span));
  }
  return out;
}

size_t richtext_len(const RichtextState* s, TextUnit unit) {
  return s ? s->len(pos_type(unit)) : 0;
}

std::optional<size_t> text_translate_pos(const RichtextState* s, size_t index, TextUnit from,
                                         TextUnit to) {
  // Equal units return before any bound check, so an index past the end comes back unchanged, and
  // Entity to Entity succeeds.
  if (from == to) return index;
  if (from == TextUnit::Entity || to == TextUnit::Entity) return std::nullopt;
  // For a null state the length is 0, so only index 0 gets beyond this line; the null branches
  // below rely on that.
  if (index > richtext_len(s, from)) return std::nullopt;
  // Through the code-point position: the event unit counts code points.
  size_t u = index;
  if (!counts_code_points_only(from)) {
    if (!s) return index;  // 0: the only position of an empty text
    auto c = s->convert_pos(index, pos_type(from), PosType::Unicode);
    if (!c) return std::nullopt;
    u = *c;
  }
  if (counts_code_points_only(to)) return u;
  if (!s) return u;
  return s->convert_pos(u, PosType::Unicode, pos_type(to));
}

KesuResult<void> text_check_char_boundary(const RichtextState* s, size_t pos, TextUnit unit) {
  if (unit != TextUnit::Bytes && unit != TextUnit::Utf16) return {};
  const size_t len = richtext_len(s, unit);
  if (pos > len) return {};
  // No character of the text takes more than one unit.
  if (len == richtext_len(s, TextUnit::Unicode)) return {};
  // The translation rounds down to a character's start, so only a boundary survives the round
  // trip. For a character stored as a UTF-16 surrogate pair, position 1 goes to code point 0 and
  // back to 0, which fails.
  if (auto u = text_translate_pos(s, pos, unit, TextUnit::Unicode))
    if (auto back = text_translate_pos(s, *u, TextUnit::Unicode, unit); back && *back == pos)
      return {};
  return Err(KesuError::in_code_point(unit == TextUnit::Bytes
                                          ? KesuErrorKind::UTF8InUnicodeCodePoint
                                          : KesuErrorKind::UTF16InUnicodeCodePoint,
                                      pos));
}

// With current {bold: true, color: red} and attributes {color: blue, link: x}, the result is bold
// null, color blue, link x. A key with the same value on both sides yields nothing.
TextStyleOverrides style_overrides(const std::map<std::string, KesuValue>& current,
                                   const std::map<std::string, KesuValue>& attrs) {
  TextStyleOverrides out;
  for (const auto& [key, value] : current) {
    auto it = attrs.find(key);
    if (it == attrs.end())
      out.emplace_back(key, KesuValue());
    else if (!(it->second == value))
      out.emplace_back(key, it->second);
  }
  for (const auto& [key, value] : attrs)
    if (!current.contains(key)) out.emplace_back(key, value);
  return out;
}

KesuResult<TextStyleInfo> mark_style_info(const TextStyleConfig* config, std::string_view key,
                                          const KesuValue& value) {
  const TextStyleConfig& c = config ? *config : TextStyleConfig::builtin();
  InternalString k(key);
  auto info = c.info_for(k, removes_style(value));
  if (!info) return Err(KesuError::style_config_missing(std::move(k)));
  return *info;
}

std::map<std::string, KesuValue> styles_for_insert(RichtextState& s, size_t pos, TextUnit unit) {
  std::map<std::string, KesuValue> out;
  if (s.is_empty() || !s.style_ranges()) return out;
  // An entity position is taken as the exact place, so the expand rules are consulted only for the
  // other units.
  size_t entity = pos;
  if (unit != TextUnit::Entity) {
    auto u = text_translate_pos(&s, pos, unit, TextUnit::Unicode);
    // A position that can't be translated gives no styles rather than an error, so callers check
    // the bound themselves.
    if (!u) return out;
    entity = s.entity_index_for_text_insert(*u, PosType::Unicode).first;
  }
  const Styles styles = StyleRangeMap::styles_at(s.style_ranges(), entity);
  for (const auto& [key, set] : styles.entries()) {
    if (set.empty()) continue;
    const StyleOp& last = *set.back();  // the newest by (Lamport, peer)
    // Unlike richtext_spans, a removed style stays in the map as null, so style_overrides still
    // sees its key as current.
    out.emplace(std::string(key.as_str()), last.is_removal() ? KesuValue() : last.value);
  }
  return out;
}

// ---- the text handler's position interface ----------------------------------

namespace {

// The text's rich-text state, null when it has none or is empty.
const RichtextState* attached_text(DocInner& d, ContainerIdx idx) REQUIRES(d.mu) {
  // The pointer leads into the document's store, so it may be used only while the caller holds the
  // lock. A failed lookup or a container of another type is treated as an empty text.
  auto found = d.state->store().get_state(idx);
  const ContainerState* cs = found.ok() ? *found : nullptr;
  const auto* ts = cs ? std::get_if<TextState>(cs) : nullptr;
  if (!ts || ts->len_entity() == 0) return nullptr;
  return &ts->inner();
}

}  // namespace

std::optional<size_t> TextHandler::translate_pos(size_t index, TextUnit from, TextUnit to) const {
  if (local_) return detached::text_translate_pos(*local_, index, from, to);
  // A plain DocLock stops the call on a poisoned document, as this return type has no room for an
  // error; check_char_boundary asks the lock to report it and returns it instead.
  DocLock g(*doc_);
  return text_translate_pos(attached_text(*doc_, idx_), index, from, to);
}

KesuResult<void> TextHandler::check_char_boundary(size_t pos, TextUnit unit) const {
  if (local_) return detached::text_check_char_boundary(*local_, pos, unit);
  DocLock g(*doc_, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  return text_check_char_boundary(attached_text(*doc_, idx_), pos, unit);
}

KesuResult<TextStyleOverrides> TextHandler::insert_with_attr(
    size_t pos, std::string_view text, const std::map<std::string, KesuValue>& attrs,
    TextUnit unit) {
  // Empty text succeeds before any check, so even a position past the end is accepted.
  if (text.empty()) return TextStyleOverrides{};
  // The styles text typed here takes, read where the insert puts it (the
  // expand rules place it among the anchors there).
  std::map<std::string, KesuValue> current;
  if (!local_) {
    // Read and inserted under one hold of the lock, into one transaction:
    // no edit of another thread comes between.
    if (auto r = insert_attached(pos, text, unit, &current); !r.ok())
      return Err(std::move(r).error());
    return style_overrides(current, attrs);
  }
  {
    brenvik::MutexLock g(local_->mu);
    const RichtextState* rs = std::get<DetachedText>(local_->v).state();
    const size_t len = richtext_len(rs, unit);
    // The bound comes first because the boundary check lets positions past the end through. Entity
    // positions skip both tests here.
    if (unit != TextUnit::Entity && pos > len) return Err(out_of_bound_at(pos, len));
    if (auto r = text_check_char_boundary(rs, pos, unit); !r.ok()) return Err(std::move(r).error());
    // Finding the place only moves the state's cursor cache.
    if (rs) current = styles_for_insert(const_cast<RichtextState&>(*rs), pos, unit);
  }
  // The styles have to be read before this insert, which changes the text they are looked up in.
  if (auto r = insert(pos, text, unit); !r.ok()) return Err(std::move(r).error());
  return style_overrides(current, attrs);
}

}  // namespace kesu
