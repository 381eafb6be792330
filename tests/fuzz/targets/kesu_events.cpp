// Kesu replicas driven by the input's bytes, each keeping a copy of itself
// built from the events it is told alone: random edits on every container
// kind (style marks and empty nested containers included), out-of-order
// deliveries with changes that wait for their dependencies, checkouts,
// edits while checked out and returns to the latest version. After every
// step the copy reads as the document, and every event ends at the
// version the state shows when it is delivered. The check lives in
// tests/kesu/event_differential.h, which the unit tests run over fixed
// seeds.
#include "../../kesu/event_differential.h"
#include "fuzz_target.h"

namespace kesu_events_fuzz {

using namespace brenvik;

BRENVIK_FUZZ_TARGET(kesu_events) {
  kesu::replica_differential::ByteChooser ch(input);
  // Rounds are bounded so that a long input still runs quickly.
  auto failure = kesu::event_differential::run(ch, 64);
  if (failure) std::fprintf(stderr, "%s\n", failure->c_str());
  fuzz::fuzz_check(!failure, "a copy built from events reads as its document");
}

}  // namespace kesu_events_fuzz
