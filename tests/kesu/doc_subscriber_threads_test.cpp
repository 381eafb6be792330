// Subscribers of one document reached from several threads. Once
// unsubscribe() has returned, the callback is never started again, whichever
// thread emits and whichever set it is in; called outside any callback,
// unsubscribe() also waits for a call already running on another thread, so
// that the application may free what the callback points to. Threads whose
// callbacks commit, throw or leave all finish, and every subscriber hears
// every batch once, in the order the document made them, whatever thread
// made them; a plain commit waits only for the batches before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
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
// "c". Told in one order, Y's "b" is heard only after X's pass: X's wait for
// Y's answer runs out (it is bounded), X's own commit is told after the
// running batch, and Y, waiting, tells it with its own. Both finish, and
// each subscriber hears each batch once, in commit order: four commits, two
// of them touch "b".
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
  // In commit order, as committed.
  EXPECT_EQ(s->root_heard, (std::vector<Counter>{0, 1, 2, 3}));
}

// ---- one order per document ---------------------------------------------------------------

// The first counter of the change a local-update blob carries.
Counter first_counter_of(const Bytes& blob) {
  auto h = parse_export_header(blob, true);
  if (!h.ok()) return -1;
  SharedArena arena;
  auto r = decode_updates(h->body, VersionVector(), arena);
  return r.ok() && !r->empty() ? r->front().id.counter : -1;
}

// What one subscriber heard, in the order heard: the counter that ends each
// batch of events, the first counter of each local update, each new peer.
struct Heard {
  std::mutex mu;
  std::vector<int64_t> seq;
  void add(int64_t v) {
    std::lock_guard<std::mutex> g(mu);
    seq.push_back(v);
  }
  std::vector<int64_t> get() {
    std::lock_guard<std::mutex> g(mu);
    return seq;
  }
  bool has(int64_t v) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(seq.begin(), seq.end(), v) != seq.end();
  }
};

// Runs `body` inside a local-update callback of a document of its own, on
// the calling thread.
void inside_a_callback(const std::function<void()>& body) {
  KesuDoc other = doc_of(99);
  bool ran = false;
  other.subscribe_local_update([&](const Bytes&) {
    if (!std::exchange(ran, true)) body();
    return true;
  });
  edit_and_commit(other, "e");
}

// Which set's pass thread T holds while thread X, inside a callback, makes
// the next two notices.
enum class Held { ContainerEvents, LocalUpdates, PeerIds };

struct HeldCase {
  Held held;
  std::string name;
};

// Thread T makes notice 0 (a commit of "t", or a peer change) and its
// subscriber of `held` keeps T in that pass until X has begun; X, inside a
// callback of another document, makes notices 1 and 2. Every subscriber of
// every set hears 0, 1, 2 in that order, and each of X's calls returns once
// its own notice was heard (nobody waits for X, so it waits as any caller).
class OneOrderAcrossThreads : public ::testing::TestWithParam<HeldCase> {};

