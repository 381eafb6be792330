/*
 * Checks the retry delay formula and the queue's ordering, one-entry-per-id rule, removal, expiry
 * and drain. Time comes from a ManualClock, so due times are exact and a test can stop one
 * millisecond short of a boundary. The fixed tests schedule messages, move the clock and look at
 * what pop_due or drain hands back. The last test applies seeded random operations to the queue
 * and to a plain vector, and compares the two after every step.
 */
#include "reliability/retry_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

namespace brenvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Message msg(MessagePriority p = MessagePriority::Medium) {
  return MessageBuilder("a", "b", "app").with_priority(p).build();
}

// With the default config the delay is 1000 ms doubled per attempt up to a ceiling of 300000:
// attempt 8 gives 256000, while attempt 9 would give 512000 and is capped. The huge attempt
// numbers check that growth saturates instead of wrapping round to a short delay.
TEST(RetryBackoff, DelaysPerAttempt) {
  RetryConfig c;
  const std::pair<uint32_t, uint64_t> cases[] = {{0, 1000},   {1, 2000},    {2, 4000},
                                                 {3, 8000},   {7, 128000},  {8, 256000},
                                                 {9, 300000}, {40, 300000}, {0xFFFFFFFFu, 300000}};
  for (auto [attempt, delay] : cases) EXPECT_EQ(backoff_delay_ms(c, attempt), delay) << attempt;
  c.backoff_multiplier = 1.0f;
  EXPECT_EQ(backoff_delay_ms(c, 25), 1000u);
  // Comparisons with NaN are false, so a simple "greater than the maximum" test would let it
  // through; the expected answer is the ceiling.
  c.backoff_multiplier = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(backoff_delay_ms(c, 3), c.max_delay_ms);
  // 1e30 to the 40th power exceeds even a double, and converting such a value to uint64_t is
  // undefined in C++, so the result has to be clamped before the conversion.
  c.backoff_multiplier = 1e30f;
  c.max_delay_ms = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(backoff_delay_ms(c, 40), std::numeric_limits<uint64_t>::max());
}

TEST(RetryQueueTest, OrderByDueTimeThenPriority) {
  ManualClock clock;
  RetryQueue q({}, clock);
  Message low = msg(MessagePriority::Low), high = msg(MessagePriority::High);
  Message later = msg(MessagePriority::Critical);
  // The most urgent message is queued first yet must come out last, because due time outranks
  // priority. The low one is queued before the high one with the same due time, so their order can
  // only come from priority.
  ASSERT_TRUE(q.schedule(later, 0, 5000));
  ASSERT_TRUE(q.schedule(low, 0, 0));
  ASSERT_TRUE(q.schedule(high, 0, 0));
  EXPECT_EQ(q.pop_due()->message.id, high.id);
  EXPECT_EQ(q.pop_due()->message.id, low.id);
  EXPECT_FALSE(q.pop_due());
  clock.advance(seconds(5));
  EXPECT_EQ(q.pop_due()->message.id, later.id);
  EXPECT_EQ(q.size(), 0u);
}

TEST(RetryQueueTest, OneEntryPerId) {
  ManualClock clock;
  RetryQueue q({}, clock);
  Message m = msg();
  auto first = q.schedule(m, 0, 1000);
  ASSERT_TRUE(first);
  // The refused call carries another attempt and a shorter delay, so an overwrite would show up
  // below as a message due after 10 ms with attempt 1.
  EXPECT_FALSE(q.schedule(m, 1, 10));
  EXPECT_EQ(q.size(), 1u);
  clock.advance(milliseconds(999));
  EXPECT_FALSE(q.pop_due());  // the first due time stands
  clock.advance(milliseconds(1));
  auto e = q.pop_due();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->attempt, 0u);
  EXPECT_TRUE(q.schedule(m, 1, 10));
}

TEST(RetryQueueTest, BackoffScheduleAndHugeDelay) {
  ManualClock clock;
  RetryQueue q({}, clock);
  const int64_t now = clock.wall_unix_ns();
  EXPECT_EQ(q.schedule_backoff(msg(), 3), now + 8'000'000'000);
  EXPECT_EQ(q.schedule_backoff(msg(), 40), now + 300'000'000'000);
  // That many milliseconds do not fit in int64_t nanoseconds; the due time must stick at the
  // maximum, as a wrapped one would make the message due at once.
  EXPECT_EQ(q.schedule(msg(), 0, std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<int64_t>::max());
}

TEST(RetryQueueTest, RemoveExpireDrainStats) {
  ManualClock clock;
  RetryConfig c;
  c.outbox_max_lifetime_ms = 7ull * 24 * 3600 * 1000;
  RetryQueue q(c, clock);
  Message old = msg(MessagePriority::High);
  ASSERT_TRUE(q.schedule(old, 0, 3000));
  // This single millisecond separates the ages of the first message and the other two, which the
  // expiry check below depends on.
  clock.advance(milliseconds(1));
  Message young = msg(MessagePriority::Low);
  ASSERT_TRUE(q.schedule(young, 0, 1000));
  Message mid = msg(MessagePriority::Critical);
  ASSERT_TRUE(q.schedule(mid, 0, 2000));

  // Three entries, none due yet, then one Critical, one High, no Medium and one Low.
  EXPECT_EQ(q.stats(), (RetryQueueStats{3, 0, 1, 1, 0, 1}));
  EXPECT_FALSE(q.remove("00000000-0000-4000-8000-000000000000"));
  EXPECT_EQ(q.size(), 3u);

  // Together with the earlier millisecond this brings the first message to exactly the lifetime,
  // which already counts as expired. The other two are one millisecond short and stay.
  clock.advance(milliseconds(c.outbox_max_lifetime_ms - 1));
  EXPECT_EQ(q.expire(), 1u);  // created exactly the lifetime ago
  EXPECT_FALSE(q.contains(display_message_id(old.id)));
  EXPECT_EQ(q.stats().due, 2u);

  EXPECT_TRUE(q.remove(display_message_id(mid.id)));
  EXPECT_FALSE(q.remove(display_message_id(mid.id)));
  // The new due time is 500 ms from now, whereas the remaining message fell due long ago, so that
  // one drains first.
  ASSERT_TRUE(q.schedule(mid, 2, 500));
  auto all = q.drain();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].message.id, young.id);  // due earlier
  EXPECT_EQ(all[1].message.id, mid.id);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.schedule(young, 0, 0));  // ids were released
}

