// The internet relay between in-process devices over the real MLS layer:
// the test plays the relay server (it takes the registration and the
// broadcast the sender hands the relay, confirms the group, delivers the
// broadcast to one member and reports the other as missed), and the tick
// and the maintenance pass run the relay's timed steps.
#include <gtest/gtest.h>

#include "core/message_id.h"
#include "core_test_support.h"
#include "group_devices.h"
#include "protocol/groups/group_relay.h"
#include "protocol/records/group_message_payloads.h"

namespace brenvik::testing {
namespace group_relay_devices_test {

ProtocolConfig relay_config() {
  ProtocolConfig c = plaintext_config();
  c.group.relay_enabled = true;
  c.group.relay_broadcast_enabled = true;
  return c;
}

// A frame from the relay server to `d`, as the host hands it in.
void from_relay(GroupDevice& d, const std::string& content, const Clock& clock) {
  Message m;
  m.id = new_message_id();
  m.sender = "relay-server";
  m.recipient = d.id();
  m.app_id = d.core->config().app_id;
  m.timestamp = clock.wall_unix_ns() / 1'000'000;
  m.content = content;
  m.requires_ack = false;
  d.link->inbound.push_back(std::move(m));
  d.core->drain_received();
}

// The frames `d` handed the relay server itself, their marker stripped.
std::vector<std::string> take_relay_frames(GroupDevice& d, std::string_view marker) {
  std::vector<std::string> out;
  std::vector<Message> keep;
  for (Message& m : d.link->outbound) {
    if (m.recipient == d.id() && m.content.starts_with(marker))
      out.push_back(m.content.substr(marker.size()));
    else
      keep.push_back(std::move(m));
  }
  d.link->outbound = std::move(keep);
  return out;
}

}  // namespace group_relay_devices_test

using namespace group_relay_devices_test;

TEST(GroupRelayDevices, RegisterBroadcastReportAndDropTheRelay) {
  ManualClock clock;
  GroupDevices devs(3, clock, relay_config());
  const std::string gid = devs.form_group("Team");
  ASSERT_FALSE(gid.empty());
  GroupDevice& alice = devs[0];
  GroupRelay& relay = alice.core->group_relay();

  // The first maintenance pass finds the relay up and registers the group.
  ASSERT_TRUE(alice.core->process_tick().ok());
  auto regs = take_relay_frames(alice, kGroupRelayRegistrationMarker);
  ASSERT_EQ(regs.size(), 1u);
  auto reg = GroupRelayRegistrationPayload::from_json(regs[0]);
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->group_id, gid);
  EXPECT_EQ(reg->members.size(), 3u);
  EXPECT_EQ(relay.group_relay_sync_state(gid), GroupRelaySyncState::Pending);
  from_relay(alice, R"(__GROUP_CREATED__{"group_id":")" + gid + R"(","name":"Team"})", clock);
  EXPECT_EQ(relay.group_relay_sync_state(gid), GroupRelaySyncState::Synced);
  relay.internet_relay_capabilities({"group_delivery_v3"});

  // One broadcast instead of two copies.
  alice.link->outbound.clear();
  auto ids =
      alice.core->groups().send_group_message(gid, "over the relay", std::nullopt, std::nullopt);
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  ASSERT_EQ(ids->size(), 1u);
  auto bcasts = take_relay_frames(alice, kGroupRelayBroadcastMarker);
  ASSERT_EQ(bcasts.size(), 1u);
  EXPECT_TRUE(alice.link->outbound.empty()) << "no per-member copy";
  auto bcast = GroupMlsMessagePayload::from_json(bcasts[0]);
  ASSERT_TRUE(bcast.ok());
  const std::string msg_id = display_message_id(ids->at(0));
  EXPECT_EQ(bcast->message_id, msg_id);

  // The relay delivers it to bob, twice; he sees it once.
  const std::string copy =
      R"(__GROUP_MSG__{"group_id":")" + gid + R"(","sender":")" + alice.id() + R"(","content":")" +
      bcast->ciphertext + R"(","timestamp":"2026-12-12T05:00:00Z","message_id":")" + msg_id + "\"}";
  from_relay(devs[1], copy, clock);
  from_relay(devs[1], copy, clock);
  auto got = devs[1].events_of<event::GroupMessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "over the relay");
  EXPECT_EQ(got[0].timestamp, "2026-12-12T05:00:00Z");

  // Its report names carol as missed: she alone gets a copy, with the
  // broadcast's id, and reads it.
  ASSERT_TRUE(relay
                  .internet_group_report_received(R"({"group_id":")" + gid + R"(","message_id":")" +
                                                  msg_id + R"(","delivered":[")" + devs[1].id() +
                                                  R"("],"missed":[{"username":")" + devs[2].id() +
                                                  R"("}]})")
                  .ok());
  ASSERT_EQ(alice.link->outbound.size(), 1u);
  EXPECT_EQ(alice.link->outbound[0].recipient, devs[2].id());
  auto reports = alice.events_of<event::GroupMessageDeliveryReport>();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].missed_reissued, std::vector<std::string>{devs[2].id()});
  devs.pump();
  auto carol = devs[2].events_of<event::GroupMessageReceived>();
  ASSERT_EQ(carol.size(), 1u);
  EXPECT_EQ(carol[0].message_id, msg_id);

  // A broadcast whose report never comes: re-sent twice, then per member.
  ASSERT_TRUE(
      alice.core->groups().send_group_message(gid, "unreported", std::nullopt, std::nullopt).ok());
  (void)take_relay_frames(alice, kGroupRelayBroadcastMarker);
  for (int i = 0; i < 2; ++i) {
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(alice.core->process_tick().ok());
    EXPECT_EQ(take_relay_frames(alice, kGroupRelayBroadcastMarker).size(), 1u) << i;
  }
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(alice.core->process_tick().ok());
  EXPECT_TRUE(relay.TEST_broadcasts().empty());
  devs.pump();
  EXPECT_EQ(devs[1].events_of<event::GroupMessageReceived>().back().content, "unreported");
  EXPECT_EQ(devs[2].events_of<event::GroupMessageReceived>().back().content, "unreported");

  // The relay goes away: the group is no longer synced, once.
  alice.link->status_override = TransportStatus::Unavailable;
  ASSERT_TRUE(alice.core->process_tick().ok());
  EXPECT_EQ(relay.group_relay_sync_state(gid), GroupRelaySyncState::Unregistered);
  auto changed = alice.events_of<event::GroupRelaySyncChanged>();
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[1].reason, "internet_dropped");
}

}  // namespace brenvik::testing