TEST_P(OneOrderAcrossThreads, EverySubscriberHearsTheNoticesInTheOrderMade) {
  const Held held = GetParam().held;
  struct Shared {
    KesuDoc doc = doc_of(1);
    Heard root, text, updates, peers;
    std::atomic<bool> t_telling{false}, x_began{false};
    std::atomic<int> x_missed{0};
  };
  auto s = std::make_shared<Shared>();
  const bool finished = finishes_within(
      [owner = s, held] {
        Shared* s = owner.get();
        KesuDoc* doc = &s->doc;
        // The first of its set: holds T's pass until X has begun, and a
        // little longer, so that X reaches the document meanwhile.
        auto hold = [s, calls = 0]() mutable {
          if (calls++ != 0) return;
          s->t_telling.store(true);
          for (int i = 0; i < 5000 && !s->x_began.load(); ++i) std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(100ms);
        };
        const ContainerID t = ContainerID::root("t", ContainerType::Kind::Text);
        switch (held) {
          case Held::ContainerEvents:
            doc->subscribe(t, [hold](const SubscriberEvent&) mutable { return hold(), true; });
            break;
          case Held::LocalUpdates:
            doc->subscribe_local_update([hold](const Bytes&) mutable { return hold(), true; });
            break;
          case Held::PeerIds:
            doc->subscribe_peer_id_change([hold](ID) mutable { return hold(), true; });
            break;
        }
        auto end_of = [](const SubscriberEvent& e) {
          const ID* to = e.batch->to.as_single();
          return to ? int64_t(to->counter) : -1;
        };
        doc->subscribe_root([s, end_of](const SubscriberEvent& e) {
          s->root.add(end_of(e));
          return true;
        });
        doc->subscribe(t, [s, end_of](const SubscriberEvent& e) {
          s->text.add(end_of(e));
          return true;
        });
        doc->subscribe_local_update([s](const Bytes& b) {
          s->updates.add(first_counter_of(b));
          return true;
        });
        doc->subscribe_peer_id_change([s](ID id) {
          s->peers.add(int64_t(id.peer));
          return true;
        });
        // Notice i: a commit of "t" ending at counter i, or peer 10 * (i + 1).
        auto notice = [doc, held](int i) {
          if (held == Held::PeerIds)
            EXPECT_TRUE(doc->set_peer_id(PeerID(10 * (i + 1))).ok());
          else
            edit_and_commit(*doc);
        };
        std::thread tt([&] { notice(0); });
        // X begins once T tells notice 0. (Once T's edit is merely made, X's
        // edit could still join T's open transaction, and notice 0 would be
        // X's too.)
        for (int i = 0; i < 5000 && !s->t_telling.load(); ++i) std::this_thread::sleep_for(1ms);
        std::thread x([&] {
          inside_a_callback([&] {
            for (int i = 1; i <= 2; ++i) {
              s->x_began.store(true);
              notice(i);
              const int64_t mine = held == Held::PeerIds ? 10 * (i + 1) : i;
              Heard& told = held == Held::PeerIds ? s->peers : s->updates;
              if (!told.has(mine)) s->x_missed.fetch_add(1);
            }
          });
        });
        tt.join();
        x.join();
      },
      30s);
  ASSERT_TRUE(finished) << "a wait across threads deadlocked";
  EXPECT_EQ(s->x_missed.load(), 0)
      << "a call inside a callback returned before its notice was heard";
  if (held == Held::PeerIds) {
    EXPECT_EQ(s->peers.get(), (std::vector<int64_t>{10, 20, 30}));
    EXPECT_EQ(s->doc.peer_id(), 30u);
  } else {
    const std::vector<int64_t> order{0, 1, 2};
    EXPECT_EQ(s->root.get(), order);
    EXPECT_EQ(s->text.get(), order);
    EXPECT_EQ(s->updates.get(), order);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, OneOrderAcrossThreads,
                         ::testing::Values(HeldCase{Held::ContainerEvents, "ContainerEvents"},
                                           HeldCase{Held::LocalUpdates, "LocalUpdates"},
                                           HeldCase{Held::PeerIds, "PeerIds"}),
                         [](const auto& info) { return info.param.name; });

// Waits, bounded, until `done()` holds: a fault shows as a failed check, not
// a hang.
template <typename Done>
void wait_until(Done done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
}

// Who commits thread A's edit before A's own commit() runs: thread B's
// commit(), while it tells its notice or while it asks its pre-commit
// subscribers (A's commit then meets B's running commit); or B's commit of
// an edit of its own, which, once its notice was told, takes what the open
// transaction holds (A's edit) for its subscribers' answer and commits it
// too.
enum class TakenBy { AnotherCommit, AnotherCommitAskingFirst, AnAnswer };

struct TakenCase {
  TakenBy by;
  std::string name;
};

void PrintTo(const TakenCase& c, std::ostream* os) {
  *os << c.name;
}

// A's commit() finds nothing of its own; it returns only once the notice of
// the commit that took its edit was heard, as it would had it committed the
// edit itself: the subscriber that hears it answers with an edit of
// "answer", and an export A makes on return holds that answer.
class ACommitWhoseEditAnotherThreadCommitted : public ::testing::TestWithParam<TakenCase> {};

TEST_P(ACommitWhoseEditAnotherThreadCommitted, ReturnsOnceThatCommitWasHeard) {
  const bool as_answer = GetParam().by == TakenBy::AnAnswer;
  const bool asking = GetParam().by == TakenBy::AnotherCommitAskingFirst;
  // The local update that carries A's edit: B's commit's own, or the one
  // after it.
  const int a_notice = as_answer ? 2 : 1;
  struct Shared {
    KesuDoc doc = doc_of(1);
    std::atomic<int> started{0}, heard{0}, heard_on_return{-1};
    std::atomic<bool> a_edited{false}, asked{false}, a_committing{false};
    std::string answer_exported;
  };
  auto s = std::make_shared<Shared>();
  const bool finished = finishes_within(
      [owner = s, as_answer, asking, a_notice] {
        Shared* s = owner.get();
        KesuDoc* doc = &s->doc;
        if (asking)
          doc->subscribe_pre_commit(
              [s](const ChangeSummary&, const std::string&, ChangeAmendment&) {
                s->asked.store(true);
                wait_until([s] { return s->a_committing.load(); });
                std::this_thread::sleep_for(50ms);
                return true;
              });
        doc->subscribe_local_update([s, doc, as_answer, a_notice](const Bytes&) {
          const int n = ++s->started;
          // B's own edit is being told: A edits meanwhile.
          if (as_answer && n == 1) wait_until([s] { return s->a_edited.load(); });
          if (n == a_notice) {
            // Long enough for A's commit to return meanwhile if it does not
            // wait for this notice.
            wait_until([s] { return s->a_committing.load(); });
            std::this_thread::sleep_for(50ms);
            edit_and_commit(*doc, "answer");
          }
          ++s->heard;
          return true;
        });
        std::thread b([s, doc, as_answer] {
          if (as_answer) {
            edit_and_commit(*doc, "b");
          } else {
            wait_until([s] { return s->a_edited.load(); });
            doc->commit();
          }
        });
        if (as_answer) wait_until([s] { return s->started.load() >= 1; });
        EXPECT_TRUE(doc->get_text("a").insert(0, "x").ok());
        s->a_edited.store(true);
        // B has taken A's edit: it asks about it or tells it.
        wait_until([s, asking, a_notice] {
          return asking ? s->asked.load() : s->started.load() >= a_notice;
        });
        s->a_committing.store(true);
        doc->commit();
        s->heard_on_return.store(s->heard.load());
        auto snapshot = doc->export_snapshot();
        b.join();
        KesuDoc loaded;
        if (snapshot.ok() && loaded.import(*snapshot).ok())
          s->answer_exported = loaded.get_text("answer").to_string();
      },
      30s);
  ASSERT_TRUE(finished) << "a commit that waits for another thread's notice deadlocked";
  EXPECT_GE(s->heard_on_return.load(), a_notice)
      << "the commit returned before the notice holding its edit was heard";
  EXPECT_EQ(s->answer_exported, "x") << "an export made on return lacks the subscriber's answer";
  EXPECT_EQ(s->doc.get_text("a").to_string(), "x");
}

INSTANTIATE_TEST_SUITE_P(Commits, ACommitWhoseEditAnotherThreadCommitted,
                         ::testing::Values(TakenCase{TakenBy::AnotherCommit, "AnotherCommit"},
                                           TakenCase{TakenBy::AnotherCommitAskingFirst,
                                                     "AnotherCommitAskingFirst"},
                                           TakenCase{TakenBy::AnAnswer, "AnAnswer"}),
                         [](const auto& info) { return info.param.name; });

// Three threads, each inside a callback of a document of its own, commit
// to the document again and again while its local-update subscriber takes
// a while per call; a fourth thread, outside every callback, commits once.
// Its call returns once its batch and those before it were heard: of the
// batches committed after it, at most one per other thread was heard by
// then (an in-callback committer waits for its own batch like any caller,
// so none runs ahead).
TEST(OneOrderAcrossThreads, APlainCommitWaitsOnlyForTheBatchesBeforeIt) {
  constexpr int kThreads = 3;
  constexpr int kCommits = 40;
  struct Shared {
    KesuDoc doc = doc_of(1);
    Heard updates;
    std::atomic<bool> plain_heard{false}, plain_returned{false};
    std::atomic<int> after_plain{0};
  };
  auto s = std::make_shared<Shared>();
  const bool finished = finishes_within(
      [owner = s] {
        Shared* s = owner.get();
        KesuDoc* doc = &s->doc;
        const ContainerID plain_text = ContainerID::root("plain", ContainerType::Kind::Text);
        doc->subscribe_root([s, plain_text](const SubscriberEvent& e) {
          // Another thread's edit may share the plain commit.
          if (std::any_of(e.events.begin(), e.events.end(),
                          [&](const ContainerEvent* ce) { return ce->id == plain_text; }))
            s->plain_heard.store(true);
          else if (s->plain_heard.load() && !s->plain_returned.load())
            s->after_plain.fetch_add(1);
          return true;
        });
        doc->subscribe_local_update([s](const Bytes& b) {
          s->updates.add(first_counter_of(b));
          // Work the subscriber does with each update.
          std::this_thread::sleep_for(2ms);
          return true;
        });
        std::vector<std::thread> committers;
        for (int t = 0; t < kThreads; ++t)
          committers.emplace_back([doc, t] {
            inside_a_callback([&] {
              for (int i = 0; i < kCommits; ++i) edit_and_commit(*doc, thread_text(t + 1).c_str());
            });
          });
        while (doc->oplog_vv().get(1) < 10) std::this_thread::sleep_for(1ms);
        std::thread plain([s, doc] {
          edit_and_commit(*doc, "plain");
          s->plain_returned.store(true);
        });
        plain.join();
        for (auto& c : committers) c.join();
      },
      60s);
  ASSERT_TRUE(finished) << "commits inside and outside callbacks deadlocked";
  EXPECT_TRUE(s->plain_heard.load());
  EXPECT_LE(s->after_plain.load(), kThreads)
      << "the plain commit waited for batches committed after it";
  EXPECT_EQ(s->doc.oplog_vv().get(1), kThreads * kCommits + 1);
  // In commit order (two threads' edits may share a commit).
  std::vector<int64_t> heard = s->updates.get();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), 0);
  for (size_t i = 1; i < heard.size(); ++i) EXPECT_LT(heard[i - 1], heard[i]) << i;
}

