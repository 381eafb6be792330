/*
 * Keeps recently used blocks in memory, spread over shards by index so that callers in different
 * shards do not contend. In each shard a map finds the entry and a list orders the indexes by use;
 * both change together under the shard's lock.
 */
#include "kesu/kv_store/block_cache.h"

namespace kesu {

// Division drops the remainder; the default 4 MiB gives each of the 8 shards 524,288.
BlockCache::BlockCache(size_t capacity) : shard_capacity_(capacity / kShards) {}

void BlockCache::insert_locked(Shard& s, size_t index, BlockPtr block) {
  if (s.map.count(index) != 0) return;
  const size_t w = block->weight();
  if (w > shard_capacity_) return;  // would evict everything and still not fit
  s.lru.push_front(index);
  s.map.emplace(index, Entry{std::move(block), w, s.lru.begin()});
  s.weight += w;
  // The new block is at the front and fits by itself, so eviction from the back stops before
  // reaching it.
  while (s.weight > shard_capacity_ && !s.lru.empty()) {
    const size_t victim = s.lru.back();
    s.lru.pop_back();
    auto it = s.map.find(victim);
    s.weight -= it->second.weight;
    s.map.erase(it);
  }
}

BlockPtr BlockCache::get(size_t index) {
  Shard& s = shard_for(index);
  brenvik::MutexLock lock(s.mu);
  auto it = s.map.find(index);
  if (it == s.map.end()) return nullptr;
  // Splicing moves the node without invalidating the stored lru_pos.
  s.lru.splice(s.lru.begin(), s.lru, it->second.lru_pos);
  return it->second.block;
}

BlockPtr BlockCache::get_or_insert(size_t index, const std::function<BlockPtr()>& load) {
  Shard& s = shard_for(index);
  brenvik::MutexLock lock(s.mu);
  auto it = s.map.find(index);
  if (it != s.map.end()) {
    s.lru.splice(s.lru.begin(), s.lru, it->second.lru_pos);
    return it->second.block;
  }
  // The result must not be null, because insert_locked reads its weight. A block too heavy to
  // cache is still returned.
  BlockPtr block = load();
  insert_locked(s, index, block);
  return block;
}

void BlockCache::insert(size_t index, BlockPtr block) {
  Shard& s = shard_for(index);
  brenvik::MutexLock lock(s.mu);
  insert_locked(s, index, std::move(block));
}

size_t BlockCache::total_weight() const {
  size_t w = 0;
  for (const Shard& s : shards_) {
    // Shards are locked one at a time, so under concurrent use the sum may mix different moments.
    brenvik::MutexLock lock(s.mu);
    w += s.weight;
  }
  return w;
}

size_t BlockCache::entry_count() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    brenvik::MutexLock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

}  // namespace kesu
