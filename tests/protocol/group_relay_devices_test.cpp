// The internet relay between in-process devices over the real MLS layer:
// the test plays the relay server (it takes the registration and the
// broadcast the sender hands the relay, confirms the group, delivers the
// broadcast to one member and reports the other as missed), and the tick
// and the maintenance pass run the relay's timed steps.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "group_devices.h"
#include "message_model/message_id.h"
#include "protocol/control/control_gate.h"
#include "protocol/groups/group_relay.h"
#include "protocol/records/group_message_payloads.h"
#include "protocol_core_test_access.h"
#include "sealed/canonical_payload.h"
#include "util/base64.h"
#include "util/log.h"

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

// The whole messages `d` handed the relay server itself (marker kept).
std::vector<Message> take_relay_messages(GroupDevice& d, std::string_view marker) {
  std::vector<Message> out;
  std::vector<Message> keep;
  for (Message& m : d.link->outbound)
    (m.recipient == d.id() && m.content.starts_with(marker) ? out : keep).push_back(std::move(m));
  d.link->outbound = std::move(keep);
  return out;
}

// Replaces the first `from` in the frame's content with `to`.
Message altered(Message m, std::string_view from, std::string_view to) {
  const size_t at = m.content.find(from);
  if (at != std::string::npos) m.content.replace(at, from.size(), to);
  return m;
}

}  // namespace group_relay_devices_test

using namespace group_relay_devices_test;

TEST(GroupRelayDevices, RegisterBroadcastReportAndDropTheRelay) {
  ManualClock clock;
  GroupDevices devs(3, clock, relay_config());
  const std::string gid = devs.form_group("Team");
  ASSERT_FALSE(gid.empty());
  GroupDevice& alice = devs[0];
  GroupRelay& relay = ProtocolCoreTestAccess::group_relay(*alice.core);

  // The relay was up while the group formed: creation and each change of
  // its roster registered it, the latest registration naming every member.
  // The maintenance pass sends nothing more while the relay has not
  // answered.
  ASSERT_TRUE(alice.core->process_tick().ok());
  auto regs = take_relay_frames(alice, kGroupRelayRegistrationMarker);
  ASSERT_GE(regs.size(), 2u);
  auto first = GroupRelayRegistrationPayload::from_json(regs.front());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->group_name, "Team");
  EXPECT_EQ(first->members, std::vector<std::string>{alice.id()});
  auto reg = GroupRelayRegistrationPayload::from_json(regs.back());
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->group_id, gid);
  EXPECT_EQ(reg->members.size(), 3u);
  EXPECT_EQ(relay.group_relay_sync_state(gid), GroupRelaySyncState::Pending);
  from_relay(alice, R"(__GROUP_CREATED__{"group_id":")" + gid + R"(","name":"Team"})", clock);
  EXPECT_EQ(relay.group_relay_sync_state(gid), GroupRelaySyncState::Synced);
  relay.internet_relay_capabilities({"group_delivery_v3"});

  // One broadcast instead of two copies.
  alice.link->outbound.clear();
  auto ids = ProtocolCoreTestAccess::groups(*alice.core)
                 .send_group_message(gid, "over the relay", std::nullopt, std::nullopt);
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
                                                  R"(","reason":"offline"}]})")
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
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*alice.core)
                  .send_group_message(gid, "unreported", std::nullopt, std::nullopt)
                  .ok());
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

