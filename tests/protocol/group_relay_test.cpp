// The group mesh's relay side over fakes of the MLS layer, the core and the
// relay link: capabilities, registration and its renewals, the broadcast
// tracker, delivery reports, connectivity changes, the relay server's group
// notices and message copies, and directed replication frames.
#include <gtest/gtest.h>

#include "group_mesh_fakes.h"
#include "protocol/groups/group_relay.h"
#include "protocol/records/group_message_payloads.h"
#include "util/base64.h"

namespace brenvik::testing {
namespace group_relay_test {

// The relay link and the relay frames it sends in one fake.
class FakeRelayLink final : public GroupRelayLink, public RelayFrames {
 public:
  // The four switches read plain public fields, so a test can flip one between two calls and the
  // relay meets the new answer at its next question. Nothing is told of the flip: a lost relay is
  // noticed only when the test runs the code that asks.
  bool registration_enabled() const override { return registration; }
  bool broadcast_enabled() const override { return broadcast; }
  bool replication_gate_enabled() const override { return gate; }
  bool internet_relay_available() const override { return available; }
  // A refused frame returns before it is recorded, so `frames` holds accepted sends only and its
  // size can be read as the number of frames that left. Each accepted frame gets a fresh id, as
  // the tracker needs distinct ids for distinct broadcasts.
  Result<MessageId, ProtocolError> send_relay_frame(std::string content) override {
    if (refuse) return Err(ProtocolError::transport(TransportError::send_failed("relay down")));
    frames.push_back(std::move(content));
    return new_message_id();
  }
  // The set lists the exceptions, so a peer nobody mentioned counts as capable and most tests need
  // no setup for it.
  bool peer_data_capable(const std::string& peer) const override {
    return !not_data_capable.contains(peer);
  }
  // Counts by prefix over everything sent since the test last cleared `frames`. The registration
  // sent by `synced_group` is still in there, which is why broadcasts are counted by their marker
  // and not by the size of the list.
  size_t frames_with(std::string_view marker) const {
    return size_t(
        std::ranges::count_if(frames, [&](const std::string& f) { return f.starts_with(marker); }));
  }

  bool registration = true;
  bool broadcast = true;
  bool gate = true;
  bool available = true;
  bool refuse = false;
  std::set<std::string> not_data_capable;
  std::vector<std::string> frames;
};

// Runs the real mesh and the real relay against each other, with fakes only at the edges. Members
// are built in the order they are declared and destroyed in reverse, so the fakes must stay above
// the mesh and the relay that are constructed from them.
class GroupRelayTest : public ::testing::Test {
 protected:
  FakeGroupMls mls;
  FakeGroupEnv env;
  GroupMesh mesh{env, env, env, mls};
  FakeRelayLink link;
  GroupRelay relay{mesh, env, mls, link, link};

  // Lets the mesh's own operations reach the relay. Without the hooks `mesh.send_group_message`
  // could not leave as a broadcast, and creating or renaming a group through the mesh would
  // register nothing.
  GroupRelayTest() { mesh.set_send_hooks(&relay); }

  void advance_secs(double s) { env.clock_.advance(Nanos(int64_t(s * 1e9))); }

  // A group held by MLS and the roster map, confirmed by the relay.
  std::string synced_group(std::vector<std::string> members) {
    // The order of the steps matters: a confirmation syncs a group only while its registration is
    // pending, so the request has to come before the `__GROUP_CREATED__` notice.
    const std::string g = mls.add_group(std::move(members));
    EXPECT_TRUE(relay.request_group_relay_registration(g).value());
    relay.handle_relay_group_frame("relay",
                                   R"(__GROUP_CREATED__{"group_id":")" + g + R"(","name":"Team"})",
                                   TransportType::Internet);
    EXPECT_EQ(relay.group_relay_sync_state(g), GroupRelaySyncState::Synced);
    // Broadcasting needs this capability besides a synced group; without it a group message fans
    // out into one copy per member. The list replaces whatever was announced before, so a second
    // call of this helper changes nothing here.
    relay.internet_relay_capabilities({"group_delivery_v3"});
    // Drops the events of the setup, so a test can assert exact event counts for its own steps.
    // The frames on the link are left in place.
    env.events.clear();
    return g;
  }
  // `extra` is spliced in just before the closing brace, so it must be empty or start with a
  // comma, as in `,"delivered":["ann"]`. An empty one gives a report that names the group and the
  // message but has no lists.
  std::string report(const std::string& g, const std::string& id, const std::string& extra) const {
    return R"({"group_id":")" + g + R"(","message_id":")" + id + "\"" + extra + "}";
  }
  // The recipients of the per-member copies sent so far, with their ids.
  std::vector<std::pair<std::string, std::string>> copies() const {
    // A copy whose body does not parse shows up with the id "?" and one without an id with an
    // empty string, so neither can pass for a copy that carries the expected broadcast id.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : env.sent_with(kGroupMessageMarker)) {
      auto p = GroupMlsMessagePayload::from_json(
          std::string_view(s.content).substr(kGroupMessageMarker.size()));
      out.emplace_back(s.recipient, p.ok() ? p->message_id.value_or("") : "?");
    }
    return out;
  }
  // The values are pasted into the JSON unescaped, so they must hold no quotes or backslashes;
  // base64 and the short texts used here fit. The author is fixed as bob, while the frame itself
  // is handed in as coming from "relay".
  std::string relay_msg(const std::string& g, const std::string& id, const std::string& content,
                        const std::string& timestamp = "2026-12-12T05:00:00Z") const {
    return R"(__GROUP_MSG__{"group_id":")" + g + R"(","sender":"bob","content":")" + content +
           R"(","timestamp":")" + timestamp + R"(","message_id":")" + id + "\"}";
  }
};

