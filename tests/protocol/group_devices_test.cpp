// Group messaging between in-process devices over the real MLS layer: group
// creation and roles, every member sending to every other through frames a
// hub carries, replies and forwards keeping their fields, and the copies a
// receiver refuses or has already seen.
#include <gtest/gtest.h>

#include <regex>

#include "core_test_support.h"
#include "group_devices.h"
#include "protocol/records/group_message_payloads.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace {

// Builds on the plaintext configuration and switches rich payloads on, so that what a peer can
// read decides how a forward travels. One value serves a whole group: GroupDevices copies it per
// device and overwrites only the local user id, giving "device0", "device1" and so on.
ProtocolConfig group_config() {
  ProtocolConfig c = plaintext_config();
  c.switches.rich_payloads_enabled = true;
  return c;
}

class GroupDevicesTest : public ::testing::Test {
 protected:
  // GroupDevices keeps a reference to this clock, so it has to outlive the devices; as a fixture
  // member it does, since each test holds its devices as a local. No test here advances it.
  ManualClock clock;
};

TEST_F(GroupDevicesTest, CreatedGroupHasTheCreatorAsOnlyAdmin) {
  GroupDevices devs(1, clock, group_config());
  GroupMesh& g = ProtocolCoreTestAccess::groups(*devs[0].core);
  auto info = g.create_group("Team");
  ASSERT_TRUE(info.ok()) << info.error().message();
  // The id is "group:" followed by a random (version 4) UUID in lowercase hex: the third block
  // starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      info->group_id,
      std::regex("group:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << info->group_id;
  EXPECT_EQ(info->members, std::vector<std::string>{devs[0].id()});
  EXPECT_EQ(g.list_groups().value(), std::vector<std::string>{info->group_id});
  EXPECT_EQ(g.get_member_role(info->group_id, devs[0].id()).value(), mls::GroupRole::Admin);
  auto roles = g.get_group_roles(info->group_id).value();
  EXPECT_EQ(roles, (std::map<std::string, mls::GroupRole>{{devs[0].id(), mls::GroupRole::Admin}}));
  EXPECT_EQ(g.get_group_info(info->group_id).value()->name, "Team");

  // A name is stored untrimmed, leading spaces included; only one made up entirely of whitespace
  // is refused, as the tab case below shows.
  auto spaced = g.create_group("  x");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(g.get_group_info(spaced->group_id).value()->name, "  x");
  EXPECT_EQ(g.create_group("  \t").error().message(), "Group name cannot be empty");
}

TEST_F(GroupDevicesTest, ARichAnnouncementInAKeyPackageMakesThePeerRichCapable) {
  GroupDevices devs(1, clock, group_config());
  GroupMesh& g = ProtocolCoreTestAccess::groups(*devs[0].core);
  PeerKeyPackages& kps = ProtocolCoreTestAccess::key_packages(*devs[0].core);
  KeyPackagePayload rich;
  rich.user_id = "rich-peer";
  rich.rich_versions = {1};
  KeyPackagePayload plain;
  plain.user_id = "plain-peer";
  // Both calls pass the same capability flags, so the difference in outcome comes from the payload
  // alone: one lists rich version 1, the other lists none. A peer with no record at all counts as
  // not capable.
  kps.record_capabilities("rich-peer", rich, {.rich_payloads = true});
  kps.record_capabilities("plain-peer", plain, {.rich_payloads = true});
  EXPECT_TRUE(g.is_rich_capable("rich-peer"));
  EXPECT_FALSE(g.is_rich_capable("plain-peer"));
  EXPECT_FALSE(g.is_rich_capable("never-heard-of"));
}

TEST_F(GroupDevicesTest, NonAdminRenameSendsNothing) {
  GroupDevices devs(3, clock, group_config());
  std::string error;
  const std::string gid = devs.form_group("Team", &error);
  ASSERT_FALSE(gid.empty()) << error;
  devs.pump();
  // Forming the group and pumping may leave frames behind; emptying every link lets the checks
  // below count only what a rename sends.
  for (size_t i = 0; i < devs.size(); ++i) devs[i].link->outbound.clear();

  auto r = ProtocolCoreTestAccess::groups(*devs[1].core).rename_group(gid, "Mine");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Only admins can rename groups");
  EXPECT_TRUE(devs[1].link->outbound.empty());

  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[0].core).rename_group(gid, "Ours").ok());
  // Nothing has been pumped since the rename, so its notices still sit on the link: three members
  // less the renamer gives 2.
  EXPECT_EQ(devs[0].link->outbound.size(), 2u);  // one notice per other member
  EXPECT_EQ(ProtocolCoreTestAccess::groups(*devs[0].core).get_group_info(gid).value()->name,
            "Ours");
}

TEST_F(GroupDevicesTest, FiveMembersEachReceiveEveryOtherMembersMessageOnce) {
  GroupDevices devs(5, clock, group_config());
  std::string error;
  const std::string gid = devs.form_group("Team", &error);
  ASSERT_FALSE(gid.empty()) << error;
  EXPECT_EQ(
      ProtocolCoreTestAccess::groups(*devs[0].core).get_group_info(gid).value()->members.size(),
      5u);

  for (size_t i = 0; i < devs.size(); ++i) {
    auto ids =
        ProtocolCoreTestAccess::groups(*devs[i].core)
            .send_group_message(gid, "hello from " + std::to_string(i), std::nullopt, std::nullopt);
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    // One id comes back per recipient, not per message: five members less the sender gives 4.
    EXPECT_EQ(ids->size(), 4u);
    devs.pump();
  }
  for (size_t r = 0; r < devs.size(); ++r) {
    auto got = devs[r].events_of<event::GroupMessageReceived>();
    ASSERT_EQ(got.size(), 4u) << "device " << r;
    std::set<std::string> senders;
    for (const auto& e : got) {
      EXPECT_EQ(e.group_id, gid);
      // The text carries its sender's index: "hello from 3" yields 3, so the reported sender must
      // be the id of device 3. This ties content to the sender each event names.
      const size_t from = std::stoul(e.content.substr(std::string("hello from ").size()));
      EXPECT_EQ(e.sender, devs[from].id());
      EXPECT_NE(from, r);
      senders.insert(e.sender);
    }
    // Four events from four distinct senders, none of them the receiver, prove that each other
    // member was heard exactly once.
    EXPECT_EQ(senders.size(), 4u);
    auto sent = devs[r].events_of<event::GroupMessageSent>();
    ASSERT_EQ(sent.size(), 1u);
    // One send raises a single event however many frames it takes, and the count in it leaves out
    // the sender.
    EXPECT_EQ(sent[0].member_count, 4u);
  }
}

