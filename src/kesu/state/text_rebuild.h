// Applying a large, dense raw diff to unstyled text by one linear rebuild:
// the old elements and the diff are walked together into a new element list,
// from which a fresh tree is built. k tree operations cost about k descents
// of log n each; the rebuild costs one pass over n nodes plus the diff, so it
// wins when many items land close together.
#pragma once

#include <cstdint>
#include <vector>

#include "kesu/common/error.h"
#include "kesu/state/text_raw_diff.h"

namespace kesu {

// How a raw diff is applied to loaded text.
enum class TextDiffMethod : uint8_t { ItemByItem, Rebuild };

// The cost rule. `changed` counts the diff's deleting items plus its items
// inserting non-empty text, `covered` the entities the diff retains, inserts
// and deletes, `nodes` the tree's leaves plus internal nodes. Rebuild when
// there are more than 255 changed items, at most 32 covered entities per
// changed item, and changed x bit_length(nodes) >= 4 x (nodes + changed).
TextDiffMethod text_diff_method(uint64_t changed, uint64_t covered, uint64_t nodes);

// The rule's inputs read off a diff.
struct TextDiffShape {
  uint64_t changed = 0;
  uint64_t covered = 0;
  // An item inserts a style anchor: such a diff is always applied item by item.
  bool inserts_anchor = false;
};
TextDiffShape text_diff_shape(const TextRawDiff& d);

// The element list of `tree` after `d`. Retains copy entities (cutting
// the first and last text run where needed), deletes skip them, inserted
// anchors and non-empty runs are appended; runs that continue each other are
// joined. A retain or delete past the end is an error ("Delta retain exceeds
// source length", "Delta delete exceeds source length") and `tree` is not
// changed, so the caller keeps its state.
KesuResult<std::vector<RichtextStateChunk>> rebuild_text_elements(const RichtextTree& tree,
                                                                  const TextRawDiff& d);

}  // namespace kesu