// ------------------------------------------------------------ capabilities

TEST_F(GroupRelayTest, CapabilitiesKeepTheFirst64ValidNames) {
  // The empty name and the one of 129 characters are skipped without using a slot, while 128
  // characters is still allowed. That long name takes one of the 64 slots and leaves 63, filled by
  // cap0 to cap62, so cap63 is the first name left out.
  std::vector<std::string> names{"", std::string(129, 'x'), std::string(128, 'y')};
  for (int i = 0; i < 70; ++i) names.push_back("cap" + std::to_string(i));
  relay.internet_relay_capabilities(names);
  EXPECT_EQ(relay.TEST_capabilities().size(), 64u);
  EXPECT_TRUE(relay.TEST_capabilities().contains(std::string(128, 'y')));
  EXPECT_TRUE(relay.TEST_capabilities().contains("cap62"));
  EXPECT_FALSE(relay.TEST_capabilities().contains("cap63"));

  // A repeated name uses a slot of its own.
  relay.internet_relay_capabilities({"a", "a", "b"});
  // The size falls from 64 to 2, so a new announcement replaces the old set and does not add to
  // it. In the same way a list with no valid name leaves the set empty, which also withdraws what
  // was announced before.
  EXPECT_EQ(relay.TEST_capabilities().size(), 2u);
  relay.internet_relay_capabilities({"", std::string(129, 'z')});
  EXPECT_TRUE(relay.TEST_capabilities().empty());
}

// ------------------------------------------------------------ registration

TEST_F(GroupRelayTest, RegistrationRequestsAndSyncStates) {
  const std::string g = mls.add_group({"me", "ann"});
  EXPECT_EQ(relay.group_relay_sync_state(g), GroupRelaySyncState::Unregistered);

  link.registration = false;
  // A registration that cannot be sent is a successful result holding false, both with the switch
  // off and with a refusing link. Only a group that does not exist gives an error, as the last
  // step of this test shows.
  EXPECT_FALSE(relay.request_group_relay_registration(g).value());
  link.registration = true;
  link.refuse = true;
  EXPECT_FALSE(relay.request_group_relay_registration(g).value());
  // If the refused send stayed pending, the state would read Pending for a frame that never left,
  // and the timer would be running for it.
  EXPECT_TRUE(relay.TEST_pending().empty()) << "a refused send leaves no pending entry";
  link.refuse = false;

  ASSERT_TRUE(relay.request_group_relay_registration(g).value());
  EXPECT_EQ(relay.group_relay_sync_state(g), GroupRelaySyncState::Pending);
  ASSERT_EQ(link.frames.size(), 1u);
  auto reg = GroupRelayRegistrationPayload::from_json(
      std::string_view(link.frames[0]).substr(kGroupRelayRegistrationMarker.size()));
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->group_name, "Team");
  EXPECT_EQ(reg->members, (std::vector<std::string>{"me", "ann"}));
  EXPECT_EQ(reg->is_admin, true);

  // Confirmed only over the internet relay.
  const std::string created = R"(__GROUP_CREATED__{"group_id":")" + g + R"(","name":"Team"})";
  // The same notice is handed in twice and only its transport differs, so the change from Pending
  // to Synced rests on the transport alone.
  relay.handle_relay_group_frame("relay", created, TransportType::Ble);
  EXPECT_EQ(relay.group_relay_sync_state(g), GroupRelaySyncState::Pending);
  relay.handle_relay_group_frame("relay", created, TransportType::Internet);
  EXPECT_EQ(relay.group_relay_sync_state(g), GroupRelaySyncState::Synced);
  auto changed = env.events_of<event::GroupRelaySyncChanged>();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].reason, "registered");
  // Both notices raise `GroupCreated`, the one over BLE too, whereas the sync state changed once.
  // The transport check covers the sync state, not the event for the host.
  EXPECT_EQ(env.events_of<event::GroupCreated>().size(), 2u);

  // A synced group answers true without a send.
  EXPECT_TRUE(relay.request_group_relay_registration(g).value());
  // Still the single frame from the first successful request: the refused one was never recorded,
  // and the repeated request for a synced group sent none.
  EXPECT_EQ(link.frames.size(), 1u);

  auto unknown = relay.request_group_relay_registration("group:nobody");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Group not found: group:nobody");
}

