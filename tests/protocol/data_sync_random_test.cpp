// Three devices of one group space make seeded random edits (map, list,
// text, counter, create, remove) while frames are shuffled, dropped and
// duplicated; once the system is quiet every device holds the same
// documents, and so does a fourth device caught up from nothing.
// BRENVIK_DATA_SYNC_SEED=<n> replays one seed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "data_sync_rig.h"

namespace data_sync_random_test {

using namespace data_sync_rig;

constexpr const char* kSpace = "G";

void random_op(Device& d, std::mt19937_64& rng) {
  const std::string doc = "d" + std::to_string(rng() % 5);
  auto& layer = *d.layer;
  switch (rng() % 9) {
    case 0:
      // Also a name removed before: created again, it reaches the peers.
      (void)layer.create_doc(kSpace, doc);
      break;
    case 1:
      (void)layer.map_set(kSpace, doc, "m", "k" + std::to_string(rng() % 3),
                          DataValue{DataValue::Int{int64_t(rng() % 100)}});
      break;
    case 2:
      (void)layer.list_push(kSpace, doc, "l", DataValue{DataValue::Int{int64_t(rng() % 100)}});
      break;
    case 3: {
      auto text = layer.text_value(kSpace, doc, "t");
      const uint64_t len = text.ok() ? text->size() : 0;
      (void)layer.text_insert(kSpace, doc, "t", rng() % (len + 1),
                              std::string(1, char('a' + rng() % 26)));
      break;
    }
    case 4:
      (void)layer.counter_increment(kSpace, doc, "c", double(rng() % 4) / 2);
      break;
    case 5:
      if (rng() % 4 == 0) (void)layer.remove_doc(kSpace, doc);
      break;
    default:
      (void)layer.flush(kSpace, doc);
      break;
  }
}

// Reliable delivery, offers between every pair, until nothing moves.
void quiesce(Net& net) {
  net.drop = 0;
  net.duplicate = 0;
  net.shuffle = false;
  for (int round = 0; round < 8; ++round) {
    for (auto& d : net.devices) d->layer->flush_all();
    net.run();
    net.tick(std::chrono::seconds(31));
    net.run();
    for (auto& d : net.devices)
      for (auto& other : net.devices)
        if (d != other) d->sync->offer_versions_to_member(kSpace, other->id, "peer_rediscovered");
    net.run();
  }
}

void run_seed(uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Net net;
  net.rng.seed(seed);
  for (const char* id : {"A", "B", "C"}) net.add(id);
  net.befriend_all();
  net.make_group(kSpace);
  std::mt19937_64 rng(seed);
  net.shuffle = true;
  net.drop = 0.1;
  net.duplicate = 0.1;
  for (int step = 0; step < 200; ++step) {
    random_op(*net.devices[rng() % 3], rng);
    if (rng() % 3 == 0) net.run(rng() % 6);
    if (rng() % 10 == 0) net.tick(std::chrono::seconds(1 + rng() % 5));
  }
  quiesce(net);
  const auto a = net.devices[0]->contents(kSpace);
  if (std::getenv("BRENVIK_DATA_SYNC_DEBUG"))
    for (auto& d : net.devices)
      for (const auto& [doc, json] : d->contents(kSpace))
        std::printf("%s %s %s %s\n", d->id.c_str(), doc.c_str(),
                    d->layer->doc_version(kSpace, doc).value_or("?").c_str(), json.c_str());
  EXPECT_EQ(net.devices[1]->contents(kSpace), a);
  EXPECT_EQ(net.devices[2]->contents(kSpace), a);

  // A fresh device joins and catches up from nothing.
  Device& fresh = net.add("D");
  net.befriend_all();
  net.make_group(kSpace);
  fresh.sync->offer_versions_to_member(kSpace, "A", "group_joined");
  net.run();
  quiesce(net);
  EXPECT_EQ(fresh.contents(kSpace), net.devices[0]->contents(kSpace));
  EXPECT_EQ(net.devices[0]->contents(kSpace), a);
}

TEST(DataSyncThreeDevices, SeededRandomEditsConverge) {
  if (const char* s = std::getenv("BRENVIK_DATA_SYNC_SEED")) {
    run_seed(std::strtoull(s, nullptr, 10));
    return;
  }
  for (uint64_t seed : {1u, 2u, 3u, 4u}) run_seed(seed);
}

}  // namespace data_sync_random_test
