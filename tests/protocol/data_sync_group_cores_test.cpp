// Member offers of a group space between protocol cores: devices with the
// data layer on hand each other key packages (which announce their data
// capability) over a hub, form a group through an invite and its Welcome,
// and then see each other again. The inviter offers the group's versions to
// the member it added, the member to the inviter whose Welcome it took, and
// a member seen again is offered them at most once per offer period. While a
// member's capability is unknown the group is held closed and that member is
// sent a key package as a probe at most once per period, however often the
// offers are triggered.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core_test_support.h"
#include "group_devices.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/records/key_package_payload.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"

namespace brenvik::testing {
namespace data_sync_group_cores_test {

struct Device {
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<HubTransport> link;
  std::shared_ptr<store::MemoryStateStore> state = std::make_shared<store::MemoryStateStore>();
  std::shared_ptr<mls::MemoryMlsStorage> secure = std::make_shared<mls::MemoryMlsStorage>();
  std::string id;

  datastore::DataLayer& layer() { return ProtocolCoreTestAccess::data(*core).layer(); }
  DataSync& sync() { return ProtocolCoreTestAccess::data(*core).sync(); }
};

class DataSyncGroupCores : public ::testing::Test {
 protected:
  Device& add() {
    auto d = std::make_unique<Device>();
    d->link = std::make_shared<HubTransport>();
    launch(*d);
    devices.push_back(std::move(d));
    return *devices.back();
  }
  // A new core over the device's storages, as after a restart of the app.
  void launch(Device& d) {
    d.core.reset();
    ProtocolConfig c = plaintext_config();
    c.switches.data_layer_enabled = true;
    d.core = ProtocolCore::create(std::move(c), clock).value();
    EXPECT_TRUE(d.core->restore_protocol_state(d.secure, d.state).ok());
    d.core->register_transport(TransportType::Internet, d.link);
    EXPECT_TRUE(d.core->start().ok());
    d.id = d.core->local_user_id();
  }
  Device* find(const std::string& id) {
    for (auto& d : devices)
      if (d->id == id) return d.get();
    return nullptr;
  }
  // Carries every message to its recipient until nothing is left to send,
  // counting the key packages each device sent to each other one. A message
  // that `lost` names is counted and dropped.
  void pump() {
    for (int round = 0; round < 64; ++round) {
      size_t moved = 0;
      for (auto& from : devices) {
        std::vector<Message> out;
        out.swap(from->link->outbound);
        for (Message& m : out) {
          if (m.content.starts_with(kKeyPackageMarker)) ++key_packages[{from->id, m.recipient}];
          Device* to = find(m.recipient);
          if (to == nullptr || (lost && lost(from->id, m.recipient))) continue;
          to->link->inbound.push_back(std::move(m));
          ++moved;
        }
      }
      for (auto& d : devices) d->core->drain_received();
      if (moved == 0) return;
    }
    ADD_FAILURE() << "the hub never went quiet";
  }
  void hand_key_package(Device& from, Device& to) {
    ASSERT_TRUE(ProtocolCoreTestAccess::secure(*from.core).send_key_package(to.id, false).ok());
    pump();
  }
  // Offers of document versions of `space` logged with `cause`.
  size_t offers(const std::string& space, std::string_view cause) const {
    size_t n = 0;
    for (const auto& e : logs.entries())
      n += e.message.starts_with("Offering document versions") &&
           e.message.find(space) != std::string::npos && e.message.find(cause) != std::string::npos;
    return n;
  }

  ManualClock clock;
  ScopedLogCapture logs{LogLevel::Debug};
  std::vector<std::unique_ptr<Device>> devices;
  std::map<std::pair<std::string, std::string>, size_t> key_packages;
  std::function<bool(const std::string& from, const std::string& to)> lost;
};

TEST_F(DataSyncGroupCores, AddedJoinedAndRediscoveredMembersAreOfferedOncePerPeriod) {
  Device& a = add();
  Device& b = add();
  hand_key_package(a, b);
  hand_key_package(b, a);
  ASSERT_TRUE(ProtocolCoreTestAccess::data_capabilities(*a.core).peer_supports_data_layer(b.id));
  ASSERT_TRUE(ProtocolCoreTestAccess::data_capabilities(*b.core).peer_supports_data_layer(a.id));

  auto group = ProtocolCoreTestAccess::groups(*a.core).create_group("trip");
  ASSERT_TRUE(group.ok()) << group.error().message();
  const std::string gid = group->group_id;
  // A document made before bob joins reaches him only through an offer.
  ASSERT_TRUE(a.layer().map_set(gid, "notes", "m", "k", DataValue{DataValue::Text{"tent"}}).ok());
  ASSERT_TRUE(a.layer().flush(gid, "notes").ok());
  pump();

  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*a.core).invite_to_group(gid, b.id).ok());
  pump();
  EXPECT_EQ(offers(gid, "member_added"), 1u);
  EXPECT_EQ(offers(gid, "group_joined"), 1u);
  auto on_b = b.layer().doc_json(gid, "notes");
  ASSERT_TRUE(on_b.ok()) << on_b.error().message();
  EXPECT_EQ(*on_b, *a.layer().doc_json(gid, "notes"));

