// Group messages written while a member is out of reach: every frame to it
// is lost, the sender's copies to it are retried, and once it is back each
// message reaches it once and is reported sent, however many newer ones the
// group's ratchet sealed meanwhile.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "core_test_support.h"
#include "group_devices.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace {

using namespace std::chrono_literals;

struct Absence {
  const char* name;
  std::chrono::minutes away;
  size_t messages;
};
void PrintTo(const Absence& a, std::ostream* os) {
  *os << a.name;
}

class GroupMemberAway : public ::testing::TestWithParam<Absence> {
 protected:
  ManualClock clock;
};

TEST_P(GroupMemberAway, EveryMessageReachesItOnceItIsBack) {
  const Absence& absence = GetParam();
  GroupDevices devs(3, clock, plaintext_config());
  std::string error;
  const std::string gid = devs.form_group("Away", &error);
  ASSERT_FALSE(gid.empty()) << error;
  auto step = [&](std::chrono::milliseconds by) {
    clock.advance(by);
    for (size_t i = 0; i < devs.size(); ++i) ASSERT_TRUE(devs[i].core->process_tick().ok());
    devs.pump();
  };

  devs.cut = [](size_t, size_t to) { return to == 2; };
  std::vector<std::string> written;
  for (size_t i = 0; i < absence.messages; ++i) {
    written.push_back("while away " + std::to_string(i));
    auto ids = ProtocolCoreTestAccess::groups(*devs[0].core)
                   .send_group_message(gid, written.back(), std::nullopt, std::nullopt);
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    devs.pump();
  }
  for (auto t = 0ms; t < absence.away; t += 1000ms) step(1000ms);
  devs.cut = nullptr;
  // How long after its return the member has every message: a copy it
  // buffered unopened gives way to the one sealed again, instead of
  // waiting out the buffer's five minutes before that one is read.
  std::optional<std::chrono::milliseconds> all_in;
  for (auto t = 0ms; t < 30min; t += 1000ms) {
    step(1000ms);
    if (!all_in && devs[2].events_of<event::GroupMessageReceived>().size() >= absence.messages)
      all_in = t;
  }
  ASSERT_TRUE(all_in.has_value());
  EXPECT_LE(*all_in, 8min);

  for (size_t member : {size_t(1), size_t(2)}) {
    std::map<std::string, int> got;
    for (const auto& e : devs[member].events_of<event::GroupMessageReceived>()) ++got[e.content];
    size_t arrived = 0;
    for (const std::string& text : written) {
      EXPECT_LE(got[text], 1) << text << " reached device " << member << " twice";
      arrived += got[text] == 1;
    }
    EXPECT_EQ(arrived, written.size()) << "device " << member;
  }
  EXPECT_TRUE(devs[0].events_of<event::MessageFailed>().empty())
      << devs[0].events_of<event::MessageFailed>().front().reason;

  // The group carries what is written afterwards.
  auto later = ProtocolCoreTestAccess::groups(*devs[0].core)
                   .send_group_message(gid, "after the absence", std::nullopt, std::nullopt);
  ASSERT_TRUE(later.ok());
  step(1000ms);
  bool after = false;
  for (const auto& e : devs[2].events_of<event::GroupMessageReceived>())
    after |= e.content == "after the absence";
  EXPECT_TRUE(after);
}

// A member's host is given group messages, and the member is killed before
// its acknowledgements leave (or once, or twice): every resend is answered
// as a duplicate, so the sender reports no failure and the member's host is
// given each again only by the launches, from what was kept before it. The group's ids used to
// reach storage only with the seen set's next timed write: the restarted member could not open the
// resends (their keys spent) and withheld its acknowledgements, and the
// sender ended every one "Max retries exceeded".
class GroupMemberKilled : public ::testing::TestWithParam<int> {
 protected:
  ManualClock clock;
};