TEST(RetryQueueTest, DrainOrder) {
  ManualClock clock;
  RetryQueue q({}, clock);
  Message a = msg(), b = msg(), c = msg();
  ASSERT_TRUE(q.schedule(a, 0, 3000));
  ASSERT_TRUE(q.schedule(b, 0, 1000));
  ASSERT_TRUE(q.schedule(c, 0, 2000));
  auto all = q.drain();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].message.id, b.id);
  EXPECT_EQ(all[1].message.id, c.id);
  EXPECT_EQ(all[2].message.id, a.id);
}

// Removals (and an id queued again after its removal) leave the order of
// everything else as it would be had the removed messages never been queued:
// due time, then priority, then the order of queueing. A random run checked
// against a sorted list, with stats, expiry and drain along the way.
TEST(RetryQueueTest, OrderAfterRemovalsMatchesASortedModel) {
  struct Queued {
    Message message;
    int64_t due = 0;
    int64_t created = 0;
    uint64_t order = 0;
  };
  // Priority is negated so that the higher one sorts first. The order number is unique, so no two
  // entries compare equal and the sorted model has just one possible order.
  auto before = [](const Queued& a, const Queued& b) {
    return std::tuple(a.due, -int(a.message.priority), a.order) <
           std::tuple(b.due, -int(b.message.priority), b.order);
  };
  ManualClock clock;
  RetryConfig config;
  config.outbox_max_lifetime_ms = 400;
  RetryQueue q(config, clock);
  std::vector<Queued> model;
  std::vector<Message> pool;
  // Sixteen messages of each priority; drawing from so small a pool makes repeated schedules and
  // removals of the same id frequent.
  for (int i = 0; i < 64; ++i) pool.push_back(msg(MessagePriority(i % 4)));
  std::mt19937 rng(7);
  uint64_t order = 0;
  for (int step = 0; step < 20'000; ++step) {
    SCOPED_TRACE(step);
    const Message& m = pool[rng() % pool.size()];
    const std::string id = display_message_id(m.id);
    auto queued =
        std::ranges::find_if(model, [&](const Queued& e) { return e.message.id == m.id; });
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {  // few distinct delays, so that ties are common
        const uint64_t delay = (rng() % 4) * 10;
        auto due = q.schedule(m, 0, delay);
        ASSERT_EQ(due.has_value(), queued == model.end());
        // The creation time used for expiry is the moment of queueing, and the order number
        // advances only for accepted messages, so an id queued again goes behind its equals.
        if (due) model.push_back({m, *due, clock.wall_unix_ns(), order++});
        break;
      }
      case 3:
      case 4:
        ASSERT_EQ(q.remove(id), queued != model.end());
        if (queued != model.end()) model.erase(queued);
        break;
      case 5: {
        // Sorting leaves the iterator found above pointing at some other entry, so this case must
        // not use it.
        std::ranges::sort(model, before);
        auto popped = q.pop_due();
        const bool due = !model.empty() && model.front().due <= clock.wall_unix_ns();
        ASSERT_EQ(popped.has_value(), due);
        if (due) {
          ASSERT_EQ(popped->message.id, model.front().message.id);
          model.erase(model.begin());
        }
        break;
      }
      case 6:
        clock.advance(milliseconds(rng() % 7));
        break;
      case 7:
        if (rng() % 16 == 0) {
          const int64_t now = clock.wall_unix_ns();
          const size_t expired = std::erase_if(model, [&](const Queued& e) {
            return (now - e.created) / 1'000'000 >= int64_t(config.outbox_max_lifetime_ms);
          });
          ASSERT_EQ(q.expire(), expired);
        }
        break;
    }
    ASSERT_EQ(q.size(), model.size());
    ASSERT_EQ(q.contains(id),
              std::ranges::any_of(model, [&](const Queued& e) { return e.message.id == m.id; }));
  }
  EXPECT_EQ(q.stats().total, model.size());
  std::ranges::sort(model, before);
  auto all = q.drain();
  ASSERT_EQ(all.size(), model.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].message.id, model[i].message.id) << i;
}

}  // namespace
}  // namespace brenvik