// Two documents whose subscribers commit into each other: thread 1 tells
// A's first batch and, from inside its callback, commits into B; thread 2
// tells B's first batch and, from inside its callback, commits into A. Each
// waits for the other's telling, which waits for it: the second wait would
// close the cycle, so that call returns at once and its batch is told by
// the other thread in its turn. Both finish, and each document's
// subscribers hear its batches once, in commit order.
TEST(TwoDocumentsWhoseCallbacksCommitIntoEachOther, BothFinishAndEachHearsItsCommitOrder) {
  struct Shared {
    KesuDoc a = doc_of(1), b = doc_of(2);
    Heard a_heard, b_heard;
    std::atomic<int> in_callback{0};
  };
  auto s = std::make_shared<Shared>();
  const bool finished = finishes_within(
      [owner = s] {
        Shared* s = owner.get();
        auto end_of = [](const SubscriberEvent& e) {
          const ID* to = e.batch->to.as_single();
          return to ? int64_t(to->counter) : -1;
        };
        // Each document's subscriber answers its first batch with a commit
        // into the other, once both threads are inside such a callback.
        auto answer = [s, end_of](Heard* heard, KesuDoc* other) {
          return [s, end_of, heard, other, answered = false](const SubscriberEvent& e) mutable {
            heard->add(end_of(e));
            if (std::exchange(answered, true)) return true;
            s->in_callback.fetch_add(1);
            for (int i = 0; i < 5000 && s->in_callback.load() < 2; ++i)
              std::this_thread::sleep_for(1ms);
            edit_and_commit(*other);
            return true;
          };
        };
        s->a.subscribe_root(answer(&s->a_heard, &s->b));
        s->b.subscribe_root(answer(&s->b_heard, &s->a));
        std::thread one([s] { edit_and_commit(s->a); });
        std::thread two([s] { edit_and_commit(s->b); });
        one.join();
        two.join();
      },
      30s);
  ASSERT_TRUE(finished) << "two documents whose callbacks commit into each other deadlocked";
  EXPECT_EQ(s->in_callback.load(), 2);
  EXPECT_EQ(s->a.oplog_vv().get(1), 2);
  EXPECT_EQ(s->b.oplog_vv().get(2), 2);
  EXPECT_EQ(s->a_heard.get(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(s->b_heard.get(), (std::vector<int64_t>{0, 1}));
}

// ---- a callback that throws ---------------------------------------------------------------

// The first subscriber of a set throws on its first call, after making a
// second notice from inside it; the second subscriber records. The call
// that told them rethrows it, and by then both notices were heard by the
// second subscriber, in order; later notices reach both, so the set still
// works.
class ThrowingCallback : public ::testing::TestWithParam<SubscriberKind> {};

TEST_P(ThrowingCallback, StrandsNoNoticeAndLeavesItsSetWorking) {
  const SubscriberKind kind = GetParam();
  KesuDoc doc = doc_of(1);
  int thrower_calls = 0, recorder_calls = 0;
  // A notice of the set: a commit, or a peer change for its subscribers.
  auto notice = [&doc, kind](PeerID peer) {
    if (kind == SubscriberKind::PeerIdChange)
      EXPECT_TRUE(doc.set_peer_id(peer).ok());
    else
      edit_and_commit(doc);
  };
  // Pre-commit subscribers are shown a commit before it is stored, while
  // the document takes no edit: that one makes no notice of its own.
  const bool asks = kind == SubscriberKind::PreCommit;
  subscribe_as(doc, kind, [&] {
    if (thrower_calls++ != 0) return;
    if (!asks) notice(7);
    throw std::runtime_error("the subscriber failed");
  });
  subscribe_as(doc, kind, [&] { ++recorder_calls; });
  EXPECT_THROW(notice(5), std::runtime_error);
  const int made = asks ? 1 : 2;
  EXPECT_EQ(recorder_calls, made);
  notice(9);
  EXPECT_EQ(thrower_calls, made + 1);
  EXPECT_EQ(recorder_calls, made + 1);
  if (kind == SubscriberKind::PeerIdChange) {
    EXPECT_EQ(doc.peer_id(), 9u);
  } else {
    // Every edit was committed, the ones around the throw too.
    EXPECT_EQ(doc.oplog_vv().get(1), made + 1);
    EXPECT_EQ(doc.get_text("t").to_string(), std::string(size_t(made + 1), 'x'));
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, ThrowingCallback,
                         ::testing::Values(SubscriberKind::DocEventRoot,
                                           SubscriberKind::DocEventContainer,
                                           SubscriberKind::LocalUpdate, SubscriberKind::PreCommit,
                                           SubscriberKind::PeerIdChange),
                         set_names);

// ---- unsubscribed from inside a callback, then freed --------------------------------------

// A view of the document, closed by the host from inside a callback on
// another thread while the sync thread runs the view's callback: the host
// unsubscribes and lets go of the view. The view is owned through the
// callback's closure, as the header says: it goes only once that last call
// has ended (ASan sees any read of it after it went).
TEST(UnsubscribedInsideACallback, AViewOwnedByTheClosureOutlivesItsLastCall) {
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    struct View {
      std::string text;
      std::atomic<int> running{0};
      std::atomic<int>* destroyed_while_running;
      explicit View(std::atomic<int>* d) : destroyed_while_running(d) {}
      ~View() {
        if (running.load() != 0) destroyed_while_running->fetch_add(1);
        text.assign("gone");
      }
    };
    std::atomic<int> destroyed_while_running{0};
    auto host_view = std::make_shared<View>(&destroyed_while_running);
    std::weak_ptr<View> watch = host_view;
    KesuDoc doc = doc_of(1);
    std::promise<void> in_call;
    std::shared_future<void> in_call_f = in_call.get_future().share();
    std::atomic<bool> signalled{false};
    const SubscriptionId id =
        doc.subscribe_root([view = host_view, &in_call, &signalled](const SubscriberEvent& e) {
          view->running.fetch_add(1);
          if (!signalled.exchange(true)) in_call.set_value();
          // The view's work, still going when the host closes it.
          std::this_thread::sleep_for(1ms * (e.events.size() + 5));
          view->text.append("x");
          view->running.fetch_sub(1);
          return true;
        });
    std::thread sync([&doc] {
      for (int i = 0; i < 3; ++i) edit_and_commit(doc);
    });
    ASSERT_EQ(in_call_f.wait_for(10s), std::future_status::ready);
    std::thread closer([&] {
      inside_a_callback([&] {
        doc.unsubscribe(id);
        host_view.reset();
      });
    });
    closer.join();
    sync.join();
    EXPECT_TRUE(watch.expired()) << "the closure outlived the document's last call";
    EXPECT_EQ(destroyed_while_running.load(), 0);
  }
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
  // As heard: each batch starts where the one heard before it ended.
  const std::vector<std::pair<Counter, Counter>>& spans = s->spans;
  Counter at = -1;
  for (const auto& [from, to] : spans) {
    EXPECT_EQ(from, at) << "a batch heard out of order, twice, or one missed, before " << to;
    at = to;
  }
  EXPECT_EQ(at, end - 1);
  EXPECT_EQ(s->updates.load(), int(spans.size()));
}

// Four threads commit to document D, each into a text of its own, while its
// subscribers answer: each text's subscriber commits into "c" now and then
// and sleeps now and then, a local-update subscriber throws now and then;
// another document E's local-update callback commits into D, and D's
// subscriber of "c" commits into E, so that waits cross between the two
// documents both ways; a fifth thread subscribes recorders to every set and
// unsubscribes them, outside every callback and from inside E's callbacks.
// Each recorder's sequence, as heard, is checked against D's commit order
// (its batches end at increasing counters, D having one peer): the
// whole-document and local-update recorders hear every batch, chained; a
// text's recorder hears exactly the batches that touch the text; a
// recorder that came and went hears a gapless run of them.
TEST(SubscribersUnderThreads, EverySubscriberHearsTheCommitOrderWhileCallbacksCommitThrowAndLeave) {
  constexpr int kThreads = 4;
  constexpr int kCommits = 60;
  constexpr int kChurn = 120;
  // The texts of D whose batches recorders tell apart: the threads' own and "c".
  static const std::vector<std::string> kTexts = {"s0", "s1", "s2", "s3", "c"};
  auto text_id = [](size_t i) { return ContainerID::root(kTexts[i], ContainerType::Kind::Text); };
  struct Batch {
    int64_t from, to;
    uint32_t texts;  // bit i: touches kTexts[i]
  };
  struct Run {
    int kind;  // 0 whole document, 1 text "s0", 2 local updates
    std::vector<int64_t> heard;
  };
  struct Shared {
    KesuDoc doc = doc_of(1);
    KesuDoc e = doc_of(2);
    std::mutex mu;
    std::vector<Batch> batches;                     // the whole-document recorder
    std::vector<int64_t> updates;                   // the local-update recorder
    std::vector<std::vector<int64_t>> per_text{5};  // each text's recorder
    std::vector<std::shared_ptr<Run>> runs;         // the churn's recorders
    std::atomic<int> late{0}, thrown{0}, answers_left{150}, e_answers_left{60};
    // Unsubscriptions waiting to be run inside E's local-update callbacks.
    std::mutex chores_mu;
    std::vector<std::function<void()>> chores;
  };
  auto s = std::make_shared<Shared>();
  auto end_of = [](const SubscriberEvent& ev) {
    const ID* to = ev.batch->to.as_single();
    return to ? int64_t(to->counter) : -2;
  };
  const bool finished = finishes_within(
      [owner = s, text_id, end_of] {
        Shared* s = owner.get();
        KesuDoc* doc = &s->doc;
        KesuDoc* e = &s->e;
        // A commit from a callback: any subscriber's exception it was told
        // with is the teller's to catch.
        auto commit_into = [s](KesuDoc* d, const char* text) {
          try {
            edit_and_commit(*d, text);
          } catch (const std::runtime_error&) {
            s->thrown.fetch_add(1);
          }
        };
        doc->subscribe_root([s, text_id, end_of](const SubscriberEvent& ev) {
          const ID* from = ev.batch->from.as_single();
          Batch b{from ? int64_t(from->counter) : -1, end_of(ev), 0};
          for (const ContainerEvent* ce : ev.events)
            for (size_t i = 0; i < kTexts.size(); ++i)
              if (ce->id == text_id(i)) b.texts |= 1u << i;
          std::lock_guard<std::mutex> g(s->mu);
          s->batches.push_back(b);
          return true;
        });
        doc->subscribe_local_update([calls = 0](const Bytes&) mutable {
          if (++calls % 7 == 0) throw std::runtime_error("a local-update subscriber failed");
          return true;
        });
        doc->subscribe_local_update([s](const Bytes& b) {
          std::lock_guard<std::mutex> g(s->mu);
          s->updates.push_back(first_counter_of(b));
          return true;
        });
        for (size_t i = 0; i < kTexts.size(); ++i)
          doc->subscribe(text_id(i), [s, i, end_of](const SubscriberEvent& ev) {
            std::lock_guard<std::mutex> g(s->mu);
            s->per_text[i].push_back(end_of(ev));
            return true;
          });
        for (int t = 0; t < kThreads; ++t)
          doc->subscribe(text_id(t),
                         [s, commit_into, doc, calls = 0](const SubscriberEvent&) mutable {
                           ++calls;
                           if (calls % 3 == 0 && s->answers_left.fetch_sub(1) > 0)
                             commit_into(doc, "c");
                           if (calls % 5 == 0) std::this_thread::sleep_for(1ms);
                           return true;
                         });
        doc->subscribe(text_id(4), [s, commit_into, e, calls = 0](const SubscriberEvent&) mutable {
          if (++calls % 2 == 0 && s->e_answers_left.fetch_sub(1) > 0) commit_into(e, "e");
          return true;
        });
        e->subscribe_local_update([s, doc, commit_into](const Bytes&) {
          commit_into(doc, "c");
          std::vector<std::function<void()>> mine;
          {
            std::lock_guard<std::mutex> g(s->chores_mu);
            mine.swap(s->chores);
          }
          for (auto& c : mine) c();
          return true;
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([doc, t, commit_into] {
            const std::string text = "s" + std::to_string(t);
            for (int i = 0; i < kCommits; ++i) commit_into(doc, text.c_str());
          });
        threads.emplace_back([s, doc, e, text_id, end_of, commit_into] {
          for (int i = 0; i < kChurn; ++i) {
            auto run = std::make_shared<Run>();
            run->kind = i % 3;
            auto gone = std::make_shared<std::atomic<bool>>(false);
            auto record = [s, run, gone](int64_t v) {
              if (gone->load()) s->late.fetch_add(1);
              std::lock_guard<std::mutex> g(s->mu);
              run->heard.push_back(v);
            };
            SubscriptionId id = 0;
            if (run->kind == 0)
              id = doc->subscribe_root([record, end_of](const SubscriberEvent& ev) {
                record(end_of(ev));
                return true;
              });
            else if (run->kind == 1)
              id = doc->subscribe(text_id(0), [record, end_of](const SubscriberEvent& ev) {
                record(end_of(ev));
                return true;
              });
            else
              id = doc->subscribe_local_update([record](const Bytes& b) {
                record(first_counter_of(b));
                return true;
              });
            {
              std::lock_guard<std::mutex> g(s->mu);
              s->runs.push_back(run);
            }
            std::this_thread::sleep_for(1ms);
            if (i % 2 == 0) {
              doc->unsubscribe(id);
              gone->store(true);
            } else {
              // From inside a callback: not waited for, so not checked late.
              std::lock_guard<std::mutex> g(s->chores_mu);
              s->chores.push_back([doc, id] { doc->unsubscribe(id); });
            }
            if (i % 4 == 1) commit_into(e, "e");
          }
        });
        for (auto& t : threads) t.join();
        // The last chores, if no commit of E ran them.
        commit_into(e, "e");
      },
      120s);
  ASSERT_TRUE(finished) << "subscribers that commit on several threads and documents deadlocked";
  EXPECT_EQ(s->late.load(), 0);
  EXPECT_GT(s->thrown.load(), 0);
  std::lock_guard<std::mutex> g(s->mu);
  // The whole-document recorder: every batch, chained, up to the end.
  const std::vector<Batch>& all = s->batches;
  ASSERT_FALSE(all.empty());
  int64_t at = -1;
  std::vector<int64_t> ends;
  for (const Batch& b : all) {
    EXPECT_EQ(b.from, at) << "a batch heard out of order, twice, or one missed, before " << b.to;
    at = b.to;
    ends.push_back(b.to);
  }
  EXPECT_EQ(at, s->doc.oplog_vv().get(1) - 1);
  // The local-update recorder: the same batches, each starting after the
  // one before.
  ASSERT_EQ(s->updates.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(s->updates[i], all[i].from + 1) << i;
  // Each text's recorder: the batches that touch it, in order.
  for (size_t t = 0; t < kTexts.size(); ++t) {
    std::vector<int64_t> touching;
    for (const Batch& b : all)
      if (b.texts & (1u << t)) touching.push_back(b.to);
    EXPECT_EQ(s->per_text[t], touching) << kTexts[t];
  }
  // The churn's recorders: a gapless run of what their set hears.
  std::vector<int64_t> s0_ends, update_firsts;
  for (const Batch& b : all) {
    if (b.texts & 1u) s0_ends.push_back(b.to);
    update_firsts.push_back(b.from + 1);
  }
  for (const auto& run : s->runs) {
    if (run->heard.empty()) continue;
    const std::vector<int64_t>& of_set = run->kind == 0   ? ends
                                         : run->kind == 1 ? s0_ends
                                                          : update_firsts;
    auto start = std::find(of_set.begin(), of_set.end(), run->heard.front());
    ASSERT_NE(start, of_set.end()) << run->kind;
    ASSERT_LE(run->heard.size(), size_t(of_set.end() - start)) << run->kind;
    EXPECT_TRUE(std::equal(run->heard.begin(), run->heard.end(), start)) << run->kind;
  }
}

}  // namespace doc_subscriber_threads_test
}  // namespace kesu
