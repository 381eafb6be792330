// The data layer inside the core: its errors as core errors (code and
// text), its records sealed in the protocol-state storage with the 4 MiB
// record limit, and its events through the core.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "datastore/data_env.h"
#include "datastore/data_layer.h"
#include "datastore/data_storage.h"
#include "mls/mls_storage.h"
#include "protocol/data/data_component.h"
#include "protocol/persist/record_store.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"

namespace data_component_test {

using namespace brenvik;
using datastore::DataOpError;
using datastore::DataStoreError;

TEST(DataErrorMapping, CodesAndTexts) {
  struct Case {
    DataOpError error;
    std::string_view code;
    std::string message;
  } cases[] = {
      {DataOpError::of(DataStoreError::invalid_name("a b", "may only contain A-Z a-z 0-9 . _ -")),
       "invalid_request", "invalid name \"a b\": may only contain A-Z a-z 0-9 . _ -"},
      {DataOpError::of(DataStoreError::value_too_large(5, 4)), "invalid_request",
       "value is 5 bytes, over the 4 byte limit"},
      {DataOpError::of(DataStoreError::position_out_of_range(6, 5)), "invalid_request",
       "position 6 is out of range for length 5"},
      {DataOpError::of(DataStoreError::invalid_attachment("size must not be zero")),
       "invalid_request", "invalid attachment: size must not be zero"},
      {DataOpError::of(DataStoreError::corrupt("bad blob")), "data_corrupt",
       "Document data is corrupt: bad blob"},
      {DataOpError::of(DataStoreError::failed("engine")), "data_corrupt",
       "Document data is corrupt: engine"},
      {DataOpError::with_text(DataOpError::Kind::Disabled, {}), "data_unavailable",
       "Data layer is disabled"},
      {DataOpError::with_text(DataOpError::Kind::NoStorage, {}), "data_unavailable",
       "Data layer has no storage; initialize_mls must run first"},
      {DataOpError::too_large(1048577, 1048576), "data_doc_too_large",
       "Document is 1048577 bytes compacted, over the 1048576 byte cap"},
      {DataOpError::with_text(DataOpError::Kind::Removed, "document s/d was removed"),
       "protocol_state_invalid", "document s/d was removed"},
      {DataOpError::general("failed to persist document delta: x"), "transport_send_failed",
       "failed to persist document delta: x"},
      {DataOpError::with_text(DataOpError::Kind::InvalidRequest,
                              "counter amount must be a finite number"),
       "invalid_request", "counter amount must be a finite number"},
      {DataOpError::with_text(DataOpError::Kind::Serialization, "undecodable document version: y"),
       "serialization_failed", "Serialization error: undecodable document version: y"},
  };
  for (const auto& c : cases) {
    const ProtocolError e = from_data_error(c.error);
    EXPECT_EQ(e.code(), c.code) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
}

class DataComponentTest : public brenvik::testing::CoreFixture {};

TEST_F(DataComponentTest, SealedRecordsAndTheRecordLimit) {
  ProtocolConfig config = brenvik::testing::plaintext_config();
  config.switches.data_layer_enabled = true;
  make_core(config);
  auto provider = std::make_shared<store::MemoryStateStore>();
  auto sealed =
      make_sealed_data_storage(ProtocolCoreTestAccess::persistence(*core).records(), provider);
  // Without the record key a sealed data category is refused.
  EXPECT_FALSE(sealed->store("data_delta_log", "s/d/0000000000000000", Bytes{1}).ok());
  ProtocolCoreTestAccess::persistence(*core).records().install_record_key(Bytes(32, 9));
  EXPECT_TRUE(sealed->store("data_delta_log", "s/d/0000000000000000", Bytes(4'194'304, 1)).ok());
  EXPECT_FALSE(sealed->store("data_delta_log", "s/d/0000000000000001", Bytes(4'194'305, 1)).ok());
  // The provider holds the record sealed; the data layer reads the plaintext.
  auto raw = provider->load("data_delta_log", "s/d/0000000000000000");
  ASSERT_TRUE(raw.ok() && raw->has_value());
  EXPECT_NE(**raw, Bytes(4'194'304, 1));
  auto back = sealed->load("data_delta_log", "s/d/0000000000000000");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->kind, datastore::DataLoad::Kind::Found);
  EXPECT_EQ(back->bytes, Bytes(4'194'304, 1));
  // A record that does not open is dropped.
  ASSERT_TRUE(provider->store("data_docs", "s/d", Bytes(64, 3)).ok());
  auto damaged = sealed->load("data_docs", "s/d");
  ASSERT_TRUE(damaged.ok());
  EXPECT_EQ(damaged->kind, datastore::DataLoad::Kind::Unreadable);
}

TEST_F(DataComponentTest, FlushRaisesDataChangedThroughTheCore) {
  ProtocolConfig config = brenvik::testing::plaintext_config();
  config.switches.data_layer_enabled = true;
  make_core(config);
  auto provider = std::make_shared<store::MemoryStateStore>();
  ProtocolCoreTestAccess::persistence(*core).records().install_record_key(Bytes(32, 9));
  ASSERT_TRUE(ProtocolCoreTestAccess::data(*core).with_storage(provider).ok());
  auto& layer = ProtocolCoreTestAccess::data(*core).layer();
  ASSERT_TRUE(layer.map_set("s", "d", "m", "k", DataValue{DataValue::Int{1}}).ok());
  start();
  ASSERT_TRUE(layer.flush("s", "d").ok());
  ASSERT_EQ(events_of<event::DataChanged>().size(), 1u);
  EXPECT_EQ(events_of<event::DataChanged>()[0].doc_id, "d");
  EXPECT_EQ(provider->count("data_delta_log"), 1u);
  ASSERT_TRUE(layer.remove_doc("s", "d").ok());
  ASSERT_EQ(events_of<event::DataDocRemoved>().size(), 1u);
  EXPECT_EQ(events_of<event::DataDocRemoved>()[0].by, DocRemovalOrigin::Local);
}

// On the protocol-state storage, as with one installed for data, a peer's
// change stores the space's listing only when the stored record may not hold
// it: not again for the next change, but again once the record key changed.
TEST_F(DataComponentTest, ImportedChangesStoreTheListingAgainOnlyUnderANewKey) {
  ProtocolConfig config = brenvik::testing::plaintext_config();
  config.switches.data_layer_enabled = true;
  make_core(config);
  auto provider = std::make_shared<store::MemoryStateStore>();
  ASSERT_TRUE(
      core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), provider).ok());
  auto& records = ProtocolCoreTestAccess::persistence(*core).records();
  ASSERT_TRUE(records.has_record_key());
  auto& layer = ProtocolCoreTestAccess::data(*core).layer();
  // The peer: a layer of its own whose flushed deltas are the changes.
  struct PeerEnv : datastore::DetachedDataEnv {
    using DetachedDataEnv::DetachedDataEnv;
    Bytes delta;
    void push_local_delta(const std::string&, const std::string&, ByteView d,
                          const std::optional<std::string>&) override {
      delta.assign(d.begin(), d.end());
    }
  } peer_env(make_sealed_data_storage(records, std::make_shared<store::MemoryStateStore>()));
  datastore::DataLayer peer(true, peer_env);
  int64_t n = 0;
  auto import_next = [&] {
    ASSERT_TRUE(peer.map_set("s", "x", "m", "k", DataValue{DataValue::Int{++n}}).ok());
    ASSERT_TRUE(peer.flush("s", "x").ok());
    auto change = layer.import_remote_change("s", "x", peer_env.delta);
    ASSERT_TRUE(change.ok());
    EXPECT_EQ(*change, datastore::RemoteChange::Imported);
  };
  // Each store seals afresh under a new nonce: equal sealed bytes mean the
  // record was not stored again.
  auto sealed_listing = [&] { return **provider->load("data_spaces", "s"); };
  auto listing = [&] {
    auto back = make_sealed_data_storage(records, provider)->load("data_spaces", "s");
    EXPECT_TRUE(back.ok() && back->kind == datastore::DataLoad::Kind::Found);
    return std::string(back->bytes.begin(), back->bytes.end());
  };
  import_next();
  const Bytes first = sealed_listing();
  EXPECT_EQ(listing(), R"({"docs":["x"]})");
  import_next();
  EXPECT_EQ(sealed_listing(), first);
  records.install_record_key(Bytes(32, 5));
  import_next();
  EXPECT_NE(sealed_listing(), first);
  EXPECT_EQ(listing(), R"({"docs":["x"]})");
}

// The replication record on the protocol-state storage loads as stored, and
// once the record key changed as the storage then gives it: sealed under the
// old key it no longer opens, so it counts as the empty record.
TEST_F(DataComponentTest, ReplicationRecordLoadsAsStoredUntilTheKeyChanges) {
  ProtocolConfig config = brenvik::testing::plaintext_config();
  config.switches.data_layer_enabled = true;
  make_core(config);
  auto provider = std::make_shared<store::MemoryStateStore>();
  ASSERT_TRUE(
      core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), provider).ok());
  auto& layer = ProtocolCoreTestAccess::data(*core).layer();
  const datastore::SyncRecord stored{"fp", {"q"}};
  ASSERT_TRUE(layer.store_sync_record("s", stored).ok());
  EXPECT_EQ(layer.load_sync_record("s"), stored);
  ProtocolCoreTestAccess::persistence(*core).records().install_record_key(Bytes(32, 5));
  EXPECT_EQ(layer.load_sync_record("s"), datastore::SyncRecord{});
  EXPECT_FALSE(*provider->load("data_sync", "s")) << "the unreadable record is dropped";
}

}  // namespace data_component_test
