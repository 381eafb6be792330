// Unblocking inside the core: a peer still in reach is told at once, with a
// key package that asks it to drop its old session; a peer out of reach is
// sent nothing and counts as newly discovered when it comes back; blocking
// and unblocking are idempotent and raise one event each.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "mls/mls_storage.h"

namespace brenvik::testing {
namespace unblock_core_test {

class UnblockCoreTest : public CoreFixture {
 protected:
  void SetUp() override {
    ProtocolConfig c = plaintext_config();
    c.encryption.enabled = true;
    c.encryption.auto_key_exchange = true;
    make_core(c);
    ASSERT_TRUE(
        core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), nullptr).ok());
    ble = add_transport(TransportType::Ble);
    start();
  }
  // Key-package announcements sent since the last call, as (recipient, content).
  std::vector<std::pair<std::string, std::string>> take_key_packages() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Message& m : ble->sent)
      if (m.content.starts_with("__MLS_KEY_PKG__")) out.emplace_back(m.recipient, m.content);
    ble->sent.clear();
    return out;
  }
  std::shared_ptr<FakeTransport> ble;
};

TEST_F(UnblockCoreTest, AnUnblockedNeighbourIsAskedToResetItsSession) {
  core->on_neighbor_discovered("bob", TransportType::Ble);
  auto first = take_key_packages();
  ASSERT_EQ(first.size(), 1u) << "discovery announces us";
  EXPECT_EQ(first[0].second.find("\"session_reset\":true"), std::string::npos);

  ASSERT_TRUE(core->block_user("bob").ok());
  ASSERT_TRUE(core->block_user("bob").ok());
  EXPECT_TRUE(take_key_packages().empty()) << "blocking sends nothing";
  ASSERT_TRUE(core->unblock_user("bob").ok());
  auto reset = take_key_packages();
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].first, "bob");
  EXPECT_NE(reset[0].second.find("\"session_reset\":true"), std::string::npos) << reset[0].second;
  ASSERT_TRUE(core->unblock_user("bob").ok());
  EXPECT_TRUE(take_key_packages().empty()) << "a second unblock does nothing";
  EXPECT_EQ(events_of<event::UserBlocked>().size(), 1u);
  EXPECT_EQ(events_of<event::UserUnblocked>().size(), 1u);

  // Out of reach: nothing now; its next discovery is a first one again.
  ASSERT_TRUE(core->block_user("carol").ok());
  ASSERT_TRUE(core->unblock_user("carol").ok());
  EXPECT_TRUE(take_key_packages().empty());
  core->on_neighbor_discovered("carol", TransportType::Ble);
  auto later = take_key_packages();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].first, "carol");
}

}  // namespace unblock_core_test
}  // namespace brenvik::testing
