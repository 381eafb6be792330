// Replicas that pass each other small ranges of changes, as a replay of a
// concurrent editing trace does: each edit builds on the editor's own latest
// version joined with what another replica showed at some earlier step, so
// imports land on states that went on without them, depend on older changes
// of other peers, or extend the state along one chain. Every replica must
// end with the text that one document importing the whole history shows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

TEST(KesuExchangeReplay, SmallRangeExchangesEndAsOneImport) {
  const ExchangeCase cases[] = {
      {1, 2, 400, 4},  // two replicas taking turns, mostly concurrent
      {2, 3, 400, 2},  // three, long runs of own commits between exchanges
      {3, 3, 300, 8},  // every edit takes in something older of another
      {4, 4, 300, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    std::mt19937 rng(c.seed);
    std::vector<KesuDoc> docs;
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
        ASSERT_TRUE(docs[a].import(*blob).ok());
      }
      ASSERT_EQ(docs[a].oplog_vv(), target);
      edit_at_random(texts[a], rng);
      if (HasFatalFailure()) return;
      docs[a].commit();
      seen.push_back(docs[a].oplog_vv());
    }
    KesuDoc whole(DocOptions{PeerID(1000)});
    for (auto& d : docs) ASSERT_TRUE(whole.import(d.export_updates().value()).ok());
    const std::string expect = whole.get_text("text").to_string();
    for (size_t a = 0; a < c.agents; ++a) {
      for (size_t b = 0; b < c.agents; ++b)
        if (b != a)
          ASSERT_TRUE(docs[a].import(docs[b].export_updates(docs[a].oplog_vv()).value()).ok());
      EXPECT_EQ(texts[a].to_string(), expect) << "replica " << a;
    }
  }
}

// Two replicas taking turns as above; records every replica's text after
// each step and every replica's snapshot at the end.
void exchange_and_record(unsigned seed, std::vector<std::string>& texts_seen,
                         std::vector<std::vector<uint8_t>>& snapshots) {
  std::mt19937 rng(seed);
  std::vector<KesuDoc> docs;
  for (size_t a = 0; a < 2; ++a) docs.emplace_back(DocOptions{PeerID(a + 1)});
  std::vector<TextHandler> texts;
  for (auto& d : docs) texts.push_back(d.get_text("text"));
  std::vector<VersionVector> seen;
  for (int step = 0; step < 300; ++step) {
    const size_t a = rng() % 2;
    VersionVector target = docs[a].oplog_vv();
    if (!seen.empty() && rng() % 2 == 0)
      for (const auto& [p, end] : seen[rng() % seen.size()].entries())
        if (end > target.get(p)) target.set(p, end);
    for (const auto& [p, end] : target.entries()) {
      const Counter had = docs[a].oplog_vv().get(p);
      if (had >= end) continue;
      auto blob = docs[size_t(p - 1)].export_updates_range(VersionVector{{p, had}},
                                                           VersionVector{{p, end}});
      ASSERT_TRUE(blob.ok());
      ASSERT_TRUE(docs[a].import(*blob).ok());
    }
    texts_seen.push_back(texts[a].to_string());
    edit_at_random(texts[a], rng, true);
    if (::testing::Test::HasFatalFailure()) return;
    docs[a].commit();
    seen.push_back(docs[a].oplog_vv());
  }
  for (auto& d : docs) {
    auto snap = d.export_snapshot();
    ASSERT_TRUE(snap.ok());
    snapshots.emplace_back(snap->begin(), snap->end());
  }
}

// An import's diff takes the new ops' text from the ops; the arena's own
// lookup must give the same texts at every step and the same snapshots.
TEST(KesuExchangeReplay, ImportTextFromOpsMatchesArenaLookup) {
  for (unsigned seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<std::string> fast_texts, slow_texts;
    std::vector<std::vector<uint8_t>> fast_snaps, slow_snaps;
    exchange_and_record(seed, fast_texts, fast_snaps);
    TEST_set_known_import_text(false);
    exchange_and_record(seed, slow_texts, slow_snaps);
    TEST_set_known_import_text(true);
    if (HasFatalFailure()) return;
    EXPECT_EQ(fast_texts, slow_texts);
    EXPECT_EQ(fast_snaps, slow_snaps);
  }
}

}  // namespace
}  // namespace kesu
