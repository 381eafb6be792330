// Turns a tracker's diff into the raw diff a text state applies. Kept in a
// file of its own: the rich-text element types must not meet the delta
// types in one translation unit.
#pragma once

#include <memory>
#include <vector>

#include "kesu/common/bytes_slice.h"
#include "kesu/common/id.h"
#include "kesu/tracker/crdt_rope.h"

namespace kesu {

class SharedArena;
class TextState;
struct TextRawDiff;
struct StyleOp;

// The text of one insert op a diff may bring back: the op's first id, where
// its text lies in the arena's Unicode count, and its bytes (a view of the
// arena's own buffer, as the arena hands it out).
struct KnownText {
  ID id;
  uint32_t unicode_start = 0;
  uint32_t unicode_len = 0;
  BytesSlice bytes;
};

// `base`: the text at the shallow root the tracker started from, whose
// characters stand behind the placeholder run (none: the history is
// complete, and placeholder content in the diff is a broken invariant).
// `styles`: the styles the tracker's anchors name by index (none: the
// tracker holds no anchor). `known`: ops whose text is at hand (an import's
// new ops); an insert lying inside one of them takes its bytes from the op
// instead of looking them up in the arena, which gives the same view.
std::shared_ptr<const TextRawDiff> text_raw_diff_from_rope(
    const std::vector<CrdtRopeDelta>& d, const SharedArena& arena, const TextState* base = nullptr,
    const std::vector<std::shared_ptr<const StyleOp>>* styles = nullptr,
    const std::vector<KnownText>* known = nullptr);

// Tests turn the known ops' text off to compare it with the arena's road.
void TEST_set_known_import_text(bool on);

}  // namespace kesu
