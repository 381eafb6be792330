/*
 * Walks one token bucket along a hand-set clock: a query refills it by the time passed and answers
 * in whole retries, and spending takes tokens out. A query alone takes nothing, so a pass has to
 * spend what it handled. All steps share one pacer, so their order matters.
 */
#include "protocol/retry/retry_pacer.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

MonoTime at_ms(int64_t ms) {
  return MonoTime{std::chrono::milliseconds(ms)};
}

TEST(RetryPacer, RefillsEightPerSecondUpToTheCapacityAndSpendsWhatThePassHandled) {
  RetryPacer pacer;
  EXPECT_EQ(pacer.allowance(at_ms(5000), 20), 20u) << "the first pass finds a full bucket";
  EXPECT_DOUBLE_EQ(pacer.tokens(), 24.0);
  pacer.spend(20);
  EXPECT_EQ(pacer.allowance(at_ms(5000), 20), 4u);
  pacer.spend(4);
  EXPECT_EQ(pacer.allowance(at_ms(5000), 20), 0u) << "an empty bucket allows nothing";
  EXPECT_EQ(pacer.allowance(at_ms(5100), 20), 0u) << "0.8 tokens are not one retry";
  // 250 ms at 8 per second make 2.0 tokens: the 0.8 seen at 5100 was kept, not rounded away.
  EXPECT_EQ(pacer.allowance(at_ms(5250), 20), 2u);
  pacer.spend(5);
  EXPECT_DOUBLE_EQ(pacer.tokens(), 0.0) << "never below zero";
  EXPECT_EQ(pacer.allowance(at_ms(4000), 20), 0u) << "a clock that went back refills nothing";
  EXPECT_EQ(pacer.allowance(at_ms(60000), 20), 20u) << "the pass limit caps the allowance";
  EXPECT_DOUBLE_EQ(pacer.tokens(), 24.0) << "the bucket never holds more than 24";
  EXPECT_EQ(pacer.allowance(at_ms(60000), 30), 24u);
}

}  // namespace
}  // namespace brenvik
