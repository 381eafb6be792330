// Position helpers of the text handler over a text state. Kept apart from
// the document's translation unit: the rich-text element types must not
// meet the delta types in one translation unit.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "kesu/doc/kesu_doc.h"

namespace kesu {

class TextState;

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

}  // namespace kesu
