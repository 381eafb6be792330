// Turns a tracker's diff into the raw diff a text state applies. Kept in a
// file of its own: the rich-text element types must not meet the delta
// types in one translation unit.
#pragma once

#include <memory>
#include <vector>

#include "kesu/tracker/crdt_rope.h"

namespace kesu {

class SharedArena;
class TextState;
struct TextRawDiff;
struct StyleOp;

// `base`: the text at the shallow root the tracker started from, whose
// characters stand behind the placeholder run (none: the history is
// complete, and placeholder content in the diff is a broken invariant).
// `styles`: the styles the tracker's anchors name by index (none: the
// tracker holds no anchor).
std::shared_ptr<const TextRawDiff> text_raw_diff_from_rope(
    const std::vector<CrdtRopeDelta>& d, const SharedArena& arena, const TextState* base = nullptr,
    const std::vector<std::shared_ptr<const StyleOp>>* styles = nullptr);

}  // namespace kesu
