// Replicas that pass each other small ranges of changes, as a replay of a
// concurrent editing trace does: each edit builds on the editor's own latest
// version joined with what another replica showed at some earlier step, so
// imports land on states that went on without them, depend on older changes
// of other peers, or extend the state along one chain. Every replica must
// end with the text that one document importing the whole history shows.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kesu/diff/diff_calculator.h"
#include "kesu/diff/rope_convert.h"
#include "kesu/doc/kesu_doc.h"

namespace kesu {
namespace {

// `wide`: some characters take two, three or four bytes.
void edit_at_random(TextHandler& text, std::mt19937& rng, bool wide = false) {
  const size_t len = text.len();
  if (len > 0 && rng() % 3 == 0) {
    const size_t at = rng() % len;
    ASSERT_TRUE(text.erase(at, std::min<size_t>(1 + rng() % 4, len - at)).ok());
    return;
  }
  static const char* const kWide[] = {"\u00e9", "\u4e2d", "\U0001F600"};
  std::string s;
  for (size_t i = 0, n = 1 + rng() % 5; i < n; ++i) {
    if (wide && rng() % 3 == 0)
      s += kWide[rng() % 3];
    else
      s.push_back(char('a' + rng() % 26));
  }
  ASSERT_TRUE(text.insert(len ? rng() % (len + 1) : 0, s).ok());
}

struct ExchangeCase {
  unsigned seed;
  size_t agents;
  int steps;
  // How often (in 8) an edit builds on another replica's earlier version.
  unsigned joins_in_8;
};

// Replays `c` into `docs` (one document per agent). Each step's editor takes
// in what its target version lacks, range by range from the other replicas,
// then edits and commits. `texts_seen`, when given, receives the editor's
// text after every step's imports. `wide`: edits with multi-byte text.
// `before_import`, when given, is called on the importer before each import.
void run_exchange(const ExchangeCase& c, bool wide, std::vector<KesuDoc>& docs,
                  std::vector<std::string>* texts_seen = nullptr, bool made = false,
                  const std::function<void(KesuDoc&)>& before_import = {}) {
  std::mt19937 rng(c.seed);
  // `made`: the caller made the documents already (to subscribe to them).
  if (!made)
    for (size_t a = 0; a < c.agents; ++a) docs.emplace_back(DocOptions{PeerID(a + 1)});
  std::vector<TextHandler> texts;
  for (auto& d : docs) texts.push_back(d.get_text("text"));
  std::vector<VersionVector> seen;  // every replica's version after each step
  for (int step = 0; step < c.steps; ++step) {
    const size_t a = rng() % c.agents;
    VersionVector target = docs[a].oplog_vv();
    if (!seen.empty() && rng() % 8 < c.joins_in_8) {
      // An earlier version, often far back: its changes may lie well
      // behind what the replica has taken in most recently.
      const VersionVector& other = seen[rng() % seen.size()];
      for (const auto& [p, end] : other.entries())
        if (end > target.get(p)) target.set(p, end);
    }
    for (const auto& [p, end] : target.entries()) {
      const Counter had = docs[a].oplog_vv().get(p);
      if (had >= end) continue;
      auto blob = docs[size_t(p - 1)].export_updates_range(VersionVector{{p, had}},
                                                           VersionVector{{p, end}});
      ASSERT_TRUE(blob.ok());
      if (before_import) before_import(docs[a]);
      ASSERT_TRUE(docs[a].import(*blob).ok());
    }
    ASSERT_EQ(docs[a].oplog_vv(), target);
    if (texts_seen) texts_seen->push_back(texts[a].to_string());
    edit_at_random(texts[a], rng, wide);
    if (::testing::Test::HasFatalFailure()) return;
    docs[a].commit();
    seen.push_back(docs[a].oplog_vv());
  }
}

// Records every text event of `d`, in order, as its items read.
void record_text_events(KesuDoc& d, std::vector<std::string>& events) {
  d.subscribe_root([&events](const SubscriberEvent& e) {
    for (const ContainerEvent* ce : e.events)
      if (const auto* t = std::get_if<TextDelta>(&ce->diff.get())) {
        std::string line;
        for (const auto& it : *t) line += it.debug();
        events.push_back(std::move(line));
      }
    return true;
  });
}

// Appends every document's snapshot to `out`.
void take_snapshots(std::vector<KesuDoc>& docs, std::vector<std::vector<uint8_t>>& out) {
  for (auto& d : docs) {
    auto snap = d.export_snapshot();
    ASSERT_TRUE(snap.ok());
    out.emplace_back(snap->begin(), snap->end());
  }
}

// What a set of replicas shows after a wide exchange with their own
// changes made: every text, every text event, every snapshot, and how many
// imports replayed their new changes first.
struct Seen {
  std::vector<std::string> texts, events;
  std::vector<std::vector<uint8_t>> snapshots;
  size_t new_changes_first = 0;
};
Seen seen_by_replicas(const ExchangeCase& c,
                      const std::function<void(KesuDoc&)>& before_import = {}) {
  Seen s;
  const size_t before = TEST_imports_with_new_changes_first();
  std::vector<KesuDoc> docs;
  docs.reserve(c.agents);
  for (size_t a = 0; a < c.agents; ++a) {
    docs.emplace_back(DocOptions{PeerID(a + 1)});
    record_text_events(docs.back(), s.events);
  }
  run_exchange(c, true, docs, &s.texts, /*made=*/true, before_import);
  s.new_changes_first = TEST_imports_with_new_changes_first() - before;
  take_snapshots(docs, s.snapshots);
  return s;
}

TEST(KesuExchangeReplay, SmallRangeExchangesEndAsOneImport) {
  const ExchangeCase cases[] = {
      {1, 2, 400, 4},  // two replicas taking turns, mostly concurrent
      {2, 3, 400, 2},  // three, long runs of own commits between exchanges
      {3, 3, 300, 8},  // every edit takes in something older of another
      {4, 4, 300, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    std::vector<KesuDoc> docs;
    run_exchange(c, false, docs);
    if (HasFatalFailure()) return;
    KesuDoc whole(DocOptions{PeerID(1000)});
    for (auto& d : docs) ASSERT_TRUE(whole.import(d.export_updates().value()).ok());
    const std::string expect = whole.get_text("text").to_string();
    for (size_t a = 0; a < c.agents; ++a) {
      for (size_t b = 0; b < c.agents; ++b)
        if (b != a) {
          ASSERT_TRUE(docs[a].import(docs[b].export_updates(docs[a].oplog_vv()).value()).ok());
        }
      EXPECT_EQ(docs[a].get_text("text").to_string(), expect) << "replica " << a;
    }
  }
}

// A replica that takes another's history in many small imports ends with
// many closed change blocks, most of which keep only their bytes: checking
// out any earlier version, exporting and loading read them back whole.
TEST(KesuExchangeReplay, EarlierVersionsReadBackAfterBlocksLetGoOfTheirChanges) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
  auto text = a.get_text("text");
  std::mt19937 rng(7);
  std::vector<std::pair<Frontiers, std::string>> seen;
  VersionVector from, to;
  for (int i = 0; i < 120; ++i) {
    // Runs of 300 characters: a change block holds about a dozen.
    std::string run(300, char('a' + i % 26));
    ASSERT_TRUE(text.insert(text.len() ? rng() % (text.len() + 1) : 0, run).ok());
    a.commit();
    to.set(1, a.oplog_vv().get(1));
    ASSERT_TRUE(b.import(a.export_updates_range(from, to).value()).ok());
    from = to;
    if (i % 10 == 3) seen.emplace_back(a.oplog_frontiers(), text.to_string());
  }
  ASSERT_EQ(b.get_text("text").to_string(), text.to_string());
  for (const auto& [version, expect] : seen) {
    ASSERT_TRUE(b.checkout(version).ok());
    EXPECT_EQ(b.get_text("text").to_string(), expect);
    ASSERT_TRUE(a.checkout(version).ok());
    EXPECT_EQ(a.get_text("text").to_string(), expect);
  }
  ASSERT_TRUE(a.checkout_to_latest().ok());
  ASSERT_TRUE(b.checkout_to_latest().ok());
  for (KesuDoc* d : {&a, &b}) {
    KesuDoc updates(DocOptions{PeerID(3)}), loaded(DocOptions{PeerID(4)});
    ASSERT_TRUE(updates.import(d->export_updates().value()).ok());
    ASSERT_TRUE(loaded.import(d->export_snapshot().value()).ok());
    EXPECT_EQ(updates.get_text("text").to_string(), text.to_string());
    EXPECT_EQ(loaded.get_text("text").to_string(), text.to_string());
  }
}

// An import's diff takes the new ops' text from the ops; the arena's own
// lookup must give the same text after every import and the same snapshots.
TEST(KesuExchangeReplay, ImportTextFromOpsMatchesArenaLookup) {
  const ExchangeCase cases[] = {{11, 2, 300, 4}, {12, 2, 300, 6}, {13, 3, 300, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    std::vector<std::string> texts[2];
    std::vector<std::vector<uint8_t>> snapshots[2];
    for (int slow = 0; slow < 2; ++slow) {
      // Back on however the loop is left.
      struct Road {
        explicit Road(bool fast) { TEST_set_known_import_text(fast); }
        ~Road() { TEST_set_known_import_text(true); }
      } road(slow == 0);
      std::vector<KesuDoc> docs;
      run_exchange(c, true, docs, &texts[slow]);
      take_snapshots(docs, snapshots[slow]);
    }
    if (HasFatalFailure()) return;
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(snapshots[0], snapshots[1]);
  }
}

// An import may replay its new changes before the replica's own changes
// that its trackers still lack, or after them: every state, every event and
// every snapshot must be the same either way.
TEST(KesuExchangeReplay, ReplayOrderOfAnImportChangesNothingSeen) {
  const ExchangeCase cases[] = {{21, 2, 300, 4}, {22, 3, 300, 2}, {23, 2, 300, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    Seen seen[2];
    for (int other = 0; other < 2; ++other) {
      struct Order {
        explicit Order(bool first) : was(TEST_set_new_changes_first(first)) {}
        ~Order() { TEST_set_new_changes_first(was); }
        const bool was;
      } order(other == 0);
      seen[other] = seen_by_replicas(c);
    }
    if (HasFatalFailure()) return;
    // The order is chosen at all, and only where it may be.
    EXPECT_GT(seen[0].new_changes_first, 0u);
    EXPECT_EQ(seen[1].new_changes_first, 0u);
    EXPECT_EQ(seen[0].texts, seen[1].texts);
    EXPECT_EQ(seen[0].events, seen[1].events);
    EXPECT_FALSE(seen[0].events.empty());
    EXPECT_EQ(seen[0].snapshots, seen[1].snapshots);
  }
}

// An import into a replica whose trackers are cold (a document fresh from
// storage, or one that let them go) goes other roads than one into warm
// trackers: trackers started at the import's start version when every new
// change is made on it, else a replay of the whole history. Replicas whose
// trackers are forgotten before every import must show what replicas that
// keep them show: the same texts, events and snapshots.
TEST(KesuExchangeReplay, ColdTrackersAtEveryImportChangeNothingSeen) {
  const ExchangeCase cases[] = {{31, 2, 200, 4}, {32, 3, 200, 2}, {33, 2, 200, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    const Seen warm = seen_by_replicas(c);
    const Seen cold = seen_by_replicas(c, [](KesuDoc& d) { d.release_diff_trackers(); });
    if (HasFatalFailure()) return;
    // The two took different roads: only warm trackers replay an import's
    // new changes before the replica's own that they lack.
    EXPECT_GT(warm.new_changes_first, 0u);
    EXPECT_EQ(cold.new_changes_first, 0u);
    EXPECT_EQ(warm.texts, cold.texts);
    EXPECT_EQ(warm.events, cold.events);
    EXPECT_FALSE(warm.events.empty());
    EXPECT_EQ(warm.snapshots, cold.snapshots);
  }
}

// Two replicas that type in turns, each taking in the other's edits up to
// a step or two back (as a concurrent trace replays): most imports bring
// one insert made beside the importer's own latest edits.
void run_lagging_typing(unsigned seed, int steps, std::vector<KesuDoc>& docs,
                        std::vector<std::string>& texts_seen) {
  std::mt19937 rng(seed);
  std::vector<TextHandler> texts;
  for (auto& d : docs) texts.push_back(d.get_text("text"));
  // Each replica's own version after each of its steps.
  std::vector<VersionVector> made[2];
  for (int step = 0; step < steps; ++step) {
    const size_t a = size_t(step % 2), b = 1 - a;
    if (!made[b].empty()) {
      const size_t back = std::min<size_t>(rng() % 3, made[b].size() - 1);
      const PeerID p = PeerID(b + 1);
      const Counter end = made[b][made[b].size() - 1 - back].get(p);
      const Counter had = docs[a].oplog_vv().get(p);
      if (end > had) {
        auto blob = docs[b].export_updates_range(VersionVector{{p, had}}, VersionVector{{p, end}});
        ASSERT_TRUE(blob.ok());
        ASSERT_TRUE(docs[a].import(*blob).ok());
      }
    }
    texts_seen.push_back(texts[a].to_string());
    edit_at_random(texts[a], rng, true);
    if (::testing::Test::HasFatalFailure()) return;
    docs[a].commit();
    made[a].push_back(docs[a].oplog_vv());
  }
}

// Turns the shortcut and its check on or off, and back as they were however
// the test is left. The shortcut needs the shared trackers: with start
// versions off (`shared_trackers`), an import into trackers that never
// replayed the history warms them instead of diffing from where both sides
// met.
struct LoneInsertHooks {
  explicit LoneInsertHooks(bool on, bool shared_trackers = true)
      : was_on(TEST_set_lone_insert_diffs(on)),
        was_checked(TEST_set_check_lone_insert_diffs(on)),
        was_start(
            TEST_set_start_versions(shared_trackers ? StartVersions::Off : StartVersions::Near)) {}
  ~LoneInsertHooks() {
    TEST_set_lone_insert_diffs(was_on);
    TEST_set_check_lone_insert_diffs(was_checked);
    TEST_set_start_versions(was_start);
  }
  const bool was_on, was_checked;
  const StartVersions was_start;
};

// An import that brings one insert into the text takes its diff straight
// from the inserted run. Checked against the tracker's own diff at every
// such import (a mismatch fails the import), and against replicas that never
// take the shortcut: the same texts, events and snapshots.
TEST(KesuExchangeReplay, LoneInsertDiffsMatchTheTrackersDiff) {
  // Seeds of the lagging typing, then random exchanges.
  const ExchangeCase cases[] = {
      {31, 2, 400, 0}, {32, 2, 400, 0}, {33, 2, 400, 8}, {34, 3, 300, 8}, {35, 2, 300, 6}};
  for (size_t k = 0; k < std::size(cases); ++k) {
    const ExchangeCase& c = cases[k];
    const bool lagging = k < 2;
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    std::vector<std::string> texts[2], events[2];
    std::vector<std::vector<uint8_t>> snapshots[2];
    size_t taken[2] = {0, 0};
    for (int off = 0; off < 2; ++off) {
      LoneInsertHooks hooks(off == 0);
      const size_t before = TEST_lone_insert_diffs_taken();
      std::vector<KesuDoc> docs;
      docs.reserve(c.agents);
      for (size_t a = 0; a < c.agents; ++a) {
        docs.emplace_back(DocOptions{PeerID(a + 1)});
        // The first replica listens: the shortcut serves listened and
        // unlistened documents alike.
        if (a == 0) record_text_events(docs.back(), events[off]);
      }
      if (lagging)
        run_lagging_typing(c.seed, c.steps, docs, texts[off]);
      else
        run_exchange(c, true, docs, &texts[off], /*made=*/true);
      taken[off] = TEST_lone_insert_diffs_taken() - before;
      take_snapshots(docs, snapshots[off]);
    }
    if (HasFatalFailure()) return;
    EXPECT_GT(taken[0], lagging ? size_t(c.steps / 8) : size_t(0));
    EXPECT_EQ(taken[1], 0u);
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_FALSE(events[0].empty());
    EXPECT_EQ(events[0], events[1]);
    EXPECT_EQ(snapshots[0], snapshots[1]);
  }
}

// The shortcut on a list and on a text with style marks: two replicas type
// in turns, each taking in the other's last edit, which lands beside its own
// (one insert per import, made concurrently). Every diff the shortcut gives
// is compared with the tracker's (a mismatch fails the import), and both
// replicas end with the same value. Replicas whose trackers never replayed
// the history diff the same imports from where both sides last met, and
// must end alike too.
TEST(KesuExchangeReplay, LoneInsertDiffsOfListsAndStyledTexts) {
  struct Case {
    const char* name;
    // Sets up the container before the replicas part (with `doc`'s peer).
    std::function<void(KesuDoc&)> setup;
    // One edit of replica `doc`: mostly an insert.
    std::function<void(KesuDoc&, std::mt19937&)> edit;
  };
  const Case cases[] = {
      {"list", [](KesuDoc&) {},
       [](KesuDoc& doc, std::mt19937& rng) {
         auto l = doc.get_list("l");
         const size_t len = l.len();
         if (len > 0 && rng() % 4 == 0) {
           ASSERT_TRUE(l.erase(rng() % len, 1).ok());
           return;
         }
         ASSERT_TRUE(l.insert(rng() % (len + 1), KesuValue(int64_t(rng() % 100))).ok());
       }},
      {"styled text",
       [](KesuDoc& doc) {
         auto t = doc.get_text("text");
         ASSERT_TRUE(t.insert(0, "0123456789").ok());
         ASSERT_TRUE(t.mark(2, 6, "bold", KesuValue(true)).ok());
         ASSERT_TRUE(t.mark(4, 9, "link", KesuValue::string("x")).ok());
       },
       [](KesuDoc& doc, std::mt19937& rng) {
         auto t = doc.get_text("text");
         // Now and then a further mark over what was typed.
         if (const size_t len = t.len(); len > 2 && rng() % 8 == 0) {
           const size_t a = rng() % (len - 1);
           ASSERT_TRUE(t.mark(a, a + 1 + rng() % (len - a - 1), "bold", KesuValue(true)).ok());
           return;
         }
         edit_at_random(t, rng, true);
       }},
  };
  for (const Case& c : cases)
    for (const bool warm : {true, false}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(warm ? "warm trackers" : "cold trackers");
      LoneInsertHooks hooks(true, warm);
      const size_t before = TEST_lone_insert_diffs_taken();
      const size_t walks_before = TEST_start_version_diffs();
      std::vector<KesuDoc> docs;
      docs.emplace_back(DocOptions{PeerID(1)});
      docs.emplace_back(DocOptions{PeerID(2)});
      c.setup(docs[0]);
      if (HasFatalFailure()) return;
      docs[0].commit();
      ASSERT_TRUE(docs[1].import(*docs[0].export_updates()).ok());
      std::mt19937 rng(41);
      for (int step = 0; step < 200; ++step) {
        const VersionVector had[2] = {docs[0].oplog_vv(), docs[1].oplog_vv()};
        for (auto& d : docs) {
          c.edit(d, rng);
          if (HasFatalFailure()) return;
          d.commit();
        }
        for (size_t a = 0; a < 2; ++a) {
          auto blob = docs[1 - a].export_updates(had[a]);
          ASSERT_TRUE(blob.ok());
          auto r = docs[a].import(*blob);
          ASSERT_TRUE(r.ok()) << r.error().message();
        }
      }
      if (warm)
        EXPECT_GT(TEST_lone_insert_diffs_taken() - before, 50u);
      else
        EXPECT_GT(TEST_start_version_diffs() - walks_before, 50u);
      EXPECT_EQ(docs[0].get_deep_value(), docs[1].get_deep_value());
      EXPECT_EQ(docs[0].get_text("text").get_richtext(), docs[1].get_text("text").get_richtext());
    }
}

}  // namespace
}  // namespace kesu
