// Membership between in-process devices over the real MLS layer: invites
// through key packages and Welcomes, a promotion, a removal that shuts the
// removed member out, a leave settled by the elected member, and commits
// arriving out of order.
#include <gtest/gtest.h>

#include <algorithm>

#include "core_test_support.h"
#include "group_devices.h"
#include "protocol/groups/group_mesh.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace {

namespace membership_devices_test {

ProtocolConfig config() {
  ProtocolConfig c = plaintext_config();
  c.switches.rich_payloads_enabled = true;
  return c;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

// Device `i` hands its key package to device 0, which invites it.
void invite(GroupDevices& devs, const std::string& gid, size_t i) {
  ASSERT_TRUE(
      ProtocolCoreTestAccess::secure(*devs[i].core).send_key_package(devs[0].id(), false).ok());
  devs.pump();
  auto r = ProtocolCoreTestAccess::groups(*devs[0].core).invite_to_group(gid, devs[i].id());
  ASSERT_TRUE(r.ok()) << r.error().message();
  devs.pump();
}

size_t received_from(const GroupDevice& d, const std::string& content) {
  size_t n = 0;
  for (const auto& e : d.events_of<event::GroupMessageReceived>())
    if (e.content == content) ++n;
  return n;
}

}  // namespace membership_devices_test

using namespace membership_devices_test;

TEST(GroupMembershipDevices, InvitePromoteRemoveAndLeave) {
  ManualClock clock;
  GroupDevices devs(5, clock, config());
  auto created = ProtocolCoreTestAccess::groups(*devs[0].core).create_group("Team");
  ASSERT_TRUE(created.ok());
  const std::string gid = created->group_id;
  for (size_t i = 1; i < 5; ++i) invite(devs, gid, i);

  std::vector<std::string> everyone;
  for (size_t i = 0; i < 5; ++i) everyone.push_back(devs[i].id());
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[i].core).TEST_rosters().contains(gid));
    EXPECT_EQ(sorted(ProtocolCoreTestAccess::groups(*devs[i].core).TEST_rosters().at(gid)),
              sorted(everyone));
    EXPECT_EQ(
        ProtocolCoreTestAccess::groups(*devs[i].core).get_member_role(gid, devs[0].id()).value(),
        mls::GroupRole::Admin);
  }
  // Device 1 saw devices 2, 3 and 4 added by the admin.
  EXPECT_EQ(devs[1].events_of<event::GroupMemberAdded>().size(), 4u);  // itself + three

  // A promotion reaches every member.
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[0].core)
                  .set_member_role(gid, devs[1].id(), mls::GroupRole::Admin)
                  .ok());
  devs.pump();
  for (size_t i = 1; i < 5; ++i)
    EXPECT_EQ(
        ProtocolCoreTestAccess::groups(*devs[i].core).get_member_role(gid, devs[1].id()).value(),
        mls::GroupRole::Admin);

  // Removal: device 4 learns it was removed and is out of every roster.
  ASSERT_TRUE(
      ProtocolCoreTestAccess::groups(*devs[0].core).remove_from_group(gid, devs[4].id()).ok());
  devs.pump();
  auto removed = devs[4].events_of<event::GroupMemberRemoved>();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].user_id, devs[4].id());
  EXPECT_FALSE(
      ProtocolCoreTestAccess::groups(*devs[4].core).get_group_info(gid).value().has_value());
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(
        std::ranges::count(ProtocolCoreTestAccess::groups(*devs[i].core).TEST_rosters().at(gid),
                           devs[4].id()),
        0)
        << i;

  for (size_t i = 0; i < 4; ++i) {
    auto sent = ProtocolCoreTestAccess::groups(*devs[i].core)
                    .send_group_message(gid, "after " + devs[i].id(), std::nullopt, std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    devs.pump();
  }
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j)
      if (i != j) {
        EXPECT_EQ(received_from(devs[j], "after " + devs[i].id()), 1u) << i << "->" << j;
      }
  EXPECT_TRUE(devs[4].events_of<event::GroupMessageReceived>().empty());

  // Device 3 leaves; the smallest remaining id is elected (every remaining
  // member is made admin, so whichever it is may remove) and its
  // remove-commit takes device 3 out of every roster.
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[0].core)
                  .set_member_role(gid, devs[2].id(), mls::GroupRole::Admin)
                  .ok());
  devs.pump();
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[3].core).leave_group(gid).ok());
  devs.pump();
  EXPECT_FALSE(
      ProtocolCoreTestAccess::groups(*devs[3].core).get_group_info(gid).value().has_value());
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(sorted(ProtocolCoreTestAccess::groups(*devs[i].core).TEST_rosters().at(gid)),
              sorted({devs[0].id(), devs[1].id(), devs[2].id()}))
        << i;
}

