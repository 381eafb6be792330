// The last copy of a text crosses a relay: its sender reports it failed only
// once no copy that left can still reach the recipient, on the sealed line
// A–B–C (B relays, A and C share a confirmed 1:1 session) and the simulated
// clock. Each device ticks every few seconds, as a host saving its battery
// does, so a copy and its acknowledgement spend a tick or more at every hop.
// A text whose copies died at B while C was away reached C first with its
// last copy, and A reported it "Max retries exceeded" one acknowledgement
// wait later, while C's acknowledgement was still on its way back; a copy
// sealed again after that last one (C had opened messages past it) did not
// restart the wait either.
#include <gtest/gtest.h>

#include "../../bench/e2e/relay_burst.h"
#include "line_texts.h"

namespace brenvik::testing {
namespace relayed_copy_report_test {

using namespace std::chrono_literals;
using relay_burst::Device;
using relay_burst::Line;

enum class Shape : uint8_t {
  kCAwayThenARestarts,  // C leaves B; A writes; C comes back and A restarts
  kAAlone,              // A leaves B; A writes; A comes back
  kCKilledWhileAway,    // C leaves B; A writes; C is killed half way; C back
};

struct Row {
  const char* name;
  Shape shape;
  size_t texts;
  std::chrono::seconds gap;        // between two texts
  std::chrono::milliseconds away;  // the step while apart
  std::chrono::milliseconds back;  // the step once together again
  bool clean = true;               // kCAwayThenARestarts: stopped first, else killed
};

using line_texts::PrintTo;
using line_texts::run_for;

class RelayedLastCopy : public ::testing::TestWithParam<Row> {};

TEST_P(RelayedLastCopy, NoTextItsRecipientGotIsReportedFailed) {
  const Row row = GetParam();
  Line line(RetryConfig{}, [](const std::string&, ProtocolConfig& config) {
    relay_burst::unthrottle_relay(config);
  });
  relay_burst::join_over_relay(line);
  Device &a = line.a(), &b = line.b(), &c = line.c();
  if (row.shape == Shape::kAAlone) {
    line.unlink(a, b);
    line.set_links({{&b, &c}});
  } else {
    line.unlink(b, c);
    line.set_links({{&a, &b}});
  }

  line_texts::Sent sent;
  std::vector<std::string> refusals;
  for (size_t i = 0; i < row.texts; ++i) {
    sent.merge(line_texts::send_texts(a, c, 1, "written apart " + std::to_string(i), &refusals));
    run_for(line, row.gap, row.away);
    if (row.shape == Shape::kCKilledWhileAway && i == row.texts / 2) line.kill(c);
  }
  ASSERT_GT(sent.size(), 0u);
  EXPECT_TRUE(refusals.empty()) << "no row fills the outbox: " << refusals.front();

  line.set_links({{&a, &b}, {&b, &c}});
  if (row.shape == Shape::kAAlone) {
    line.link(a, b);
  } else {
    line.link(b, c);
    if (row.shape == Shape::kCAwayThenARestarts) {
      line.restart(a, row.clean);
      line.link(a, b);
    }
  }
  line_texts::settle(line, 40min, row.back);

  const size_t delivered = line_texts::check_reports(a, c, sent);
  EXPECT_GT(delivered, 0u) << "the line carries what is written once it is whole again";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RelayedLastCopy,
    ::testing::Values(Row{"C away 20 min, 50 texts, A restarted", Shape::kCAwayThenARestarts, 50,
                          24s, 2s, 2s, true},
                      Row{"C away 20 min, 50 texts, A killed", Shape::kCAwayThenARestarts, 50, 24s,
                          5s, 5s, false},
                      // Sparser than a text a minute, to stay cheap: what matters is that
                      // every text still has its retries when A is back, none spent by the
                      // tries nothing took while it was alone.
                      Row{"A alone 20 h, a text every 10 min", Shape::kAAlone, 120, 600s, 600s, 5s},
                      Row{"C killed while away, 120 texts", Shape::kCKilledWhileAway, 120, 10s, 5s,
                          5s}),
    line_texts::CaseName());

}  // namespace relayed_copy_report_test
}  // namespace brenvik::testing
