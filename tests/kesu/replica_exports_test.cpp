// The export differential check (replica_differential.h) over fixed seeds:
// replicas that edit every container kind and exchange commits out of
// order, every export mode imported into a fresh document, past versions,
// repeated imports and damaged exports.
#include <gtest/gtest.h>

#include "replica_differential.h"

namespace kesu::replica_exports_test {

TEST(KesuReplicaExports, EveryExportModeReadsAsTheExporter) {
  // 16 and 18 end with heads that share no past.
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 16u, 18u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    replica_differential::SeededChooser ch(seed);
    auto failure = replica_differential::run(ch, 40);
    EXPECT_FALSE(failure.has_value()) << *failure;
  }
}

// An input that chooses nothing leaves every replica empty: each export
// mode of an empty document imports, saves and loads as empty.
TEST(KesuReplicaExports, AnEmptyDocumentReadsAsTheExporterInEveryMode) {
  replica_differential::ByteChooser ch(ByteView{});
  auto failure = replica_differential::run(ch, 40);
  EXPECT_FALSE(failure.has_value()) << *failure;
}

}  // namespace kesu::replica_exports_test