// Relay frames speak for the group to the relay server, so they carry the
// sender's control signature; the gate that checks every control frame on
// receipt tells them from frames a stranger wrote, altered or stripped.
TEST(GroupRelayDevices, RelayFramesLeaveSignedAndForgedOnesAreRefused) {
  ManualClock clock;
  GroupDevices devs(2, clock, relay_config());
  const std::string gid = devs.form_group("Signed");
  ASSERT_FALSE(gid.empty());
  GroupDevice& alice = devs[0];
  GroupRelay& relay = ProtocolCoreTestAccess::group_relay(*alice.core);
  ASSERT_TRUE(alice.core->process_tick().ok());
  std::vector<Message> regs = take_relay_messages(alice, kGroupRelayRegistrationMarker);
  ASSERT_FALSE(regs.empty());
  from_relay(alice, R"(__GROUP_CREATED__{"group_id":")" + gid + R"(","name":"Signed"})", clock);
  relay.internet_relay_capabilities({"group_delivery_v3"});
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*alice.core)
                  .send_group_message(gid, "hi", std::nullopt, std::nullopt)
                  .ok());
  std::vector<Message> bcasts = take_relay_messages(alice, kGroupRelayBroadcastMarker);
  ASSERT_EQ(bcasts.size(), 1u);
  const int64_t now_ms = clock.wall_unix_ns() / 1'000'000;

  for (const Message& frame : {regs[0], bcasts[0]}) {
    ASSERT_TRUE(frame.metadata.contains("__ctrl_sig")) << frame.content;
    ASSERT_TRUE(frame.metadata.contains("__ctrl_pk")) << frame.content;
    ControlGate gate;
    ControlAdmission a =
        gate.authenticate(frame, TransportType::Internet, {}, now_ms, [](ProtocolEvent) {});
    EXPECT_TRUE(a.admitted && a.is_signed) << frame.content;
  }

  // Bob signs a broadcast in alice's name with his own identity key.
  Message impostor = bcasts[0];
  impostor.metadata["__ctrl_pk"] = base64_encode(*devs[1].manager()->identity_public_key());
  impostor.metadata["__ctrl_sig"] =
      base64_encode(*devs[1].manager()->sign_data(*control_payload_v2(impostor)));
  Message stripped = regs[0];
  stripped.metadata.clear();
  struct Case {
    const char* name;
    Message frame;
    SecurityWarningReason reason;
    std::string logged;
  };
  const std::string mismatch = "Sender address mismatch: '" + alice.id() + "' claimed";
  const std::vector<Case> cases = {
      {"registration without its signature", stripped,
       SecurityWarningReason::UnsignedControlRejected,
       "Dropping unsigned control message: control traffic must be signed"},
      {"registration with a member added",
       altered(regs[0], R"("members":[)", R"("members":["intruder",)"),
       SecurityWarningReason::ControlSignatureInvalid,
       "Control message signature verification failed"},
      {"broadcast naming another group", altered(bcasts[0], gid, gid + "x"),
       SecurityWarningReason::ControlSignatureInvalid,
       "Control message signature verification failed"},
      {"broadcast signed by another member", impostor,
       SecurityWarningReason::ControlSignatureInvalid, mismatch},
  };
  for (const Case& c : cases) {
    ControlGate gate;
    std::vector<ProtocolEvent> raised;
    ScopedLogCapture logs(LogLevel::Warn);
    ControlAdmission a = gate.authenticate(c.frame, TransportType::Internet, {}, now_ms,
                                           [&](ProtocolEvent e) { raised.push_back(e); });
    EXPECT_FALSE(a.admitted) << c.name;
    bool logged = false;
    for (const auto& e : logs.entries()) logged |= e.message.find(c.logged) != std::string::npos;
    EXPECT_TRUE(logged) << c.name;
    bool warned = false;
    for (const ProtocolEvent& e : raised)
      if (auto w = e.get_if<event::SecurityWarning>()) warned |= w->reason_code == c.reason;
    EXPECT_TRUE(warned) << c.name;
  }

  // On alice's own receive path: a broadcast a stranger sends in her name
  // (a fresh id, no signature) is refused and never reaches her host.
  const size_t received_before = alice.events_of<event::MessageReceived>().size();
  Message forged = bcasts[0];
  forged.id = new_message_id();
  forged.metadata.clear();
  alice.link->inbound.push_back(forged);
  alice.core->drain_received();
  auto warnings = alice.events_of<event::SecurityWarning>();
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back().reason_code, SecurityWarningReason::UnsignedControlRejected);
  EXPECT_EQ(alice.events_of<event::MessageReceived>().size(), received_before);
}

}  // namespace brenvik::testing
