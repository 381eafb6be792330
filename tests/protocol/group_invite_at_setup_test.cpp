// An invitation made while two devices are still setting up their 1:1
// session from both sides. Each side pushes its key package on discovery
// and again after starting its own session; the copy that arrives second
// is the very package the host's own session has just spent, and an Add
// built from it makes a Welcome the invitee can never open. The invitation
// must reach the invitee, or the call must say it could not be made.
#include <gtest/gtest.h>

#include <chrono>

#include "core_test_support.h"
#include "group_devices.h"
#include "mls/mls_manager.h"
#include "mls/mls_storage.h"
#include "protocol/control/control_gate.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/records/group_payloads.h"
#include "protocol/records/key_package_payload.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol_core_test_access.h"
#include "util/base64.h"

namespace brenvik::testing {
namespace group_invite_at_setup_test {

ProtocolConfig config(bool sealed) {
  ProtocolConfig c = plaintext_config();
  c.switches.sealed_envelope_enabled = sealed;
  c.switches.compact_wire_enabled = sealed;
  // An invitation offers the group's documents to the invitee in a group
  // frame: a Welcome that never opens leaves that frame unanswered too.
  c.switches.data_layer_enabled = true;
  c.switches.rich_payloads_enabled = true;
  c.encryption.enabled = true;
  c.encryption.auto_key_exchange = true;
  c.encryption.auto_establish_sessions = true;
  return c;
}

enum class When {
  Hops,              // after the given number of hops, whatever they brought
  FifteenSecondsOn,  // two hops, then 15 s of ticks and traffic
  SessionConfirmed,  // control: both ends confirmed first
};

struct Case {
  const char* name;
  size_t host;  // the other device is the invitee; the two orders give
                // the two sides of the tie-break between crossed sessions
  When when;
  int hops;                   // single hops carried before anything else
  bool kill_invitee = false;  // the invitee's app is killed right after the call
  bool sealed = false;        // frames to a peer with a session travel sealed in it
};

// Two devices on the hub and the clock they share.
template <typename Row>
class OnTheHub : public ::testing::TestWithParam<Row> {
 protected:
  // One tick of both devices, then their traffic (`rounds` hops at most).
  void step(GroupDevices& devs, std::chrono::seconds by, int rounds = 32) {
    clock.advance(by);
    for (size_t i = 0; i < devs.size(); ++i) (void)devs[i].core->process_tick();
    devs.pump(rounds);
  }
  static bool joined(GroupDevices& devs, size_t i, const std::string& gid) {
    return ProtocolCoreTestAccess::groups(*devs[i].core).TEST_rosters().contains(gid);
  }

  ManualClock clock;
};

class InviteAtSetup : public OnTheHub<Case> {};

TEST_P(InviteAtSetup, TheInviteeJoinsOrTheCallSaysItCannot) {
  const Case& c = GetParam();
  GroupDevices devs(2, clock, config(c.sealed), /*record_events=*/true, /*state_stores=*/true);
  const size_t host = c.host, invitee = 1 - c.host;
  GroupMesh& groups = ProtocolCoreTestAccess::groups(*devs[host].core);
  auto created = groups.create_group("Team");
  ASSERT_TRUE(created.ok()) << created.error().message();
  const std::string gid = created->group_id;
  const std::string invitee_id = devs[invitee].id();

  devs[0].core->on_neighbor_discovered(devs[1].id(), TransportType::Internet);
  devs[1].core->on_neighbor_discovered(devs[0].id(), TransportType::Internet);
  // The frames cross one hop at a time, so the invitation lands in the
  // middle of the set-up: after one hop the host has just built its session
  // from the invitee's package; after two the invitee's second announcement
  // of that same package has arrived beside the crossed Welcomes.
  for (int i = 0; i < c.hops; ++i) devs.pump(/*max_rounds=*/1);
  if (c.when == When::FifteenSecondsOn) {
    for (int i = 0; i < 15; ++i) step(devs, std::chrono::seconds(1));
  } else if (c.when == When::SessionConfirmed) {
    for (int i = 0; i < 30; ++i) step(devs, std::chrono::seconds(1));
    ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*devs[host].core).is_confirmed(invitee_id));
  }