// What this device changes of a group reaches the relay's registration:
// creation with the name, renaming, and every roster change it commits.
TEST_F(GroupRelayTest, GroupsCreatedRenamedAndChangedHereAreRegistered) {
  // Decodes every registration sent since the start of the test. The frames are never cleared, so
  // an index stands for a step: 0 is the creation, 1 the rename, 2 the invitation and 3 the
  // removal.
  auto registrations = [&] {
    std::vector<GroupRelayRegistrationPayload> out;
    for (const std::string& f : link.frames) {
      if (!f.starts_with(kGroupRelayRegistrationMarker)) continue;
      auto p = GroupRelayRegistrationPayload::from_json(
          std::string_view(f).substr(kGroupRelayRegistrationMarker.size()));
      EXPECT_TRUE(p.ok());
      if (p.ok()) out.push_back(*p);
    }
    return out;
  };
  auto created = mesh.create_group("Team");
  ASSERT_TRUE(created.ok());
  const std::string g = created->group_id;
  auto regs = registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0], (GroupRelayRegistrationPayload{g, "Team", {"me"}, true}));
  EXPECT_EQ(relay.group_relay_sync_state(g), GroupRelaySyncState::Pending);

  ASSERT_TRUE(mesh.rename_group(g, "Crew").ok());
  env.key_packages["ann"] = GroupMeshEnv::PeerKeyPackage{Bytes{1, 2, 3}, 4'000'000'000'000};
  ASSERT_TRUE(mesh.invite_to_group(g, "ann").ok());
  ASSERT_TRUE(mesh.remove_from_group(g, "ann").ok());
  regs = registrations();
  ASSERT_EQ(regs.size(), 4u);
  // Each registration carries the full name and roster as they stand after the change, not the
  // difference. The relay's picture is therefore right from the latest frame alone, even if an
  // earlier one was lost.
  EXPECT_EQ(regs[1], (GroupRelayRegistrationPayload{g, "Crew", {"me"}, true}));
  EXPECT_EQ(regs[2], (GroupRelayRegistrationPayload{g, "Crew", {"me", "ann"}, true}));
  EXPECT_EQ(regs[3], (GroupRelayRegistrationPayload{g, "Crew", {"me"}, true}));

  // Without the switch, or without the relay, nothing is registered.
  link.registration = false;
  // The two cases close off different conditions: first the switch is off while the relay is up,
  // then the switch is on while the relay is away. The local operation succeeds both times, and
  // the count of 4 at the end covers both.
  ASSERT_TRUE(mesh.create_group("Quiet").ok());
  link.registration = true;
  link.available = false;
  ASSERT_TRUE(mesh.rename_group(g, "Away").ok());
  EXPECT_EQ(registrations().size(), 4u);
}

// The whole schedule: sent at 0 s, again at 30 s and 60 s, given up at 90 s. The timer does
// nothing by itself; each step happens only when `expire_relay_registrations` is called after the
// deadline has passed.
TEST_F(GroupRelayTest, UnansweredRegistrationIsSentThreeTimesThenTimesOut) {
  const std::string g = mls.add_group({"me", "ann"});
  ASSERT_TRUE(relay.request_group_relay_registration(g).value());
  // The host's wall clock jumps back an hour: only the monotonic clock
  // times registrations.
  env.clock_.set_wall_unix_ns(env.clock_.wall_unix_ns() - 3600LL * 1'000'000'000);
  advance_secs(29.999);
  relay.expire_relay_registrations();
  EXPECT_EQ(link.frames.size(), 1u);
  advance_secs(0.001);  // exactly 30 s: due
  relay.expire_relay_registrations();
  EXPECT_EQ(link.frames.size(), 2u);
  advance_secs(30);
  relay.expire_relay_registrations();
  EXPECT_EQ(link.frames.size(), 3u);
  // The first send counts as an attempt, so three attempts match three frames. While attempts
  // remain the host hears nothing, since the group has not yet failed to register.
  EXPECT_EQ(relay.TEST_pending().at(g).attempts, 3u);
  EXPECT_TRUE(env.events_of<event::GroupRelaySyncChanged>().empty());
  advance_secs(30);
  relay.expire_relay_registrations();
  // The fourth deadline sends no frame. It drops the pending entry and reports the failure once,
  // and the group may be requested anew from Unregistered.
  EXPECT_EQ(link.frames.size(), 3u);
  EXPECT_EQ(relay.group_relay_sync_state(g), GroupRelaySyncState::Unregistered);
  auto changed = env.events_of<event::GroupRelaySyncChanged>();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_FALSE(changed[0].synced);
  EXPECT_EQ(changed[0].reason, "ack_timeout");

  // A late confirmation does not sync a registration given up.
  relay.handle_relay_group_frame("relay",
                                 R"(__GROUP_CREATED__{"group_id":")" + g + R"(","name":"Team"})",
                                 TransportType::Internet);
  EXPECT_EQ(relay.group_relay_sync_state(g), GroupRelaySyncState::Unregistered);
}

// ------------------------------------------------------------- broadcasts

TEST_F(GroupRelayTest, AGroupMessageLeavesAsOneBroadcast) {
  const std::string g = synced_group({"me", "ann", "bob"});
  auto ids = mesh.send_group_message(g, "hello", std::nullopt, std::nullopt);
  ASSERT_TRUE(ids.ok());
  // A broadcast has one id for the whole group, where the fan-out further down returns one id per
  // recipient, here 2. `member_count` is 2 in a group of three because this device is not a
  // recipient.
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_TRUE(env.sent.empty()) << "no per-member copy";
  ASSERT_EQ(link.frames_with(kGroupRelayBroadcastMarker), 1u);
  auto sent = env.events_of<event::GroupMessageSent>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message_ids, std::vector<std::string>{display_message_id(ids->at(0))});
  EXPECT_EQ(sent[0].member_count, 2u);
  // The tracker is keyed by the display form of the id, the same text the relay's report names.
  // The entry has to outlive the send, or neither a report nor a timeout could find the message
  // again.
  EXPECT_TRUE(relay.TEST_broadcasts().contains(display_message_id(ids->at(0))));

  // Without the delivery capability the same message fans out.
  relay.internet_relay_capabilities({"other"});
  // The new capability list has replaced the one that held `group_delivery_v3`, so the group is
  // still synced and yet the relay is not used. The broadcast count stays at 1 from the first
  // message.
  auto fanned = mesh.send_group_message(g, "again", std::nullopt, std::nullopt);
  ASSERT_TRUE(fanned.ok());
  EXPECT_EQ(fanned->size(), 2u);
  EXPECT_EQ(link.frames_with(kGroupRelayBroadcastMarker), 1u);
}

