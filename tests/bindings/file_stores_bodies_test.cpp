// Closing the library's file stores: the open documents are written first,
// unless the protocol's lock was poisoned, when what they hold may be half
// changed and the stores close without them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "facade_fixture.h"
#include "fake_host.h"
#include "protocol/core/protocol_core.h"
#include "protocol/data/data_component.h"
#include "protocol/persist/persistence.h"
#include "protocol_core_test_access.h"
#include "scratch_dir.h"
#include "util/log.h"

namespace brenvik::ffi {
namespace file_stores_bodies_test {
namespace {

using testing::Device;

struct Roots {
  brenvik::testing::ScratchDir dir{"brenvik-fsb"};
  const std::string& path = dir.path();
};

BrenvikProtocolConfig data_config() {
  BrenvikProtocolConfig c = testing::plain_config("alice");
  c.data_layer_enabled = true;
  return c;
}

Result<void, InterfaceError> open_stores(Device& d, const Roots& r) {
  return body::brenvikprotocol_initialize_mls_with_file_stores(*d, r.path + "/mls",
                                                               r.path + "/state", Bytes(32, 0x5a));
}

TEST(FacadeFileStores, APoisonedCoreClosesItsStoresWithoutWritingItsDocuments) {
  // (lock poisoned before closing, the edit found after reopening)
  for (const auto& [poisoned, found] : {std::pair{false, true}, std::pair{true, false}}) {
    SCOPED_TRACE(poisoned ? "poisoned" : "sound");
    Roots roots;
    ManualClock clock;
    {
      Device a(data_config(), clock);
      ASSERT_TRUE(open_stores(a, roots).ok());
      {
        auto g = (*a).lock_inner();
        ASSERT_TRUE(g.ok());
        auto set = ProtocolCoreTestAccess::data(*(**g)).layer().map_set(
            "chat:1", "notes", "m", "k", DataValue{DataValue::Text{"tent"}});
        ASSERT_TRUE(set.ok()) << set.error().message();
      }
      if (poisoned) (*a).poison_inner_for_test();
      ASSERT_TRUE(body::brenvikprotocol_close_file_stores(*a).ok());
    }
    Device b(data_config(), clock);
    ASSERT_TRUE(open_stores(b, roots).ok()) << "the first object gave up both locks";
    auto g = (*b).lock_inner();
    ASSERT_TRUE(g.ok());
    auto doc = ProtocolCoreTestAccess::data(*(**g)).layer().doc_json("chat:1", "notes");
    const bool has_edit = doc.ok() && doc.value().find("tent") != std::string::npos;
    EXPECT_EQ(has_edit, found);
  }
}

// MLS initialisation binds an instance to one storage: a repeat over the
// same directories (however they are spelled) succeeds at once, one over
// other directories, or over file stores after the host's own providers, is
// refused and opens nothing.
TEST(FacadeFileStores, ARepeatOverAnotherStorageIsRefused) {
  const std::string refusal =
      "Invalid state: initialize_mls_with_file_stores was called again with a different "
      "storage: this instance is bound to the storage of its first initialisation; create a "
      "new instance to use another";
  Roots roots;
  ManualClock clock;
  Device a(data_config(), clock);
  ASSERT_TRUE(open_stores(a, roots).ok());
  ASSERT_TRUE(open_stores(a, roots).ok()) << "the same directories again";
  ASSERT_TRUE(body::brenvikprotocol_initialize_mls_with_file_stores(
                  *a, roots.path + "/mls/", roots.path + "/./state", Bytes(32, 0x5a))
                  .ok())
      << "the same directories spelled otherwise";
  auto other = body::brenvikprotocol_initialize_mls_with_file_stores(
      *a, roots.path + "/other-mls", roots.path + "/other-state", Bytes(32, 0x5a));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().display(), refusal);
  EXPECT_FALSE(std::filesystem::exists(roots.path + "/other-mls"));

  testing::FakeHost host;
  host.register_all();
  Device b(data_config(), clock);
  ASSERT_TRUE(body::brenvikprotocol_initialize_mls(*b, make_proxy<MlsStorageProviderProxy>(1),
                                                   make_proxy<ProtocolStateStorageProviderProxy>(2))
                  .ok());
  auto after_host = open_stores(b, roots);
  ASSERT_FALSE(after_host.ok());
  EXPECT_EQ(after_host.error().display(), refusal);
}

// The shutdown the host guide gives (stop, close_file_stores, release):
// stop writes the clock and the rest and close_file_stores the documents,
// without a warning. The release writes the clock once more, as it always
// does, and the closed store refuses it: one WARN and nothing written, so
// the next object reads what stop wrote.
TEST(FacadeFileStores, TheDocumentedShutdownKeepsEverythingAndTheReleaseWarnsOnce) {
  Roots roots;
  ManualClock clock;
  uint64_t clock_at_stop = 0;
  ScopedLogCapture logs(LogLevel::Warn);
  size_t before_release = 0;
  {
    Device a(data_config(), clock);
    ASSERT_TRUE(open_stores(a, roots).ok());
    ASSERT_TRUE(body::brenvikprotocol_start(*a).ok());
    for (int i = 0; i < 3; ++i)
      (void)body::brenvikprotocol_send_message(*a, "bob", "m", MessagePriority::Medium,
                                               std::nullopt);
    {
      auto g = (*a).lock_inner();
      ASSERT_TRUE(g.ok());
      clock_at_stop = ProtocolCoreTestAccess::lamport_clock(*(**g));
      auto set = ProtocolCoreTestAccess::data(*(**g)).layer().map_set(
          "chat:1", "notes", "m", "k", DataValue{DataValue::Text{"kept"}});
      ASSERT_TRUE(set.ok()) << set.error().message();
    }
    ASSERT_GT(clock_at_stop, 0u);
    const size_t before_stop = logs.entries().size();
    ASSERT_TRUE(body::brenvikprotocol_stop(*a).ok());
    ASSERT_TRUE(body::brenvikprotocol_close_file_stores(*a).ok());
    before_release = logs.entries().size();
    EXPECT_EQ(before_release, before_stop) << "stop and close_file_stores wrote with a warning";
  }
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), before_release + 1);
  const auto& released = entries.back();
  EXPECT_TRUE(released.message.starts_with("Failed to persist Lamport clock")) << released.message;
  EXPECT_NE(released.message.find("is closed"), std::string::npos) << released.message;
  EXPECT_EQ(released.target, persist::ProtocolPersistence::kLogTarget);

  Device b(data_config(), clock);
  ASSERT_TRUE(open_stores(b, roots).ok());
  auto g = (*b).lock_inner();
  ASSERT_TRUE(g.ok());
  EXPECT_GE(ProtocolCoreTestAccess::lamport_clock(*(**g)), clock_at_stop);
  auto doc = ProtocolCoreTestAccess::data(*(**g)).layer().doc_json("chat:1", "notes");
  ASSERT_TRUE(doc.ok());
  EXPECT_NE(doc.value().find("kept"), std::string::npos);
}

}  // namespace
}  // namespace file_stores_bodies_test
}  // namespace brenvik::ffi
