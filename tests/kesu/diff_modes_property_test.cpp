// The fast modes of the diff calculator against checkout. Three replicas edit
// every container kind at random (text with marks, map with nested text and
// counter, list, counter, movable list with moves and sets, tree with moves,
// deletions and node metadata) and exchange their commits; every commit is
// then delivered, in a random order, to followers:
// - one that imports with a subscriber: its diffs are computed in the mode
//   the versions allow (`Linear`, `ImportGreaterUpdates`, `Import`);
// - one that imports without a subscriber (a chain on top of its version is
//   applied straight to the state);
// - one that, after each import, checks out the version before it and comes
//   back: both moves are computed in `Checkout` mode.
// After every delivery all three must read alike (values and text styles),
// and the text events of the import (a chain on top of the version is
// composed from its ops in `Linear` mode) must be those of the checkout
// between the same versions;
// and a document that takes the whole history at once from nothing must
// read as they do at the end. So must each replica, its state bytes too, once
// the fresh document also takes the commits the replica parks (a root only a
// parked commit writes shows, empty, where it is parked).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kesu/diff/diff_calculator.h"
#include "replica_differential.h"

namespace kesu {
namespace diff_modes_property_test {

using replica_differential::random_edit;
using replica_differential::Replica;
using replica_differential::SeededChooser;

// Per text, the delta a subscriber was told, joined over the events of one
// call (in the order they came).
using TextEvents = std::map<std::string, std::string>;

DocEventCallback record_text_events(TextEvents& out) {
  return [&out](const SubscriberEvent& ev) {
    for (const ContainerEvent* e : ev.events)
      if (const auto* d = std::get_if<TextDelta>(&e->diff.get()))
        out[e->id.to_string()] += d->debug();
    return true;
  };
}

// Loads `history` into `doc` and lets its trackers replay it whole (a
// checkout back and forth replays everything).
void warm_up(KesuDoc& doc, const Bytes& history) {
  ASSERT_TRUE(doc.import(history).ok());
  ASSERT_TRUE(doc.checkout(Frontiers(ID{1, 5})).ok());
  ASSERT_TRUE(doc.checkout_to_latest().ok());
}

// The three followers; deliver() imports one blob into each and checks that
// they read alike and that the import told its subscriber what the checkout
// between the same versions tells.
struct Followers {
  KesuDoc fast{DocOptions{PeerID(100)}}, plain{DocOptions{PeerID(101)}},
      checkout{DocOptions{PeerID(102)}};
  size_t events = 0;
  TextEvents imported, checked_out;

  Followers() {
    fast.subscribe_root([this, record = record_text_events(imported)](const SubscriberEvent& ev) {
      ++events;
      return record(ev);
    });
    checkout.subscribe_root(record_text_events(checked_out));
  }

  void deliver(const Bytes& blob) {
    const Frontiers before = checkout.state_frontiers();
    imported.clear();
    ASSERT_TRUE(fast.import(blob).ok());
    ASSERT_TRUE(plain.import(blob).ok());
    ASSERT_TRUE(checkout.import(blob).ok());
    ASSERT_TRUE(checkout.checkout(before).ok());
    checked_out.clear();
    ASSERT_TRUE(checkout.checkout_to_latest().ok());
    EXPECT_EQ(imported, checked_out);
    const KesuValue want = checkout.get_deep_value();
    ASSERT_EQ(fast.get_deep_value(), want) << fast.get_deep_value().debug() << "\n" << want.debug();
    ASSERT_EQ(plain.get_deep_value(), want);
    // The value holds a text's characters only: its styles are read apart.
    const auto styled = checkout.get_text("t").get_richtext();
    ASSERT_EQ(fast.get_text("t").get_richtext(), styled);
    ASSERT_EQ(plain.get_text("t").get_richtext(), styled);
  }

  // A document that takes the whole history at once reads as the fast one.
  void check_whole() { check_against_whole(fast); }

