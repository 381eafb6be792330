// The stored side of the peers' key packages: where a group addition finds
// a package (table, record; never an imported contact package), what
// dropping one removes, which packages count as held, and the capability record a
// group's attestation writes.
#include <gtest/gtest.h>

#include <memory>

#include "mls/mls_manager.h"
#include "mls/mls_storage.h"
#include "persist_test_support.h"
#include "protocol/config/protocol_config.h"
#include "protocol/key_packages/peer_key_package_records.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/persist/persistence.h"
#include "protocol/records/key_package_payload.h"

namespace brenvik::testing {
namespace {

constexpr uint64_t kNowMs = 1'700'000'000'000;

class KeyPackageRecords : public ::testing::Test {
 protected:
  KeyPackageRecords() : persist(clock.monotonic()) {
    persist.records().install_record_key(Bytes(32, 0x44));
    switches.rich_payloads_enabled = true;
    switches.data_layer_enabled = true;
  }
  void store_record(const std::string& peer, Bytes data, uint64_t expires_ms) {
    persist.store_peer_key_package(storage.get(), peer, ReceivedKeyPackage{data, expires_ms});
  }
  bool record_stored(const std::string& peer) {
    return raw->peek(persist::category::kPeerKeyPackages, peer).has_value();
  }
  // A manager whose storage holds a contact package the host imported.
  void import_contact_package(const std::string& peer, Bytes data) {
    auto secure = std::make_shared<mls::MemoryMlsStorage>();
    ASSERT_TRUE(secure->store(mls::kContactKeyPackageType, peer, data).ok());
    contact_storage = secure;
    mls.install(mls::MlsManager::start_up(secure, false).value());
  }

  ManualClock clock{int64_t(kNowMs) * 1'000'000};
  std::shared_ptr<FaultyStateStore> raw = std::make_shared<FaultyStateStore>();
  std::shared_ptr<ProtocolStateStorage> storage = raw;
  std::shared_ptr<mls::MemoryMlsStorage> contact_storage;
  persist::ProtocolPersistence persist;
  PeerKeyPackages table;
  MlsState mls;
  FeatureSwitches switches;
  PeerKeyPackageRecords records{table, persist, storage, mls, clock, switches};
};

// Only a package the peer sent serves an addition: a contact package the
// host imported is the manual road's, and the invite then finds none.
TEST_F(KeyPackageRecords, GroupAdditionUsesOnlyWhatThePeerSent) {
  EXPECT_FALSE(records.for_group_addition("ann").has_value()) << "nothing anywhere";

  import_contact_package("ann", Bytes{9, 9});
  EXPECT_FALSE(records.for_group_addition("ann").has_value()) << "an imported package";

  // An expired record still serves: the addition checks the window itself.
  store_record("ann", Bytes{5}, kNowMs - 1);
  auto stored = records.for_group_addition("ann");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->key_package_data, Bytes{5});
  EXPECT_EQ(stored->local_expires_at_ms, kNowMs - 1);
  EXPECT_EQ(table.size(), 0u) << "what storage holds is not cached by the lookup";

