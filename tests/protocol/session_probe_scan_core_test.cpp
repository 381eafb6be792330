// The confirmation probe scan of a core over a real MLS manager: sessions
// made or deleted through the manager itself, past the core (as the host's
// own MLS calls do), are seen by the next scan although the core keeps its
// last listing of the sessions between scans.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "mls/mls_manager.h"
#include "mls/mls_storage.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace session_probe_scan_core_test {

class ProbeScanCoreTest : public CoreFixture {
 protected:
  void SetUp() override {
    make_core();
    ASSERT_TRUE(
        core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), nullptr).ok());
    ble = add_transport(TransportType::Ble);
    start();
  }
  // A session with a new peer, made by the manager alone; its peer id.
  std::string open_session_past_the_core() {
    auto peer = mls::MlsManager::start_up(std::make_shared<mls::MemoryMlsStorage>(), false, clock);
    EXPECT_TRUE(peer.ok());
    auto kp = peer.value()->generate_key_package(false);
    EXPECT_TRUE(kp.ok());
    const std::string id = peer.value()->user_id();
    auto cell = ProtocolCoreTestAccess::mls_state(*core).manager_handle();
    auto own = cell->read();
    EXPECT_TRUE((*own)->import_key_package(id, kp.value().key_package_data).ok());
    EXPECT_TRUE((*own)->create_session(id).ok());
    return id;
  }
  void delete_session_past_the_core(const std::string& peer) {
    auto cell = ProtocolCoreTestAccess::mls_state(*core).manager_handle();
    auto own = cell->read();
    EXPECT_TRUE((*own)->delete_session(peer).ok());
  }
  size_t probes_sent_to(const std::string& peer) const {
    size_t n = 0;
    for (const Message& m : ble->sent)
      n += m.recipient == peer && m.content == "__MLS_CONFIRM_PROBE__";
    return n;
  }
  void scan() { ProtocolCoreTestAccess::sessions(*core).session_confirmation_probe_scan("test"); }

  std::shared_ptr<FakeTransport> ble;
};

TEST_F(ProbeScanCoreTest, SessionsMadeOrDeletedPastTheCoreAreSeenByTheNextScan) {
  scan();
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*core).probe_due_at().empty());

  const std::string bob = open_session_past_the_core();
  scan();
  EXPECT_EQ(probes_sent_to(bob), 1u) << "a new unconfirmed session is probed at once";
  ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*core).probe_due_at().contains(bob));
  advance_ms(2'000);
  scan();
  EXPECT_EQ(probes_sent_to(bob), 1u) << "not again within 5 s";

  const std::string carol = open_session_past_the_core();
  scan();
  EXPECT_EQ(probes_sent_to(carol), 1u);
  EXPECT_EQ(probes_sent_to(bob), 1u);

  delete_session_past_the_core(bob);
  scan();
  EXPECT_FALSE(ProtocolCoreTestAccess::sessions(*core).probe_due_at().contains(bob))
      << "pruned with its session";
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*core).probe_due_at().contains(carol));
  advance_ms(5'000);
  scan();
  EXPECT_EQ(probes_sent_to(carol), 2u);
  EXPECT_EQ(probes_sent_to(bob), 1u);
}

}  // namespace session_probe_scan_core_test
}  // namespace brenvik::testing
