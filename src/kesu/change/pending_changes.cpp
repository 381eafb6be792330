/*
 * Parks changes by awaited peer and counter, releases them once that point is reached, and can
 * undo both through a journal. The running count and byte total must follow each park and take, as
 * they enforce the bound.
 */
#include "kesu/change/pending_changes.h"

namespace kesu {

bool PendingChanges::park(PeerID peer, Counter counter, Change change) {
  size_t size = change.estimate_storage_size();
  if (count_ + 1 > max_changes_ || bytes_ + size > max_bytes_) {
    ++dropped_;
    return false;
  }
  parked_[peer][counter].push_back(std::move(change));
  if (journal_) journal_->entries.push_back({peer, counter, std::nullopt});
  ++count_;
  bytes_ += size;
  return true;
}

std::vector<Change> PendingChanges::take_ready(PeerID peer, Counter counter_end) {
  std::vector<Change> out;
  auto it = parked_.find(peer);
  if (it == parked_.end()) return out;
  auto& by_counter = it->second;
  // The end is exclusive: with changes parked at 5 and 8, counter_end 8 takes only those at 5.
  auto end = by_counter.lower_bound(counter_end);
  for (auto i = by_counter.begin(); i != end; ++i) {
    // The copy must be made before the loop below moves the changes out.
    if (journal_) journal_->entries.push_back({peer, i->first, i->second});
    for (Change& c : i->second) {
      bytes_ -= c.estimate_storage_size();
      --count_;
      out.push_back(std::move(c));
    }
  }
  by_counter.erase(by_counter.begin(), end);
  if (by_counter.empty()) parked_.erase(it);
  return out;
}

void PendingChanges::open_journal() {
  journal_.emplace(count_, bytes_, dropped_);
}

void PendingChanges::rollback_journal() {
  if (!journal_) return;
  Journal j = std::move(*journal_);
  // The journal is closed before the undo, which edits the map directly.
  journal_.reset();
  // Newest first: a change parked under a key after the key's entry was
  // taken goes before the entry comes back.
  for (auto e = j.entries.rbegin(); e != j.entries.rend(); ++e) {
    // Brings back the peer's map if a take had emptied and erased it.
    auto& by_counter = parked_[e->peer];
    if (e->taken) {
      by_counter[e->counter] = std::move(*e->taken);
      continue;
    }
    auto at = by_counter.find(e->counter);
    if (at != by_counter.end()) {
      if (!at->second.empty()) at->second.pop_back();
      if (at->second.empty()) by_counter.erase(at);
    }
    if (by_counter.empty()) parked_.erase(e->peer);
  }
  count_ = j.count;
  bytes_ = j.bytes;
  dropped_ = j.dropped;
}

}  // namespace kesu
