// The new-peer batch summary of an import: whether a batch of changes is
// nothing but plain-value writes into root maps that no stored change has
// written, by peers the history has never seen, each peer's changes
// starting at counter 0 without gaps and depending only on the batch. Such
// a batch is concurrent to the whole history and alone decides the maps it
// writes, so the document diffs it from the empty version over the batch
// instead of walking its older history.
#pragma once

#include <optional>
#include <unordered_set>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/change/decoded_ops.h"
#include "kesu/common/container_id.h"
#include "kesu/common/version.h"

namespace kesu {

class OpLog;

struct NewPeerBatchSummary {
  // Per peer of the batch, the counter after its last change.
  VersionVector ends;
  // The root maps the batch writes.
  std::unordered_set<ContainerID> roots;
};

// The batch's end counters and root maps, or none as soon as one condition
// fails. Every op's container must be registered in `log`'s arena (decoding
// registers them). REQUIRES: the caller holds the history for the import;
// the change store's own lock is taken inside. `side`, when given, holds
// the changes' ops (see DecodedOps).
std::optional<NewPeerBatchSummary> summarize_new_peer_batch(OpLog& log,
                                                            const std::vector<Change>& changes,
                                                            const DecodedOps* side = nullptr);

// Test hook: the imports of this process whose state diff took the summary
// road so far; the document counts each one with TEST_note_new_peer_batch_diff.
size_t TEST_new_peer_batch_diffs_taken();
void TEST_note_new_peer_batch_diff();

}  // namespace kesu
