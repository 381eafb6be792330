// A file over a BLE link that loses fragments at random (the model the
// benchmark bench/e2e/lossy_link_bench.cpp measures): every run ends with the
// file delivered and reported on both sides, and a lossy link costs recovery
// in proportion to what it loses.
#include <gtest/gtest.h>

#include <iostream>

#include "../../bench/e2e/lossy_link.h"

namespace brenvik::ffi {
namespace lossy_link_test {

TEST(LossyLink, AFileCrossesAtEveryLossRateAndRecoveryCostsLittleLinkTime) {
  constexpr size_t kSize = 256 * 1024;
  lossy_link::Link clean;
  const lossy_link::Run base = lossy_link::send_file(kSize, clean);
  ASSERT_TRUE(base.delivered && base.sender_reported) << "clean link";
  // A lost fragment costs its chunk a resend after the acknowledgement
  // time-out (10 s) and a back-off step; what the link loses costs about
  // that much link time each, never a stall.
  constexpr double kPerLostFragment = 10.0 + 2.0;
  for (double loss : {0.001, 0.01}) {
    SCOPED_TRACE(loss);
    lossy_link::Link link;
    link.loss = loss;
    link.seed = 11;
    const lossy_link::Run run = lossy_link::send_file(kSize, link);
    std::cout << "loss " << loss << ": " << run.seconds << " s (clean " << base.seconds
              << " s), fragments " << run.fragments << " (clean " << base.fragments << "), lost "
              << run.lost << "\n";
    ASSERT_GT(run.lost, 0u) << "nothing lost: this row only measures the clean link";
    EXPECT_TRUE(run.delivered);
    EXPECT_TRUE(run.sender_reported);
    EXPECT_FALSE(run.stalled);
    EXPECT_LT(run.seconds, base.seconds + double(run.lost) * kPerLostFragment);
  }
}

}  // namespace lossy_link_test
}  // namespace brenvik::ffi
