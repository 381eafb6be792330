// The edges of a document's last handle: a subscriber that holds the last
// handle and removes itself (its callback is destroyed while the set is
// being emitted or changed, and that destruction commits), a handler
// reached by its own release's subscribers, and a handler assigned over
// while it is the last handle of its document.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kesu/doc/kesu_doc.h"
#include "kesu/doc/subscriber_queue.h"
#include "kesu/state/doc_state.h"
#include "subscriber_kinds.h"
#include "watchdog.h"

namespace kesu {
namespace doc_last_handle_edges_test {

using namespace std::chrono_literals;

KesuDoc doc_of(PeerID peer) {
  DocOptions o;
  o.peer = peer;
  return KesuDoc(o);
}

// ---- the subscriber set itself ---------------------------------------------------------

// Every notice set of the document is a QueuedSubscribers. A callback's
// destruction may reach the set again (dropping the document's last handle
// commits, and the commit asks the set whether anyone listens and emits to
// it): however a callback leaves the set, it is destroyed with the set's
// lock released.
enum class LeaveBy { ReturningFalse, RemovingItselfDuringItsPass, RemovedByAnotherDuringThePass };

class QueuedSubscribersLeaving : public ::testing::TestWithParam<LeaveBy> {};

TEST_P(QueuedSubscribersLeaving, TheLeavingCallbackIsDestroyedOutsideTheLock) {
  const LeaveBy how = GetParam();
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> destroyed{0};
    std::atomic<bool> empty_when_destroyed{true};
  };
  auto seen = std::make_shared<Seen>();
  const bool finished = finishes_within([how, seen] {
    auto set = std::make_shared<QueuedSubscribers<int>>();
    // Destroyed with the last copy of the leaving callback: asks the set
    // and emits to it, as the commit of a last handle would.
    struct Probe {
      Probe(QueuedSubscribers<int>* s, Seen* n) : set(s), seen(n) {}
      Probe(const Probe&) = delete;
      QueuedSubscribers<int>* set;
      Seen* seen;
      ~Probe() {
        seen->empty_when_destroyed = set->empty();
        set->emit(2);
        seen->destroyed.fetch_add(1);
      }
    };
    auto probe = std::make_shared<Probe>(set.get(), seen.get());
    set->add(1, [probe, how, set = set.get()](const int&) {
      probe->seen->calls.fetch_add(1);
      if (how == LeaveBy::RemovingItselfDuringItsPass) {
        // The pass holds this callback: releasing what comes back destroys
        // nothing.
        auto removed = set->remove(1);
        EXPECT_TRUE(static_cast<bool>(removed));
        removed.reset();
        EXPECT_EQ(probe->seen->destroyed.load(), 0);
      }
      return how != LeaveBy::ReturningFalse;
    });
    probe.reset();
    set->add(2, [how, set = set.get()](const int&) {
      if (how == LeaveBy::RemovedByAnotherDuringThePass) (void)set->remove(1);
      return true;
    });
    set->emit(1);
    // The one that left is called no more.
    set->emit(3);
  });
  ASSERT_TRUE(finished) << "a leaving callback was destroyed under the set's lock";
  EXPECT_EQ(seen->calls.load(), 1);
  EXPECT_EQ(seen->destroyed.load(), 1);
  // The other subscriber was still in the set.
  EXPECT_FALSE(seen->empty_when_destroyed.load());
}

INSTANTIATE_TEST_SUITE_P(Ways, QueuedSubscribersLeaving,
                         ::testing::Values(LeaveBy::ReturningFalse,
                                           LeaveBy::RemovingItselfDuringItsPass,
                                           LeaveBy::RemovedByAnotherDuringThePass),
                         [](const auto& info) {
                           switch (info.param) {
                             case LeaveBy::ReturningFalse:
                               return std::string("ReturningFalse");
                             case LeaveBy::RemovingItselfDuringItsPass:
                               return std::string("RemovingItselfDuringItsPass");
                             case LeaveBy::RemovedByAnotherDuringThePass:
                               return std::string("RemovedByAnotherDuringThePass");
                           }
                           return std::string();
                         });

// ---- a subscriber holding the last handle removes itself ------------------------------

using Kind = SubscriberKind;

// The two shapes: (a) the app holds only an explicit transaction and the
// subscriber the only KesuDoc, which it uses to remove itself when first
// called, as the app commits; (b) no transaction: while the last handle's
// own commit tells it of the edit, the subscriber makes a KesuDoc from the
// handle being released, keeps it and removes itself through it.
enum class Shape { OnlyATransactionLeft, MadeDuringTheLastCommit };

struct SelfRemovalCase {
  Kind kind;
  Shape shape;
};

class DocSubscriberHoldingTheLastHandle : public ::testing::TestWithParam<SelfRemovalCase> {};

TEST_P(DocSubscriberHoldingTheLastHandle, RemovesItselfWithoutHanging) {
  const SelfRemovalCase c = GetParam();
  struct Seen {
    std::atomic<int> calls{0};
    std::vector<Bytes> updates;  // written on the shape's thread only
  };
  auto seen = std::make_shared<Seen>();
  const bool finished = finishes_within([c, seen] {
    auto id = std::make_shared<SubscriptionId>(0);
    std::optional<Transaction> txn;
    {
      KesuDoc doc = doc_of(1);
      doc.subscribe_local_update([seen](const Bytes& b) {
        seen->updates.push_back(b);
        return true;
      });
      if (c.shape == Shape::OnlyATransactionLeft) {
        // The closure's copy of the document outlives `doc`.
        auto held = std::make_shared<std::optional<KesuDoc>>(doc);
        *id = subscribe_as(doc, c.kind, [held, id, seen] {
          if (seen->calls.fetch_add(1) == 0) (*held)->unsubscribe(*id);
        });
        // The callback's copy is the only one that holds the document.
        std::weak_ptr<std::optional<KesuDoc>> weak = held;
        held.reset();
        ASSERT_FALSE(weak.expired());
        auto t = doc.txn_with_origin("");
        ASSERT_TRUE(t.ok());
        txn.emplace(std::move(*t));
        ASSERT_TRUE(doc.get_text("t").insert_with_txn(*txn, 0, "hi").ok());
      } else {
        KesuDoc* releasing = &doc;
        *id = subscribe_as(doc, c.kind,
                           [releasing, id, seen, kept = std::optional<KesuDoc>()]() mutable {
                             if (seen->calls.fetch_add(1) != 0) return;
                             kept = *releasing;
                             kept->unsubscribe(*id);
                           });
        ASSERT_TRUE(doc.get_text("t").insert(0, "hi").ok());
      }
    }
    // (b) ends with the scope: the release committed and the callback left.
    if (txn) txn->commit();
  });
  ASSERT_TRUE(finished) << "the shape hung";
  EXPECT_EQ(seen->calls.load(), 1);
  ASSERT_EQ(seen->updates.size(), 1u);
  KesuDoc peer = doc_of(2);
  ASSERT_TRUE(peer.import(seen->updates[0]).ok());
  EXPECT_EQ(peer.get_text("t").to_string(), "hi");
}

std::vector<SelfRemovalCase> self_removal_cases() {
  std::vector<SelfRemovalCase> out;
  for (Kind k : {Kind::LocalUpdate, Kind::DocEventRoot, Kind::DocEventContainer, Kind::PreCommit,
                 Kind::FirstCommit})
    for (Shape s : {Shape::OnlyATransactionLeft, Shape::MadeDuringTheLastCommit})
      out.push_back({k, s});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shapes, DocSubscriberHoldingTheLastHandle,
                         ::testing::ValuesIn(self_removal_cases()), [](const auto& info) {
                           return kind_name(info.param.kind) +
                                  (info.param.shape == Shape::OnlyATransactionLeft
                                       ? "_OnlyATransactionLeft"
                                       : "_MadeDuringTheLastCommit");
                         });

// ---- a callback whose destruction removes another subscription ------------------------

// Every set takes an unsubscribed callback out under its own lock (and the
// document's subscriber lock); a callback whose destruction removes another
// subscription of the document (an app's cleanup) takes those locks again:
// it must be destroyed after they are released, whichever set held it.
class DocUnsubscribedCallback : public ::testing::TestWithParam<Kind> {};

TEST_P(DocUnsubscribedCallback, WhoseDestructionRemovesAnotherSubscriptionDoesNotHang) {
  const Kind kind = GetParam();
  struct Seen {
    std::atomic<int> destroyed{0};
    std::atomic<int> other_calls{0};
    std::atomic<int> destroyed_during_unsubscribe{-1};
  };
  auto seen = std::make_shared<Seen>();
  const bool finished = finishes_within([kind, seen] {
    KesuDoc doc = doc_of(1);
    const SubscriptionId other = doc.subscribe_local_update([seen](const Bytes&) {
      seen->other_calls.fetch_add(1);
      return true;
    });
    struct Cleanup {
      Cleanup(KesuDoc* d, SubscriptionId o, Seen* s) : doc(d), other(o), seen(s) {}
      Cleanup(const Cleanup&) = delete;
      ~Cleanup() {
        doc->unsubscribe(other);
        seen->destroyed.fetch_add(1);
      }
      KesuDoc* doc;
      SubscriptionId other;
      Seen* seen;
    };
    auto cleanup = std::make_shared<Cleanup>(&doc, other, seen.get());
    const SubscriptionId id = subscribe_as(doc, kind, [cleanup] {});
    cleanup.reset();
    doc.unsubscribe(id);
    seen->destroyed_during_unsubscribe = seen->destroyed.load();
    // The other subscription went with it: this commit is told to nobody.
    ASSERT_TRUE(doc.get_text("t").insert(0, "x").ok());
    doc.commit();
  });
  ASSERT_TRUE(finished) << "unsubscribing hung";
  EXPECT_EQ(seen->destroyed_during_unsubscribe.load(), 1);
  EXPECT_EQ(seen->destroyed.load(), 1);
  EXPECT_EQ(seen->other_calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sets, DocUnsubscribedCallback,
                         ::testing::Values(Kind::LocalUpdate, Kind::PreCommit, Kind::FirstCommit,
                                           Kind::PeerIdChange, Kind::DocEventRoot,
                                           Kind::DocEventContainer),
                         [](const auto& info) { return kind_name(info.param); });

// ---- a batch raised between two passes of one delivery -----------------------------------

// While the release of the last handle tells its commit, a container
// subscriber copies the releasing handle into the running copy of its
// callback, edits through it and removes itself. That copy is then the
// document's last handle, and its release commits the edit: the
// whole-document subscriber, whose pass for the running batch comes after
// the container's, hears the new batch after that one.
TEST(DocEventsBetweenPasses, ABatchCommittedByAGoingCallbackCopyIsHeardAfterTheRunningOne) {
  struct Seen {
    int container_calls = 0;
    std::vector<Counter> whole_heard_up_to;  // last counter of each batch, in hearing order
    std::vector<std::string> texts;
  };
  auto seen = std::make_shared<Seen>();
  const bool finished = finishes_within([seen] {
    KesuDoc doc = doc_of(1);
    KesuDoc* releasing = &doc;
    doc.subscribe_root([seen](const SubscriberEvent& e) {
      const ID* to = e.batch->to.as_single();
      seen->whole_heard_up_to.push_back(to ? to->counter : -1);
      return true;
    });
    auto id = std::make_shared<SubscriptionId>(0);
    *id = doc.subscribe(
        ContainerID::root("t", ContainerType::Kind::Text),
        [releasing, id, seen, kept = std::optional<KesuDoc>()](const SubscriberEvent&) mutable {
          if (seen->container_calls++ != 0) return true;
          kept = *releasing;
          EXPECT_TRUE(kept->get_text("t").insert(2, "!").ok());
          seen->texts.push_back(kept->get_text("t").to_string());
          kept->unsubscribe(*id);
          return true;
        });
    ASSERT_TRUE(doc.get_text("t").insert(0, "hi").ok());
  });
  ASSERT_TRUE(finished) << "the shape hung";
  EXPECT_EQ(seen->container_calls, 1);
  EXPECT_EQ(seen->texts, std::vector<std::string>{"hi!"});
  // "hi" is 1@0..1@1, "!" 1@2.
  EXPECT_EQ(seen->whole_heard_up_to, (std::vector<Counter>{1, 2}));
}

// The same shape told to a local-update subscriber: the bytes of the
// running commit go out before those of the commit the going callback
// makes, so that a peer taking them in the order heard reads "hi" after
// the first and "hi!" after the second.
TEST(DocEventsBetweenPasses, TheGoingCallbacksCommitReachesLocalUpdatesAfterTheRunningOne) {
  struct Seen {
    int container_calls = 0;
    std::vector<Bytes> updates;
  };
  auto seen = std::make_shared<Seen>();
  const bool finished = finishes_within([seen] {
    KesuDoc doc = doc_of(1);
    KesuDoc* releasing = &doc;
    doc.subscribe_local_update([seen](const Bytes& b) {
      seen->updates.push_back(b);
      return true;
    });
    auto id = std::make_shared<SubscriptionId>(0);
    *id = doc.subscribe(
        ContainerID::root("t", ContainerType::Kind::Text),
        [releasing, id, seen, kept = std::optional<KesuDoc>()](const SubscriberEvent&) mutable {
          if (seen->container_calls++ != 0) return true;
          kept = *releasing;
          EXPECT_TRUE(kept->get_text("t").insert(2, "!").ok());
          kept->unsubscribe(*id);
          return true;
        });
    ASSERT_TRUE(doc.get_text("t").insert(0, "hi").ok());
  });
  ASSERT_TRUE(finished) << "the shape hung";
  EXPECT_EQ(seen->container_calls, 1);
  ASSERT_EQ(seen->updates.size(), 2u);
  KesuDoc peer = doc_of(2);
  const std::vector<std::string> read_after = {"hi", "hi!"};
  for (size_t i = 0; i < seen->updates.size(); ++i) {
    ASSERT_TRUE(peer.import(seen->updates[i]).ok());
    EXPECT_EQ(peer.get_text("t").to_string(), read_after[i]) << "after update " << i;
  }
}

// A peer-id-change notice is raised only by a call on a handle, so its
// subscriber meets the shape (b) way: a local-update subscriber renews the
// peer through the handle being released, and the peer-id-change
// subscriber makes a KesuDoc from that handle, keeps it and removes itself
// through it; its callback's destruction then commits again.
TEST(DocSubscriberHoldingTheLastHandle, PeerIdChangeRemovesItselfWithoutHanging) {
  struct Seen {
    std::atomic<int> calls{0};
    std::vector<Bytes> updates;
    std::optional<ID> told;
  };
  auto seen = std::make_shared<Seen>();
  const bool finished = finishes_within([seen] {
    KesuDoc doc = doc_of(1);
    KesuDoc* releasing = &doc;
    auto id = std::make_shared<SubscriptionId>(0);
    doc.subscribe_local_update([seen, releasing](const Bytes& b) {
      seen->updates.push_back(b);
      if (seen->updates.size() == 1) EXPECT_TRUE(releasing->set_peer_id(7).ok());
      return true;
    });
    *id = doc.subscribe_peer_id_change(
        [releasing, id, seen, kept = std::optional<KesuDoc>()](ID told) mutable {
          seen->told = told;
          if (seen->calls.fetch_add(1) != 0) return true;
          kept = *releasing;
          // The edit is committed when the callback, the last handle, goes.
          EXPECT_TRUE(kept->get_text("t").insert(2, "!").ok());
          kept->unsubscribe(*id);
          return true;
        });
    ASSERT_TRUE(doc.get_text("t").insert(0, "hi").ok());
  });
  ASSERT_TRUE(finished) << "the shape hung";
  EXPECT_EQ(seen->calls.load(), 1);
  ASSERT_TRUE(seen->told.has_value());
  EXPECT_EQ(seen->told->peer, 7u);
  ASSERT_EQ(seen->updates.size(), 2u);
  KesuDoc peer = doc_of(2);
  for (const Bytes& u : seen->updates) ASSERT_TRUE(peer.import(u).ok());
  EXPECT_EQ(peer.get_text("t").to_string(), "hi!");
  EXPECT_EQ(peer.oplog_vv().get(7), 1);
}

// Commits on two threads meet a subscriber that holds a handle of the
// document and removes itself part way: its callback is destroyed while the
// other thread may be waiting for the pass to end, and every change still
// reaches the recorder.
TEST(DocSubscriberHoldingTheLastHandle, RemovesItselfWhileTwoThreadsCommit) {
  constexpr int kEditsPerThread = 40;
  constexpr int kCallsBeforeLeaving = 6;
  struct Seen {
    std::atomic<int> calls{0};
    std::mutex mu;
    std::vector<Bytes> updates;
  };
  auto seen = std::make_shared<Seen>();
  const bool finished = finishes_within([seen] {
    std::vector<std::thread> threads;
    {
      KesuDoc doc = doc_of(1);
      doc.subscribe_local_update([seen](const Bytes& b) {
        std::lock_guard<std::mutex> g(seen->mu);
        seen->updates.push_back(b);
        return true;
      });
      auto id = std::make_shared<SubscriptionId>(0);
      auto held = std::make_shared<std::optional<KesuDoc>>(doc);
      *id = doc.subscribe_local_update([held, id, seen](const Bytes&) {
        if (seen->calls.fetch_add(1) == kCallsBeforeLeaving - 1) (*held)->unsubscribe(*id);
        return true;
      });
      held.reset();
      for (int t = 0; t < 2; ++t)
        threads.emplace_back([copy = doc]() mutable {
          for (int i = 0; i < kEditsPerThread; ++i) {
            EXPECT_TRUE(copy.get_text("t").insert(0, "x").ok());
            copy.commit();
          }
        });
    }
    for (auto& t : threads) t.join();
  });
  ASSERT_TRUE(finished) << "the shape hung";
  EXPECT_EQ(seen->calls.load(), kCallsBeforeLeaving);
  KesuDoc peer = doc_of(2);
  for (const Bytes& u : seen->updates) ASSERT_TRUE(peer.import(u).ok());
  EXPECT_EQ(peer.get_text("t").len(), size_t(2 * kEditsPerThread));
  EXPECT_EQ(peer.parked_changes(), 0u);
}

// ---- a handler reached while it goes ---------------------------------------------------

// The last handle is a TextHandler: while its release commits, a subscriber
// copies it, reads its id and text and edits through the copy; the copy's
// own release commits that edit, which reaches a peer.
class DocHandlerReachedWhileItGoes : public ::testing::TestWithParam<Kind> {};

TEST_P(DocHandlerReachedWhileItGoes, ACopyOfTheReleasingHandlerIsWhole) {
  const Kind kind = GetParam();
  std::vector<Bytes> updates;
  std::vector<std::pair<ContainerID, std::string>> read;
  std::unique_ptr<TextHandler> text;
  const TextHandler* releasing = nullptr;
  {
    KesuDoc doc = doc_of(1);
    doc.subscribe_local_update([&updates](const Bytes& b) {
      updates.push_back(b);
      return true;
    });
    subscribe_as(doc, kind, [&releasing, &read] {
      if (!read.empty()) return;
      TextHandler copy = *releasing;
      read.emplace_back(copy.id(), copy.to_string());
      EXPECT_TRUE(copy.insert(2, "!").ok());
    });
    text = std::make_unique<TextHandler>(doc.get_text("t"));
    releasing = text.get();
    ASSERT_TRUE(text->insert(0, "hi").ok());
  }
  EXPECT_TRUE(updates.empty());
  text.reset();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].first, ContainerID::root("t", ContainerType::Kind::Text));
  EXPECT_EQ(read[0].second, "hi");
  ASSERT_EQ(updates.size(), 2u);
  KesuDoc peer = doc_of(2);
  for (const Bytes& u : updates) ASSERT_TRUE(peer.import(u).ok());
  EXPECT_EQ(peer.get_text("t").to_string(), "hi!");
}

