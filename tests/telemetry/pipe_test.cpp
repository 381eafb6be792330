// The pipe without a network: the random source failing, app-state
// transitions and sessions, and the battery deferral.
#include <gtest/gtest.h>

#include <stdexcept>

#include "telemetry/pipe.h"
#include "telemetry_test_util.h"

namespace brenvik::telemetry {
namespace {

// Counts posts and answers 200.
class CountingTransport final : public HttpTransport {
 public:
  explicit CountingTransport(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) {}
  Result<HttpResponse, std::string> post(const std::string&, const HttpHeaders&,
                                         std::string_view) override {
    ++*n_;
    return HttpResponse{200, "", {}};
  }

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

// A collector client with a bug: every post throws.
class ThrowingTransport final : public HttpTransport {
 public:
  Result<HttpResponse, std::string> post(const std::string&, const HttpHeaders&,
                                         std::string_view) override {
    throw std::runtime_error("transport bug");
  }
};

struct PipeRig {
  std::shared_ptr<testing::ScriptedRandom> rnd = std::make_shared<testing::ScriptedRandom>();
  std::shared_ptr<std::atomic<int>> posts = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<TelemetryPipe> pipe;
  PipeRig() {
    PipeConfig c;
    c.api_key = "k";
    c.app_id = "a";
    PipeDeps deps;
    deps.random = rnd;
    deps.transport = std::make_unique<CountingTransport>(posts);
    pipe = TelemetryPipe::start(c, AppState::Foreground, std::move(deps)).value();
  }
  ~PipeRig() { pipe->shutdown(std::chrono::seconds(3)); }
};

TEST(TelemetryPipe, RandomFailureFailsStartAndNothingDies) {
  auto rnd = std::make_shared<testing::ScriptedRandom>();
  rnd->failing = true;
  PipeConfig c;
  c.api_key = "k";
  c.app_id = "a";
  PipeDeps deps;
  deps.random = rnd;
  auto r = TelemetryPipe::start(c, AppState::Foreground, std::move(deps));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "telemetry random source failed: entropy pool unavailable");
}

TEST(TelemetryPipe, BatchIdFailureKeepsRecordsForTheNextFlush) {
  PipeRig run;
  run.pipe->on_event(PipeEvent{PipeEvent::Kind::Measured, MessageRelayed{1, 2}});
  run.rnd->failing = true;
  ASSERT_TRUE(run.pipe->flush_blocking(std::chrono::seconds(5)));
  EXPECT_EQ(run.pipe->stats().buffered_records, 1u);
  EXPECT_EQ(*run.posts, 0);
  run.rnd->failing = false;
  ASSERT_TRUE(run.pipe->flush_blocking(std::chrono::seconds(5)));
  EXPECT_EQ(*run.posts, 1);
  EXPECT_EQ(run.pipe->stats().events_sent, 1u);
}

TEST(TelemetryPipe, AppStateSessions) {
  PipeRig run;
  const std::string first = run.pipe->TEST_session_id();
  run.pipe->notify_app_state(AppState::Background);
  run.pipe->notify_app_state(AppState::Background);  // nothing more
  ASSERT_TRUE(run.pipe->flush_blocking(std::chrono::seconds(5)));
  EXPECT_EQ(run.pipe->stats().events_sent, 1u);  // one summary
  EXPECT_EQ(run.pipe->TEST_session_id(), first);
  run.pipe->notify_app_state(AppState::Foreground);
  EXPECT_NE(run.pipe->TEST_session_id(), first);

  run.pipe->set_enabled(false);
  run.pipe->notify_app_state(AppState::Background);
  EXPECT_TRUE(run.pipe->TEST_backgrounded());
  run.pipe->notify_app_state(AppState::Unspecified);
  EXPECT_TRUE(run.pipe->TEST_backgrounded());
  EXPECT_EQ(run.pipe->stats().buffered_records, 0u);
}

TEST(TelemetryPipe, LowBatteryDefersTimedButNotExplicitFlushes) {
  PipeRig run;
  run.pipe->note_battery(14, false);
  run.pipe->on_event(PipeEvent{PipeEvent::Kind::Measured, MessageRelayed{1, 2}});
  run.pipe->request(kRequestThreshold);
  for (int i = 0; i < 100 && run.pipe->TEST_queued_batches() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(run.pipe->TEST_queued_batches(), 1u);
  EXPECT_EQ(*run.posts, 0);
  ASSERT_TRUE(run.pipe->flush_blocking(std::chrono::seconds(5)));  // explicit
  EXPECT_EQ(*run.posts, 1);
}

// A worker that an error ends in the middle of a pass finishes no pass: the
// flush that asked for it, and every one after, answers false (and does not
// wait out its time), and the pipe still shuts down.
TEST(TelemetryPipe, AFlushWhosePassNeverFinishesAnswersFalse) {
  PipeConfig c;
  c.api_key = "k";
  c.app_id = "a";
  PipeDeps deps;
  deps.random = std::make_shared<testing::ScriptedRandom>();
  deps.transport = std::make_unique<ThrowingTransport>();
  auto pipe = TelemetryPipe::start(c, AppState::Foreground, std::move(deps)).value();
  pipe->on_event(PipeEvent{PipeEvent::Kind::Measured, MessageRelayed{1, 2}});
  // An hour each: a flush that waited out its time would trip the test's
  // time-out instead of passing slowly.
  EXPECT_FALSE(pipe->flush_blocking(std::chrono::hours(1)));
  EXPECT_FALSE(pipe->flush_blocking(std::chrono::hours(1)));
  EXPECT_TRUE(pipe->shutdown(std::chrono::seconds(3)));
}

}  // namespace
}  // namespace brenvik::telemetry