TEST_F(GroupRelayTest, The65thBroadcastDowngradesTheOldestFirst) {
  const std::string g = synced_group({"me", "ann", "bob"});
  std::vector<std::string> ids;
  for (int i = 0; i < 65; ++i) {
    auto id = relay.send_via_relay_broadcast(g, "c2lu", 3, std::nullopt, std::nullopt,
                                             MessagePriority::Medium);
    ASSERT_TRUE(id.ok());
    ids.push_back(display_message_id(id.value()));
    // One millisecond between the sends gives each broadcast its own time, so it is clear which is
    // the oldest. All 65 sends take 65 ms together, far below the 60 s deadline, so no entry
    // leaves the tracker by timing out.
    advance_secs(0.001);
    // Checked after each send and not only at the end, because the limit of 64 must also hold
    // right after the 65th broadcast has been added.
    EXPECT_LE(relay.TEST_broadcasts().size(), 64u);
  }
  EXPECT_EQ(relay.TEST_broadcasts().size(), 64u);
  EXPECT_FALSE(relay.TEST_broadcasts().contains(ids[0]));
  EXPECT_TRUE(relay.TEST_broadcasts().contains(ids[64]));
  using Copy = std::pair<std::string, std::string>;
  // The relay already has the frame of the downgraded broadcast, so ann and bob may get the
  // message from it and from this device. The shared id is what lets them recognise the second
  // copy as a duplicate.
  EXPECT_EQ(copies(), (std::vector<Copy>{{"ann", ids[0]}, {"bob", ids[0]}}))
      << "each copy carries the broadcast's id";
}

TEST_F(GroupRelayTest, DeliveryReportTable) {
  const std::string g = synced_group({"me", "ann", "bob", "cy"});
  using Copy = std::pair<std::string, std::string>;
  // `extra` is read in two ways. In the object form it continues the keys and brings its own
  // leading comma; in the array form it holds the remaining elements, and the comma before them is
  // added when the text is built.
  struct Case {
    const char* what;
    std::string extra;  // keys after message_id; the three lists in the array form
    std::vector<Copy> reissued;
    bool array = false;
  };
  // A member counts as reached when named under delivered or pushed; everyone else in the roster
  // except this device gets a copy. In the second case ann is delivered and bob is missed, while
  // cy appears in no list at all, so bob and cy are both served.
  const Case cases[] = {
      {"everyone reached", R"(,"delivered":["ann","bob"],"pushed":["cy"])", {}},
      {"one only under missed, one omitted",
       R"(,"delivered":["ann"],"missed":[{"username":"bob","reason":"offline"}])",
       {{"bob", ""}, {"cy", ""}}},
      // Array form: delivered, missed, pushed.
      {"array form", R"(["ann"],[["bob","offline"]],["cy"])", {{"bob", ""}}, true},
  };
  for (const Case& c : cases) {
    env.sent.clear();
    env.events.clear();
    auto id = relay.send_via_relay_broadcast(g, "c2lu", 3, std::nullopt, std::nullopt,
                                             MessagePriority::Medium);
    const std::string msg_id = display_message_id(id.value());
    std::vector<Copy> expected = c.reissued;
    // The id is only known once the broadcast has left, so the table keeps it blank and it is
    // filled in here for every expected copy.
    for (Copy& e : expected) e.second = msg_id;
    const std::string text = c.array ? R"([")" + g + R"(",")" + msg_id + R"(",)" + c.extra + "]"
                                     : report(g, msg_id, c.extra);
    ASSERT_TRUE(relay.internet_group_report_received(text).ok()) << c.what;
    EXPECT_EQ(copies(), expected) << c.what;
    auto reports = env.events_of<event::GroupMessageDeliveryReport>();
    ASSERT_EQ(reports.size(), 1u) << c.what;
    std::vector<std::string> names;
    for (const Copy& e : expected) names.push_back(e.first);
    EXPECT_EQ(reports[0].missed_reissued, names) << c.what;
    // The first report closes the entry. A repeated report therefore finds nothing to act on, and
    // no member is sent another copy because of it.
    EXPECT_FALSE(relay.TEST_broadcasts().contains(msg_id)) << c.what;

    // A second report finds nothing and is accepted silently.
    ASSERT_TRUE(relay.internet_group_report_received(text).ok());
    EXPECT_EQ(env.events_of<event::GroupMessageDeliveryReport>().size(), 1u) << c.what;
  }

  // A group id of the wrong type makes the report unreadable, which is an error for the caller.
  // That differs from a well-formed report for an unknown message, which is accepted and ignored.
  auto bad = relay.internet_group_report_received("{\"group_id\":1}");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().find("Parse group delivery report: ") != std::string::npos)
      << bad.error().message();
}