  // A document that takes the whole history of `doc` at once reads as it.
  // `parked_too`: the commits `doc` took, among them those it parks for a
  // missing dependency; they are not history, but a root they write shows
  // (empty) in `doc`, so the fresh document takes them too.
  static void check_against_whole(KesuDoc& doc, const std::vector<Bytes>& parked_too = {}) {
    KesuDoc whole(DocOptions{PeerID(103)});
    ASSERT_TRUE(whole.import(doc.export_updates().value()).ok());
    ASSERT_EQ(whole.oplog_vv(), doc.oplog_vv());
    // The history is all there: the commits taken again add nothing to it.
    for (const Bytes& b : parked_too) ASSERT_TRUE(whole.import(b).ok());
    ASSERT_EQ(whole.oplog_vv(), doc.oplog_vv());
    ASSERT_EQ(whole.parked_changes(), doc.parked_changes());
    EXPECT_EQ(whole.get_deep_value(), doc.get_deep_value())
        << *replica_differential::differs("whole", doc.get_deep_value(), whole.get_deep_value());
    EXPECT_EQ(whole.get_text("t").get_richtext(), doc.get_text("t").get_richtext());
    EXPECT_EQ(whole.export_state_bytes(), doc.export_state_bytes());
  }
};

std::vector<std::unique_ptr<Replica>> three_replicas() {
  std::vector<std::unique_ptr<Replica>> reps;
  for (PeerID p : {PeerID(11), PeerID(5), PeerID(1) << 40})
    reps.push_back(std::make_unique<Replica>(p));
  return reps;
}

TEST(DiffModes, FastModesReadAsCheckoutOnRandomHistories) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    SeededChooser ch(seed);
    auto reps = three_replicas();
    // Per replica, the others' commits it took.
    std::vector<std::vector<Bytes>> taken(reps.size());
    for (int round = 0; round < 40; ++round) {
      const size_t w = ch.below(3);
      Replica& r = *reps[w];
      if (!ch.one_in(3)) {
        for (int k = 0, n = 1 + int(ch.below(3)); k < n; ++k) random_edit(r.doc, ch);
        r.doc.commit();
      } else {
        // Some of another replica's commits, so that later ones build on
        // concurrent work.
        const size_t from = ch.below(3);
        for (const Bytes& b : reps[from]->sent)
          if (from != w && ch.one_in(2)) {
            ASSERT_TRUE(r.doc.import(b).ok());
            taken[w].push_back(b);
          }
      }
    }
    std::vector<const Bytes*> blobs;
    for (const auto& r : reps)
      for (const Bytes& b : r->sent) blobs.push_back(&b);
    for (size_t i = blobs.size(); i > 1; --i) std::swap(blobs[i - 1], blobs[ch.below(uint32_t(i))]);

    Followers f;
    for (size_t i = 0; i < blobs.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_NO_FATAL_FAILURE(f.deliver(*blobs[i]));
    }
    EXPECT_GT(f.events, 0u);
    f.check_whole();
    // Every replica, including those that took others' commits on top of
    // their own edits (some of them parked for a missing dependency), reads
    // as a document that takes its history at once and then the same
    // commits.
    for (size_t r = 0; r < reps.size(); ++r) {
      SCOPED_TRACE("replica " + std::to_string(r));
      ASSERT_NO_FATAL_FAILURE(Followers::check_against_whole(reps[r]->doc, taken[r]));
    }
  }
}

// Commits delivered as they are made: most imports extend the followers'
// version along one chain (`Linear`), some bring a concurrent replica's
// work (`Import`), and the texts' trackers, left behind by the chains, must
// catch up for those. Text edits, marks and deletions dominate.
TEST(DiffModes, ChainImportsReadAsCheckoutWhileReplicasInterleave) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    SeededChooser ch(seed);
    auto reps = three_replicas();
    std::vector<size_t> delivered(reps.size(), 0);
    Followers f;
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE(round);
      const size_t w = ch.one_in(4) ? ch.below(3) : 0;
      Replica& r = *reps[w];
      if (!ch.one_in(5)) {
        for (int k = 0, n = 1 + int(ch.below(4)); k < n; ++k) random_edit(r.doc, ch);
        r.doc.commit();
      } else {
        // The writer takes in the others' work: its next commit merges it.
        for (const auto& other : reps)
          if (other.get() != &r) {
            for (const Bytes& b : other->sent) ASSERT_TRUE(r.doc.import(b).ok());
          }
      }
      for (; delivered[w] < r.sent.size(); ++delivered[w])
        ASSERT_NO_FATAL_FAILURE(f.deliver(r.sent[delivered[w]]));
    }
    EXPECT_GT(f.events, 0u);
    f.check_whole();
  }
}