INSTANTIATE_TEST_SUITE_P(Kinds, DocHandlerReachedWhileItGoes,
                         ::testing::Values(Kind::LocalUpdate, Kind::DocEventRoot),
                         [](const auto& info) { return kind_name(info.param); });

// ---- an assignment over the last handle -------------------------------------------------

// Assigning another document's handler (or document) over the last handle
// of a document releases that document, whose commit's subscriber reads the
// assigned variable: it finds the new value whole, not the new document
// with the old container's id and index.
enum class AssignBy { CopyingAHandler, MovingAHandler, CopyingADocument };

class DocAssignedOverTheLastHandle : public ::testing::TestWithParam<AssignBy> {};

TEST_P(DocAssignedOverTheLastHandle, TheOldDocumentGoesAfterTheNewValueIsInPlace) {
  const AssignBy how = GetParam();
  // The other document registers a container first, so that its text sits
  // at another index than the first document's.
  KesuDoc other = doc_of(2);
  ASSERT_TRUE(other.get_map("first").insert("k", KesuValue(1)).ok());
  TextHandler other_text = other.get_text("other");
  ASSERT_TRUE(other_text.insert(0, "bee").ok());
  other.commit();

  std::vector<std::pair<ContainerID, std::string>> read;
  std::optional<TextHandler> text;
  std::optional<KesuDoc> doc_var;
  {
    KesuDoc doc = doc_of(1);
    doc.subscribe_local_update([&](const Bytes&) {
      if (text) read.emplace_back(text->id(), text->to_string());
      if (doc_var) read.emplace_back(ContainerID(), doc_var->get_text("other").to_string());
      return true;
    });
    if (how == AssignBy::CopyingADocument) {
      doc_var = doc;
      ASSERT_TRUE(doc.get_text("t").insert(0, "a text").ok());
    } else {
      text = doc.get_text("t");
      ASSERT_TRUE(text->insert(0, "a text").ok());
    }
  }
  switch (how) {
    case AssignBy::CopyingAHandler:
      *text = other_text;
      break;
    case AssignBy::MovingAHandler:
      *text = other.get_text("other");
      break;
    case AssignBy::CopyingADocument:
      *doc_var = other;
      break;
  }
  ASSERT_EQ(read.size(), 1u);
  if (how != AssignBy::CopyingADocument)
    EXPECT_EQ(read[0].first, ContainerID::root("other", ContainerType::Kind::Text));
  EXPECT_EQ(read[0].second, "bee");
  // The assigned variable edits the other document.
  if (text) ASSERT_TRUE(text->insert(3, "s").ok());
  if (doc_var) ASSERT_TRUE(doc_var->get_text("other").insert(3, "s").ok());
  EXPECT_EQ(other_text.to_string(), "bees");
}

INSTANTIATE_TEST_SUITE_P(Ways, DocAssignedOverTheLastHandle,
                         ::testing::Values(AssignBy::CopyingAHandler, AssignBy::MovingAHandler,
                                           AssignBy::CopyingADocument),
                         [](const auto& info) {
                           switch (info.param) {
                             case AssignBy::CopyingAHandler:
                               return std::string("CopyingAHandler");
                             case AssignBy::MovingAHandler:
                               return std::string("MovingAHandler");
                             case AssignBy::CopyingADocument:
                               return std::string("CopyingADocument");
                           }
                           return std::string();
                         });

}  // namespace doc_last_handle_edges_test
}  // namespace kesu
