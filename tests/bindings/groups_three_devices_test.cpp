// Groups through the exported bodies: one device's group queries and
// refusals, then three devices with MLS initialised whose BLE fragments the
// test carries like a host, creating a group and exchanging group messages.
// Members join through the MLS layer directly, which keeps this test to the
// message path (the invitation methods have their own test).
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "ffi_test_util.h"
#include "group_devices.h"
#include "mls/mls_manager.h"
#include "mls/mls_storage.h"
#include "protocol/core/protocol_core.h"
#include "protocol/groups/group_mesh.h"
#include "protocol_core_test_access.h"

namespace brenvik::ffi::testing {
namespace groups_three_devices_test {

// Checks the exported group calls on one device by itself, then on three devices that exchange
// group messages over BLE fragments carried by the test. The second test starts the devices,
// reports them to each other as BLE peers, builds the group through the managers this helper
// returns, then sends with the exported call and compares the drained events. The helper holds the
// device's inner lock only until it returns; the shared pointer keeps the manager alive beyond
// that. It checks nothing it reads, so init_memory_mls has to run on the device first.
std::shared_ptr<mls::MlsManager> manager_of(Device& d) {
  auto g = (*d).lock_inner();
  return *ProtocolCoreTestAccess::mls_state(*(**g)).manager_handle()->read();
}

TEST(FacadeGroups, QueriesAndRefusalsOfOneDevice) {
  ManualClock clock;
  Device a("alice", clock);
  // Asked before init_memory_mls has run, so the call has to fail; the same call with the same
  // name succeeds below once MLS has its storage.
  auto before = body::brenvikprotocol_create_group(*a, "Team");
  ASSERT_FALSE(before.ok());
  // The group layer's own "MLS not initialized", an internal error.
  EXPECT_EQ(before.error().kind(), InterfaceError::Kind::Other);
  EXPECT_EQ(before.error().display(), "MLS not initialized");

  init_memory_mls(a);
  auto info = body::brenvikprotocol_create_group(*a, "Team");
  ASSERT_TRUE(info.ok()) << info.error().display();
  // The 36 characters after the prefix are the length of a textual UUID: 32 lowercase hex digits
  // and 4 hyphens. An uppercase digit would fail the match.
  EXPECT_TRUE(std::regex_match(info->group_id, std::regex("group:[0-9a-f-]{36}")));
  EXPECT_EQ(info->name, "Team");
  // The creator is listed under a.id, which init_memory_mls replaced with the core's local user
  // id, not under the name given to the constructor.
  EXPECT_EQ(info->members, std::vector<std::string>{a.id});
  EXPECT_FALSE(info->is_session);
  // Exact equality works because the manual clock is not moved between the creation and this
  // check.
  EXPECT_EQ(info->created_at_ms, uint64_t(clock.wall_unix_ms()));
  EXPECT_EQ(body::brenvikprotocol_get_group_info(*a, info->group_id).value(), info.value());
  EXPECT_EQ(body::brenvikprotocol_list_groups(*a).value(),
            std::vector<std::string>{info->group_id});
  EXPECT_EQ(body::brenvikprotocol_get_member_role(*a, info->group_id, a.id).value(), "admin");
  // "bob" is not in the group, yet the answer is "member" and not an error, so this query cannot
  // be used to test membership. The role map below lists the creator alone.
  EXPECT_EQ(body::brenvikprotocol_get_member_role(*a, info->group_id, "bob").value(), "member");
  EXPECT_EQ(body::brenvikprotocol_get_group_roles(*a, info->group_id).value(),
            (std::map<std::string, std::string>{{a.id, "admin"}}));
  EXPECT_EQ(body::brenvikprotocol_group_rich_readiness(*a, info->group_id).value(),
            (GroupRichReadiness{false, {}}));  // the rich switch is off

  // A well-formed id that was never created here. The two queries report it differently: the info
  // call succeeds with an empty optional, while the roles call fails with GroupNotFound.
  const std::string unknown = "group:00000000-0000-4000-8000-000000000000";
  EXPECT_FALSE(body::brenvikprotocol_get_group_info(*a, unknown).value().has_value());
  auto roles = body::brenvikprotocol_get_group_roles(*a, unknown);
  EXPECT_EQ(roles.error().kind(), InterfaceError::Kind::GroupNotFound);
  // A space and a tab make a non-empty string, but a name of nothing but whitespace is still
  // refused.
  EXPECT_EQ(body::brenvikprotocol_create_group(*a, " \t").error().kind(),
            InterfaceError::Kind::InvalidArgument);
  auto reserved = body::brenvikprotocol_send_group_message(*a, info->group_id, "__RICH_V1__{}",
                                                           MessagePriority::Medium, std::nullopt);
  EXPECT_EQ(reserved.error().display(),
            "Invalid argument: Message content must not start with a reserved internal prefix");
  // Not started: the copies cannot leave, but a group of one needs none.
  EXPECT_TRUE(body::brenvikprotocol_send_group_message(*a, info->group_id, "note to self",
                                                       MessagePriority::Medium, std::nullopt)
                  .value()
                  .empty());
  ASSERT_TRUE(body::brenvikprotocol_rename_group(*a, info->group_id, "Renamed").ok());
  EXPECT_EQ(body::brenvikprotocol_get_group_info(*a, info->group_id).value()->name, "Renamed");
}

TEST(FacadeGroups, ThreeDevicesExchangeGroupMessages) {
  ManualClock clock;
  Device a("alice", clock), b("bob", clock), c("carol", clock);
  std::vector<Device*> all{&a, &b, &c};
  for (Device* d : all) init_memory_mls(*d);
  for (Device* d : all) ASSERT_TRUE(body::brenvikprotocol_start(**d).ok());
  // Both directions are reported, 6 calls for 3 devices. This has to follow init_memory_mls, which
  // changes the ids: carry_fragments finds the target by comparing a fragment's peer_id with
  // Device::id.
  for (Device* d : all) {
    for (Device* peer : all) {
      if (peer == d) continue;
      ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(**d, peer->id, -50).ok());
    }
  }