// A removal the admin makes offline, after its host sent typing indicators
// to the member who stays, reaches that member once the link is back, and
// the member reads the group's next message. With the reserve for the
// library's own frames full of typing indicators, the commit to that member
// was refused twice and lost: the member was cut off from the group in
// silence and the admin's later messages to it ran out of retries.
TEST(GroupMembershipDevices, ARemovalMadeOfflineAfterTypingIndicatorsReachesTheMemberWhoStays) {
  for (const size_t typing : {Outbox::kOwnFrameCapacity, size_t(200)}) {
    SCOPED_TRACE(std::to_string(typing) + " typing indicators");
    ManualClock clock;
    GroupDevices devs(3, clock, config());
    auto created = ProtocolCoreTestAccess::groups(*devs[0].core).create_group("Team");
    ASSERT_TRUE(created.ok());
    const std::string gid = created->group_id;
    for (size_t i = 1; i < 3; ++i) invite(devs, gid, i);
    if (::testing::Test::HasFatalFailure()) return;

    devs[0].link->status_override = TransportStatus::Unavailable;
    for (size_t i = 0; i < typing; ++i) {
      clock.advance(std::chrono::seconds(1));
      auto t = devs[0].core->send_typing_indicator(devs[1].id(), "team chat", i % 2 == 0);
      ASSERT_TRUE(t.ok()) << i << ": " << t.error().message();
    }
    auto removed =
        ProtocolCoreTestAccess::groups(*devs[0].core).remove_from_group(gid, devs[2].id());
    ASSERT_TRUE(removed.ok()) << removed.error().message();

    devs[0].link->status_override = TransportStatus::Available;
    for (int i = 0; i < 120; ++i) {
      clock.advance(std::chrono::seconds(1));
      for (size_t d = 0; d < 3; ++d) (void)devs[d].core->process_tick();
      devs.pump();
    }
    EXPECT_EQ(
        std::ranges::count(ProtocolCoreTestAccess::groups(*devs[1].core).TEST_rosters().at(gid),
                           devs[2].id()),
        0)
        << "the member who stays never applied the removal";
    auto sent = ProtocolCoreTestAccess::groups(*devs[0].core)
                    .send_group_message(gid, "after the removal", std::nullopt, std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    for (int i = 0; i < 30 && received_from(devs[1], "after the removal") == 0; ++i) {
      clock.advance(std::chrono::seconds(1));
      for (size_t d = 0; d < 3; ++d) (void)devs[d].core->process_tick();
      devs.pump();
    }
    EXPECT_EQ(received_from(devs[1], "after the removal"), 1u);
    EXPECT_EQ(received_from(devs[2], "after the removal"), 0u);
  }
}

// Commits of epochs n+1 and n+2 reach a member before n: both wait, and n
// releases them in order.
TEST(GroupMembershipDevices, CommitsDeliveredOutOfOrderApplyInOrder) {
  ManualClock clock;
  GroupDevices devs(5, clock, config());
  auto created = ProtocolCoreTestAccess::groups(*devs[0].core).create_group("Team");
  ASSERT_TRUE(created.ok());
  const std::string gid = created->group_id;
  invite(devs, gid, 1);

  // Three invites whose commits device 1 receives last-first.
  for (size_t i = 2; i < 5; ++i) {
    ASSERT_TRUE(
        ProtocolCoreTestAccess::secure(*devs[i].core).send_key_package(devs[0].id(), false).ok());
    devs.pump();
  }
  std::vector<Message> to_member;
  for (size_t i = 2; i < 5; ++i) {
    ASSERT_TRUE(
        ProtocolCoreTestAccess::groups(*devs[0].core).invite_to_group(gid, devs[i].id()).ok());
    auto& out = devs[0].link->outbound;
    for (auto it = out.begin(); it != out.end();) {
      if (it->recipient == devs[1].id() && it->content.starts_with("__GRP_MLS_COMMIT__")) {
        to_member.push_back(*it);
        it = out.erase(it);
      } else {
        ++it;
      }
    }
  }
  ASSERT_EQ(to_member.size(), 3u);
  devs.pump();
  for (size_t k = 3; k-- > 0;) devs[1].link->inbound.push_back(to_member[k]);
  devs[1].core->drain_received();
  EXPECT_EQ(sorted(ProtocolCoreTestAccess::groups(*devs[1].core).TEST_rosters().at(gid)),
            sorted({devs[0].id(), devs[1].id(), devs[2].id(), devs[3].id(), devs[4].id()}));
  EXPECT_TRUE(
      ProtocolCoreTestAccess::groups(*devs[1].core).TEST_membership().pending_commits.empty());
}

}  // namespace
}  // namespace brenvik::testing
