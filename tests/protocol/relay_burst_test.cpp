// Sealed texts both ways at once through a relay whose budgets and seen
// window drop most first copies (the model bench/e2e/relay_burst_bench.cpp
// measures): every text ends in exactly one true report, none that its
// recipient got is reported failed, and the bursts settle well before the
// point where the senders give up.
#include <gtest/gtest.h>

#include <iostream>

#include "../../bench/e2e/relay_burst.h"
#include "line_texts.h"

namespace brenvik::testing {
namespace relay_burst_test {

struct BurstCase {
  const char* name;
  RetryConfig retry;
  // Simulated seconds by which every text must have its report: well
  // before the tenth time-out of a text, where its sender gives up.
  double settle_by_s;
};

class RelayBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(RelayBurst, EveryTextEndsInOneTrueReportWellBeforeItsLastResend) {
  relay_burst::Settings s;
  s.texts_each_way = 100;
  s.retry = GetParam().retry;
  const relay_burst::Run r = relay_burst::run(s);
  std::cout << GetParam().name << ": settled in " << r.settled_s() << " s (A->C "
            << r.a_to_c.delivered << " delivered, " << r.a_to_c.failed << " failed; C->A "
            << r.c_to_a.delivered << " delivered, " << r.c_to_a.failed
            << " failed); relay dropped_seen " << r.relay_dropped_seen << ", rate_limited "
            << r.relay_rate_limited << "\n";
  for (const auto& [way, side] : {std::pair{"A->C", r.a_to_c}, std::pair{"C->A", r.c_to_a}}) {
    SCOPED_TRACE(way);
    EXPECT_EQ(side.unreported, 0u) << "every text has a final report";
    EXPECT_EQ(side.reported_twice, 0u) << "and only one";
    EXPECT_EQ(side.failed_yet_received, 0u) << "no text its recipient got is reported failed";
    EXPECT_EQ(side.delivered_not_received, 0u);
    EXPECT_EQ(side.received_twice, 0u);
    EXPECT_EQ(side.delivered, side.sent) << "a relay under load delays texts, it loses none";
    EXPECT_LE(side.settled_s, GetParam().settle_by_s);
  }
}

RetryConfig short_retry() {
  RetryConfig r;
  r.initial_delay_ms = 500;
  r.max_delay_ms = 30'000;
  return r;
}

// The default schedule gives a text up about 16 minutes after its send;
// the short one (500 ms to 30 s) after about 4.
INSTANTIATE_TEST_SUITE_P(Schedules, RelayBurst,
                         ::testing::Values(BurstCase{"Short", short_retry(), 150},
                                           BurstCase{"Default", RetryConfig{}, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// A burst larger than the recipient's own hand-off budget (30 at once, 10 a
// second): C cannot hand back every acknowledgement as the texts arrive and
// holds the rest for want of a route. Those go again from the tick as the
// budget refills, so no text C got ends in "Max retries exceeded" at A.
TEST(RelayBurstAcks, AcknowledgementsHeldForASpentBudgetStillGoBack) {
  using namespace std::chrono_literals;
  relay_burst::Line line(RetryConfig{}, [](const std::string& name, ProtocolConfig& config) {
    if (name == "carol") return;  // the recipient keeps its default budget
    relay_burst::unthrottle_relay(config);
  });
  relay_burst::join_over_relay(line);
  relay_burst::Device &a = line.a(), &c = line.c();
  std::map<std::string, std::string> sent;  // id -> text
  for (int i = 0; i < 400; ++i) {
    if (i % 50 == 0) line.deliver();
    const std::string text = "text " + std::to_string(i);
    auto id = a.core->send_message(c.id, text, SendOptions{});
    ASSERT_TRUE(id.ok()) << id.error().message();
    sent[display_message_id(*id)] = text;
  }
  const std::chrono::milliseconds start = line.elapsed();
  line_texts::settle(line, 18min, 100ms);
  const relay_burst::Side side = relay_burst::tally(a, c, sent, start);
  EXPECT_EQ(side.unreported, 0u);
  EXPECT_EQ(side.reported_twice, 0u);
  EXPECT_EQ(side.failed_yet_received, 0u) << "a text C got is never reported failed";
  EXPECT_EQ(side.delivered, side.sent);
  EXPECT_LE(side.settled_s, 300) << "well before the tenth time-out";
}

}  // namespace relay_burst_test
}  // namespace brenvik::testing
