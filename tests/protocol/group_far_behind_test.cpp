// A member away while one sender writes more group messages than a member's
// ratchet can skip over (a receiver opens a message at most 1000 of the
// sender's generations past the next it expects). Once back, the member
// reads what the group writes next, and every copy written to it meanwhile
// ends in exactly one report that is true: "delivered" only when its host
// was given the message, "failed" only when it was not. Copies are given up
// within a minute here, so the commit that starts a new epoch for the
// member is given up too before it is back, and has to be sent again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "core_test_support.h"
#include "dying_stores.h"
#include "forked_run.h"
#include "group_devices.h"
#include "protocol/persist/kept_reach_record.h"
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
  enum class Restart { None, Clean, Kill } restart = Restart::None;
  // The sender's app restarts (or is killed) once it wrote this many of an
  // outage's texts; halfway when 0.
  size_t restart_after = 0;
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
  const bool restarts = row.restart != FarBehind::Restart::None;
  const size_t restart_after =
      row.restart_after != 0 ? row.restart_after : row.written_per_outage / 2;
  GroupDevices devs(3, clock, config, true, /*state_stores=*/restarts);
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
  auto away_got = [&](const std::string& text) { return devs[kAway].group_text_read(text); };

  ASSERT_NO_FATAL_FAILURE(write("before the first outage"));
  step(kStep);
  ASSERT_EQ(away_got("before the first outage"), 1);

  for (size_t outage = 0; outage < row.outages; ++outage) {
    devs.cut = [&](size_t from, size_t to) { return from == kAway || to == kAway; };
    for (size_t i = 0; i < row.written_per_outage;) {
      for (size_t k = 0; k < kPerStep && i < row.written_per_outage; ++k, ++i)
        ASSERT_NO_FATAL_FAILURE(
            write("outage " + std::to_string(outage) + " text " + std::to_string(i)));
      if (restarts && i == restart_after) {
        if (row.restart == FarBehind::Restart::Clean)
          devs.restart(kSender, true);
        else
          devs.kill(kSender);
      }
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
    size_t read_back = 0;
    for (int k = 0; k < 10; ++k) {
      ASSERT_NO_FATAL_FAILURE(write("once it is back " + std::to_string(k)));
      ASSERT_NO_FATAL_FAILURE(step(kStep));
    }
    for (auto t = 0s; t < 1min; t += kStep) ASSERT_NO_FATAL_FAILURE(step(kStep));
    for (int k = 0; k < 10; ++k) read_back += away_got("once it is back " + std::to_string(k));
    EXPECT_EQ(read_back, 10u) << "the member does not read what is written once it is back";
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
  const std::map<std::string, int> away_read = devs[kAway].group_texts_read();
  size_t delivered = 0, unreported = 0, wrong = 0;
  for (const auto& [id, text] : to_away) {
    const std::vector<std::string>& r = reports[id];
    const auto it = away_read.find(text);
    const int got = it == away_read.end() ? 0 : it->second;
    EXPECT_LE(got, 1) << text << " given to the member's host twice";
    if (r.empty()) {
      ++unreported;
      continue;
    }
    // A killed sender's host may hear a report again after the launch
    // (it cannot tell whether it had it), never another outcome.
    EXPECT_LE(r.size(), row.restart == FarBehind::Restart::Kill ? 2u : 1u)
        << text << ": " << r.front() << " then " << r.back();
    EXPECT_EQ(r.front(), r.back()) << text;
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
  std::map<std::string, int> present = devs[kPresent].group_texts_read();
  // A killed sender may send again what it sent just before it died (its
  // host cannot tell either): once more at most.
  const int most = row.restart == FarBehind::Restart::Kill ? 2 : 1;
  for (const std::string& text : written) {
    EXPECT_GE(present[text], 1) << text;
    EXPECT_LE(present[text], most) << text;
  }
  // Some of what was written meanwhile reached it: the copies still on
  // their way when it came back.
  EXPECT_GT(delivered, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GroupMemberFarBehind,
    ::testing::Values(FarBehind{"one outage, 1100 texts", 1, 1100},
                      FarBehind{"three outages in a row, 400 texts each", 3, 400},
                      FarBehind{"sender restarted while the member is away", 1, 1100,
                                FarBehind::Restart::Clean},
                      // The commit that starts a new epoch for the member is made at about
                      // the 900th text; its copy to the member is given up before the
                      // member is back, so only what the sender kept brings it back.
                      FarBehind{"sender restarted after its commit for the member", 1, 1100,
                                FarBehind::Restart::Clean, 1000},
                      FarBehind{"sender killed after its commit for the member", 1, 1100,
                                FarBehind::Restart::Kill, 1000},
                      // Nine new epochs: the member needs every commit, in order.
                      FarBehind{"nine epochs while the member is away, 8200 texts", 1, 8200}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The sender restarted, or killed at each of its writes in turn (both
// stores) during the send whose commit starts a new epoch for the away
// member: a kill between the commit and its copies among them. The member is away until every copy
// written before it returns has been given up; once back it reads each of the ten texts written
// next, the present member reads them too, and every report of a copy to the member is true
// ("delivered" only when its host was given the text, "failed" only when it was not).
class FarBehindSweep {
 public:
  static constexpr size_t kSender = 0, kPresent = 1, kAway = 2;
  static constexpr size_t kPerStep = 25;

  explicit FarBehindSweep(ManualClock& clock)
      : clock_(clock), devs_(3, clock, config(), true, /*state_stores=*/true) {
    std::string error;
    gid_ = devs_.form_group("Far behind, swept", &error);
    if (gid_.empty()) {
      ADD_FAILURE() << error;
      return;
    }
    devs_.restart_over(
        kSender, std::make_shared<dying_stores::DyingMlsStorage>(devs_[kSender].mls_store, death_),
        std::make_shared<dying_stores::DyingStateStore>(death_));
    devs_.cut = [this](size_t from, size_t to) {
      return (away_ && (from == kAway || to == kAway)) || (from == kSender && death_->dead);
    };
    write("before the outage");
    step(5s);
    away_ = true;
  }
  bool formed() const { return !gid_.empty(); }

  // Writes to the group, a step every kPerStep texts, until a send makes
  // the commit for the away member; returns that text's number (0: none
  // within a thousand).
  size_t find_the_commit() {
    for (size_t i = 0; i <= 1000; ++i) {
      const uint64_t before = epoch();
      write("away text " + std::to_string(i));
      if (epoch() != before) return i;
      carry(i);
    }
    return 0;
  }

  // Writes texts 0 to `commit_at` - 1 as find_the_commit() did: the sender
  // is about to make the commit.
  void write_up_to(size_t commit_at) {
    for (size_t i = 0; i < commit_at; ++i) write_away_text(i);
    commit_at_ = commit_at;
  }

  // Goes on from write_up_to(): the send that makes the commit, its writes
  // armed to die at `die_at` (-1: never), the sender killed where it died
  // or restarted cleanly after it (`clean_restart`), then the member back
  // and the checks. Returns the writes the armed send made, or -1 when it
  // made no more than `die_at` (the kill point was not reached).
  int64_t go_on(int64_t die_at, bool clean_restart) {
    death_->writes = 0;
    death_->die_at = die_at;
    write_away_text(commit_at_);
    const int64_t writes = death_->writes;
    death_->die_at = -1;
    if (die_at >= 0 && !killed_) return -1;
    if (clean_restart) devs_.restart(kSender, true);
    // Away until every copy written so far has been given up, then back.
    for (auto t = 0s; t < 1min; t += 5s) step(5s);
    away_ = false;
    for (auto t = 0s; t < 1min; t += 5s) step(5s);
    std::vector<std::string> after;
    for (int k = 0; k < 10; ++k) {
      after.push_back("once it is back " + std::to_string(k));
      write(after.back());
      step(5s);
    }
    for (auto t = 0s; t < 2min; t += 5s) step(5s);
    size_t away_read = 0, present_read = 0;
    for (const std::string& text : after) {
      away_read += devs_[kAway].group_text_read(text) == 1;
      present_read += devs_[kPresent].group_text_read(text) == 1;
    }
    EXPECT_EQ(away_read, after.size())
        << "the member back reads " << away_read << " of " << after.size();
    EXPECT_EQ(present_read, after.size());
    const std::map<std::string, int> away_texts = devs_[kAway].group_texts_read();
    size_t wrong = 0;
    for (const auto& e : devs_[kSender].events) {
      std::optional<std::pair<std::string, bool>> report;
      if (auto d = e.get_if<event::MessageDelivered>()) report.emplace(d->message_id, true);
      if (auto f = e.get_if<event::MessageFailed>()) report.emplace(f->message_id, false);
      if (!report || !to_away_.contains(report->first)) continue;
      const bool given = away_texts.contains(to_away_[report->first]);
      if (given != report->second && ++wrong <= 3)
        ADD_FAILURE() << to_away_[report->first] << " reported "
                      << (report->second ? "delivered" : "failed") << " but the member's host "
                      << (given ? "was given it" : "was not given it");
    }
    EXPECT_EQ(wrong, 0u) << "untrue reports";
    return writes;
  }

 private:
  static ProtocolConfig config() {
    ProtocolConfig config = plaintext_config();
    config.retry.max_retries = 3;
    config.retry.max_delay_ms = 10'000;
    return config;
  }
  void kill_if_dead() {
    if (!death_->dead || killed_) return;
    killed_ = true;
    death_->dead = false;
    death_->die_at = -1;
    devs_.kill(kSender);
  }
  void step(std::chrono::seconds by) {
    clock_.advance(by);
    for (size_t i = 0; i < devs_.size(); ++i) (void)devs_[i].core->process_tick();
    devs_.pump();
    kill_if_dead();
  }
  void write(const std::string& text) {
    auto ids = ProtocolCoreTestAccess::groups(*devs_[kSender].core)
                   .send_group_message(gid_, text, std::nullopt, std::nullopt);
    if (!ids.ok()) {
      // A dead process reads back a store its last writes never reached:
      // what it answers no host hears.
      if (!death_->dead) ADD_FAILURE() << text << " refused: " << ids.error().message();
      return;
    }
    std::set<std::string> mine;
    for (const MessageId& id : ids.value()) mine.insert(display_message_id(id));
    for (const Message& m : devs_[kSender].link->outbound)
      if (mine.contains(display_message_id(m.id)) && m.recipient == devs_[kAway].id())
        to_away_[display_message_id(m.id)] = text;
  }
  // Text `i` written while the member is away, carried, and a step after
  // every kPerStep of them.
  void write_away_text(size_t i) {
    write("away text " + std::to_string(i));
    carry(i);
  }
  // What text `i` left carried, and the step after every kPerStep texts.
  void carry(size_t i) {
    devs_.pump();
    kill_if_dead();
    if (i % kPerStep == kPerStep - 1) step(5s);
  }
  uint64_t epoch() {
    auto info = devs_[kSender].manager()->group_info(gid_);
    return info.ok() && info.value() ? info.value()->epoch : uint64_t(0);
  }

  ManualClock& clock_;
  GroupDevices devs_;
  std::string gid_;
  std::shared_ptr<dying_stores::Death> death_ = std::make_shared<dying_stores::Death>();
  bool away_ = false, killed_ = false;
  std::map<std::string, std::string> to_away_;  // copy id -> text
  size_t commit_at_ = 0;
};

TEST(GroupMemberFarBehindSweep, ComesBackAfterARestartOrAKillAtEveryWriteOfTheSender) {
  size_t commit_at = 0;
  {
    ManualClock probe_clock;
    FarBehindSweep probe(probe_clock);
    ASSERT_TRUE(probe.formed());
    commit_at = probe.find_the_commit();
  }
  ASSERT_GT(commit_at, 0u) << "no commit was made for the away member";
  // The texts before the commit are written once; every run goes on from
  // there in a copy of this process.
  ManualClock clock;
  FarBehindSweep sweep(clock);
  ASSERT_TRUE(sweep.formed());
  sweep.write_up_to(commit_at);
  {
    SCOPED_TRACE("clean restart after the commit");
    (void)run_in_a_copy([&] { return sweep.go_on(-1, true); });
  }
  // The suite kills at every fourth write from the first,
  // BRENVIK_FULL_SWEEPS=1 at every one.
  const char* full = std::getenv("BRENVIK_FULL_SWEEPS");
  const int64_t stride = full != nullptr && std::string_view(full) == "1" ? 1 : 4;
  int64_t reached = 0;
  for (int64_t k = 0; k < 400; k += stride) {
    SCOPED_TRACE("killed at write " + std::to_string(k));
    if (run_in_a_copy([&] { return sweep.go_on(k, false); }) < 0) break;
    reached = k + 1;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(reached, 5) << "the sweep reached too few writes to cross the commit";
}

}  // namespace
}  // namespace brenvik::testing

namespace brenvik::testing {
namespace {

// What becomes of the two senders right after each wrote its text on its
// own branch: they go on running, restart cleanly, or are killed. Each has
// then kept some nine hundred copies for the member away; a restart must
// keep every one of them, as the running device does.
struct Crossing {
  const char* name;
  enum class Senders { Running, Restarted, Killed } senders;
};

constexpr Crossing kCrossings[] = {{"running", Crossing::Senders::Running},
                                   {"restarted", Crossing::Senders::Restarted},
                                   {"killed", Crossing::Senders::Killed}};

// Two senders that each start a new epoch for the same away member at the
// same moment commit on one epoch. Every member, whichever of the two
// commits reached it first, ends on the branch of the same one, and every
// text of both senders reaches every other member: those sealed on the
// branch given up are sealed again by their senders.
TEST(GroupCrossingCommits, TwoSendersCrossingTogetherEndOnOneBranchAndEveryTextArrives) {
  ManualClock clock;
  constexpr size_t kAway = 3;
  ProtocolConfig config = plaintext_config();
  GroupDevices devs(4, clock, config, true, /*state_stores=*/true);
  std::string error;
  const std::string gid = devs.form_group("Two at once", &error);
  ASSERT_FALSE(gid.empty()) << error;
  auto step = [&](std::chrono::seconds by = 5s) {
    clock.advance(by);
    for (size_t i = 0; i < devs.size(); ++i) ASSERT_TRUE(devs[i].core->process_tick().ok());
    devs.pump();
  };
  std::vector<std::pair<size_t, std::string>> written;
  auto write = [&](size_t from, const std::string& text) {
    auto ids = ProtocolCoreTestAccess::groups(*devs[from].core)
                   .send_group_message(gid, text, std::nullopt, std::nullopt);
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    written.emplace_back(from, text);
  };
  for (size_t from : {0, 1}) ASSERT_NO_FATAL_FAILURE(write(from, "before " + std::to_string(from)));
  ASSERT_NO_FATAL_FAILURE(step());
  bool away = true;
  devs.cut = [&](size_t from, size_t to) { return away && (from == kAway || to == kAway); };
  auto epoch = [&](size_t who) {
    auto info = devs[who].manager()->group_info(gid);
    return info.ok() && info.value() ? info.value()->epoch : uint64_t(0);
  };
  auto epoch_tag = [&](size_t who) {
    auto at = devs[who].manager()->group_seal_position(gid);
    return at.ok() && at.value() ? at.value()->epoch_tag : std::array<uint8_t, 8>{};
  };
  const uint64_t start = epoch(0);
  // Each writes one text at a time until both started a new epoch. Both
  // commit at the same text, between two carries: neither sees the other's
  // commit first.
  for (size_t i = 0; i < 1000 && (epoch(0) == start || epoch(1) == start); ++i) {
    for (size_t from : {0, 1})
      ASSERT_NO_FATAL_FAILURE(write(from, std::to_string(from) + " text " + std::to_string(i)));
    if (i % 25 == 24) ASSERT_NO_FATAL_FAILURE(step());
  }
  ASSERT_EQ(epoch(0), start + 1);
  ASSERT_EQ(epoch(1), start + 1);
  ASSERT_NE(epoch_tag(0), epoch_tag(1)) << "the two commits were not on one epoch";
  // Texts sealed on both branches before either hears of the other.
  for (size_t from : {0, 1})
    ASSERT_NO_FATAL_FAILURE(write(from, std::to_string(from) + " on its own branch"));
  // The senders go on running, restart or are killed; then the member comes
  // back and everyone writes again.
  auto go_on = [&](const Crossing& row) {
    for (size_t from : {0, 1}) switch (row.senders) {
        case Crossing::Senders::Running:
          break;
        case Crossing::Senders::Restarted:
          devs.restart(from, /*clean=*/true);
          break;
        case Crossing::Senders::Killed:
          devs.kill(from);
          break;
      }
    for (int k = 0; k < 24; ++k) ASSERT_NO_FATAL_FAILURE(step());
    away = false;
    for (int k = 0; k < 60; ++k) ASSERT_NO_FATAL_FAILURE(step());
    for (size_t from : {0, 1})
      for (int k = 0; k < 10; ++k)
        ASSERT_NO_FATAL_FAILURE(write(from, std::to_string(from) + " after " + std::to_string(k)));
    for (int k = 0; k < 120; ++k) ASSERT_NO_FATAL_FAILURE(step());

    for (size_t who = 1; who < devs.size(); ++who)
      EXPECT_EQ(epoch_tag(who), epoch_tag(0)) << "device " << who << " is on another branch";
    // A text is read once per message id it came under. A killed member's
    // launch gives its host again the messages it may not have had (the
    // events it keeps until then): the same id twice is one reading.
    std::vector<std::map<std::string, size_t>> read(devs.size());
    for (size_t who = 0; who < devs.size(); ++who) {
      std::set<std::pair<std::string, std::string>> seen;
      for (const auto& e : devs[who].events_of<event::GroupMessageReceived>())
        if (seen.emplace(e.content, e.message_id).second) ++read[who][e.content];
    }
    size_t missing = 0;
    for (const auto& [from, text] : written)
      for (size_t who = 0; who < devs.size(); ++who) {
        if (who == from) continue;
        const size_t n = read[who].count(text) ? read[who].at(text) : 0;
        if (n != 1 && ++missing <= 10)
          ADD_FAILURE() << "\"" << text << "\" from " << from << " reached " << who << " " << n
                        << " times";
      }
    EXPECT_EQ(missing, 0u) << "of " << written.size() << " texts to 3 members each";
    size_t switched = 0;
    for (size_t who = 0; who < devs.size(); ++who)
      switched += devs[who].events_of<event::GroupEpochForkResolved>().size();
    EXPECT_GE(switched, 1u) << "no member told its host it took the other branch";
    size_t failed_for_room = 0;
    for (size_t from : {0, 1})
      for (const auto& e : devs[from].events_of<event::MessageFailed>())
        failed_for_room += e.reason == "Outbox capacity exceeded";
    EXPECT_EQ(failed_for_room, 0u) << "texts a sender kept were failed for room";
  };
  // Each row goes on from here in a copy of this process: the crossing is
  // written once.
  for (const Crossing& row : kCrossings) {
    SCOPED_TRACE(row.name);
    (void)run_in_a_copy([&] {
      go_on(row);
      return int64_t(0);
    });
  }
}

}  // namespace
}  // namespace brenvik::testing

namespace brenvik::testing {
namespace {

// A member that never comes back: the commits its sender kept for it go
// once they are as old as the outbox's lifetime (their copies, and those of
// everything sealed in the epochs they leave, are given up by then), so the
// record does not grow for as long as the sender writes.
TEST(GroupMemberGoneForGood, TheCommitsKeptForItGoWithTheOutboxLifetime) {
  ManualClock clock;
  constexpr size_t kSender = 0, kGone = 2;
  ProtocolConfig config = plaintext_config();
  config.retry.max_retries = 3;
  config.retry.max_delay_ms = 10'000;
  GroupDevices devs(3, clock, config, true);
  std::string error;
  const std::string gid = devs.form_group("Gone for good", &error);
  ASSERT_FALSE(gid.empty()) << error;
  auto step = [&](std::chrono::seconds by) {
    clock.advance(by);
    for (size_t i = 0; i < devs.size(); ++i) ASSERT_TRUE(devs[i].core->process_tick().ok());
    devs.pump();
  };
  auto write = [&](const std::string& text) {
    auto ids = ProtocolCoreTestAccess::groups(*devs[kSender].core)
                   .send_group_message(gid, text, std::nullopt, std::nullopt);
    ASSERT_TRUE(ids.ok()) << ids.error().message();
  };
  auto kept_for = [&]() -> std::vector<std::string> {
    auto loaded = devs[kSender].mls_store->load("group_reach", gid);
    if (!loaded.ok() || !loaded.value()) return {};
    auto record = persist::kept_reach_from_json(*loaded.value());
    return record.ok() ? record.value().members : std::vector<std::string>{};
  };
  devs.cut = [&](size_t from, size_t to) { return from == kGone || to == kGone; };
  // Past what the member could open: the sender starts a new epoch for it.
  for (size_t i = 0; i < 950; ++i) {
    ASSERT_NO_FATAL_FAILURE(write("text " + std::to_string(i)));
    if (i % 5 == 4) ASSERT_NO_FATAL_FAILURE(step(5s));
  }
  ASSERT_EQ(kept_for(), std::vector<std::string>{devs[kGone].id()})
      << "no commit was kept for the member away";

  // Six days on, the commit is still kept; past the seventh it goes.
  for (int h = 0; h < 6 * 24; ++h) ASSERT_NO_FATAL_FAILURE(step(3600s));
  ASSERT_NO_FATAL_FAILURE(write("after six days"));
  ASSERT_NO_FATAL_FAILURE(step(5s));
  EXPECT_EQ(kept_for(), std::vector<std::string>{devs[kGone].id()});
  for (int h = 0; h < 25; ++h) ASSERT_NO_FATAL_FAILURE(step(3600s));
  ASSERT_NO_FATAL_FAILURE(write("after eight days"));
  ASSERT_NO_FATAL_FAILURE(step(5s));
  EXPECT_TRUE(kept_for().empty()) << "the commits kept for a member gone for good never go";
}

}  // namespace
}  // namespace brenvik::testing
