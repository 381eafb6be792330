// DueHeap: (due key, id) items, earliest first, for tables that take what
// falls due from the front. A binary min-heap in one vector: a push is
// amortised free of allocation, which an ordered tree of nodes is not, and
// that cost lands on every message sent.
//
// Removal is lazy. The owner never takes an item out when its entry changes
// or goes; it pushes the new key instead, and every read asks the owner
// whether an item is still live (`live(key, id)`: the entry exists and still
// has that key). Dead items are dropped when they reach the front, and the
// whole heap is rebuilt from its live items (which also folds duplicates)
// once it holds more than twice as many items as the owner has entries, so
// its size stays within a constant factor of the table's.
//
// REQUIRES: Key and Id are totally ordered; `live` is a pure function of
// the owner's table at the time of the call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace brenvik {

template <class Key, class Id>
class DueHeap {
 public:
  struct Item {
    Key key;
    Id id;
    bool operator==(const Item&) const = default;
    bool operator<(const Item& o) const { return key != o.key ? key < o.key : id < o.id; }
  };

  // Adds an item. When the heap holds more than twice `live_count` (the
  // owner's entries) plus a margin, it is rebuilt from its live items first.
  template <class Live>
  void push(Key key, const Id& id, size_t live_count, const Live& live) {
    if (items_.size() >= 2 * live_count + kSlack) compact(live);
    items_.push_back(Item{std::move(key), id});
    std::push_heap(items_.begin(), items_.end(), later_);
  }

  // The earliest live item, dropping the dead ones before it; null when
  // there is none. Lives until the next change to the heap.
  template <class Live>
  const Item* front(const Live& live) {
    drop_dead_front(live);
    return items_.empty() ? nullptr : &items_.front();
  }
  // REQUIRES: front() returned an item since the last change.
  void pop() {
    std::pop_heap(items_.begin(), items_.end(), later_);
    items_.pop_back();
  }
  // Drops dead items from the front only; cheap after removals.
  template <class Live>
  void drop_dead_front(const Live& live) {
    while (!items_.empty() && !live(items_.front().key, items_.front().id)) pop();
  }

  // The live items with key <= `cut`, earliest first and each once. Visits
  // only the items at or before the cut (and their direct children), so an
  // idle call costs nothing however many items are held.
  template <class Live>
  std::vector<Item> due(const Key& cut, const Live& live) const {
    std::vector<Item> out;
    if (items_.empty() || cut < items_.front().key) return out;
    std::vector<size_t> stack{0};
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      const Item& item = items_[i];
      if (cut < item.key) continue;  // the heap order puts its subtree later still
      if (live(item.key, item.id)) out.push_back(item);
      for (size_t c = 2 * i + 1; c <= 2 * i + 2 && c < items_.size(); ++c) stack.push_back(c);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // Every live item, earliest first and each once (inspection and tests).
  template <class Live>
  std::vector<Item> live_items(const Live& live) const {
    std::vector<Item> out;
    for (const Item& item : items_)
      if (live(item.key, item.id)) out.push_back(item);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // Keeps only the live items, each once. A sorted vector is a valid heap.
  template <class Live>
  void compact(const Live& live) {
    std::erase_if(items_, [&](const Item& item) { return !live(item.key, item.id); });
    std::sort(items_.begin(), items_.end());
    items_.erase(std::unique(items_.begin(), items_.end()), items_.end());
  }

  void clear() { items_.clear(); }
  // Items held, dead ones included.
  size_t size() const { return items_.size(); }

 private:
  static constexpr size_t kSlack = 64;
  struct Later {
    bool operator()(const Item& a, const Item& b) const { return b < a; }
  };
  Later later_;
  std::vector<Item> items_;
};

}  // namespace brenvik