TEST_F(GroupRelayTest, AReportForAnotherGroupLeavesTheBroadcastArmed) {
  const std::string g = synced_group({"me", "ann"});
  auto id = relay.send_via_relay_broadcast(g, "c2lu", 3, std::nullopt, std::nullopt,
                                           MessagePriority::Medium);
  const std::string msg_id = display_message_id(id.value());
  // The message id matches but the group does not, and both must match before a report closes a
  // broadcast. The call still succeeds, so the caller gets no sign that the report was passed
  // over.
  ASSERT_TRUE(relay.internet_group_report_received(report("group:other", msg_id, "")).ok());
  EXPECT_TRUE(relay.TEST_broadcasts().contains(msg_id));
  EXPECT_TRUE(env.events_of<event::GroupMessageDeliveryReport>().empty());

  // Still timed: re-sent at 60 s (twice), then downgraded. A wall clock
  // moved back an hour changes nothing.
  env.clock_.set_wall_unix_ns(env.clock_.wall_unix_ns() - 3600LL * 1'000'000'000);
  const size_t before = link.frames_with(kGroupRelayBroadcastMarker);
  // 59.9 s and then 0.1 s bring the broadcast to exactly 60 s, when the deadline counts as
  // reached.
  advance_secs(59.9);
  relay.expire_relay_broadcasts();
  EXPECT_EQ(link.frames_with(kGroupRelayBroadcastMarker), before);
  advance_secs(0.1);
  relay.expire_relay_broadcasts();
  EXPECT_EQ(link.frames_with(kGroupRelayBroadcastMarker), before + 1);
  // The original send is attempt 1, so the two re-sends at 60 s and 120 s raise the count to 2 and
  // 3. At 180 s no attempt is left, and the entry is replaced by direct copies under the same id.
  EXPECT_EQ(relay.TEST_broadcasts().at(msg_id).attempts, 2u);
  advance_secs(60);
  relay.expire_relay_broadcasts();
  EXPECT_EQ(relay.TEST_broadcasts().at(msg_id).attempts, 3u);
  EXPECT_TRUE(copies().empty());
  advance_secs(60);
  relay.expire_relay_broadcasts();
  EXPECT_TRUE(relay.TEST_broadcasts().empty());
  using Copy = std::pair<std::string, std::string>;
  EXPECT_EQ(copies(), (std::vector<Copy>{{"ann", msg_id}}));
}

TEST_F(GroupRelayTest, LosingTheInternetRelayUnsyncsEveryGroupAndDowngrades) {
  const std::string a = synced_group({"me", "ann"});
  const std::string b = synced_group({"me", "bob"});
  // This group is requested but never confirmed, so the loss of the relay meets two synced groups
  // and one that is still pending. All three must be reported and cleared.
  const std::string c = mls.add_group({"me", "cy"});
  ASSERT_TRUE(relay.request_group_relay_registration(c).value());
  ASSERT_TRUE(relay
                  .send_via_relay_broadcast(a, "c2lu", 3, std::nullopt, std::nullopt,
                                            MessagePriority::Medium)
                  .ok());
  relay.relay_connectivity_changed();  // first pass: relay seen available
  // The link is emptied before the drop so that the count of 3 registrations after the return
  // holds only frames sent because the relay came back.
  link.frames.clear();
  EXPECT_EQ(link.frames.size(), 0u);

  link.available = false;
  relay.relay_connectivity_changed();
  auto changed = env.events_of<event::GroupRelaySyncChanged>();
  ASSERT_EQ(changed.size(), 3u);
  std::set<std::string> groups;
  for (const auto& e : changed) {
    EXPECT_FALSE(e.synced);
    EXPECT_EQ(e.reason, "internet_dropped");
    groups.insert(e.group_id);
  }
  EXPECT_EQ(groups, (std::set<std::string>{a, b, c}));
  EXPECT_TRUE(relay.TEST_pending().empty());
  EXPECT_TRUE(relay.TEST_registered().empty());
  // The capabilities belonged to the lost connection. They have to be announced again before a
  // group message can leave as a broadcast.
  EXPECT_TRUE(relay.TEST_capabilities().empty());
  EXPECT_TRUE(relay.TEST_broadcasts().empty());
  EXPECT_EQ(copies().size(), 1u) << "the broadcast went to ann directly";

  // Its return registers every group again.
  link.available = true;
  relay.relay_connectivity_changed();
  EXPECT_EQ(link.frames_with(kGroupRelayRegistrationMarker), 3u);

  // With the switch off, nothing is followed.
  link.registration = false;
  // The relay is lost again with groups known here, which raised three events the first time. The
  // switch is the only difference, so the silence comes from it.
  link.available = false;
  env.events.clear();
  relay.relay_connectivity_changed();
  EXPECT_TRUE(env.events.empty());
}

// -------------------------------------------------------- directed frames

TEST_F(GroupRelayTest, DirectedFramesKeepTheRatchetGapBounded) {
  const std::string g = mls.add_group({"me", "ann", "bob"});
  mls.groups[g].info.epoch = mls.epoch;
  // With broadcasts off, every frame and group message leaves as per-member copies in `env.sent`,
  // where `targets` can see who was addressed.
  link.broadcast = false;
  // Reading the recipients also clears them, so each call shows what was sent since the call
  // before. The calls with a discarded result use just that effect.
  auto targets = [&] {
    std::vector<std::string> out;
    for (const auto& s : env.sent) out.push_back(s.recipient);
    env.sent.clear();
    return out;
  };
  const std::vector<std::string> all{"ann", "bob"};
  const std::vector<std::string> ann{"ann"};

  // No count yet: promoted with the gate open, withheld with it closed.
  link.gate = false;
  // A withheld frame still returns success, so the result alone does not tell the caller whether
  // anything was sent.
  ASSERT_TRUE(relay.send_directed_replication_frame(g, "ann", "__DATA_V1__{}").ok());
  EXPECT_TRUE(targets().empty());
  // Encrypting moves the sender's MLS ratchet on by one step. A frame that was encrypted and then
  // held back would widen the very gap that is being limited, so the decision must come first.
  EXPECT_TRUE(mls.encrypted.empty()) << "nothing encrypted for a withheld frame";
  link.gate = true;
  link.not_data_capable = {"bob"};
  // The frame is meant for ann, who has the data layer, but promotion would hand it to bob as
  // well. One member who cannot read it is enough to hold the frame back.
  ASSERT_TRUE(relay.send_directed_replication_frame(g, "ann", "__DATA_V1__{}").ok());
  EXPECT_TRUE(targets().empty()) << "one member without the data layer closes the gate";
  link.not_data_capable.clear();
  ASSERT_TRUE(relay.send_directed_replication_frame(g, "ann", "__DATA_V1__{}").ok());
  EXPECT_EQ(targets(), all);

  // 256 directed frames after a whole-roster send, the 257th promoted.
  for (int i = 0; i < 256; ++i) {
    // Each directed frame moves the ratchet on while bob receives nothing, so he falls one step
    // further behind each time. After 256 of them the next frame goes to the whole roster, bob
    // catches up, and the count starts again from 0.
    ASSERT_TRUE(relay.send_directed_replication_frame(g, "ann", "__DATA_V1__{}").ok());
    ASSERT_EQ(targets(), ann) << i;
  }
  ASSERT_TRUE(relay.send_directed_replication_frame(g, "ann", "__DATA_V1__{}").ok());
  EXPECT_EQ(targets(), all);
  EXPECT_EQ(relay.TEST_counters().at(g).directed, 0u);

  // A group message resets the count too.
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(relay.send_directed_replication_frame(g, "ann", "__DATA_V1__{}").ok());
  (void)targets();
  // The count stands at 256 again, so the next directed frame would be promoted. The group message
  // reaches everyone and resets it, which is why the frame after it goes to ann alone.
  ASSERT_TRUE(mesh.send_group_message(g, "hi", std::nullopt, std::nullopt).ok());
  (void)targets();
  ASSERT_TRUE(relay.send_directed_replication_frame(g, "ann", "__DATA_V1__{}").ok());
  EXPECT_EQ(targets(), ann);

  // A new epoch starts a new count; frames without a target go to all.
  mls.epoch = 4;
  mls.groups[g].info.epoch = 4;
  ASSERT_TRUE(relay.send_directed_replication_frame(g, "ann", "__DATA_V1__{}").ok());
  EXPECT_EQ(targets(), ann);
  // One directed frame had already been counted in the previous epoch, so a count carried over
  // would read 2. The value 1 shows that the epoch change started afresh.
  EXPECT_EQ(relay.TEST_counters().at(g).directed, 1u);
  link.gate = false;
  // The gate is closed here and the frame leaves all the same: the gate decides whether a directed
  // frame may be promoted, not whether a frame meant for everyone is sent.
  ASSERT_TRUE(relay.send_directed_replication_frame(g, std::nullopt, "__DATA_V1__{}").ok());
  EXPECT_EQ(targets(), all);
}

TEST_F(GroupRelayTest, RostersAndConversationPeers) {
  const std::string alone = mls.add_group({"me"});
  const size_t encrypted = mls.encrypted.size();
  ASSERT_TRUE(relay.send_directed_replication_frame(alone, "ann", "__DATA_V1__{}").ok());
  EXPECT_EQ(mls.encrypted.size(), encrypted) << "nobody else: nothing encrypted";

  const std::string g = mls.add_group({"me", "ann"});
  // The roster and the sync peers both include this device, so a caller that sends to them must
  // expect its own id in the list.
  EXPECT_EQ(relay.group_roster(g).value(), (std::vector<std::string>{"me", "ann"}));
  EXPECT_EQ(relay.sync_peers_of_conversation(g), (std::vector<std::string>{"me", "ann"}));
  // Prefixing a known group's id no longer names that group, so the answer is nullopt, the same as
  // for an unknown one. `group_roster` instead reports an unknown group as an error.
  EXPECT_EQ(relay.sync_peers_of_conversation("session:" + g), std::nullopt);
  EXPECT_EQ(relay.sync_peers_of_conversation("group:unknown"), std::nullopt);
  EXPECT_FALSE(relay.group_roster("group:unknown").ok());

  // Leaving drops the counter and the relay state.
  const std::string s = synced_group({"me", "ann"});
  // Creates a counter for the group first; otherwise its absence after `group_gone` would show
  // nothing.
  relay.record_group_send(s, 3, true);
  relay.group_gone(s, "left");
  EXPECT_FALSE(relay.TEST_counters().contains(s));
  auto changed = env.events_of<event::GroupRelaySyncChanged>();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].reason, "left");
}

