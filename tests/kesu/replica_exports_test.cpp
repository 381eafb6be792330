// The export differential check (replica_differential.h) over fixed seeds:
// replicas that edit every container kind and exchange commits out of
// order, every export mode imported into a fresh document, past versions,
// repeated imports and damaged exports.
#include <gtest/gtest.h>

#include "replica_differential.h"

namespace kesu::replica_exports_test {

TEST(KesuReplicaExports, EveryExportModeReadsAsTheExporter) {
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    replica_differential::SeededChooser ch(seed);
    auto failure = replica_differential::run(ch, 40);
    EXPECT_FALSE(failure.has_value()) << *failure;
  }
}

}  // namespace kesu::replica_exports_test