TEST_P(GroupMemberKilled, AcknowledgesTheResendOfEveryMessageItsHostWasGiven) {
  const int kills = GetParam();
  GroupDevices devs(3, clock, plaintext_config(), true, /*state_stores=*/true);
  std::string error;
  const std::string gid = devs.form_group("Killed", &error);
  ASSERT_FALSE(gid.empty()) << error;
  auto step = [&](std::chrono::milliseconds by) {
    clock.advance(by);
    for (size_t i = 0; i < devs.size(); ++i) ASSERT_TRUE(devs[i].core->process_tick().ok());
    devs.pump();
  };
  // A tick, so that the member's seen set was written a moment ago.
  step(1000ms);

  // What the member acknowledges from now on stays with it.
  devs.cut = [](size_t from, size_t) { return from == 1; };
  std::vector<std::string> written;
  for (size_t i = 0; i < 5; ++i) {
    written.push_back("given before the kill " + std::to_string(i));
    auto ids = ProtocolCoreTestAccess::groups(*devs[0].core)
                   .send_group_message(gid, written.back(), std::nullopt, std::nullopt);
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    devs.pump();
  }
  ASSERT_EQ(devs[1].events_of<event::GroupMessageReceived>().size(), written.size());
  for (int i = 0; i < kills; ++i) devs.kill(1);
  devs.cut = nullptr;
  for (auto t = 0ms; t < 20min; t += 1000ms) step(1000ms);

  std::map<std::string, int> got;
  for (const auto& e : devs[1].events_of<event::GroupMessageReceived>()) ++got[e.content];
  // Given again by each launch that followed the kill (the host may not
  // have had it), never shown from a resend.
  for (const std::string& text : written) EXPECT_EQ(got[text], 1 + kills) << text;
  for (const auto& f : devs[0].events_of<event::MessageFailed>())
    ADD_FAILURE() << "a copy was reported failed: " << f.reason;

  // The group carries what is written afterwards.
  auto later = ProtocolCoreTestAccess::groups(*devs[0].core)
                   .send_group_message(gid, "after the kill", std::nullopt, std::nullopt);
  ASSERT_TRUE(later.ok());
  step(1000ms);
  bool after = false;
  for (const auto& e : devs[1].events_of<event::GroupMessageReceived>())
    after |= e.content == "after the kill";
  EXPECT_TRUE(after);
}

INSTANTIATE_TEST_SUITE_P(Kills, GroupMemberKilled, ::testing::Values(1, 2), [](const auto& info) {
  return info.param == 1 ? std::string("Once") : std::string("Twice");
});

// The sender restarts (stopped, or killed) while the member is away: the
// copies it restores reach the member as they would have without the
// restart. Restored copies used to go out as they were first sealed, and
// those that fell more than 32 generations behind what the member opened
// were never read.
class GroupSenderRestarts : public ::testing::TestWithParam<bool> {
 protected:
  ManualClock clock;
};

TEST_P(GroupSenderRestarts, EveryMessageWrittenBeforeReachesTheAwayMember) {
  const bool clean = GetParam();
  GroupDevices devs(3, clock, plaintext_config(), true, /*state_stores=*/true);
  std::string error;
  const std::string gid = devs.form_group("Restart", &error);
  ASSERT_FALSE(gid.empty()) << error;
  auto step = [&](std::chrono::milliseconds by) {
    clock.advance(by);
    for (size_t i = 0; i < devs.size(); ++i) ASSERT_TRUE(devs[i].core->process_tick().ok());
    devs.pump();
  };

  devs.cut = [](size_t, size_t to) { return to == 2; };
  std::vector<std::string> written;
  for (size_t i = 0; i < 60; ++i) {
    written.push_back("before the restart " + std::to_string(i));
    auto ids = ProtocolCoreTestAccess::groups(*devs[0].core)
                   .send_group_message(gid, written.back(), std::nullopt, std::nullopt);
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    devs.pump();
  }
  for (auto t = 0ms; t < 2min; t += 1000ms) step(1000ms);
  devs.restart(0, clean);
  for (auto t = 0ms; t < 3min; t += 1000ms) step(1000ms);
  devs.cut = nullptr;
  for (auto t = 0ms; t < 30min; t += 1000ms) step(1000ms);

  for (size_t member : {size_t(1), size_t(2)}) {
    std::map<std::string, int> got;
    for (const auto& e : devs[member].events_of<event::GroupMessageReceived>()) ++got[e.content];
    size_t arrived = 0;
    for (const std::string& text : written) {
      EXPECT_LE(got[text], 1) << text << " reached device " << member << " twice";
      arrived += got[text] == 1;
    }
    EXPECT_EQ(arrived, written.size()) << "device " << member;
  }
  for (const auto& f : devs[0].events_of<event::MessageFailed>())
    ADD_FAILURE() << "a copy was reported failed: " << f.reason;
}

INSTANTIATE_TEST_SUITE_P(Restarts, GroupSenderRestarts, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Stopped" : "Killed"; });

INSTANTIATE_TEST_SUITE_P(Absences, GroupMemberAway,
                         ::testing::Values(Absence{"five minutes, 30 messages", 5min, 30},
                                           Absence{"five minutes, 100 messages", 5min, 100},
                                           Absence{"ten minutes, 100 messages", 10min, 100}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace brenvik::testing