// ------------------------------------------------------------ relay notices

TEST_F(GroupRelayTest, MemberNoticesAreBelievedOnlyFromTheirRightfulSource) {
  const std::string g = mls.add_group({"me", "ann", "bob"});
  mls.groups[g].metadata->roles = {{"ann", mls::GroupRole::Admin}};
  ASSERT_TRUE(mesh.check_group_leaf_identities(g).ok());
  const std::string added =
      R"(__GROUP_MEMBER_ADDED__{"group_id":")" + g + R"(","user_id":"cy","added_by":"ann"})";
  // An addition is believed from the relay server over the internet only. Calling the sender
  // "relay" is not enough: the same frame over BLE, or with no known transport, changes neither
  // the roster nor the host's view.
  relay.handle_relay_group_frame("relay", added, TransportType::Ble);
  relay.handle_relay_group_frame("relay", added, std::nullopt);
  EXPECT_TRUE(env.events_of<event::GroupMemberAdded>().empty());
  relay.handle_relay_group_frame("relay", added, TransportType::Internet);
  relay.handle_relay_group_frame("relay", added, TransportType::Internet);
  // A repeated notice raises its event again but adds cy to the roster only once, so redelivery
  // cannot create a double entry.
  EXPECT_EQ(env.events_of<event::GroupMemberAdded>().size(), 2u);
  EXPECT_EQ(*mesh.roster_entry(g), (std::vector<std::string>{"me", "ann", "bob", "cy"}));

  const std::string removed =
      R"(__GROUP_MEMBER_REMOVED__{"group_id":")" + g + R"(","user_id":"cy","removed_by":"ann"})";
  // The body names ann as the remover, yet the frame comes from bob. What counts for a removal is
  // the role of the actual sender, so the same text is refused from him and accepted from ann, who
  // is an admin.
  relay.handle_relay_group_frame("bob", removed, TransportType::Ble);
  EXPECT_EQ(mesh.roster_entry(g)->size(), 4u) << "a non-admin removes nobody";
  EXPECT_TRUE(env.events_of<event::GroupMemberRemoved>().empty());
  relay.handle_relay_group_frame("ann", removed, TransportType::Ble);
  EXPECT_EQ(*mesh.roster_entry(g), (std::vector<std::string>{"me", "ann", "bob"}));
  EXPECT_EQ(env.events_of<event::GroupMemberRemoved>().size(), 1u);

  // An admin removing this device ends the group here, relay state too.
  ASSERT_TRUE(relay.request_group_relay_registration(g).value());
  env.events.clear();
  relay.handle_relay_group_frame(
      "ann",
      R"(__GROUP_MEMBER_REMOVED__{"group_id":")" + g + R"(","user_id":"me","removed_by":"ann"})",
      TransportType::Ble);
  EXPECT_FALSE(mls.groups.contains(g));
  EXPECT_EQ(mesh.roster_entry(g), nullptr);
  EXPECT_EQ(relay.group_relay_sync_state(g), GroupRelaySyncState::Unregistered);
  ASSERT_EQ(env.events.size(), 2u);
  EXPECT_EQ(env.events_of<event::GroupRelaySyncChanged>().at(0).reason, "removed");
  EXPECT_EQ(env.events_of<event::GroupMemberRemoved>().at(0).user_id, "me");
}

