#include "kesu/change_store/change_store.h"
#include "kesu/shared_arena/engine_lock.h"

namespace kesu {

void ChangeStore::restore_backup(const BlockBackup& backup) {
  auto in = lock_engine(s_->inner);
  in->last_insert = in->inner_kv.end();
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
