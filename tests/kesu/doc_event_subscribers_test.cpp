// Document-event subscribers as an application meets them: a callback keeps
// its own state from call to call, a chain of batches each answered by one
// more edit keeps no copy of the callback per batch, the edit a subscriber
// makes in answer to a commit goes out with that commit, and a subscriber
// that follows the document from its events alone hears the batches in the
// order they were committed.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kesu/delta/delta_ropes.h"
#include "kesu/delta/event_diff.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/state/doc_state.h"

namespace kesu {
namespace doc_event_subscribers_test {

KesuDoc doc_of(PeerID peer) {
  DocOptions o;
  o.peer = peer;
  return KesuDoc(o);
}

const ContainerID kText = ContainerID::root("t", ContainerType::Kind::Text);

// ---- a callback's own state -----------------------------------------------------------

enum class Kind { DocEventRoot, DocEventContainer, LocalUpdate };

std::string kind_name(Kind k) {
  switch (k) {
    case Kind::DocEventRoot:
      return "DocEventRoot";
    case Kind::DocEventContainer:
      return "DocEventContainer";
    case Kind::LocalUpdate:
      return "LocalUpdate";
  }
  return "";
}

// A callback that counts its own calls in its closure: each call sees the
// count the one before left, whichever set runs it.
class SubscriberCallbackState : public ::testing::TestWithParam<Kind> {};

TEST_P(SubscriberCallbackState, CountsOnFromCallToCall) {
  KesuDoc doc = doc_of(1);
  std::vector<int> seen;
  auto counting = [&seen, calls = 0]() mutable {
    seen.push_back(++calls);
    return true;
  };
  switch (GetParam()) {
    case Kind::DocEventRoot:
      doc.subscribe_root([counting](const SubscriberEvent&) mutable { return counting(); });
      break;
    case Kind::DocEventContainer:
      doc.subscribe(kText, [counting](const SubscriberEvent&) mutable { return counting(); });
      break;
    case Kind::LocalUpdate:
      doc.subscribe_local_update([counting](const Bytes&) mutable { return counting(); });
      break;
  }
  for (const char* s : {"a", "b", "c"}) {
    ASSERT_TRUE(doc.get_text("t").insert(0, s).ok());
    doc.commit();
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Sets, SubscriberCallbackState,
                         ::testing::Values(Kind::DocEventRoot, Kind::DocEventContainer,
                                           Kind::LocalUpdate),
                         [](const auto& info) { return kind_name(info.param); });

// ---- a chain of batches inside one emission ---------------------------------------------

// Every object of this type alive, and the bytes of their payloads.
struct Census {
  size_t live = 0, peak_live = 0;
  size_t bytes = 0, peak_bytes = 0;
  void add(size_t n) {
    ++live;
    bytes += n;
    if (live > peak_live) peak_live = live;
    if (bytes > peak_bytes) peak_bytes = bytes;
  }
  void remove(size_t n) {
    --live;
    bytes -= n;
  }
  void restart_peaks() {
    peak_live = live;
    peak_bytes = bytes;
  }
};

// A capture of a callback that the census counts: every copy of the
// callback carries one, with a copy of its payload.
class Counted {
 public:
  Counted(Census* c, size_t n) : census_(c), payload_(n) { census_->add(payload_.size()); }
  Counted(const Counted& o) : census_(o.census_), payload_(o.payload_) {
    census_->add(payload_.size());
  }
  Counted(Counted&& o) noexcept : census_(o.census_), payload_(std::move(o.payload_)) {
    o.payload_.clear();
    census_->add(payload_.size());
  }
  Counted& operator=(const Counted&) = delete;
  ~Counted() { census_->remove(payload_.size()); }

 private:
  Census* census_;
  std::vector<char> payload_;
};

struct ChainCase {
  int batches;
  size_t capture_bytes;
};

// A whole-document subscriber answers each batch with one more edit and
// commits it; each commit's batch waits for the running pass, so the whole
// chain is told within the host's one commit. The callback stays one object
// however long the chain: no batch keeps a copy of it.
class ChainedBatches : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainedBatches, KeepNoCopyOfTheCallbackPerBatch) {
  const ChainCase c = GetParam();
  Census census;
  int heard = 0;
  {
    KesuDoc doc = doc_of(1);
    KesuDoc* self = &doc;
    doc.subscribe_root(
        [self, &heard, c, capture = Counted(&census, c.capture_bytes)](const SubscriberEvent&) {
          if (++heard < c.batches) {
            EXPECT_TRUE(self->get_text("t").insert(0, "x").ok());
            self->commit();
          }
          return true;
        });
    census.restart_peaks();
    ASSERT_TRUE(doc.get_text("t").insert(0, "x").ok());
    doc.commit();
    EXPECT_EQ(heard, c.batches);
    EXPECT_EQ(doc.get_text("t").len(), size_t(c.batches));
  }
  EXPECT_EQ(census.live, 0u);
  // The stored callback and at most one copy for the running pass.
  EXPECT_LE(census.peak_live, 2u);
  EXPECT_LT(census.peak_bytes, size_t(32) << 20);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ChainedBatches,
                         ::testing::Values(ChainCase{200, 16}, ChainCase{2000, 64 * 1024}),
                         [](const auto& info) {
                           return std::to_string(info.param.batches) + "Batches" +
                                  std::to_string(info.param.capture_bytes) + "BytesCaptured";
                         });

// ---- a subscriber's answer goes out with the commit -----------------------------------

enum class Reacts { WholeDocument, Container };
enum class CommitBy { Commit, ExportUpdates, ExportSnapshot };

struct ReactionCase {
  Reacts who;
  CommitBy how;
};

// A subscriber inserts "!" when first told (without committing). The call
// that committed the host's "hi" commits that answer too: a local-update
// subscriber hears both commits (an edit left open would reach it only with
// a later commit), and what an export that committed on its way wrote reads
// "hi!" at a fresh peer.
class SubscriberAnswer : public ::testing::TestWithParam<ReactionCase> {};

TEST_P(SubscriberAnswer, IsCommittedByTheCommitItAnswers) {
  const ReactionCase c = GetParam();
  // Outlives the document, whose last handle commits what is left open.
  std::vector<Bytes> updates;
  KesuDoc doc = doc_of(1);
  KesuDoc* self = &doc;
  // Counted outside the closure: the answer is made once, however the
  // callback is held.
  auto calls = std::make_shared<int>(0);
  auto answer = [self, calls](const SubscriberEvent&) {
    if ((*calls)++ == 0) EXPECT_TRUE(self->get_text("t").insert(2, "!").ok());
    return true;
  };
  if (c.who == Reacts::WholeDocument)
    doc.subscribe_root(answer);
  else
    doc.subscribe(kText, answer);
  doc.subscribe_local_update([&updates](const Bytes& b) {
    updates.push_back(b);
    return true;
  });
  ASSERT_TRUE(doc.get_text("t").insert(0, "hi").ok());
  std::optional<Bytes> blob;
  switch (c.how) {
    case CommitBy::Commit:
      doc.commit();
      break;
    case CommitBy::ExportUpdates: {
      auto r = doc.export_blob(ExportMode::updates(VersionVector()));
      ASSERT_TRUE(r.ok());
      blob = std::move(r).value();
      break;
    }
    case CommitBy::ExportSnapshot: {
      auto r = doc.export_blob(ExportMode::snapshot());
      ASSERT_TRUE(r.ok());
      blob = std::move(r).value();
      break;
    }
  }
  EXPECT_EQ(doc.get_text("t").to_string(), "hi!");
  // "hi" is 1@0..1@1 and "!" 1@2 (an open edit counts too).
  EXPECT_EQ(doc.oplog_vv().get(1), 3);
  // What went out to peers as the commits' own bytes.
  KesuDoc peer = doc_of(3);
  for (const Bytes& u : updates) ASSERT_TRUE(peer.import(u).ok());
  EXPECT_EQ(peer.get_text("t").to_string(), "hi!");
  if (blob) {
    KesuDoc fresh = doc_of(2);
    ASSERT_TRUE(fresh.import(*blob).ok());
    EXPECT_EQ(fresh.get_text("t").to_string(), "hi!");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SubscriberAnswer,
    ::testing::Values(ReactionCase{Reacts::WholeDocument, CommitBy::Commit},
                      ReactionCase{Reacts::WholeDocument, CommitBy::ExportUpdates},
                      ReactionCase{Reacts::WholeDocument, CommitBy::ExportSnapshot},
                      ReactionCase{Reacts::Container, CommitBy::Commit},
                      ReactionCase{Reacts::Container, CommitBy::ExportUpdates}),
    [](const auto& info) {
      const char* who = info.param.who == Reacts::WholeDocument ? "WholeDocument" : "Container";
      const char* how = info.param.how == CommitBy::Commit          ? "Commit"
                        : info.param.how == CommitBy::ExportUpdates ? "ExportUpdates"
                                                                    : "ExportSnapshot";
      return std::string(who) + "_" + how;
    });

// ---- the order a whole-document subscriber hears ----------------------------------------

// A copy of the document's texts and maps built from events alone, each
// batch applied in the order heard. A map entry that brings a text into
// view brings it as the batch shows it: empty, unless the batch's own
// events of that text fill it.
struct TextMirror {
  std::unordered_map<ContainerID, std::string> texts;
  std::unordered_map<ContainerID, std::map<std::string, KesuValue>> maps;

  void apply(const ContainerEvent& ev) {
    const auto& d = ev.diff.get();
    if (const auto* t = std::get_if<TextDelta>(&d)) {
      std::string& s = texts[ev.id];  // ASCII only: positions are bytes
      size_t at = 0;
      for (const auto& it : *t) {
        if (it.is_retain()) {
          at += it.as_retain().len;
          continue;
        }
        const auto& r = it.as_replace();
        const std::string ins(r.value.text());
        s.replace(at, r.del, ins);
        at += ins.size();
      }
    } else if (const auto* m = std::get_if<MapDelta>(&d)) {
      auto& mm = maps[ev.id];
      for (const auto& [k, v] : m->updated) {
        if (!v.value) {
          mm.erase(std::string(k.as_str()));
          continue;
        }
        if (v.value->type() == ValueType::Container) texts[v.value->as_container()].clear();
        mm[std::string(k.as_str())] = *v.value;
      }
    }
  }
};

// The host's batch makes a text "x" in map "m" and writes text "t"; the
// subscriber of "t" answers by writing into "x" and committing. That
// second batch builds on the first (it fills the text the first made), so
// a whole-document subscriber that applies batches as heard ends equal to
// the document only when it hears them in commit order.
TEST(WholeDocumentSubscriber, HearsABatchCommittedByAContainerSubscriberAfterTheRunningOne) {
  KesuDoc doc = doc_of(1);
  KesuDoc* self = &doc;
  TextMirror mirror;
  std::vector<Counter> heard_up_to;
  doc.subscribe_root([&](const SubscriberEvent& e) {
    const ID* to = e.batch->to.as_single();
    heard_up_to.push_back(to ? to->counter : -1);
    for (const ContainerEvent* ce : e.events) mirror.apply(*ce);
    return true;
  });
  auto made = std::make_shared<std::optional<ContainerID>>();
  doc.subscribe(kText, [self, made, calls = 0](const SubscriberEvent&) mutable {
    if (calls++ != 0 || !*made) return true;
    EXPECT_TRUE(self->text_of(**made).insert(0, "hi").ok());
    self->commit();
    return true;
  });
  auto x = doc.get_map("m").insert_container("x", ContainerType::Kind::Text);
  ASSERT_TRUE(x.ok());
  *made = *x;
  ASSERT_TRUE(doc.get_text("t").insert(0, "a").ok());
  doc.commit();

  EXPECT_EQ(doc.text_of(*x).to_string(), "hi");
  // The map entry is 1@0, "a" 1@1; "hi" 1@2..1@3.
  EXPECT_EQ(heard_up_to, (std::vector<Counter>{1, 3}));
  EXPECT_EQ(mirror.texts[kText], "a");
  EXPECT_EQ(mirror.texts[*x], "hi");
}

// ---- where an event's container sits --------------------------------------------------

enum class Loaded { FullSnapshot, ShallowSnapshot };
enum class EditBy { Import, Local };

struct PlacementCase {
  Loaded loaded;
  EditBy edit;
};

// A document loaded from a snapshot learns where a nested container (text
// "x" in map "m") sits from the change that created it when the snapshot
// carries the whole history; from a shallow snapshot, which starts after
// that change, only the container's stored entry names its parent, and the
// arena asks its resolver: an import's depth walk does, and a local edit of
// the text reaches the arena's get_parent first. Either way an edit of the
// text, imported or local, reaches the subscriber of "m", which holds it.
class ContainerSubscriberOfALoadedDocument : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(ContainerSubscriberOfALoadedDocument, HearsEditsOfAChildItHolds) {
  const PlacementCase c = GetParam();
  KesuDoc src = doc_of(1);
  auto x = src.get_map("m").insert_container("x", ContainerType::Kind::Text);
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(src.text_of(*x).insert(0, "a").ok());
  src.commit();
  auto snapshot = src.export_blob(c.loaded == Loaded::FullSnapshot
                                      ? ExportMode::snapshot()
                                      : ExportMode::shallow_snapshot(src.oplog_frontiers()));
  ASSERT_TRUE(snapshot.ok());
  const VersionVector at_snapshot = src.oplog_vv();
  ASSERT_TRUE(src.text_of(*x).insert(1, "b").ok());
  src.commit();
  auto update = src.export_updates(at_snapshot);
  ASSERT_TRUE(update.ok());

  KesuDoc loaded = doc_of(2);
  ASSERT_TRUE(loaded.import(*snapshot).ok());
  std::vector<std::vector<ContainerID>> heard;
  loaded.subscribe(ContainerID::root("m", ContainerType::Kind::Map),
                   [&heard](const SubscriberEvent& e) {
                     heard.emplace_back();
                     for (const ContainerEvent* ce : e.events) heard.back().push_back(ce->id);
                     return true;
                   });
  if (c.edit == EditBy::Import) {
    ASSERT_TRUE(loaded.import(*update).ok());
  } else {
    ASSERT_TRUE(loaded.text_of(*x).insert(1, "b").ok());
    loaded.commit();
  }
  EXPECT_EQ(loaded.text_of(*x).to_string(), "ab");
  EXPECT_EQ(heard, (std::vector<std::vector<ContainerID>>{{*x}}));
}

INSTANTIATE_TEST_SUITE_P(Ways, ContainerSubscriberOfALoadedDocument,
                         ::testing::Values(PlacementCase{Loaded::FullSnapshot, EditBy::Import},
                                           PlacementCase{Loaded::FullSnapshot, EditBy::Local},
                                           PlacementCase{Loaded::ShallowSnapshot, EditBy::Import},
                                           PlacementCase{Loaded::ShallowSnapshot, EditBy::Local}),
                         [](const auto& info) {
                           return std::string(info.param.loaded == Loaded::FullSnapshot
                                                  ? "FullSnapshot"
                                                  : "ShallowSnapshot") +
                                  (info.param.edit == EditBy::Import ? "_Import" : "_LocalEdit");
                         });

}  // namespace doc_event_subscribers_test
}  // namespace kesu
