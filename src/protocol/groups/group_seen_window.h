// The group layer's window of message ids already taken: each id with the
// monotonic time it was recorded. Pruning drops entries past their lifetime
// and then, above the limit, the oldest until the limit holds.
//
// Ids are also kept in recording order, so pruning pops from the front
// instead of scanning the window: once the window is full, every receive
// prunes, and a scan of 10,000 entries per message would cost more than
// decrypting it. Times are recorded from one monotonic clock, so recording
// order is age order; an entry erased or recorded again leaves a stale
// copy in the order, skipped when it reaches the front; the order is rebuilt
// from the live entries when stale copies outnumber them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/clock.h"

namespace brenvik {

class GroupSeenWindow {
 public:
  bool contains(const std::string& id) const { return at_.contains(id); }
  size_t size() const { return at_.size(); }
  bool empty() const { return at_.empty(); }
  const std::unordered_map<std::string, MonoTime>& entries() const { return at_; }

  // REQUIRES: `now` is not earlier than any time recorded before.
  void record(const std::string& id, MonoTime now) {
    auto [it, fresh] = at_.try_emplace(id, now);
    if (!fresh) {
      if (it->second == now) return;
      it->second = now;
    }
    order_.emplace_back(now, id);
    if (order_.size() > kSweepFloor && order_.size() > 2 * at_.size()) sweep();
  }

  void erase(const std::string& id) { at_.erase(id); }

  // Drops every entry for which `aged(recorded_at)` holds, then the oldest
  // entries until at most `limit` remain. `aged` must be monotone in the
  // time: true for a time, true for every earlier one.
  template <typename Aged>
  void prune(Aged&& aged, size_t limit) {
    while (!order_.empty()) {
      const auto& [at, id] = order_.front();
      auto it = at_.find(id);
      const bool live = it != at_.end() && it->second == at;
      if (live) {
        if (!aged(at) && at_.size() <= limit) break;
        at_.erase(it);
      }
      order_.pop_front();
    }
  }

 private:
  // Stale copies are swept only past this many, so a small window never
  // pays for a sweep.
  static constexpr size_t kSweepFloor = 1024;

  // Rebuilds the order from the live entries alone.
  void sweep() {
    order_.clear();
    for (const auto& [id, at] : at_) order_.emplace_back(at, id);
    std::sort(order_.begin(), order_.end());
  }

  std::unordered_map<std::string, MonoTime> at_;
  std::deque<std::pair<MonoTime, std::string>> order_;
};

}  // namespace brenvik
