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
// After every delivery all three must read alike; and a document that takes
// the whole history at once from nothing must read as they do at the end.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "replica_differential.h"

namespace kesu {
namespace diff_modes_property_test {

using replica_differential::random_edit;
using replica_differential::Replica;
using replica_differential::SeededChooser;

TEST(DiffModes, FastModesReadAsCheckoutOnRandomHistories) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    SeededChooser ch(seed);
    std::vector<std::unique_ptr<Replica>> reps;
    for (PeerID p : {PeerID(11), PeerID(5), PeerID(1) << 40})
      reps.push_back(std::make_unique<Replica>(p));
    for (int round = 0; round < 40; ++round) {
      Replica& r = *reps[ch.below(3)];
      if (!ch.one_in(3)) {
        for (int k = 0, n = 1 + int(ch.below(3)); k < n; ++k) random_edit(r.doc, ch);
        r.doc.commit();
      } else {
        // Some of another replica's commits, so that later ones build on
        // concurrent work.
        const Replica& from = *reps[ch.below(3)];
        for (const Bytes& b : from.sent)
          if (&from != &r && ch.one_in(2)) ASSERT_TRUE(r.doc.import(b).ok());
      }
    }
    std::vector<const Bytes*> blobs;
    for (const auto& r : reps)
      for (const Bytes& b : r->sent) blobs.push_back(&b);
    for (size_t i = blobs.size(); i > 1; --i) std::swap(blobs[i - 1], blobs[ch.below(uint32_t(i))]);

    KesuDoc fast(DocOptions{PeerID(100)}), plain(DocOptions{PeerID(101)}),
        checkout(DocOptions{PeerID(102)});
    size_t events = 0;
    fast.subscribe_root([&](const SubscriberEvent&) {
      ++events;
      return true;
    });
    for (size_t i = 0; i < blobs.size(); ++i) {
      SCOPED_TRACE(i);
      const Frontiers before = checkout.state_frontiers();
      ASSERT_TRUE(fast.import(*blobs[i]).ok());
      ASSERT_TRUE(plain.import(*blobs[i]).ok());
      ASSERT_TRUE(checkout.import(*blobs[i]).ok());
      ASSERT_TRUE(checkout.checkout(before).ok());
      ASSERT_TRUE(checkout.checkout_to_latest().ok());
      const KesuValue want = checkout.get_deep_value();
      ASSERT_EQ(fast.get_deep_value(), want) << fast.get_deep_value().debug() << "\n"
                                             << want.debug();
      ASSERT_EQ(plain.get_deep_value(), want);
    }
    EXPECT_GT(events, 0u);
    KesuDoc whole(DocOptions{PeerID(103)});
    ASSERT_TRUE(whole.import(fast.export_updates().value()).ok());
    EXPECT_EQ(whole.get_deep_value(), fast.get_deep_value());
    EXPECT_EQ(whole.export_state_bytes(), fast.export_state_bytes());
  }
}

}  // namespace diff_modes_property_test
}  // namespace kesu
