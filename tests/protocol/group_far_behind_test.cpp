// A member away while one sender writes more group messages than a member's
// ratchet can skip over (a receiver opens a message at most 1000 of the
// sender's generations past the next it expects). Once back, the member
// reads what the group writes next, and every copy written to it meanwhile
// ends in exactly one report that is true: "delivered" only when its host
// was given the message, "failed" only when it was not. Copies are given up
// within a minute here, so the commit that starts a new epoch for the
// member is given up too before it is back, and has to be sent again.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core_test_support.h"
#include "group_devices.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace {

using namespace std::chrono_literals;

struct FarBehind {
  const char* name;
  // In a row: between two of them the member is back for a minute while
  // the sender writes nothing (and nothing written before is still on its
  // way), so it reads nothing until the last one is over.
  size_t outages;
  size_t written_per_outage;  // texts the sender writes while the member is away, a second apart
  bool restart_sender;        // the sender's app restarts halfway through each outage
};
void PrintTo(const FarBehind& f, std::ostream* os) {
  *os << f.name;
}

class GroupMemberFarBehind : public ::testing::TestWithParam<FarBehind> {
 protected:
  ManualClock clock;
};

TEST_P(GroupMemberFarBehind, ReadsOnAndEveryCopyEndsInOneTrueReport) {
  const FarBehind& row = GetParam();
  constexpr size_t kSender = 0, kPresent = 1, kAway = 2;
  // Coarse steps, one tick each: the five texts of a step are written at
  // its start.
  constexpr auto kStep = 5s;
  constexpr size_t kPerStep = 5;
  // A copy is given up after three retries, within a minute: long before
  // the member is back, so none of those written early in its absence is
  // still on its way on its return (and the outboxes stay small).
  ProtocolConfig config = plaintext_config();
  config.retry.max_retries = 3;
  config.retry.max_delay_ms = 10'000;
  GroupDevices devs(3, clock, config, true, /*state_stores=*/row.restart_sender);
  std::string error;
  const std::string gid = devs.form_group("Far behind", &error);
  ASSERT_FALSE(gid.empty()) << error;
  auto step = [&](std::chrono::seconds by) {
    clock.advance(by);
    for (size_t i = 0; i < devs.size(); ++i) ASSERT_TRUE(devs[i].core->process_tick().ok());
    devs.pump();
  };
  // The copy to the away member of every text written, by its id.
  std::map<std::string, std::string> to_away;
  std::vector<std::string> written;
  auto write = [&](const std::string& text) {
    auto ids = ProtocolCoreTestAccess::groups(*devs[kSender].core)
                   .send_group_message(gid, text, std::nullopt, std::nullopt);
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    written.push_back(text);
    std::set<std::string> mine;
    for (const MessageId& id : ids.value()) mine.insert(display_message_id(id));
    size_t found = 0;
    for (const Message& m : devs[kSender].link->outbound)
      if (mine.contains(display_message_id(m.id)) && m.recipient == devs[kAway].id()) {
        to_away[display_message_id(m.id)] = text;
        ++found;
      }
    ASSERT_EQ(found, 1u) << text;
  };
  auto away_got = [&](const std::string& text) {
    int n = 0;
    for (const auto& e : devs[kAway].events_of<event::GroupMessageReceived>())
      n += e.content == text;
    return n;
  };

  ASSERT_NO_FATAL_FAILURE(write("before the first outage"));
  step(kStep);
  ASSERT_EQ(away_got("before the first outage"), 1);

  for (size_t outage = 0; outage < row.outages; ++outage) {
    devs.cut = [&](size_t from, size_t to) { return from == kAway || to == kAway; };
    for (size_t i = 0; i < row.written_per_outage;) {
      for (size_t k = 0; k < kPerStep && i < row.written_per_outage; ++k, ++i)
        ASSERT_NO_FATAL_FAILURE(
            write("outage " + std::to_string(outage) + " text " + std::to_string(i)));
      if (row.restart_sender && i == row.written_per_outage / 2) devs.restart(kSender, true);
      ASSERT_NO_FATAL_FAILURE(step(kStep));
    }
    if (outage + 1 < row.outages) {
      // Still away until every copy written has ended, then back a while.
      for (auto t = 0s; t < 1min; t += kStep) ASSERT_NO_FATAL_FAILURE(step(kStep));
      devs.cut = nullptr;
      for (auto t = 0s; t < 1min; t += kStep) ASSERT_NO_FATAL_FAILURE(step(kStep));
      continue;
    }
    devs.cut = nullptr;
    // Back long enough for what waits for it to come in, then it reads
    // what is written next.
    for (auto t = 0s; t < 2min; t += kStep) ASSERT_NO_FATAL_FAILURE(step(kStep));
    ASSERT_NO_FATAL_FAILURE(write("once it is back"));
    for (auto t = 0s; t < 1min; t += kStep) ASSERT_NO_FATAL_FAILURE(step(kStep));
    EXPECT_EQ(away_got("once it is back"), 1)
        << "the member does not read what is written once it is back";
  }
  // Every copy has ended by now: its retries are spent.
  for (auto t = 0s; t < 2min; t += kStep) ASSERT_NO_FATAL_FAILURE(step(kStep));

  std::map<std::string, std::vector<std::string>> reports;
  for (const auto& e : devs[kSender].events) {
    if (auto d = e.get_if<event::MessageDelivered>(); d && to_away.contains(d->message_id))
      reports[d->message_id].push_back("delivered");
    if (auto f = e.get_if<event::MessageFailed>(); f && to_away.contains(f->message_id))
      reports[f->message_id].push_back("failed: " + f->reason);
  }
  size_t delivered = 0, unreported = 0, wrong = 0;
  for (const auto& [id, text] : to_away) {
    const std::vector<std::string>& r = reports[id];
    const int got = away_got(text);
    EXPECT_LE(got, 1) << text << " given to the member's host twice";
    if (r.empty()) {
      ++unreported;
      continue;
    }
    EXPECT_EQ(r.size(), 1u) << text << ": " << r.front() << " then " << r.back();
    const bool said_delivered = r.front() == "delivered";
    delivered += said_delivered;
    if (said_delivered != (got == 1)) {
      if (++wrong <= 5)
        ADD_FAILURE() << text << " reported " << r.front() << " but the member's host "
                      << (got ? "was given it" : "was not given it");
    }
  }
  EXPECT_EQ(unreported, 0u) << "copies to the member that never ended";
  EXPECT_EQ(wrong, 0u) << "untrue reports";
  // The present member read everything, once.
  std::map<std::string, int> present;
  for (const auto& e : devs[kPresent].events_of<event::GroupMessageReceived>())
    ++present[e.content];
  for (const std::string& text : written) EXPECT_EQ(present[text], 1) << text;
  // Some of what was written meanwhile reached it: the copies still on
  // their way when it came back.
  EXPECT_GT(delivered, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GroupMemberFarBehind,
    ::testing::Values(FarBehind{"one outage, 1100 texts", 1, 1100, false},
                      FarBehind{"three outages in a row, 400 texts each", 3, 400, false},
                      FarBehind{"sender restarted while the member is away", 1, 1100, true}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace brenvik::testing
