// A cache of at most a fixed number of entries that forgets its oldest entry
// to make room for a new one. For remembering results that are only slower
// to recompute, never for state: a miss must always be acceptable.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <utility>

namespace brenvik::nostr {

// Ordered by key, so lookups cost O(log n) comparisons whatever keys a peer
// chooses (no hash flooding). Not thread-safe: the owner locks it.
template <typename Key, typename Value>
class BoundedCache {
 public:
  // A capacity of 0 keeps nothing.
  explicit BoundedCache(size_t capacity) : capacity_(capacity) {}
  BoundedCache(const BoundedCache&) = delete;
  BoundedCache& operator=(const BoundedCache&) = delete;

  // The value under `key`, or nullptr. The pointer lives until the next
  // insert() or clear().
  const Value* find(const Key& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  // Stores `value` under `key`, replacing an existing value in place (its
  // age is kept); when full, the oldest entry is dropped first.
  void insert(const Key& key, Value value) {
    if (capacity_ == 0) return;
    if (auto it = map_.find(key); it != map_.end()) {
      it->second = std::move(value);
      return;
    }
    if (map_.size() >= capacity_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(map_.emplace(key, std::move(value)).first);
  }

  void clear() {
    order_.clear();
    map_.clear();
  }
  size_t size() const { return map_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
  std::map<Key, Value> map_;
  // Insertion order; std::map iterators stay valid until their entry goes.
  std::deque<typename std::map<Key, Value>::iterator> order_;
};

}  // namespace brenvik::nostr
