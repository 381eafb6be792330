// Replicas of one document that edit at random and exchange their commits in
// random delivery orders, for the convergence tests of the document's
// containers. Each test brings its own random edit and checks of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "kesu/doc/kesu_doc.h"

namespace kesu::replica_test_rig {

// A document that keeps every update blob it commits, as a peer would send it.
struct Replica {
  KesuDoc doc;
  std::vector<Bytes> sent;
  explicit Replica(PeerID p) : doc(DocOptions{p, {}, 1000, 1 << 16, true}) {
    doc.subscribe_local_update([this](const Bytes& b) {
      sent.push_back(b);
      return true;
    });
  }
};

// Three replicas, the last with a peer id above 32 bits.
inline std::vector<std::unique_ptr<Replica>> three_replicas() {
  std::vector<std::unique_ptr<Replica>> reps;
  for (PeerID p : {PeerID(11), PeerID(5), PeerID(1) << 40})
    reps.push_back(std::make_unique<Replica>(p));
  return reps;
}

using Edit = std::function<void(KesuDoc&, std::mt19937&)>;
using History = std::vector<std::pair<Frontiers, KesuValue>>;

// `steps` rounds in which a random replica either commits one to three
// random edits, or imports some of another replica's commits in a random
// order (changes whose dependencies are missing wait until those arrive).
// `history` gets the versions replica 0 showed, with their values. Stops
// early on a fatal failure: the caller checks HasFatalFailure().
inline void run_random_steps(std::vector<std::unique_ptr<Replica>>& reps, std::mt19937& rng,
                             int steps, const Edit& edit, History& history) {
  for (int step = 0; step < steps; ++step) {
    size_t r = rng() % 3;
    if (rng() % 3) {
      for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) {
        edit(reps[r]->doc, rng);
        if (::testing::Test::HasFatalFailure()) return;
      }
      reps[r]->doc.commit();
      if (r == 0)
        history.emplace_back(reps[0]->doc.state_frontiers(), reps[0]->doc.get_deep_value());
    } else {
      size_t from = (r + 1 + rng() % 2) % 3;
      std::vector<Bytes> blobs = reps[from]->sent;
      std::shuffle(blobs.begin(), blobs.end(), rng);
      blobs.resize(blobs.size() / 2 + rng() % (blobs.size() / 2 + 1));
      for (const auto& b : blobs) {
        auto imported = reps[r]->doc.import(b);
        ASSERT_TRUE(imported.ok()) << "replica " << r << ": " << imported.error().message();
      }
    }
  }
}

// Every replica takes what it lacks from every other, twice over.
inline void exchange_everything(std::vector<std::unique_ptr<Replica>>& reps) {
  for (int round = 0; round < 2; ++round)
    for (auto& to : reps)
      for (auto& from : reps) {
        if (to == from) continue;
        auto blob = from->doc.export_updates(to->doc.oplog_vv());
        ASSERT_TRUE(blob.ok());
        ASSERT_TRUE(to->doc.import(*blob).ok());
      }
}

}  // namespace kesu::replica_test_rig
