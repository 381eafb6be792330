// Two devices replicating a 1:1 and a group space through the real sync
// glue, driven by the input as a script (../../protocol/data_sync_chaos.h):
// edits, flushes, removals, offers, clock moves, restarts, and frames
// delivered, reordered, duplicated, dropped or damaged. Every document a
// device listed before a restart is listed after it at a version at least
// as new, and, unless a damaged frame forged what a peer said, the replicas
// converge once frames flow.
#include "../../protocol/data_sync_chaos.h"
#include "fuzz_target.h"

namespace data_sync_restarts_fuzz {

BRENVIK_FUZZ_TARGET(data_sync_restarts) {
  auto failure = data_sync_chaos::Script(input).run();
  if (failure) std::fprintf(stderr, "%s\n", failure->c_str());
  brenvik::fuzz::fuzz_check(!failure, "restarts keep listings and replicas converge");
}

}  // namespace data_sync_restarts_fuzz
