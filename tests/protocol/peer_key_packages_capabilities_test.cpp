#include <gtest/gtest.h>

#include "protocol/key_packages/peer_key_packages.h"

namespace brenvik {
namespace {

// What the group and data roads ask of a peer's data-layer versions: the
// versions it announced and the ones a group vouched for count alike, and
// version 6 counts only beside version 2.
TEST(PeerKeyPackagesCapabilities, DataVersionsCountAnnouncedAndAttestedAlike) {
  struct Case {
    const char* name;
    VersionList announced;
    VersionList attested;
    bool knows_v2;
    VersionList named;
    bool lacks_group_carriage;
  };
  const Case cases[] = {
      {"nothing known", {}, {}, false, {}, false},
      {"announced v1 only", {1}, {}, false, {}, true},
      {"announced v2", {1, 2}, {}, true, {2}, true},
      {"announced v2 and v6", {1, 2, 6}, {}, true, {2, 6}, false},
      {"attested v2", {}, {2}, true, {2}, false},
      {"attested v2 and v6", {}, {2, 6}, true, {2, 6}, false},
      {"announced v1, attested v6", {1}, {6}, false, {}, false},
      {"announced v6 without v2", {6}, {}, false, {}, false},
      {"announced v2, attested v6", {2}, {6}, true, {2, 6}, false},
  };
  const PeerKeyPackages::Switches on{true, true, true};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerKeyPackages k;
    PeerCapabilities caps;
    caps.data_versions = c.announced;
    caps.attested_data_versions = c.attested;
    k.restore_capabilities("ann", caps, on);
    EXPECT_EQ(k.data_known("ann", 2), c.knows_v2);
    EXPECT_EQ(k.known_data_versions("ann"), c.named);
    EXPECT_EQ(k.lacks_group_carriage("ann"), c.lacks_group_carriage);
    // Another peer learns nothing from it.
    EXPECT_FALSE(k.data_known("bob", 2));
    EXPECT_TRUE(k.known_data_versions("bob").empty());
  }
}

}  // namespace
}  // namespace brenvik
