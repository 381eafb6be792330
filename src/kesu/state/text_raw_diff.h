// The raw diff of a text container: entity positions, text runs and style
// anchors as the rich-text state holds them. Kept apart from state_diff.h
// because the rich-text element types must not meet the delta element types
// in one translation unit.
#pragma once

#include <optional>
#include <vector>

#include "kesu/richtext/richtext_tree.h"

namespace kesu {

struct TextRawItem {
  size_t retain = 0;                        // a retain when no value and no delete
  std::optional<RichtextStateChunk> value;  // inserted at the cursor after the delete
  size_t del = 0;                           // entities deleted at the cursor
};

struct TextRawDiff {
  std::vector<TextRawItem> items;
};

}  // namespace kesu