  auto invited = groups.invite_to_group(gid, invitee_id);
  if (c.kill_invitee) devs.kill(invitee);
  // The Welcome's own terms: its retries and its lifetime in the outbox
  // end well within ten minutes.
  for (int i = 0; i < 120 && !joined(devs, invitee, gid); ++i) step(devs, std::chrono::seconds(5));

  if (invited.ok()) {
    EXPECT_TRUE(joined(devs, invitee, gid))
        << "the call took the invitation, and the invitee never joined";
    for (const auto& f : devs[host].events_of<event::MessageFailed>())
      ADD_FAILURE() << "host heard message_failed " << f.message_id << ": " << f.reason;
  } else {
    // Refused at the call, before the group changed: no package the
    // invitee can still open was held. Its fresh one follows the set-up,
    // and the invitation made then joins.
    EXPECT_EQ(invited.error().message().rfind("No key package available for recipient: ", 0), 0u)
        << invited.error().message();
    for (int i = 0; i < 30 && !devs[host].core->has_pending_key_package(invitee_id); ++i)
      step(devs, std::chrono::seconds(1));
    ASSERT_TRUE(devs[host].core->has_pending_key_package(invitee_id));
    auto again = groups.invite_to_group(gid, invitee_id);
    ASSERT_TRUE(again.ok()) << again.error().message();
    for (int i = 0; i < 30 && !joined(devs, invitee, gid); ++i) step(devs, std::chrono::seconds(1));
    EXPECT_TRUE(joined(devs, invitee, gid));
  }
  // Whatever became of the invitation, the 1:1 session stands.
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*devs[host].core).is_confirmed(invitee_id));
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*devs[invitee].core).is_confirmed(devs[host].id()));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InviteAtSetup,
    ::testing::Values(Case{"FirstInvitesAfterOneHop", 0, When::Hops, 1},
                      Case{"SecondInvitesAfterOneHop", 1, When::Hops, 1},
                      Case{"FirstInvitesAfterTwoHops", 0, When::Hops, 2},
                      Case{"SecondInvitesAfterTwoHops", 1, When::Hops, 2},
                      Case{"FirstInvitesAfterThreeHops", 0, When::Hops, 3},
                      Case{"SecondInvitesAfterThreeHops", 1, When::Hops, 3},
                      Case{"FirstInvites15sOn", 0, When::FifteenSecondsOn, 2},
                      Case{"SecondInvites15sOn", 1, When::FifteenSecondsOn, 2},
                      Case{"FirstInvitesWhenConfirmed", 0, When::SessionConfirmed, 2},
                      Case{"SecondInvitesWhenConfirmed", 1, When::SessionConfirmed, 2},
                      Case{"FirstInvitesAfterTwoHopsInviteeKilled", 0, When::Hops, 2, true},
                      Case{"SecondInvitesAfterTwoHopsInviteeKilled", 1, When::Hops, 2, true},
                      Case{"FirstInvitesAfterTwoHopsSealed", 0, When::Hops, 2, false, true},
                      Case{"SecondInvitesAfterTwoHopsSealed", 1, When::Hops, 2, false, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The order in which the copy of a spent package and the peer's fresh one
// arrive: the copy never serves an invitation, and never displaces the
// fresh package when it comes second.
struct Arrival {
  const char* name;
  std::vector<int> packages;  // 0: copy of the spent package, 1: the fresh one
  bool invitable;
};

class SpentCopy : public ::testing::TestWithParam<Arrival> {
 protected:
  ManualClock clock;
};

TEST_P(SpentCopy, NeverServesAnInvitation) {
  GroupDevices devs(1, clock, config(false), /*record_events=*/true, /*state_stores=*/true);
  ProtocolCore& host = *devs[0].core;
  auto peer = mls::MlsManager::start_up(std::make_shared<mls::MemoryMlsStorage>(), false, clock);
  ASSERT_TRUE(peer.ok());
  const std::string peer_id = peer.value()->user_id();
  std::vector<Bytes> packages;
  std::vector<std::string> package_ids;
  for (int i = 0; i < 2; ++i) {
    auto kp = peer.value()->generate_key_package(false);
    ASSERT_TRUE(kp.ok());
    packages.push_back(kp->key_package_data);
    package_ids.push_back(kp->package_id);
  }
  auto announce = [&](const Bytes& package) {
    KeyPackagePayload p;
    p.user_id = peer_id;
    p.key_package_data = package;
    ProtocolCoreTestAccess::secure(host).handle_key_package(
        peer_id, p.to_json(), ControlAdmission::admit(false), [](auto) {});
  };
  // Content of the last frame to the peer that begins with `marker`.
  auto sent_with = [&](std::string_view marker) -> std::optional<std::string> {
    std::optional<std::string> found;
    for (const Message& m : devs[0].link->outbound)
      if (m.recipient == peer_id && m.content.starts_with(marker))
        found = m.content.substr(marker.size());
    return found;
  };
  // The first announcement starts the 1:1 session; the peer opens its
  // Welcome, which deletes the package's init key there.
  announce(packages[0]);
  auto has = devs[0].manager()->has_session(peer_id);
  ASSERT_TRUE(has.ok() && *has);
  ASSERT_TRUE(peer.value()->discard_key_package(package_ids[0]).ok());
  auto created = ProtocolCoreTestAccess::groups(host).create_group("Team");
  ASSERT_TRUE(created.ok()) << created.error().message();

  for (int which : GetParam().packages) announce(packages[size_t(which)]);
  EXPECT_EQ(host.has_pending_key_package(peer_id), GetParam().invitable);
  auto invited = ProtocolCoreTestAccess::groups(host).invite_to_group(created->group_id, peer_id);
  if (GetParam().invitable) {
    ASSERT_TRUE(invited.ok()) << invited.error().message();
    // The peer opens the invitation's Welcome.
    auto group_welcome = sent_with("__GRP_MLS_WELCOME__");
    ASSERT_TRUE(group_welcome.has_value());
    auto payload = GroupMlsWelcomePayload::from_json(*group_welcome);
    ASSERT_TRUE(payload.ok());
    auto bytes = base64_decode(payload->welcome_data);
    ASSERT_TRUE(bytes.ok());
    auto joined = peer.value()->join_group(WelcomeMessage{
        GroupId::create(created->group_id).value(), *bytes, devs[0].id(), std::nullopt, 0});
    EXPECT_TRUE(joined.ok()) << joined.error().message();
  } else {
    ASSERT_FALSE(invited.ok());
    EXPECT_EQ(invited.error().message(), "No key package available for recipient: " + peer_id);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, SpentCopy,
                         ::testing::Values(Arrival{"CopyAlone", {0}, false},
                                           Arrival{"CopyThenFresh", {0, 1}, true},
                                           Arrival{"FreshThenCopy", {1, 0}, true}),
                         [](const ::testing::TestParamInfo<Arrival>& i) {
                           return std::string(i.param.name);
                         });

// The host restarts between building its session Welcome from the
// invitee's package and hearing that package again (the invitee announces
// it until it opened the Welcome). What the host knew of the spend must
// outlive the restart: an invitation built from the copy would make a
// Welcome the invitee can never open, and the host would hear
// group_member_added and later a message_failed. One row per restart kind,
// each from both sides of the tie-break between the crossed sessions.
struct RestartCase {
  const char* name;
  size_t host;
  bool killed;  // killed, else stopped cleanly
};

class InviteAfterRestart : public OnTheHub<RestartCase> {};

TEST_P(InviteAfterRestart, TheInviteeOpensTheInvitationAndReadsTheGroup) {
  const RestartCase& c = GetParam();
  GroupDevices devs(2, clock, config(false), /*record_events=*/true, /*state_stores=*/true);
  const size_t host = c.host, invitee = 1 - c.host;
  const std::string invitee_id = devs[invitee].id();
  auto created = ProtocolCoreTestAccess::groups(*devs[host].core).create_group("Team");
  ASSERT_TRUE(created.ok()) << created.error().message();
  const std::string gid = created->group_id;

  devs[0].core->on_neighbor_discovered(devs[1].id(), TransportType::Internet);
  devs[1].core->on_neighbor_discovered(devs[0].id(), TransportType::Internet);
  // The package the invitee announces on discovery.
  std::optional<std::string> announced;
  for (const Message& m : devs[invitee].link->outbound)
    if (m.recipient == devs[host].id() && m.content.starts_with(kKeyPackageMarker))
      announced = m.content.substr(kKeyPackageMarker.size());
  ASSERT_TRUE(announced.has_value());
  // One hop: the host has built its session Welcome from that package. The
  // next carries the Welcome to the invitee, which opens it (or drops it in
  // the tie-break): either way the package is spent there. What the
  // invitee sent meanwhile is still on its way when the host goes down.
  devs.pump(/*max_rounds=*/1);
  auto built = devs[host].manager()->has_session(invitee_id);
  ASSERT_TRUE(built.ok() && *built);
  devs.split = [invitee](size_t from, size_t) { return from == invitee; };
  devs.pump(/*max_rounds=*/1);
  if (c.killed)
    devs.kill(host);
  else
    devs.restart(host, /*clean=*/true);
  // A copy of the package, announced before the invitee opened the
  // Welcome, reaches the restarted host first; the rest follows.
  ProtocolCoreTestAccess::secure(*devs[host].core)
      .handle_key_package(invitee_id, *announced, ControlAdmission::admit(false), [](auto) {});
  devs.heal();

  // The set-up goes on one hop at a time; the host invites as soon as it
  // says it holds a package of the invitee that an invitation can use.
  bool invited = false;
  for (int i = 0; i < 90 && !invited; ++i) {
    if (devs[host].core->has_pending_key_package(invitee_id)) {
      auto r = ProtocolCoreTestAccess::groups(*devs[host].core).invite_to_group(gid, invitee_id);
      ASSERT_TRUE(r.ok()) << r.error().message();
      invited = true;
    } else {
      step(devs, std::chrono::seconds(1), /*rounds=*/1);
    }
  }
  ASSERT_TRUE(invited) << "the invitee's fresh package never reached the host";
  for (int i = 0; i < 120 && !joined(devs, invitee, gid); ++i) step(devs, std::chrono::seconds(5));
  ASSERT_TRUE(joined(devs, invitee, gid)) << "the invitee never opened the invitation";

  auto sent = ProtocolCoreTestAccess::groups(*devs[host].core)
                  .send_group_message(gid, "after the restart", std::nullopt, std::nullopt);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  auto read = [&] {
    for (const auto& m : devs[invitee].events_of<event::GroupMessageReceived>())
      if (m.group_id == gid && m.content == "after the restart") return true;
    return false;
  };
  for (int i = 0; i < 60 && !read(); ++i) step(devs, std::chrono::seconds(1));
  EXPECT_TRUE(read()) << "the invitee never read the group text";
  for (const auto& f : devs[host].events_of<event::MessageFailed>())
    ADD_FAILURE() << "host heard message_failed " << f.message_id << ": " << f.reason;
  for (const auto& f : devs[invitee].events_of<event::MessageDecryptionFailed>())
    ADD_FAILURE() << "invitee heard message_decryption_failed " << f.message_id << ": " << f.reason;
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*devs[host].core).is_confirmed(invitee_id));
}

INSTANTIATE_TEST_SUITE_P(Restarts, InviteAfterRestart,
                         ::testing::Values(RestartCase{"FirstRestartedCleanly", 0, false},
                                           RestartCase{"SecondRestartedCleanly", 1, false},
                                           RestartCase{"FirstKilled", 0, true},
                                           RestartCase{"SecondKilled", 1, true}),
                         [](const ::testing::TestParamInfo<RestartCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace group_invite_at_setup_test
}  // namespace brenvik::testing
