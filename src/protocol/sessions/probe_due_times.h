// ProbeDueTimes: per peer, the UTC time before which no confirmation probe
// goes to that peer. Besides the table it keeps what lets the probe scan
// tell, without walking the table, that nothing is due: a floor that no
// entry lies below, and a count of the peers put in or taken out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "protocol/sessions/welcome_lifecycle.h"

namespace brenvik {

class ProbeDueTimes {
 public:
  using Map = std::map<std::string, UnixTime>;

  const Map& entries() const { return due_; }
  bool empty() const { return due_.empty(); }
  size_t size() const { return due_.size(); }
  bool contains(const std::string& peer) const { return due_.contains(peer); }
  // The peer's time, or nullptr. The pointer lives until the next change.
  const UnixTime* find(const std::string& peer) const {
    auto it = due_.find(peer);
    return it == due_.end() ? nullptr : &it->second;
  }

  // Sets the peer's time, inserting the peer when absent.
  void set(const std::string& peer, UnixTime at) {
    auto [it, inserted] = due_.insert_or_assign(peer, at);
    key_changes_ += inserted;
    lower_floor(at);
  }
  // Moves the peer's time to `at` when that is later; inserts `at` when the
  // peer is absent.
  void raise_to(const std::string& peer, UnixTime at) {
    auto [it, inserted] = due_.try_emplace(peer, at);
    if (inserted) {
      ++key_changes_;
      lower_floor(at);
    } else if (utc_before(it->second, at)) {
      it->second = at;
    }
  }
  // True when the peer was there.
  bool erase(const std::string& peer) {
    if (due_.erase(peer) == 0) return false;
    removed();
    return true;
  }
  // Removes every peer for which `keep(peer)` is false.
  template <typename Keep>
  void keep_only(Keep&& keep) {
    for (auto it = due_.begin(); it != due_.end();) {
      if (keep(it->first)) {
        ++it;
        continue;
      }
      it = due_.erase(it);
      removed();
    }
  }

  // True when no peer's time is at or before `t`, told from the floor alone:
  // exact right after refresh_floor(); later moves of a time to a later one
  // can make it answer false while nothing is due, never true while a peer
  // is due.
  bool none_due_at(UnixTime t) const {
    return due_.empty() || (floor_.has_value() && utc_before(t, *floor_));
  }
  // Makes the floor the earliest time held (one walk over the table).
  void refresh_floor() {
    floor_.reset();
    for (const auto& [peer, at] : due_) lower_floor(at);
  }
  // Grows by one whenever a peer is put in or taken out.
  uint64_t key_changes() const { return key_changes_; }

 private:
  void lower_floor(UnixTime at) {
    if (!floor_ || utc_before(at, *floor_)) floor_ = at;
  }
  void removed() {
    ++key_changes_;
    if (due_.empty()) floor_.reset();
  }

  Map due_;
  std::optional<UnixTime> floor_;  // no time in due_ lies before it
  uint64_t key_changes_ = 0;
};

}  // namespace brenvik
