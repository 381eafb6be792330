// Group membership through the exported bodies: the role text parsed before
// anything else, and five devices whose BLE fragments the test carries like
// a host: invites from key packages, a promotion, a removal that shuts the
// removed member out, and a leave settled by the elected member.
#include <gtest/gtest.h>

#include <algorithm>

#include "ffi_test_util.h"
#include "group_devices.h"
#include "protocol_core_test_access.h"

namespace brenvik::ffi::testing {
namespace {

namespace groups_membership_test {

void start_with_mls(Device& d) {
  init_memory_mls(d);
  ASSERT_TRUE(body::brenvikprotocol_start(*d).ok());
}

std::vector<std::string> members_of(Device& d, const std::string& gid) {
  auto info = body::brenvikprotocol_get_group_info(*d, gid);
  if (!info.ok() || !info.value()) return {};
  std::vector<std::string> m = info.value()->members;
  std::ranges::sort(m);
  return m;
}

std::vector<nlohmann::json> events_typed(Device& d, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (auto& e : d.drain_events())
    if (e.at("type") == type) out.push_back(std::move(e));
  return out;
}

}  // namespace groups_membership_test

using namespace groups_membership_test;

TEST(FacadeGroupMembership, RoleTextIsParsedFirstInAnyCase) {
  ManualClock clock;
  Device a("alice", clock);
  // Before MLS exists the role text is still judged first.
  auto bad = body::brenvikprotocol_set_member_role(*a, "group:x", "bob", "owner");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), InterfaceError::Kind::InvalidArgument);
  EXPECT_EQ(bad.error().display(),
            "Invalid argument: Invalid role 'owner', must be 'admin' or 'member'");
  // The group layer's own "MLS not initialized", an internal error.
  auto early = body::brenvikprotocol_set_member_role(*a, "group:x", "bob", "ADMIN");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().kind(), InterfaceError::Kind::Other);
  EXPECT_EQ(early.error().display(), "MLS not initialized");

  start_with_mls(a);
  auto info = body::brenvikprotocol_create_group(*a, "Team");
  ASSERT_TRUE(info.ok());
  // A group of one: "MEMBER" demoting its only admin is refused; inviting
  // without a key package and leaving alone behave as the core says.
  auto demote = body::brenvikprotocol_set_member_role(*a, info->group_id, a.id, "MEMBER");
  EXPECT_EQ(demote.error().display(), "Invalid state: Cannot demote the last admin");
  auto invite = body::brenvikprotocol_invite_to_group(*a, info->group_id, "bob");
  ASSERT_FALSE(invite.ok());
  EXPECT_NE(invite.error().display().find("bob"), std::string::npos);
  ASSERT_TRUE(body::brenvikprotocol_leave_group(*a, info->group_id).ok());
  EXPECT_TRUE(body::brenvikprotocol_list_groups(*a).value().empty());
}

TEST(FacadeGroupMembership, FiveDevicesInvitePromoteRemoveAndLeave) {
  ManualClock clock;
  Device d0("d0", clock), d1("d1", clock), d2("d2", clock), d3("d3", clock), d4("d4", clock);
  std::vector<Device*> all{&d0, &d1, &d2, &d3, &d4};
  for (Device* d : all) start_with_mls(*d);
  for (Device* d : all) {
    for (Device* peer : all) {
      if (peer != d) {
        ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(**d, peer->id, -50).ok());
      }
    }
  }
  carry_fragments(all);

  auto info = body::brenvikprotocol_create_group(*d0, "Five");
  ASSERT_TRUE(info.ok()) << info.error().display();
  const std::string gid = info->group_id;
  for (Device* d : {&d1, &d2, &d3, &d4}) {
    {
      auto g = (**d).lock_inner();
      ASSERT_TRUE(ProtocolCoreTestAccess::secure(*(**g)).send_key_package(d0.id, false).ok());
    }
    carry_fragments(all);
    auto r = body::brenvikprotocol_invite_to_group(*d0, gid, d->id);
    ASSERT_TRUE(r.ok()) << r.error().display();
    carry_fragments(all);
  }
  std::vector<std::string> five{d0.id, d1.id, d2.id, d3.id, d4.id};
  std::ranges::sort(five);
  for (Device* d : all) EXPECT_EQ(members_of(*d, gid), five) << d->id;
  for (Device* d : all) d->drain_events();

  for (Device* d : {&d1, &d2}) {
    ASSERT_TRUE(body::brenvikprotocol_set_member_role(*d0, gid, d->id, "Admin").ok());
    carry_fragments(all);
  }
  EXPECT_EQ(body::brenvikprotocol_get_member_role(*d3, gid, d1.id).value(), "admin");

  ASSERT_TRUE(body::brenvikprotocol_remove_from_group(*d0, gid, d4.id).ok());
  carry_fragments(all);
  auto removed = events_typed(d4, "group_member_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].at("user_id"), d4.id);
  EXPECT_FALSE(body::brenvikprotocol_get_group_info(*d4, gid).value().has_value());

  std::vector<Device*> four{&d0, &d1, &d2, &d3};
  for (Device* d : all) d->drain_events();
  for (Device* d : four) {
    auto ids = body::brenvikprotocol_send_group_message(**d, gid, "from " + d->id,
                                                        MessagePriority::Medium, std::nullopt);
    ASSERT_TRUE(ids.ok()) << ids.error().display();
    EXPECT_EQ(ids->size(), 3u);
    carry_fragments(all);
  }
  for (Device* d : four) EXPECT_EQ(events_typed(*d, "group_message_received").size(), 3u) << d->id;
  EXPECT_TRUE(events_typed(d4, "group_message_received").empty());

  // d3 leaves; whichever of d0, d1, d2 is elected is an admin and removes it.
  ASSERT_TRUE(body::brenvikprotocol_leave_group(*d3, gid).ok());
  carry_fragments(all);
  std::vector<std::string> three{d0.id, d1.id, d2.id};
  std::ranges::sort(three);
  for (Device* d : {&d0, &d1, &d2}) EXPECT_EQ(members_of(*d, gid), three) << d->id;
  EXPECT_FALSE(body::brenvikprotocol_get_group_info(*d3, gid).value().has_value());
}

}  // namespace
}  // namespace brenvik::ffi::testing
