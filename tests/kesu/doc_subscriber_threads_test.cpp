// Subscribers of one document reached from several threads. Once
// unsubscribe() has returned, the callback is never started again, whichever
// thread emits and whichever set it is in; called outside any callback,
// unsubscribe() also waits for a call already running on another thread, so
// that the application may free what the callback points to. Two threads
// whose callbacks commit both finish, and every subscriber hears every batch
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kesu/doc/kesu_doc.h"
#include "kesu/state/doc_state.h"
#include "subscriber_kinds.h"
#include "watchdog.h"

namespace kesu {
namespace doc_subscriber_threads_test {

using namespace std::chrono_literals;

KesuDoc doc_of(PeerID peer) {
  DocOptions o;
  o.peer = peer;
  return KesuDoc(o);
}

// The text thread `t` of a stress edits; thread 0's is the one a container
// subscriber of subscribe_as listens to.
std::string thread_text(int t) {
  return t == 0 ? "t" : "t" + std::to_string(t);
}

void edit_and_commit(KesuDoc& doc, const char* text = "t") {
  EXPECT_TRUE(doc.get_text(text).insert(0, "x").ok());
  doc.commit();
}

// The sets whose passes a commit runs: a container subscriber listens to "t".
auto set_names = [](const auto& info) { return kind_name(info.param); };
const auto kSets = ::testing::Values(
    SubscriberKind::DocEventRoot, SubscriberKind::DocEventContainer, SubscriberKind::LocalUpdate);

// ---- unsubscribed during the pass that would call it ----------------------------------

// The first subscriber of a key unsubscribes the second while the pass over
// that key runs: the second is not called, then or later.
class UnsubscribedOnTheSameThread : public ::testing::TestWithParam<SubscriberKind> {};

TEST_P(UnsubscribedOnTheSameThread, IsNotCalledByTheRunningPass) {
  KesuDoc doc = doc_of(1);
  int first_calls = 0;
  int late_calls = 0;
  SubscriptionId second = 0;
  subscribe_as(doc, GetParam(), [&] {
    if (first_calls++ == 0) doc.unsubscribe(second);
  });
  second = subscribe_as(doc, GetParam(), [&] { ++late_calls; });
  edit_and_commit(doc);
  edit_and_commit(doc);
  EXPECT_EQ(first_calls, 2);
  EXPECT_EQ(late_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Sets, UnsubscribedOnTheSameThread, kSets, set_names);

// Another thread unsubscribes the second subscriber while the first holds
// the pass: the second is not called once unsubscribe() has returned.
class UnsubscribedByAnotherThread : public ::testing::TestWithParam<SubscriberKind> {};

TEST_P(UnsubscribedByAnotherThread, IsNotCalledByThePassRunningMeanwhile) {
  KesuDoc doc = doc_of(1);
  std::promise<void> in_pass, unsubscribed;
  std::shared_future<void> unsubscribed_f = unsubscribed.get_future().share();
  std::atomic<int> first_calls{0};
  std::atomic<int> late_calls{0};
  subscribe_as(doc, GetParam(), [&] {
    if (first_calls++ != 0) return;
    in_pass.set_value();
    // Bounded: a fault shows as a failed count, not a hang.
    (void)unsubscribed_f.wait_for(10s);
  });
  std::atomic<bool> gone{false};
  const SubscriptionId second = subscribe_as(doc, GetParam(), [&] {
    if (gone.load()) late_calls.fetch_add(1);
  });
  std::thread emitter([&] { edit_and_commit(doc); });
  ASSERT_EQ(in_pass.get_future().wait_for(10s), std::future_status::ready);
  doc.unsubscribe(second);
  gone.store(true);
  unsubscribed.set_value();
  emitter.join();
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_EQ(late_calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sets, UnsubscribedByAnotherThread, kSets, set_names);

// A call already running on another thread when unsubscribe() is called
// (outside any callback) has ended by the time it returns.
class UnsubscribedWhileRunning : public ::testing::TestWithParam<SubscriberKind> {};

TEST_P(UnsubscribedWhileRunning, HasEndedWhenUnsubscribeReturns) {
  KesuDoc doc = doc_of(1);
  std::promise<void> entered;
  std::atomic<int> calls{0};
  std::atomic<bool> ended{false};
  const SubscriptionId id = subscribe_as(doc, GetParam(), [&] {
    if (calls++ != 0) return;
    entered.set_value();
    // Long enough for unsubscribe() to be called meanwhile; the result does
    // not depend on it.
    std::this_thread::sleep_for(50ms);
    ended.store(true);
  });
  std::thread emitter([&] { edit_and_commit(doc); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  doc.unsubscribe(id);
  EXPECT_TRUE(ended.load());
  emitter.join();
  EXPECT_EQ(calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sets, UnsubscribedWhileRunning, kSets, set_names);

// ---- two threads whose callbacks commit --------------------------------------------------

// Thread X, inside its local-update pass, commits an edit of text "b";
// thread Y, inside its pass of "b"'s subscribers, commits an edit of text
// "c". Each would wait for the other's pass to end. Both finish, and each
// subscriber hears each batch once: four commits, two of them touch "b".
TEST(CallbacksCommittingOnTwoThreads, BothFinishAndEveryBatchIsHeardOnce) {
  struct Shared {
    KesuDoc doc = doc_of(1);
    std::promise<void> x_in_update_pass;
    std::atomic<bool> x_committed_b{false}, y_committed_c{false};
    std::atomic<std::thread::id> x_id{};
    std::atomic<int> updates_heard{0}, b_batches_heard{0};
    std::mutex mu;
    std::vector<Counter> root_heard;  // the last counter of each batch
  };
  auto s = std::make_shared<Shared>();
  const bool finished = finishes_within(
      [owner = s] {
        // The callbacks hold no owning reference: the document would hold
        // itself.
        Shared* s = owner.get();
        KesuDoc* doc = &s->doc;
        std::shared_future<void> x_in = s->x_in_update_pass.get_future().share();
        doc->subscribe_root([s](const SubscriberEvent& e) {
          const ID* to = e.batch->to.as_single();
          std::lock_guard<std::mutex> g(s->mu);
          s->root_heard.push_back(to ? to->counter : -1);
          return true;
        });
        doc->subscribe_local_update([s, doc, answered = false](const Bytes&) mutable {
          s->updates_heard.fetch_add(1);
          if (answered || std::this_thread::get_id() != s->x_id.load()) return true;
          answered = true;
          s->x_in_update_pass.set_value();
          // Y has committed "b" (1@1) and, inside its pass of "b", "c"
          // (1@2). (The version vector would count "c" before its commit,
          // and "b" would join it.) Bounded: today's fault makes Y's commit
          // wait for this pass, and X goes on into the deadlock.
          for (int i = 0; i < 5000 && !s->y_committed_c.load(); ++i)
            std::this_thread::sleep_for(1ms);
          edit_and_commit(*doc, "b");
          s->x_committed_b.store(true);
          return true;
        });
        doc->subscribe(ContainerID::root("b", ContainerType::Kind::Text),
                       [s, doc, answered = false](const SubscriberEvent&) mutable {
                         s->b_batches_heard.fetch_add(1);
                         if (answered || std::this_thread::get_id() == s->x_id.load()) return true;
                         answered = true;
                         edit_and_commit(*doc, "c");
                         s->y_committed_c.store(true);
                         // Still inside the pass of "b" when X commits its
                         // edit of "b".
                         for (int i = 0; i < 10000 && !s->x_committed_b.load(); ++i)
                           std::this_thread::sleep_for(1ms);
                         return true;
                       });
        std::thread x([s, doc] {
          s->x_id.store(std::this_thread::get_id());
          edit_and_commit(*doc, "a");
        });
        std::thread y([doc, x_in] {
          if (x_in.wait_for(10s) != std::future_status::ready) return;
          edit_and_commit(*doc, "b");
        });
        x.join();
        y.join();
      },
      20s);
  ASSERT_TRUE(finished) << "two callbacks that commit on two threads deadlocked";
  EXPECT_EQ(s->doc.oplog_vv().get(1), 4);
  EXPECT_EQ(s->updates_heard.load(), 4);
  EXPECT_EQ(s->b_batches_heard.load(), 2);
  std::vector<Counter> heard = s->root_heard;
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<Counter>{0, 1, 2, 3}));
}

// ---- a stress of several threads ---------------------------------------------------------

// Four threads edit and commit their own text; subscribers of those texts
// and a local-update subscriber answer some batches with a commit of their
// own (the latter into those texts), on whatever thread tells them; a fifth thread subscribes and
// unsubscribes all the while, in every set. Nothing hangs, no callback
// starts after its unsubscribe() returned, and the whole-document and
// local-update subscribers hear every commit once: the batches' spans tile
// the history.
TEST(SubscribersUnderThreads, HearEveryCommitOnceAndNothingAfterUnsubscribing) {
  constexpr int kThreads = 4;
  constexpr int kCommits = 80;
  constexpr int kChurn = 300;
  struct Shared {
    KesuDoc doc = doc_of(1);
    std::mutex mu;
    std::vector<std::pair<Counter, Counter>> spans;  // (from, to] of each batch
    std::atomic<int> updates{0}, late{0}, answers_left{120};
  };
  auto s = std::make_shared<Shared>();
  const bool finished = finishes_within(
      [owner = s] {
        Shared* s = owner.get();
        KesuDoc* doc = &s->doc;
        doc->subscribe_root([s](const SubscriberEvent& e) {
          const ID* from = e.batch->from.as_single();
          const ID* to = e.batch->to.as_single();
          std::lock_guard<std::mutex> g(s->mu);
          s->spans.emplace_back(from ? from->counter : -1, to ? to->counter : -2);
          return true;
        });
        auto answer = [s, doc](const std::string& text) {
          if (s->answers_left.fetch_sub(1) > 0) edit_and_commit(*doc, text.c_str());
        };
        doc->subscribe_local_update([s, answer, calls = 0](const Bytes&) mutable {
          s->updates.fetch_add(1);
          // Into a text with subscribers of its own, which answer too.
          if (++calls % 5 == 0) answer(thread_text(calls / 5 % kThreads));
          return true;
        });
        for (int t = 0; t < kThreads; ++t)
          doc->subscribe(ContainerID::root(thread_text(t), ContainerType::Kind::Text),
                         [answer, calls = 0](const SubscriberEvent&) mutable {
                           if (++calls % 3 == 0) answer("c");
                           return true;
                         });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([doc, t] {
            const std::string text = thread_text(t);
            for (int i = 0; i < kCommits; ++i) edit_and_commit(*doc, text.c_str());
          });
        threads.emplace_back([s, doc] {
          for (int i = 0; i < kChurn; ++i) {
            auto gone = std::make_shared<std::atomic<bool>>(false);
            auto body = [s, gone] {
              if (gone->load()) s->late.fetch_add(1);
            };
            const SubscriberKind kinds[] = {SubscriberKind::DocEventRoot,
                                            SubscriberKind::DocEventContainer,
                                            SubscriberKind::LocalUpdate};
            const SubscriptionId id = subscribe_as(*doc, kinds[i % 3], body);
            std::this_thread::yield();
            doc->unsubscribe(id);
            gone->store(true);
          }
        });
        for (auto& t : threads) t.join();
      },
      20s);
  ASSERT_TRUE(finished) << "subscribers that commit on several threads deadlocked";
  EXPECT_EQ(s->late.load(), 0);
  const Counter end = s->doc.oplog_vv().get(1);
  std::vector<std::pair<Counter, Counter>> spans = s->spans;
  std::sort(spans.begin(), spans.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  Counter at = -1;
  for (const auto& [from, to] : spans) {
    EXPECT_EQ(from, at) << "a batch heard twice, or one missed, before " << to;
    at = to;
  }
  EXPECT_EQ(at, end - 1);
  EXPECT_EQ(s->updates.load(), int(spans.size()));
}

}  // namespace doc_subscriber_threads_test
}  // namespace kesu