  auto info = body::brenvikprotocol_create_group(*a, "Trip");
  ASSERT_TRUE(info.ok()) << info.error().display();
  const std::string gid = info->group_id;
  auto creator = manager_of(a);
  std::vector<Device*> joined;
  // Bob is added while `joined` is empty, so there is no one to pass his commit to. Carol's commit
  // must then reach bob as well, because an MLS member that misses a commit stays in the old epoch
  // and cannot read messages of the new one.
  for (Device* d : {&b, &c}) {
    auto kp = manager_of(*d)->generate_key_package(false);
    ASSERT_TRUE(kp.ok());
    auto added = creator->add_member(gid, d->id, kp->key_package_data);
    ASSERT_TRUE(added.ok()) << added.error().message();
    for (Device* j : joined)
      ASSERT_TRUE(manager_of(*j)->process_group_message(added->commit, a.id).ok());
    ASSERT_TRUE(manager_of(*d)->join_group(added->welcome).ok());
    joined.push_back(d);
  }
  for (Device* d : all) {
    auto g = (**d).lock_inner();
    ASSERT_TRUE(ProtocolCoreTestAccess::groups(*(**g)).check_group_leaf_identities(gid).ok());
  }
  EXPECT_EQ(body::brenvikprotocol_get_group_info(*c, gid).value()->members.size(), 3u);
  // Drops the events of the set-up, so the counts below cover the group messages alone.
  for (Device* d : all) d->drain_events();

  std::map<std::string, std::vector<std::string>> sent_ids;
  for (Device* d : all) {
    auto ids = body::brenvikprotocol_send_group_message(**d, gid, "hi from " + d->id,
                                                        MessagePriority::Medium, std::nullopt);
    ASSERT_TRUE(ids.ok()) << ids.error().display();
    // One mesh message goes to each other member: 3 members less the sender gives 2 ids. They are
    // kept by sender, to be matched with the receivers' events later.
    EXPECT_EQ(ids->size(), 2u);
    sent_ids[d->id] = *ids;
    carry_fragments(all, 32);
  }
  for (Device* d : all) {
    // One drain serves both filters below, the received events and the sent one.
    auto events = d->drain_events();
    auto received = of_type(events, "group_message_received");
    ASSERT_EQ(received.size(), 2u) << d->id;
    for (const auto& e : received) {
      const std::string sender = e.at("sender");
      EXPECT_NE(sender, d->id);
      EXPECT_EQ(e.at("group_id"), gid);
      EXPECT_EQ(e.at("content"), "hi from " + sender);
      // Each copy is known by the id of the mesh message that carried it.
      const auto& ids = sent_ids[sender];
      EXPECT_NE(std::find(ids.begin(), ids.end(), e.at("message_id").get<std::string>()),
                ids.end());
      EXPECT_TRUE(e.at("timestamp").get<std::string>().ends_with("+00:00"));
    }
    auto sent = of_type(events, "group_message_sent");
    ASSERT_EQ(sent.size(), 1u) << d->id;
    // Counts the recipients, 2, and not the 3 members of the group.
    EXPECT_EQ(sent[0].at("member_count"), 2);
  }
}

}  // namespace groups_three_devices_test
}  // namespace brenvik::ffi::testing
