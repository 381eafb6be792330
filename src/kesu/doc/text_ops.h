// Position helpers of the text handler over a text state. Kept apart from
// the document's translation unit: the rich-text element types must not
// meet the delta types in one translation unit.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesu/doc/kesu_doc.h"
#include "kesu/richtext/style.h"

namespace kesu {

class TextState;
class RichtextState;

size_t text_state_len(const TextState& s, TextUnit unit);
// A position in `unit` as a code-point position; none past the end or
// inside a character.
std::optional<size_t> text_state_to_unicode(const TextState& s, size_t pos, TextUnit unit);
// The entity index text typed at code point `pos` goes to (among the style
// anchors there, where the styles' expand rules put it).
size_t text_state_entity_for_insert(TextState& s, size_t pos);
// The entity index of code point position `pos` (after the anchors there);
// none past the end.
std::optional<size_t> text_state_entity_of(const TextState& s, size_t pos);
// The text in runs of uniform style; a key whose winning style is a removal
// is left out.
std::vector<TextSpan> text_state_richtext(const TextState& s);

// ---- positions of a text, attached or detached (`s` null: an empty text) ----

size_t richtext_len(const RichtextState* s, TextUnit unit);
// An index in `from` as an index in `to`: the same index when the units
// are equal; none when either is Entity or the index is past the end; an
// index inside a character is taken as that character's start.
std::optional<size_t> text_translate_pos(const RichtextState* s, size_t index, TextUnit from,
                                         TextUnit to);
// A Bytes or Utf16 position inside a character fails (UTF8InUnicodeCodePoint,
// UTF16InUnicodeCodePoint); other units, and positions past the end (the
// caller checks the bound), pass.
KesuResult<void> text_check_char_boundary(const RichtextState* s, size_t pos, TextUnit unit);
// The text in runs of uniform style; a key whose winning style is a removal
// is left out.
std::vector<TextSpan> richtext_spans(const RichtextState& s);
// The styles text inserted at `pos` takes (a removed style as null).
std::map<std::string, KesuValue> styles_for_insert(RichtextState& s, size_t pos, TextUnit unit);
// What attributes asked of typed text change against the styles it takes
// there: each current key the attributes lack becomes null, each one they
// give another value takes it; then each attribute key not current is added.
TextStyleOverrides style_overrides(const std::map<std::string, KesuValue>& current,
                                   const std::map<std::string, KesuValue>& attrs);

// The flags of a mark of `key` = `value` carries under `config` (null: the
// built-in table): the key's expand behaviour, or for a removal (a null or
// false value) the behaviour of its removal. StyleConfigMissing when the key is not configured.
KesuResult<TextStyleInfo> mark_style_info(const TextStyleConfig* config, std::string_view key,
                                          const KesuValue& value);

}  // namespace kesu
