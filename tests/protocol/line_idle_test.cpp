// When the sealed line A–B–C (B relays, A and C share a confirmed session)
// may be called idle: never while a text is still on its way (a retry, a
// wait for its acknowledgement, a copy held at the relay or lost by its
// radio), and once it is, a further half hour of its clock changes nothing
// its hosts hear. The long line tests stop their closing span there.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../bench/e2e/relay_burst.h"
#include "line_texts.h"

namespace brenvik::testing {
namespace line_idle_test {

using namespace std::chrono_literals;
using relay_burst::Device;
using relay_burst::Line;

using line_texts::CaseName;
using line_texts::PrintTo;
using line_texts::send_texts;
using line_texts::Sent;

bool mentions(const std::vector<std::string>& pending, const std::string& what) {
  return std::any_of(pending.begin(), pending.end(),
                     [&](const std::string& p) { return p == what; });
}

enum class Away : uint8_t { kNobody, kPeer, kSilently, kSender };

struct Case {
  const char* name;
  Away away;
  size_t texts;
  // What must be listed as pending at least once while the texts are out.
  const char* seen_pending;
  // The texts end within 40 minutes (else they wait all along, and so
  // does the line).
  bool end = true;
  std::chrono::milliseconds step = 100ms;
};

class LineIdle : public ::testing::TestWithParam<Case> {};

TEST_P(LineIdle, NeverWhileATextIsOutAndNothingHappensAfter) {
  const Case k = GetParam();
  Line line(RetryConfig{}, [](const std::string&, ProtocolConfig& config) {
    relay_burst::unthrottle_relay(config);
  });
  relay_burst::join_over_relay(line);
  Device &a = line.a(), &b = line.b(), &c = line.c();
  // The set-up leaves nothing behind.
  for (int i = 0; i < 600 && !line.idle(); ++i) line.step(100ms);
  ASSERT_TRUE(line.idle()) << "the joined line never went idle: " << line.pending().front();

  switch (k.away) {
    case Away::kNobody:
      break;
    case Away::kPeer:  // A's copies end at B, which cannot carry them on
      line.unlink(b, c);
      line.set_links({{&a, &b}});
      break;
    case Away::kSilently:  // B's radio takes every copy for C and loses it
      line.set_links({{&a, &b}});
      break;
    case Away::kSender:  // A has nobody to hand its copies to
      line.unlink(a, b);
      line.set_links({{&b, &c}});
      break;
  }
  const Sent sent = send_texts(a, c, k.texts, "out");
  auto all_ended = [&] {
    for (const auto& [id, text] : sent)
      if (!a.finals.contains(id)) return false;
    return true;
  };
  bool seen = false, went_idle = false;
  for (auto t = 0ms; t < 40min && !went_idle; t += k.step) {
    const std::vector<std::string> pending = line.pending();
    seen = seen || mentions(pending, k.seen_pending);
    if (!all_ended() || ProtocolCoreTestAccess::retry_queue(*a.core).size() > 0)
      ASSERT_FALSE(pending.empty())
          << "idle while a text of A's is still out, at " << t.count() << " ms";
    went_idle = pending.empty();
    if (!went_idle) line.step(k.step);
  }
  EXPECT_TRUE(seen) << "\"" << k.seen_pending << "\" was never pending";
  if (!k.end) {
    EXPECT_FALSE(went_idle);
    return;
  }
  ASSERT_TRUE(went_idle) << "never idle: " << line.pending().front();
  ASSERT_TRUE(all_ended());

  // From here on nothing happens: no report, no copy, no frame.
  const auto finals = a.finals;
  const auto received = c.received;
  const uint64_t carried = line.carried();
  for (auto t = 0ms; t < 30min; t += 1000ms) {
    line.step(1000ms);
    ASSERT_TRUE(line.idle()) << "busy again " << t.count()
                             << " ms after going idle: " << line.pending().front();
  }
  EXPECT_EQ(a.finals, finals);
  EXPECT_EQ(c.received, received);
  EXPECT_EQ(line.carried(), carried) << "frames went out while the line was idle";

  // So a stepper may take an idle line over hours in one step: whatever
  // falls due meanwhile is housekeeping that one tick at the end does as
  // well (the peers, unheard for longer than a known peer lives, are
  // forgotten, as they would be on the way). The line is still idle, no
  // host heard anything, and the session carries texts both ways after it.
  line.step(3h);
  ASSERT_TRUE(line.idle()) << "busy after a jump over an idle span: " << line.pending().front();
  EXPECT_EQ(a.finals, finals);
  EXPECT_EQ(c.received, received);
  EXPECT_EQ(line.carried(), carried) << "frames went out over the jump";
  const Sent there = send_texts(a, c, 3, "after the jump");
  const Sent back = send_texts(c, a, 3, "back after the jump");
  line_texts::settle(line, 10min, 100ms);
  EXPECT_EQ(line_texts::check_reports(a, c, there), there.size());
  EXPECT_EQ(line_texts::check_reports(c, a, back), back.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineIdle,
    ::testing::Values(Case{"all in reach", Away::kNobody, 5, "bob: relay queue"},
                      // Copies only B takes, with nothing heard from C, are
                      // not counted as tries: the texts wait for C, parked,
                      // for as long as their week in the outbox.
                      Case{"one text, C away behind the relay", Away::kPeer, 1, "alice: retries",
                           false, 1000ms},
                      Case{"C gone silently", Away::kSilently, 5, "alice: retries", false, 1000ms},
                      // Refused by every carrier, the copies are not
                      // retries; they wait out their week in the outbox.
                      Case{"A alone", Away::kSender, 5, "alice: outbox entries", false, 1000ms}),
    CaseName{});

}  // namespace line_idle_test
}  // namespace brenvik::testing