  (void)table.put("ann", ReceivedKeyPackage{Bytes{1}, kNowMs + 10});
  EXPECT_EQ(records.for_group_addition("ann")->key_package_data, Bytes{1});
}

// A spend is written at once, beside what an earlier run wrote of the same
// peer (memory may no longer hold it): a later run refuses every one of
// them, and the package leaves the table and storage.
TEST_F(KeyPackageRecords, SpendIsWrittenWithTheMarksAnEarlierRunStored) {
  persist.store_spent_key_packages(storage.get(), "ann",
                                   std::vector{SpentKeyPackage{crypto::sha256(Bytes{7}), kNowMs}});
  store_record("ann", Bytes{8}, kNowMs + 10);
  (void)table.put("ann", ReceivedKeyPackage{Bytes{8}, kNowMs + 10});
  records.spend("ann", Bytes{8});
  EXPECT_EQ(table.find("ann"), nullptr);
  EXPECT_FALSE(record_stored("ann"));

  PeerKeyPackages next;
  persist::LaunchDeleteBudget budget;
  persist.restore_spent_key_packages(storage.get(), next, budget, kNowMs);
  EXPECT_TRUE(next.spent("ann", Bytes{7}));
  EXPECT_TRUE(next.spent("ann", Bytes{8}));
  // A copy of a spent package serves no addition, from the table or storage.
  store_record("ann", Bytes{7}, kNowMs + 10);
  EXPECT_FALSE(records.for_group_addition("ann").has_value());
  (void)table.put("ann", ReceivedKeyPackage{Bytes{8}, kNowMs + 10});
  EXPECT_FALSE(records.for_group_addition("ann").has_value());
}

TEST_F(KeyPackageRecords, DropRemovesTheRecordOnlyWhenAskedAndNeverTheImportedPackage) {
  import_contact_package("ann", Bytes{9});
  store_record("ann", Bytes{5}, kNowMs + 10);
  (void)table.put("ann", ReceivedKeyPackage{Bytes{1}, kNowMs + 10});

  records.drop("ann", /*delete_record=*/false);
  EXPECT_EQ(table.find("ann"), nullptr);
  EXPECT_TRUE(record_stored("ann"));

  records.drop("ann", /*delete_record=*/true);
  EXPECT_FALSE(record_stored("ann"));
  EXPECT_FALSE(records.for_group_addition("ann").has_value());
  EXPECT_TRUE(contact_storage->load(mls::kContactKeyPackageType, "ann").value().has_value())
      << "the manual road's package is not the invitation's to spend";
}

TEST_F(KeyPackageRecords, HeldMeansUnexpiredInTableOrOnStorage) {
  (void)table.put("ann", ReceivedKeyPackage{Bytes{1}, kNowMs + 1});
  EXPECT_TRUE(records.held("ann"));

  (void)table.put("bob", ReceivedKeyPackage{Bytes{1}, kNowMs});
  store_record("bob", Bytes{2}, kNowMs + 1);
  EXPECT_TRUE(records.held("bob")) << "an expired table entry falls back to storage";
  EXPECT_EQ(table.find("bob")->key_package_data, Bytes{1}) << "storage does not refill the table";

  store_record("cat", Bytes{3}, kNowMs);
  EXPECT_FALSE(records.held("cat"));
  EXPECT_FALSE(record_stored("cat")) << "an expired stored package is deleted when read";
  EXPECT_FALSE(records.held("dan"));
}

TEST_F(KeyPackageRecords, AttestedVersionsJoinTheCapabilityRecord) {
  const std::string_view caps = persist::category::kPeerCapabilities;
  PeerCapabilities announced_ann;
  announced_ann.data_versions = {1};
  raw->poke(caps, "ann", as_bytes(announced_ann.to_json()));
  records.record_attested_versions("ann", {2, 6, 1, 3, 4, 5, 7, 8, 9}, /*rich=*/false);
  EXPECT_TRUE(table.data_attested("ann", 2));
  EXPECT_TRUE(table.data_attested("ann", 6));
  auto stored = raw->peek(caps, "ann");
  ASSERT_TRUE(stored.has_value());
  auto record = PeerCapabilities::from_json(*stored);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->data_versions, (VersionList{1})) << "what the peer announced stays";
  EXPECT_EQ(record->attested_data_versions, (VersionList{2, 6, 1, 3, 4, 5, 7, 8}));

  // A record that cannot be read this session is not overwritten.
  raw->load_error[std::string(caps)] =
      storage_error(StateStorageError::Kind::Load, "provider down");
  records.record_attested_versions("bob", {1}, /*rich=*/true);
  EXPECT_TRUE(table.rich_known("bob"));
  raw->load_error.clear();
  EXPECT_FALSE(raw->peek(caps, "bob").has_value());

  // Nothing to write for a peer whose own announcement already says it.
  KeyPackagePayload announced;
  announced.rich_versions = {1};
  (void)table.record_capabilities("cat", announced, {false, true, true});
  records.record_attested_versions("cat", {1}, /*rich=*/true);
  EXPECT_FALSE(raw->peek(caps, "cat").has_value());
}

}  // namespace
}  // namespace brenvik::testing
