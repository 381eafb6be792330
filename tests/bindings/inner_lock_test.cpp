// The `inner` lock's holder record and poisoning, as protocol_lock_diagnostics
// and the method bodies see them.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bindings/inner_lock.h"
#include "util/clock.h"

namespace brenvik::ffi {
namespace inner_lock_test {

TEST(InnerLock, NoHolderWhenNothingHoldsIt) {
  LockTelemetry tel;
  InnerLock<int> inner(tel, 0);
  { auto g = inner.lock(); }
  auto s = tel.snapshot();
  EXPECT_FALSE(s.held);
  EXPECT_EQ(s.site, "");
  EXPECT_EQ(s.thread, "");
  EXPECT_EQ(s.held_ms, 0u);
}

TEST(InnerLock, SecondThreadSeesTheHolderSiteThreadAndAge) {
  ManualClock clock;
  LockTelemetry tel(clock);
  InnerLock<int> inner(tel, 0);
  std::promise<int> taken_line;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  std::thread holder([&] {
    pthread_setname_np(pthread_self(), "facade-holder");
    const int line = __LINE__ + 1;
    auto g = inner.lock();
    taken_line.set_value(line);
    release_f.wait();
  });
  const int line = taken_line.get_future().get();
  clock.advance(std::chrono::milliseconds(1'250));
  HolderSnapshot s;
  std::thread reader([&] { s = tel.snapshot(); });
  reader.join();
  EXPECT_TRUE(s.held);
  EXPECT_NE(s.site.find("inner_lock_test.cpp:" + std::to_string(line)), std::string::npos)
      << s.site;
  EXPECT_EQ(s.thread, "facade-holder");
  EXPECT_EQ(s.held_ms, 1'250u);
  release.set_value();
  holder.join();
  EXPECT_FALSE(tel.snapshot().held);
}

TEST(InnerLock, UnnamedThreadIsLabelledWithItsId) {
  std::string label;
  std::thread t([&] { label = *current_thread_label(); });
  t.join();
  EXPECT_EQ(label.rfind("unnamed-", 0), 0u) << label;
}

TEST(InnerLock, ExceptionInsideAGuardPoisonsForStrictButNotRecoveringTakes) {
  LockTelemetry tel;
  InnerLock<int> inner(tel, 7);
  try {
    auto g = inner.lock();
    ASSERT_TRUE(g.ok());
    throw std::runtime_error("fault inside a body");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(inner.is_poisoned());
  EXPECT_FALSE(tel.snapshot().held);
  auto refused = inner.lock();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(tel.snapshot().held);  // a refused take records no holder
  auto g = inner.lock_or_recover();
  EXPECT_EQ(*g, 7);
  EXPECT_TRUE(tel.snapshot().held);
}

TEST(InnerLock, ErrorReturnReleasesTheLock) {
  LockTelemetry tel;
  InnerLock<int> inner(tel, 0);
  auto body = [&]() -> int {
    auto g = inner.lock();
    if (g.ok()) return -1;  // early return path
    return 0;
  };
  EXPECT_EQ(body(), -1);
  auto again = std::async(std::launch::async, [&] { return inner.lock().ok(); });
  EXPECT_TRUE(again.get());
}

// A thread may hold more locks than the held-lock table keeps inline and
// release them in any order: each take must still see exactly its own.
TEST(InnerLock, ManyHeldLocksReleasedOutOfOrderAreTrackedExactly) {
  LockTelemetry tel;
  std::vector<std::unique_ptr<InnerLock<int>>> locks;
  for (int i = 0; i < 12; ++i) locks.push_back(std::make_unique<InnerLock<int>>(tel, i));
  std::vector<std::optional<InnerLock<int>::Guard>> guards(locks.size());
  for (size_t i = 0; i < locks.size(); ++i) {
    auto g = locks[i]->lock();
    ASSERT_TRUE(g.ok()) << i;
    guards[i].emplace(std::move(g).value());
  }
  for (size_t i = 0; i < locks.size(); ++i) EXPECT_TRUE(locks[i]->held_by_this_thread()) << i;
  // A re-entrant take of any of them is refused.
  EXPECT_FALSE(locks[3]->lock().ok());
  EXPECT_FALSE(locks[10]->lock().ok());
  for (size_t i : {2u, 9u, 0u, 11u, 5u, 7u}) {
    guards[i].reset();
    for (size_t j = 0; j < locks.size(); ++j)
      EXPECT_EQ(locks[j]->held_by_this_thread(), guards[j].has_value()) << i << " " << j;
  }
  for (auto& g : guards) g.reset();
  for (auto& l : locks) EXPECT_FALSE(l->held_by_this_thread());
  // Another thread never sees this thread's locks as its own.
  auto g = locks[4]->lock();
  ASSERT_TRUE(g.ok());
  auto other = std::async(std::launch::async, [&] { return locks[4]->held_by_this_thread(); });
  EXPECT_FALSE(other.get());
}

// Snapshots taken while two threads keep retaking the lock from different
// statements always pair a thread with the statement it takes the lock at.
TEST(InnerLock, SnapshotsDuringRetakesAreWhole) {
  LockTelemetry tel;
  InnerLock<int> inner(tel, 0);
  std::atomic<bool> stop{false};
  const int line_a = __LINE__ + 4;
  const int line_b = __LINE__ + 7;
  auto take_a = [&] {
    pthread_setname_np(pthread_self(), "churn-a");
    while (!stop.load()) auto g = inner.lock();
  };
  auto take_b = [&] {
    pthread_setname_np(pthread_self(), "churn-b");
    while (!stop.load()) auto g = inner.lock();
  };
  std::thread a(take_a), b(take_b);
  const std::string site_a = "inner_lock_test.cpp:" + std::to_string(line_a);
  const std::string site_b = "inner_lock_test.cpp:" + std::to_string(line_b);
  for (int i = 0; i < 20000; ++i) {
    HolderSnapshot s = tel.snapshot();
    if (!s.held) continue;
    ASSERT_TRUE(s.thread == "churn-a" || s.thread == "churn-b") << s.thread;
    ASSERT_TRUE(s.site.ends_with(s.thread == "churn-a" ? site_a : site_b))
        << s.thread << " " << s.site;
  }
  stop = true;
  a.join();
  b.join();
}

}  // namespace inner_lock_test
}  // namespace brenvik::ffi
