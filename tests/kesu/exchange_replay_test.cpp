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

#include "kesu/doc/kesu_doc.h"

namespace kesu {
namespace {

void edit_at_random(TextHandler& text, std::mt19937& rng) {
  const size_t len = text.len();
  if (len > 0 && rng() % 3 == 0) {
    const size_t at = rng() % len;
    ASSERT_TRUE(text.erase(at, std::min<size_t>(1 + rng() % 4, len - at)).ok());
    return;
  }
  std::string s;
  for (size_t i = 0, n = 1 + rng() % 5; i < n; ++i) s.push_back(char('a' + rng() % 26));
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

}  // namespace
}  // namespace kesu