// A replica that has only ever edited takes in a peer's edit made on top of
// its long history. Its trackers never replayed that history: the text and
// list trackers start at the import's start version instead, and replay the
// peer's ops alone. The events must be those of a replica whose trackers
// replayed everything, and later exchanges both ways must still converge.
TEST(DiffModes, AnImportIntoAnUnreplayedHistoryStartsItsTrackersThere) {
  KesuDoc a(DocOptions{PeerID(1)});
  auto text = a.get_text("t");
  auto list = a.get_list("l");
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(text.insert((size_t(i) * 7) % (text.len() + 1), "abcde").ok());
    if (i % 3 == 2) {
      ASSERT_TRUE(text.erase(size_t(i) % (text.len() - 2), 2).ok());
    }
    ASSERT_TRUE(list.insert((size_t(i) * 5) % (list.len() + 1), KesuValue(int64_t(i))).ok());
    a.commit();
  }
  const Bytes history = a.export_updates().value();
  // The peer's edit, made on all of it.
  KesuDoc b(DocOptions{PeerID(2)});
  ASSERT_TRUE(b.import(history).ok());
  ASSERT_TRUE(b.get_text("t").insert(300, "PEER").ok());
  ASSERT_TRUE(b.get_text("t").erase(10, 3).ok());
  ASSERT_TRUE(b.get_list("l").insert(50, KesuValue(int64_t(-1))).ok());
  ASSERT_TRUE(b.get_list("l").erase(7, 2).ok());
  b.commit();
  const Bytes edit = b.export_updates(a.oplog_vv()).value();
  // A replica with the same history whose trackers replayed it.
  KesuDoc warm(DocOptions{PeerID(3)});
  ASSERT_NO_FATAL_FAILURE(warm_up(warm, history));

  TextEvents cold_events, warm_events;
  a.subscribe_root(record_text_events(cold_events));
  warm.subscribe_root(record_text_events(warm_events));
  const size_t started = TEST_imports_on_started_trackers();
  ASSERT_TRUE(a.import(edit).ok());
  EXPECT_EQ(TEST_imports_on_started_trackers(), started + 1);
  ASSERT_TRUE(warm.import(edit).ok());
  EXPECT_EQ(TEST_imports_on_started_trackers(), started + 1);
  EXPECT_EQ(cold_events, warm_events);
  EXPECT_EQ(a.get_deep_value(), b.get_deep_value());
  EXPECT_EQ(a.export_state_bytes(), b.export_state_bytes());

  // Concurrent edits on both sides, exchanged both ways, converge; a
  // checkout back before the peer's edit reads as the history did there.
  ASSERT_TRUE(a.get_text("t").insert(0, "A").ok());
  ASSERT_TRUE(a.get_list("l").erase(0, 1).ok());
  a.commit();
  ASSERT_TRUE(b.get_text("t").insert(5, "B").ok());
  b.commit();
  ASSERT_TRUE(a.import(b.export_updates(a.oplog_vv()).value()).ok());
  ASSERT_TRUE(b.import(a.export_updates(b.oplog_vv()).value()).ok());
  EXPECT_EQ(a.get_deep_value(), b.get_deep_value());
  ASSERT_NO_FATAL_FAILURE(Followers::check_against_whole(a));
  KesuDoc old(DocOptions{PeerID(4)});
  ASSERT_TRUE(old.import(history).ok());
  ASSERT_TRUE(a.checkout(old.oplog_frontiers()).ok());
  EXPECT_EQ(a.get_deep_value(), old.get_deep_value());
  ASSERT_TRUE(a.checkout_to_latest().ok());
}

