// Checkouts whose lists, texts and movable lists are diffed by trackers
// started at the common ancestor of the two versions (the document's trackers cold), against
// the same checkouts diffed by replaying each container's whole history.
// Three peers edit every container kind at random (text with marks and
// deletions, list, movable list with moves and sets, map, tree) and exchange
// their commits; then, for random pairs of versions, a document checks out
// one and then the other and comes back to the latest, once on each road,
// from cold trackers both times. Every checkout must tell the subscriber the
// same events and leave the same state on both roads. It runs on a replica,
// whose own deletes are known to name their targets truly (the elements
// such a delete removed can be brought back by name), and on a document
// that took the whole history from the others: its deletes are known true
// only once a whole-history replay has checked them, and until then
// brought-back elements send the container down the whole-history road.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kesu/diff/diff_calculator.h"
#include "kesu/state/doc_state.h"
#include "replica_differential.h"

namespace kesu {
namespace checkout_start_version_test {

using replica_differential::random_edit;
using replica_differential::Replica;
using replica_differential::SeededChooser;

// What a checkout told and left: its events (sorted: the order of the
// containers in one event carries no meaning), the deep value and the
// styled text of "t".
std::string reading(KesuDoc& d, std::vector<std::string>& events) {
  std::sort(events.begin(), events.end());
  std::string out;
  for (const std::string& e : events) out += e + "\n";
  events.clear();
  out += d.get_deep_value().debug() + "\n";
  for (const TextSpan& s : d.get_text("t").get_richtext()) {
    out += "[" + s.text;
    for (const auto& [k, v] : s.attributes) out += " " + k + "=" + v.debug();
    out += "]";
  }
  return out;
}

struct Recorded {
  std::vector<std::string> events;
  explicit Recorded(KesuDoc& d) {
    d.subscribe_root([this](const SubscriberEvent& ev) {
      for (const ContainerEvent* e : ev.events) {
        std::string s = e->id.to_string() + ": ";
        if (const auto* t = std::get_if<TextDelta>(&e->diff.get()))
          s += t->debug();
        else if (const auto* l = std::get_if<ListDelta>(&e->diff.get()))
          s += l->debug();
        else
          s += "(other)";
        events.push_back(std::move(s));
      }
      return true;
    });
  }
};

// Checks `d` out to `a`, then `b`, then back to the latest version, from
// cold trackers, on the road chosen; the reading after each step.
std::vector<std::string> walk(KesuDoc& d, Recorded& rec, const Frontiers& a, const Frontiers& b,
                              bool from_start) {
  TEST_set_start_versions(from_start ? StartVersions::Always : StartVersions::Off);
  d.release_diff_trackers();
  std::vector<std::string> out;
  rec.events.clear();
  for (const Frontiers* f : {&a, &b}) {
    auto r = d.checkout(*f);
    out.push_back(r.ok() ? reading(d, rec.events) : "error: " + r.error().message());
  }
  auto r = d.checkout_to_latest();
  out.push_back(r.ok() ? reading(d, rec.events) : "error: " + r.error().message());
  return out;
}

TEST(CheckoutStartVersion, BothRoadsTellTheSameOnRandomHistories) {
  const StartVersions was = TEST_set_start_versions(StartVersions::Always);
  const size_t diffs_before = TEST_start_version_diffs();
  const size_t named_before = TEST_start_version_named_runs();
  const size_t movable_before = TEST_start_version_movable_diffs();
  const size_t moves_before = TEST_start_version_named_moves();
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SeededChooser ch(seed);
    std::vector<std::unique_ptr<Replica>> reps;
    for (PeerID p = 1; p <= 3; ++p) reps.push_back(std::make_unique<Replica>(p));
    std::vector<Frontiers> seen;
    for (int step = 0; step < 45; ++step) {
      Replica& r = *reps[ch.below(3)];
      if (ch.below(3) != 0) {
        for (int k = 0, n = 1 + int(ch.below(3)); k < n; ++k) random_edit(r.doc, ch);
        r.doc.commit();
      } else {
        Replica& from = *reps[ch.below(3)];
        if (&from != &r) {
          auto blob = from.doc.export_blob(ExportMode::updates(r.doc.oplog_vv()));
          ASSERT_TRUE(blob.ok());
          ASSERT_TRUE(r.doc.import(*blob).ok());
        }
      }
      if (!reps[0]->doc.oplog_frontiers().empty()) seen.push_back(reps[0]->doc.oplog_frontiers());
    }
    ASSERT_FALSE(seen.empty());
    KesuDoc& own = reps[0]->doc;
    KesuDoc taken(DocOptions{PeerID(9)});
    auto all = own.export_blob(ExportMode::updates({}));
    ASSERT_TRUE(all.ok());
    ASSERT_TRUE(taken.import(*all).ok());
    Recorded own_rec(own), taken_rec(taken);
    for (int pair = 0; pair < 8; ++pair) {
      const Frontiers& a = seen[ch.below(uint32_t(seen.size()))];
      const Frontiers& b = seen[ch.below(uint32_t(seen.size()))];
      SCOPED_TRACE("from " + frontiers_debug(a) + " to " + frontiers_debug(b));
      EXPECT_EQ(walk(own, own_rec, a, b, true), walk(own, own_rec, a, b, false));
      EXPECT_EQ(walk(taken, taken_rec, a, b, true), walk(taken, taken_rec, a, b, false));
    }
  }
  // The road under test was taken, and brought elements back by name.
  EXPECT_GT(TEST_start_version_diffs(), diffs_before);
  EXPECT_GT(TEST_start_version_named_runs(), named_before);
  // Movable lists too, bringing back items that moves took away.
  EXPECT_GT(TEST_start_version_movable_diffs(), movable_before);
  EXPECT_GT(TEST_start_version_named_moves(), moves_before);
  TEST_set_start_versions(was);
}

// A checkout back across moves brings back the list items the moves took
// away, named by where the history placed the element: its insert, or the
// item an earlier move made. Both roads tell the same, from cold trackers,
// and the started one names the items by the moves.
TEST(CheckoutStartVersion, MovesOfAMovableListAreUndoneByName) {
  const StartVersions was = TEST_set_start_versions(StartVersions::Always);
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> moves;  // (from, to), one commit each
    size_t back;                                   // commits to go back
  } cases[] = {
      {"one move undone", {{2, 0}}, 1},
      {"the second of two moves of one element undone", {{2, 0}, {0, 3}}, 1},
      {"both moves undone", {{2, 0}, {0, 3}}, 2},
      {"moves of two elements, the later undone", {{1, 3}, {0, 2}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KesuDoc doc(DocOptions{PeerID(1)});
    auto ml = doc.get_movable_list("ml");
    for (int64_t v = 0; v < 4; ++v) ASSERT_TRUE(ml.insert(size_t(v), KesuValue(v)).ok());
    doc.commit();
    std::vector<Frontiers> versions{doc.oplog_frontiers()};
    for (const auto& [from, to] : c.moves) {
      ASSERT_TRUE(ml.move(from, to).ok());
      doc.commit();
      versions.push_back(doc.oplog_frontiers());
    }
    const Frontiers& latest = versions.back();
    const Frontiers& earlier = versions[versions.size() - 1 - c.back];
    Recorded rec(doc);
    const size_t movable_before = TEST_start_version_movable_diffs();
    const size_t named_before = TEST_start_version_named_moves();
    const auto started = walk(doc, rec, latest, earlier, true);
    EXPECT_GT(TEST_start_version_movable_diffs(), movable_before);
    EXPECT_GT(TEST_start_version_named_moves(), named_before);
    EXPECT_EQ(started, walk(doc, rec, latest, earlier, false));
  }
  TEST_set_start_versions(was);
}

}  // namespace checkout_start_version_test
}  // namespace kesu
