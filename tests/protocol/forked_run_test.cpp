// The copy a sweep branches into: what it fails fails the test, what it
// changes stays in the copy, and a copy that dies is a failure, not a pass.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>

#include "forked_run.h"

namespace brenvik::testing {
namespace {

TEST(RunInACopy, ItsFailuresAreRaisedHereAndItsChangesStayInTheCopy) {
  int state = 1;
  int64_t value = 0;
  EXPECT_NONFATAL_FAILURE(value = run_in_a_copy([&] {
                            state = 2;
                            EXPECT_EQ(state, 3) << "checked in the copy";
                            return int64_t(7);
                          }),
                          "checked in the copy");
  EXPECT_EQ(value, 7);
  EXPECT_EQ(state, 1) << "the copy changed this process";
  // A copy that fails nothing raises nothing here.
  EXPECT_EQ(run_in_a_copy([&] { return int64_t(state + 41); }), 42);
  EXPECT_NONFATAL_FAILURE(value = run_in_a_copy(
                              [] {
                                std::raise(SIGKILL);
                                return int64_t(0);
                              },
                              -5),
                          "the forked run died (signal 9)");
  EXPECT_EQ(value, -5);
}

}  // namespace
}  // namespace brenvik::testing
