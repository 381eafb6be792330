// The summary of an import batch made only by peers this document has never
// heard from, writing only root maps: such a batch can be diffed from the
// empty version over its own changes, without the document's older history.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/common/version.h"

namespace kesu {

class SharedArena;

struct NewPeerBatch {
  // Exactly the batch: per peer, the end of its changes.
  VersionVector vv;
  // The names of the root maps the batch writes, each once, in the order
  // first written.
  std::vector<std::string> root_maps;
};

// The summary of `changes` against a history at `known` (the history's
// version), or none when the batch does not qualify: it is empty, the
// history is `shallow`, a peer of the batch already has changes in the
// history, a peer's changes do not start at counter 0 and follow one
// another without gaps, an op writes anything but a plain root map, or a
// dependency lies outside the batch. `arena` turns the ops' containers into
// ids (every container of `changes` is registered there).
std::optional<NewPeerBatch> summarize_new_peer_batch(const std::vector<Change>& changes,
                                                     const VersionVector& known, bool shallow,
                                                     const SharedArena& arena);

// Test hook: how many imports in this process took such a batch's diff
// over the batch alone.
size_t TEST_new_peer_batch_diffs();
// Counts one such import.
void count_new_peer_batch_diff();

}  // namespace kesu