TEST_F(GroupDevicesTest, RepliesAndForwardsKeepTheirFields) {
  GroupDevices devs(3, clock, group_config());
  std::string error;
  const std::string gid = devs.form_group("Team", &error);
  ASSERT_FALSE(gid.empty()) << error;

  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[0].core)
                  .send_group_message(gid, "first", std::nullopt, std::nullopt)
                  .ok());
  devs.pump();
  auto first = devs[1].events_of<event::GroupMessageReceived>().at(0);
  // The reply refers to the id as device 1 received it; device 2 must report that same id
  // unchanged.
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[1].core)
                  .send_group_message(gid, "answer", MessagePriority::High, first.message_id)
                  .ok());
  devs.pump();
  // Device 2 was given "first" as well, and events are kept in arrival order, so the answer is the
  // last one.
  auto reply = devs[2].events_of<event::GroupMessageReceived>().back();
  EXPECT_EQ(reply.content, "answer");
  EXPECT_EQ(reply.reply_to_msg, first.message_id);

  // A forward into a group whose members are not known to read rich
  // payloads: the text with the forward record beside the ciphertext; once
  // they are known, the record travels inside the rich payload.
  Message original;
  original.id = new_message_id();
  original.sender = "carol";
  original.content = "look";
  original.timestamp = 42;
  // The plain pass has to come first: the marks stay on device 2 for the rest of the test. They
  // are set there because the forwarding device picks the form, and for both other members.
  for (bool rich : {false, true}) {
    if (rich) {
      ProtocolCoreTestAccess::groups(*devs[2].core).mark_rich_capable(devs[0].id());
      ProtocolCoreTestAccess::groups(*devs[2].core).mark_rich_capable(devs[1].id());
    }
    ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[2].core)
                    .forward_message_to_group(original, gid, std::nullopt)
                    .ok());
    devs.pump();
    for (size_t r : {0u, 1u}) {
      auto fwd = devs[r].events_of<event::GroupMessageReceived>().back();
      EXPECT_EQ(fwd.content, "look") << rich;
      // The forwarder is the sender of the group message; the original author survives only in the
      // forward record. The original had no such record, so this first forward counts as 1.
      EXPECT_EQ(fwd.sender, devs[2].id());
      ASSERT_TRUE(fwd.forward_info.has_value()) << rich;
      EXPECT_EQ(fwd.forward_info->original_sender, "carol");
      EXPECT_EQ(fwd.forward_info->original_message_id, original.id);
      EXPECT_EQ(fwd.forward_info->forward_count, 1u);
    }
  }
}

TEST_F(GroupDevicesTest, ForgedWireSenderIsRejectedAndReplayedCopyIsSkipped) {
  GroupDevices devs(3, clock, group_config());
  std::string error;
  const std::string gid = devs.form_group("Team", &error);
  ASSERT_FALSE(gid.empty()) << error;
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[0].core)
                  .send_group_message(gid, "x", std::nullopt, std::nullopt)
                  .ok());
  // Device 0's copy for device 1, delivered to the mesh of device 2 as if
  // device 1 had sent it: MLS authenticates device 0, the wire says 1.
  Message copy;
  // The frame must be picked before pump(), which empties the link. It is copied rather than
  // taken, so the genuine frame still goes out later.
  for (const Message& m : devs[0].link->outbound)
    if (m.content.starts_with(kGroupMessageMarker) && m.recipient == devs[1].id()) copy = m;
  ASSERT_FALSE(copy.content.empty());
  GroupMesh& mesh2 = ProtocolCoreTestAccess::groups(*devs[2].core);
  // The handler takes the body without its marker. This view points into the copy's content, so
  // the copy must stay alive and unchanged through the last call below.
  const std::string_view body = std::string_view(copy.content).substr(kGroupMessageMarker.size());
  EXPECT_EQ(mesh2.handle_group_message(copy, devs[1].id(), body, std::nullopt).kind,
            DispatchOutcome::Kind::Rejected);
  EXPECT_TRUE(devs[2].events_of<event::GroupMessageReceived>().empty());
  // A rejected frame must not leave its id in the seen window, or a genuine frame under that id
  // would later be skipped as a duplicate.
  EXPECT_FALSE(mesh2.TEST_seen_window().contains(display_message_id(copy.id)));

  devs.pump();
  EXPECT_EQ(devs[1].events_of<event::GroupMessageReceived>().size(), 1u);
  // The same copy once more: already seen, acknowledged, no second event.
  EXPECT_EQ(ProtocolCoreTestAccess::groups(*devs[1].core)
                .handle_group_message(copy, devs[0].id(), body, std::nullopt)
                .kind,
            DispatchOutcome::Kind::Consumed);
  EXPECT_EQ(devs[1].events_of<event::GroupMessageReceived>().size(), 1u);
}

}  // namespace
}  // namespace brenvik::testing