TEST_F(GroupRelayTest, GroupErrorsMapTheirReasonAndUnsync) {
  const std::string g = synced_group({"me", "ann"});
  struct Case {
    std::string reason;
    std::string code;
  };
  // The reason is compared as a whole and by exact case: a small first letter or a trailing space
  // already turns "Group not found" into the general code. The host sees one of three codes, and
  // text such as the 300 characters is not passed on.
  const Case cases[] = {{"Only admins can sync this group", "sync_denied"},
                        {"Group not found", "not_found"},
                        {"group not found", "error"},
                        {"Group not found ", "error"},
                        {std::string(300, 'x'), "error"}};
  for (const Case& c : cases) {
    env.events.clear();
    relay.handle_relay_group_frame("relay", R"(__GROUP_ERROR__{"reason":")" + c.reason + "\"}",
                                   TransportType::Internet);
    auto errors = env.events_of<event::GroupError>();
    ASSERT_EQ(errors.size(), 1u) << c.reason;
    EXPECT_EQ(errors[0].reason, c.code);
    EXPECT_EQ(errors[0].group_id, std::nullopt);
  }
  // None of those errors named a group, so none could be tied to this one and it stays synced. The
  // next frame carries the group id and unsyncs it.
  EXPECT_EQ(relay.group_relay_sync_state(g), GroupRelaySyncState::Synced);
  env.events.clear();
  relay.handle_relay_group_frame("relay",
                                 R"(__GROUP_ERROR__{"reason":"boom","group_id":")" + g + "\"}",
                                 TransportType::Internet);
  EXPECT_EQ(relay.group_relay_sync_state(g), GroupRelaySyncState::Unregistered);
  ASSERT_EQ(env.events.size(), 2u);
  EXPECT_EQ(env.events_of<event::GroupRelaySyncChanged>().at(0).reason, "error");

  // Unreadable bodies change nothing and raise nothing.
  env.events.clear();
  // In turn: a marker with no body, a valid object followed by further text, and an object that
  // names the same key twice. Each is dropped whole, with no event from the part that could be
  // read.
  for (const char* bad : {"__GROUP_ERROR__", R"(__GROUP_INFO__{"group_id":"x"} tail)",
                          R"(__GROUP_CREATED__{"group_id":"x","group_id":"y","name":"n"})"})
    relay.handle_relay_group_frame("relay", bad, TransportType::Internet);
  EXPECT_TRUE(env.events.empty());
}

// ---------------------------------------------------- relay group messages

TEST_F(GroupRelayTest, AnUnmanagedGroupsRedeliveryReachesTheHostOnce) {
  mls.initialized = false;
  const std::string frame = relay_msg("plain-room", "m1", "hello");
  relay.handle_relay_group_frame("relay", frame, TransportType::Internet);
  relay.handle_relay_group_frame("relay", frame, TransportType::Internet);
  auto got = env.events_of<event::GroupMessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "hello");
  EXPECT_EQ(got[0].timestamp, "2026-12-12T05:00:00Z");
}

