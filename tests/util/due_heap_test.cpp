#include "util/due_heap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace brenvik {
namespace {

// The owner's table: id -> its current key. An item is live while the id
// still has that key.
struct Table {
  std::map<int, int> key_of;
  bool live(int key, int id) const {
    auto it = key_of.find(id);
    return it != key_of.end() && it->second == key;
  }
  std::set<std::pair<int, int>> ordered() const {
    std::set<std::pair<int, int>> s;
    for (auto [id, key] : key_of) s.emplace(key, id);
    return s;
  }
};

using Heap = DueHeap<int, int>;

std::vector<std::pair<int, int>> pairs(const std::vector<Heap::Item>& items) {
  std::vector<std::pair<int, int>> out;
  for (const Heap::Item& i : items) out.emplace_back(i.key, i.id);
  return out;
}

// Random changes (new keys, re-keys to the same or another key, removals)
// checked after each step against an ordered set of the table: the due
// items up to every cut, the whole live content, and that dead items do not
// pile up beyond the compaction bound.
TEST(DueHeapTest, MatchesAnOrderedSetOfTheTableThroughRandomChanges) {
  std::mt19937 rng(77);
  Table table;
  Heap heap;
  auto live = [&](int key, int id) { return table.live(key, id); };
  for (int step = 0; step < 4000; ++step) {
    const int id = int(rng() % 50);
    switch (rng() % 4) {
      case 0:
      case 1: {  // a new or changed key; sometimes the same key again
        const int key = int(rng() % 100);
        table.key_of[id] = key;
        heap.push(key, id, table.key_of.size(), live);
        break;
      }
      case 2:
        table.key_of.erase(id);
        heap.drop_dead_front(live);
        break;
      case 3: {  // take everything due up to a cut from the front
        const int cut = int(rng() % 100);
        while (const Heap::Item* f = heap.front(live)) {
          if (f->key > cut) break;
          ASSERT_EQ(table.ordered().begin()->first, f->key) << step;
          ASSERT_EQ(table.ordered().begin()->second, f->id) << step;
          table.key_of.erase(f->id);
          heap.pop();
        }
        break;
      }
    }
    const auto model = table.ordered();
    const std::vector<std::pair<int, int>> all(model.begin(), model.end());
    ASSERT_EQ(pairs(heap.live_items(live)), all) << step;
    const int cut = int(rng() % 110) - 5;
    std::vector<std::pair<int, int>> want;
    for (auto kv : model)
      if (kv.first <= cut) want.push_back(kv);
    ASSERT_EQ(pairs(heap.due(cut, live)), want) << "step " << step << " cut " << cut;
    ASSERT_LE(heap.size(), 2 * table.key_of.size() + 65) << step;
  }
}

TEST(DueHeapTest, AnItemPushedTwiceWithTheSameKeyIsReportedOnce) {
  Table table;
  Heap heap;
  auto live = [&](int key, int id) { return table.live(key, id); };
  table.key_of[1] = 5;
  heap.push(5, 1, 1, live);
  heap.push(5, 1, 1, live);
  const std::vector<std::pair<int, int>> once{{5, 1}};
  EXPECT_EQ(pairs(heap.due(5, live)), once);
  EXPECT_TRUE(heap.due(4, live).empty());
}

}  // namespace
}  // namespace brenvik
