// The event property of tests/kesu/event_differential.h over fixed seeds:
// replicas that edit, exchange out of order, check out, edit while checked
// out and come back keep copies built from their events that read as the
// documents, and every event ends at the state's version.
#include <gtest/gtest.h>

#include "event_differential.h"

namespace kesu {
namespace event_property_test {

TEST(EventProperty, CopiesBuiltFromEventsReadAsTheirDocuments) {
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    replica_differential::SeededChooser ch(seed);
    auto failure = event_differential::run(ch, 60);
    EXPECT_FALSE(failure) << *failure;
  }
}

}  // namespace event_property_test
}  // namespace kesu