  // Bob seen again within the period of the invite's offer: nothing.
  a.core->on_neighbor_discovered(b.id, TransportType::Internet);
  pump();
  EXPECT_EQ(offers(gid, "peer_rediscovered"), 0u);

  // A change bob misses, then bob seen again, again and again in one period:
  // one offer, and it brings him the change.
  lost = [&](const std::string&, const std::string& to) { return to == b.id; };
  ASSERT_TRUE(a.layer().map_set(gid, "notes", "m", "k2", DataValue{DataValue::Text{"stove"}}).ok());
  ASSERT_TRUE(a.layer().flush(gid, "notes").ok());
  pump();
  lost = nullptr;
  clock.advance(std::chrono::seconds(31));
  for (int i = 0; i < 10; ++i) {
    a.core->on_neighbor_discovered(b.id, TransportType::Internet);
    pump();
    clock.advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(offers(gid, "peer_rediscovered"), 1u);
  EXPECT_EQ(*b.layer().doc_json(gid, "notes"), *a.layer().doc_json(gid, "notes"));
  EXPECT_NE(b.layer().doc_json(gid, "notes")->find("stove"), std::string::npos);

  // The next period opens the gate again.
  clock.advance(std::chrono::seconds(11));
  a.core->on_neighbor_discovered(b.id, TransportType::Internet);
  pump();
  EXPECT_EQ(offers(gid, "peer_rediscovered"), 2u);
}

TEST_F(DataSyncGroupCores, ARestartedDeviceOffersItsStoredGroupsToARediscoveredMember) {
  Device& a = add();
  Device& b = add();
  hand_key_package(a, b);
  hand_key_package(b, a);
  auto group = ProtocolCoreTestAccess::groups(*a.core).create_group("trip");
  ASSERT_TRUE(group.ok()) << group.error().message();
  const std::string gid = group->group_id;
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*a.core).invite_to_group(gid, b.id).ok());
  pump();

  // Rosters come from group traffic and do not survive the restart; the
  // group does, in the MLS layer's store.
  const std::string a_id = a.id;
  launch(a);
  ASSERT_EQ(a.id, a_id);
  ASSERT_EQ(ProtocolCoreTestAccess::groups(*a.core).roster_entry(gid), nullptr);
  ASSERT_TRUE(ProtocolCoreTestAccess::data_capabilities(*a.core).peer_supports_data_layer(b.id));
  clock.advance(std::chrono::seconds(60));
  a.core->on_neighbor_discovered(b.id, TransportType::Internet);
  pump();
  EXPECT_EQ(offers(gid, "peer_rediscovered"), 1u);
  ASSERT_NE(ProtocolCoreTestAccess::groups(*a.core).roster_entry(gid), nullptr);
  EXPECT_EQ(ProtocolCoreTestAccess::groups(*a.core).member_list(gid).size(), 2u);
}