TEST_F(GroupRelayTest, RelayCopiesOfMlsGroups) {
  const std::string g = mls.add_group({"me", "bob"});
  ASSERT_TRUE(mesh.check_group_leaf_identities(g).ok());
  const std::string body = base64_encode(as_bytes(std::string_view("hi there")));

  // A copy that fails to decrypt is tried again when it comes back.
  mls.process_result = Result<std::optional<Bytes>, mls::MlsError>(
      Err(mls::MlsError::with_text(mls::MlsError::Kind::InvalidMessage, "bad")));
  // The failed copy must not leave its id behind as seen, or the relay's next copy of m1 would be
  // dropped as a duplicate and the message lost. Of the three arrivals only the second produces an
  // event.
  relay.handle_relay_group_frame("relay", relay_msg(g, "m1", body), TransportType::Internet);
  EXPECT_TRUE(env.events_of<event::GroupMessageReceived>().empty());
  mls.process_result.reset();
  relay.handle_relay_group_frame("relay", relay_msg(g, "m1", body), TransportType::Internet);
  relay.handle_relay_group_frame("relay", relay_msg(g, "m1", body), TransportType::Internet);
  auto got = env.events_of<event::GroupMessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "hi there");
  EXPECT_EQ(got[0].message_id, "m1");

  // Data frames go to the data layer only.
  relay.handle_relay_group_frame(
      "relay", relay_msg(g, "m2", base64_encode(as_bytes(std::string_view("__DATA_V1__{}")))),
      TransportType::Internet);
  // The entry joins the group, the author named in the frame and the payload with its
  // `__DATA_V1__` marker removed. The message event count stays at 1, so the host is not shown
  // data traffic as chat.
  EXPECT_EQ(env.sync_frames, std::vector<std::string>{g + "|bob|{}"});
  EXPECT_EQ(env.events_of<event::GroupMessageReceived>().size(), 1u);

  // An early copy waits with the relay's time and owes no acknowledgement.
  mls.process_result = Result<std::optional<Bytes>, mls::MlsError>(
      Err(mls::MlsError::with_text(mls::MlsError::Kind::Decryption, "ahead")));
  relay.handle_relay_group_frame("relay", relay_msg(g, "m3", body, "T3"), TransportType::Internet);
  EXPECT_EQ(mesh.TEST_pending_count(g), 1u);
  EXPECT_TRUE(mesh.is_pending(g, "m3", std::nullopt));

  // Plain text naming an MLS group is refused, and its id forgotten.
  mls.process_result.reset();
  // The text is not valid base64, so it cannot be ciphertext for a group that MLS secures here.
  // The warning names bob, the author given in the frame, and forgetting m4 leaves room for a
  // proper copy under that id.
  relay.handle_relay_group_frame("relay", relay_msg(g, "m4", "not base64!"),
                                 TransportType::Internet);
  auto warnings = env.events_of<event::SecurityWarning>();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].peer_id, "bob");
  EXPECT_FALSE(mesh.group_message_seen("m4"));
  // For a group MLS does not hold it is delivered as it stands.
  relay.handle_relay_group_frame("relay", relay_msg("group:elsewhere", "m5", "plain words"),
                                 TransportType::Internet);
  EXPECT_EQ(env.events_of<event::GroupMessageReceived>().back().content, "plain words");
}

// Every road that hands the host a group message gives its id first (to
// be written before the event and the acknowledgement leave), so that a
// member killed right after answers a later copy as a duplicate: a copy
// read at once or from the early-arrival buffer, from a member or from the
// relay server, for a group MLS holds here or one it does not.
TEST_F(GroupRelayTest, EveryRoadGivesTheIdOfAGroupMessageBeforeItsEvent) {
  // The flags pick the entry point, the buffering and the kind of group, and the loop below runs
  // the same checks on every combination listed. A new way of handing over group messages needs a
  // row of its own.
  struct Road {
    const char* name;
    bool relay;
    bool buffered;   // arrives ahead of the group state, read once it caught up
    bool held_here;  // the group is one MLS secures here
  } roads[] = {
      {"member copy", false, false, true},
      {"member copy read from the buffer", false, true, true},
      {"relay copy", true, false, true},
      {"relay copy read from the buffer", true, true, true},
      {"relay copy of a group not held here", true, false, false},
  };
  const std::string body = base64_encode(as_bytes(std::string_view("given first")));
  int n = 0;
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    env.events.clear();
    env.given_ids.clear();
    env.raised_before_given.clear();
    std::string g = "group:elsewhere-" + std::to_string(n++);
    if (r.held_here) {
      g = mls.add_group({"me", "bob"});
      ASSERT_TRUE(mesh.check_group_leaf_identities(g).ok());
    }
    if (r.buffered)
      mls.process_result = Result<std::optional<Bytes>, mls::MlsError>(
          Err(mls::MlsError::with_text(mls::MlsError::Kind::Decryption, "ahead")));
    std::string id;
    if (r.relay) {
      id = display_message_id(new_message_id());
      // A group held here needs a base64 body that goes through the MLS fake, whereas for a group
      // not held here the text itself is the content. Both lead to the same words at the host.
      relay.handle_relay_group_frame("relay", relay_msg(g, id, r.held_here ? body : "given first"),
                                     TransportType::Internet);
    } else {
      Message m;
      m.id = new_message_id();
      m.sender = "bob";
      m.content = std::string(kGroupMessageMarker) +
                  GroupMlsMessagePayload{g, body, 1, {}, {}, std::nullopt}.to_json();
      // On this path the id the host sees comes from the message that carried the copy, while a
      // relay copy names its id in the body. Both use the display form, so one check serves all
      // roads.
      id = display_message_id(m.id);
      (void)mesh.handle_group_message(
          m, m.sender, std::string_view(m.content).substr(kGroupMessageMarker.size()),
          TransportType::Ble);
    }
    if (r.buffered) {
      ASSERT_TRUE(env.events_of<event::GroupMessageReceived>().empty());
      ASSERT_TRUE(env.given_ids.empty()) << "nothing is given before it is read";
      // The fake must stop failing before the buffer is drained, or the waiting copy would meet
      // the same `Decryption` error again and no event would follow.
      mls.process_result.reset();
      mesh.drain_pending_group_messages(g);
    }
    auto got = env.events_of<event::GroupMessageReceived>();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content, "given first");
    EXPECT_EQ(got[0].message_id, id);
    // Finding the id among the given ones shows only that it was given at some point. The empty
    // list here is what covers the order, since it would name a message whose event was raised
    // first.
    EXPECT_EQ(env.raised_before_given, std::vector<std::string>{}) << "raised before given";
    EXPECT_TRUE(std::ranges::find(env.given_ids, id) != env.given_ids.end()) << "never given";
  }
}

}  // namespace group_relay_test
}  // namespace brenvik::testing
