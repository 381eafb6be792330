// Kesu replicas driven by the input's bytes: random edits on every
// container kind, commits delivered out of order with duplicates, every
// export mode imported into a fresh document and compared with the
// exporter, snapshots of past versions against checkouts, repeated imports,
// and damaged exports imported into a document that holds data. The whole
// check lives in tests/kesu/replica_differential.h, which the unit tests
// run over fixed seeds.
#include "../../kesu/replica_differential.h"
#include "fuzz_target.h"

namespace kesu_replicas_fuzz {

using namespace brenvik;

BRENVIK_FUZZ_TARGET(kesu_replicas) {
  kesu::replica_differential::ByteChooser ch(input);
  // Rounds are bounded so that a long input still runs quickly.
  auto failure = kesu::replica_differential::run(ch, 48);
  if (failure) std::fprintf(stderr, "%s\n", failure->c_str());
  fuzz::fuzz_check(!failure, "every export reads as its exporter");
}

}  // namespace kesu_replicas_fuzz