TEST_F(DataSyncGroupCores, AMemberOfUnknownCapabilityIsProbedOncePerPeriod) {
  Device& a = add();
  Device& b = add();
  Device& c = add();
  hand_key_package(a, b);
  hand_key_package(b, a);
  hand_key_package(a, c);
  // Alice holds a key package of carol's that came without her
  // announcement, so carol's data capability is unknown to her.
  auto kp = (*ProtocolCoreTestAccess::mls_state(*c.core).manager_handle()->read())
                ->generate_key_package(false);
  ASSERT_TRUE(kp.ok());
  ProtocolCoreTestAccess::persistence(*a.core).store_peer_key_package(
      a.state.get(), c.id,
      ReceivedKeyPackage{kp->key_package_data, uint64_t(clock.wall_unix_ms() + 3'600'000)});

  auto group = ProtocolCoreTestAccess::groups(*a.core).create_group("trip");
  ASSERT_TRUE(group.ok()) << group.error().message();
  const std::string gid = group->group_id;
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*a.core).invite_to_group(gid, b.id).ok());
  pump();
  // Nothing carol sends reaches alice (the key package she sends after
  // the Welcome would make her known).
  lost = [&](const std::string& from, const std::string&) { return from == c.id; };
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*a.core).invite_to_group(gid, c.id).ok());
  pump();
  ASSERT_EQ(ProtocolCoreTestAccess::groups(*a.core).TEST_rosters().at(gid).size(), 3u);
  ASSERT_FALSE(ProtocolCoreTestAccess::data_capabilities(*a.core).peer_supports_data_layer(c.id));

  // Bob is seen again every two seconds for a minute; carol goes out of
  // reach in between, so that no key package of alice's still waits for her
  // answer. The group stays closed while carol is unknown.
  key_packages.clear();
  clock.advance(std::chrono::seconds(31));
  const size_t suppressed = a.sync().counters().probes_suppressed;
  for (int i = 0; i < 30; ++i) {
    a.core->on_peer_lost(c.id);
    a.core->on_neighbor_discovered(b.id, TransportType::Internet);
    pump();
    clock.advance(std::chrono::seconds(2));
  }
  EXPECT_EQ((key_packages[{a.id, c.id}]), 2u) << "one probe in each 30-second period";
  EXPECT_EQ(offers(gid, "peer_rediscovered"), 0u) << "a closed group is not offered";
  EXPECT_GT(a.sync().counters().probes_suppressed, suppressed);

  // Carol's announcement reaches alice: the group opens, and bob's next
  // rediscovery offers it.
  lost = nullptr;
  hand_key_package(c, a);
  ASSERT_TRUE(ProtocolCoreTestAccess::data_capabilities(*a.core).peer_supports_data_layer(c.id));
  clock.advance(std::chrono::seconds(31));
  a.core->on_neighbor_discovered(b.id, TransportType::Internet);
  pump();
  EXPECT_EQ(offers(gid, "peer_rediscovered"), 1u);
}

// A group space's document written with no carrier for hours takes none of
// the host's room: its replication frames wait in a room of their own,
// where the oldest gives way, and the texts the host wrote before them wait
// on, none failed. Counted as the host's, the group copies of one write
// every 31 s filled the host's room in about four hours, and every earlier
// text ended "Outbox capacity exceeded".
TEST_F(DataSyncGroupCores, AGroupDocumentWrittenOfflineFailsNoneOfTheHostsTexts) {
  Device& a = add();
  Device& b = add();
  hand_key_package(a, b);
  hand_key_package(b, a);
  auto group = ProtocolCoreTestAccess::groups(*a.core).create_group("trip");
  ASSERT_TRUE(group.ok()) << group.error().message();
  const std::string gid = group->group_id;
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*a.core).invite_to_group(gid, b.id).ok());
  pump();
  std::vector<event::MessageFailed> failed;
  a.core->add_observer([&](ProtocolEvent e) {
    if (auto f = e.get_if<event::MessageFailed>()) failed.push_back(*f);
  });

  a.core->remove_transport(TransportType::Internet);
  constexpr size_t kTexts = 10;
  for (size_t i = 0; i < kTexts; ++i)
    ASSERT_TRUE(a.core->send_message(b.id, "text " + std::to_string(i), {}).ok());
  const Outbox& outbox = ProtocolCoreTestAccess::outbox(*a.core);
  for (int write = 0; write < 600; ++write) {
    ASSERT_TRUE(a.layer()
                    .map_set(gid, "notes", "m", "k",
                             DataValue{DataValue::Text{"line " + std::to_string(write)}})
                    .ok());
    ASSERT_TRUE(a.layer().flush(gid, "notes").ok());
    clock.advance(std::chrono::seconds(31));
    ASSERT_TRUE(a.core->process_tick().ok());
  }
  EXPECT_TRUE(failed.empty()) << failed.front().reason;
  EXPECT_EQ(outbox.count_of(Outbox::Room::kUser), kTexts);
  EXPECT_GT(outbox.count_of(Outbox::Room::kReplication), 0u);
  EXPECT_LE(outbox.count_of(Outbox::Room::kReplication), Outbox::kReplicationCapacity);

  // Back on the link, bob is seen again: the texts arrive and the document
  // converges.
  a.core->register_transport(TransportType::Internet, a.link);
  a.core->on_neighbor_discovered(b.id, TransportType::Internet);
  for (int i = 0; i < 120 && outbox.count_of(Outbox::Room::kUser) > 0; ++i) {
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(a.core->process_tick().ok());
    ASSERT_TRUE(b.core->process_tick().ok());
    pump();
  }
  EXPECT_EQ(outbox.count_of(Outbox::Room::kUser), 0u);
  EXPECT_TRUE(failed.empty());
  auto on_b = b.layer().doc_json(gid, "notes");
  ASSERT_TRUE(on_b.ok()) << on_b.error().message();
  EXPECT_EQ(*on_b, *a.layer().doc_json(gid, "notes"));
}

}  // namespace data_sync_group_cores_test
}  // namespace brenvik::testing
