#include <algorithm>

#include "kesu/change_store/change_store.h"
#include "kesu/shared_arena/engine_lock.h"

namespace kesu {

void ChangeStore::restore_backup(const BlockBackup& backup) {
  auto in = lock_engine(s_->inner);
  in->last_insert = in->inner_kv.end();
  // The blocks the batch closed are open again or gone.
  in->to_seal.clear();
  for (auto it = in->inner_kv.begin(); it != in->inner_kv.end();) {
    if (it->first.counter >= backup.vv.get(it->first.peer)) {
      in->by_lamport.erase({it->first.peer, it->second->lamport_range().first, it->first.counter});
      it = in->inner_kv.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [key, saved] : backup.blocks) {
    auto it = in->inner_kv.find(key);
    if (it == in->inner_kv.end()) continue;
    in->put(key, ChangeBlock::restore(*it->second, saved));
  }
}

}  // namespace kesu

namespace kesu {

void ChangeStore::release_sealed() {
  if (!s_->release_due.load(std::memory_order_acquire)) return;
  auto in = lock_engine(s_->inner);
  s_->release_due.store(false, std::memory_order_relaxed);
  auto& kv = in->inner_kv;
  for (const ID& key : in->to_seal) {
    auto it = kv.find(key);
    if (it == kv.end()) continue;
    // Only a block its peer has moved past is sealed: the last one may
    // still grow.
    auto next = std::next(it);
    if (next == kv.end() || next->first.peer != key.peer) continue;
    ChangeBlock::seal_for_memory(it->second, s_->arena);
    in->parsed_sealed.push_back(key);
  }
  in->to_seal.clear();
  auto& list = in->parsed_sealed;
  if (list.size() <= kParsedSealedKept) return;
  // The last kParsedSealedKept notes stay; a block noted earlier lets go of
  // its parsed changes unless it is noted again among them. One pass: a long
  // batch (a whole-history read) notes every block it parsed.
  const auto kept = list.end() - ptrdiff_t(kParsedSealedKept);
  for (auto note = list.begin(); note != kept; ++note) {
    if (std::find(kept, list.end(), *note) != list.end()) continue;
    auto it = kv.find(*note);
    if (it != kv.end()) ChangeBlock::drop_parsed(it->second);
  }
  list.erase(list.begin(), kept);
}

KesuResult<void> ChangeStore::parse_slot(Inner& in, ID key, ChangeBlockPtr& slot) {
  const bool was_parsed = slot->is_parsed();
  auto r = ChangeBlock::parse(slot, s_->arena);
  if (r.ok() && !was_parsed && slot->has_bytes()) {
    in.parsed_sealed.push_back(key);
    s_->release_due.store(true, std::memory_order_release);
  }
  return r;
}

}  // namespace kesu