// A replica with a long history of its own takes in a peer's edits made
// beside its latest ones. Its trackers never replayed that history: the text
// and the list are diffed on trackers started where the two sides last met,
// which the replica's own edits push further back (one of them was made
// before it took in a third replica's work that the peer had seen). Events,
// state and later exchanges must be those of a replica whose trackers
// replayed everything, and a table of such forks, near and far, all agree.
TEST(DiffModes, AConcurrentImportIntoAnUnreplayedHistoryStartsWhereBothMet) {
  struct Case {
    const char* name;
    int history;       // commits before the fork
    int own_after;     // the replica's commits after it
    bool third_first;  // the replica edits before taking in the third's work
  };
  const Case cases[] = {
      {"near fork", 300, 2, false},
      {"own edit before the third's work", 300, 3, true},
      {"long own run", 300, 40, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KesuDoc a(DocOptions{PeerID(1)});
    auto edit = [](KesuDoc& d, int i) {
      auto t = d.get_text("t");
      auto l = d.get_list("l");
      ASSERT_TRUE(t.insert((size_t(i) * 7) % (t.len() + 1), "abcde").ok());
      if (i % 3 == 2) {
        ASSERT_TRUE(t.erase(size_t(i) % (t.len() - 2), 2).ok());
      }
      ASSERT_TRUE(l.insert((size_t(i) * 5) % (l.len() + 1), KesuValue(int64_t(i))).ok());
      if (i % 4 == 3) {
        ASSERT_TRUE(l.erase(size_t(i) % (l.len() - 1), 1).ok());
      }
      d.commit();
    };
    for (int i = 0; i < k.history; ++i) ASSERT_NO_FATAL_FAILURE(edit(a, i));
    const Bytes history = a.export_updates().value();
    // The third replica and the peer both start from the history; the peer
    // sees the third's work before it edits.
    KesuDoc c(DocOptions{PeerID(3)}), b(DocOptions{PeerID(2)});
    ASSERT_TRUE(c.import(history).ok());
    ASSERT_TRUE(b.import(history).ok());
    ASSERT_NO_FATAL_FAILURE(edit(c, 1000));
    const Bytes third = c.export_updates(a.oplog_vv()).value();
    ASSERT_TRUE(b.import(third).ok());
    ASSERT_TRUE(b.get_text("t").insert(40, "PEER").ok());
    ASSERT_TRUE(b.get_text("t").erase(3, 6).ok());
    ASSERT_TRUE(b.get_list("l").insert(20, KesuValue(int64_t(-1))).ok());
    ASSERT_TRUE(b.get_list("l").erase(2, 3).ok());
    b.commit();
    int next = k.history;
    if (k.third_first) {
      ASSERT_NO_FATAL_FAILURE(edit(a, next++));
    }
    ASSERT_TRUE(a.import(third).ok());
    for (int i = k.third_first ? 1 : 0; i < k.own_after; ++i)
      ASSERT_NO_FATAL_FAILURE(edit(a, next++));
    const Bytes peer = b.export_updates(a.oplog_vv()).value();
    // The same history, replayed whole by its trackers.
    KesuDoc warm(DocOptions{PeerID(4)});
    ASSERT_NO_FATAL_FAILURE(warm_up(warm, a.export_updates().value()));

    TextEvents cold_events, warm_events;
    a.subscribe_root(record_text_events(cold_events));
    warm.subscribe_root(record_text_events(warm_events));
    const size_t walks = TEST_start_version_diffs();
    ASSERT_TRUE(a.import(peer).ok());
    // The text and the list, each diffed from where both met.
    EXPECT_EQ(TEST_start_version_diffs(), walks + 2);
    ASSERT_TRUE(warm.import(peer).ok());
    EXPECT_EQ(TEST_start_version_diffs(), walks + 2);
    EXPECT_EQ(cold_events, warm_events);
    EXPECT_EQ(a.get_deep_value(), warm.get_deep_value());
    EXPECT_EQ(a.export_state_bytes(), warm.export_state_bytes());
    ASSERT_NO_FATAL_FAILURE(Followers::check_against_whole(a));

    // Both ways again, and back to the peer's own version.
    ASSERT_NO_FATAL_FAILURE(edit(a, next++));
    ASSERT_TRUE(b.get_text("t").insert(1, "B").ok());
    b.commit();
    ASSERT_TRUE(a.import(b.export_updates(a.oplog_vv()).value()).ok());
    ASSERT_TRUE(b.import(a.export_updates(b.oplog_vv()).value()).ok());
    EXPECT_EQ(a.get_deep_value(), b.get_deep_value());
    KesuDoc old(DocOptions{PeerID(5)});
    ASSERT_TRUE(old.import(history).ok());
    ASSERT_TRUE(old.import(third).ok());
    ASSERT_TRUE(a.checkout(old.oplog_frontiers()).ok());
    EXPECT_EQ(a.get_deep_value(), old.get_deep_value());
    ASSERT_TRUE(a.checkout_to_latest().ok());
  }
}

// Replicas that edit and take in each other's commits at random. Replica 0's
// trackers never replayed its history (it only edits and imports), so its
// imports of edits made beside its own diff from where both sides met, here
// however far back that is. A twin takes in the same blobs in the same
// order, replica 0's own commits included, with start versions off, so that
// its shared trackers replay everything: after every import both must have
// told their subscribers the same and read alike.
TEST(DiffModes, ImportsFromWhereBothMetTellWhatTheSharedTrackersTell) {
  size_t walked = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    SeededChooser ch(seed);
    auto reps = three_replicas();
    KesuDoc& cold = reps[0]->doc;
    KesuDoc twin(DocOptions{PeerID(77)});
    TextEvents cold_events, twin_events;
    cold.subscribe_root(record_text_events(cold_events));
    twin.subscribe_root(record_text_events(twin_events));
    auto twin_takes = [&twin](const Bytes& b) {
      const StartVersions was = TEST_set_start_versions(StartVersions::Off);
      const bool ok = twin.import(b).ok();
      TEST_set_start_versions(was);
      return ok;
    };
    // It edits first: an import into an empty document replays into the
    // shared trackers at no cost beyond the import's.
    random_edit(cold, ch);
    cold.commit();
    size_t own_given = 0;
    std::vector<Bytes> cold_took;
    // taken[w][from]: how many of `from`'s commits replica w took, in order.
    std::vector<std::vector<size_t>> taken(3, std::vector<size_t>(3, 0));
    for (int round = 0; round < 100; ++round) {
      SCOPED_TRACE(round);
      const size_t w = ch.below(3);
      Replica& r = *reps[w];
      if (!ch.one_in(3)) {
        for (int k = 0, n = 1 + int(ch.below(3)); k < n; ++k) random_edit(r.doc, ch);
        r.doc.commit();
        continue;
      }
      const size_t from = (w + 1 + ch.below(2)) % 3;
      const auto& blobs = reps[from]->sent;
      const size_t until = std::min(blobs.size(), taken[w][from] + 1 + ch.below(4));
      if (w == 0) {
        for (; own_given < reps[0]->sent.size(); ++own_given)
          ASSERT_TRUE(twin_takes(reps[0]->sent[own_given]));
        cold_events.clear();
        twin_events.clear();
      }
      for (size_t& k = taken[w][from]; k < until; ++k) {
        const size_t before = TEST_start_version_diffs();
        const StartVersions was =
            TEST_set_start_versions(w == 0 ? StartVersions::Always : StartVersions::Near);
        const bool ok = r.doc.import(blobs[k]).ok();
        TEST_set_start_versions(was);
        ASSERT_TRUE(ok);
        if (w != 0) continue;
        cold_took.push_back(blobs[k]);
        walked += TEST_start_version_diffs() - before;
        ASSERT_TRUE(twin_takes(blobs[k]));
        EXPECT_EQ(cold_events, twin_events);
        EXPECT_EQ(cold.get_deep_value(), twin.get_deep_value())
            << *replica_differential::differs("twin", cold.get_deep_value(), twin.get_deep_value());
        cold_events.clear();
        twin_events.clear();
      }
    }
    ASSERT_NO_FATAL_FAILURE(Followers::check_against_whole(cold, cold_took));
  }
  EXPECT_GT(walked, 0u);
}

}  // namespace diff_modes_property_test
}  // namespace kesu
