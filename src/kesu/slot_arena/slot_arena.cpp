#include "kesu/slot_arena/slot_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <vector>

// Under the address sanitizer a segment kept for reuse (in a thread's cache
// or in its chunk) is poisoned until it is handed out again, so that a use
// after release is still caught.
#include "util/sanitizers.h"
#ifdef BRENVIK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kesu {

namespace arena_detail {

namespace {

#ifdef BRENVIK_ASAN
void poison(void* p, size_t bytes) {
  ASAN_POISON_MEMORY_REGION(p, bytes);
}
void unpoison(void* p, size_t bytes) {
  ASAN_UNPOISON_MEMORY_REGION(p, bytes);
}
#else
void poison(void*, size_t) {}
void unpoison(void*, size_t) {}
#endif

// Releases a segment to where it came from: its chunk, or the general allocator.
void free_segment(void* p, size_t bytes) noexcept;

// Smaller segments come cheaply from the general allocator's own free lists;
// only large ones, whose pages the allocator hands back to the system, are kept.
constexpr size_t kMinCachedSegment = size_t{64} << 10;

// Set when the thread's cache has been destroyed (thread exit), so that an
// arena released later frees its segments directly.
thread_local bool tl_cache_gone = false;

// Guards (SegmentsFreedOutright) alive on the thread.
thread_local uint32_t tl_freed_outright = 0;

struct SegmentCache {
  struct Block {
    void* p;
    size_t bytes;
  };
  std::vector<Block> blocks;  // most recently released last
  size_t held = 0;

  SegmentCache() = default;
  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;
  ~SegmentCache() {
    tl_cache_gone = true;
    for (const Block& b : blocks) {
      unpoison(b.p, b.bytes);
      free_segment(b.p, b.bytes);
    }
  }
};

SegmentCache& cache() {
  thread_local SegmentCache c;
  return c;
}

// Maps in the whole pages of a new large segment with one call. An arena
// fills its segments one entry after another, so every page is written
// soon anyway; faulted in one at a time, a large tree's growth spends much
// of its time entering the kernel (where faults are dear, as under some
// hypervisors, most of it). Only pages wholly inside the segment are
// asked for; a system without the request skips it.
void populate(void* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

bool cacheable(size_t bytes) {
  return bytes >= kMinCachedSegment && !tl_cache_gone;
}

// Large segments are carved out of chunks of 2 MiB aligned to 2 MiB, which
// the system may back with one huge page each. A large tree fills fresh
// memory as it grows, and every first touch of a small page is a fault;
// under some hypervisors each one also costs a trip out of the guest, and
// those trips were a fifth of the time of edits at scattered places in a
// large text. A chunk holds segments of one size: the last chunk of each
// size is the only one partly used. Chunks are shared by all threads; a
// segment is taken or given back once per thousands of entries, so one
// lock is enough.
constexpr size_t kChunkBytes = size_t{2} << 20;

std::atomic<size_t> g_chunk_bytes{0};

class ChunkPool {
 public:
  // A segment of `bytes` (at most a chunk), or nullptr when the system
  // gives no memory.
  void* take(size_t bytes) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uintptr_t>& open = open_[bytes];
    if (open.empty()) {
      const uintptr_t base = new_chunk();
      if (!base) return nullptr;
      Chunk c;
      c.seg_bytes = bytes;
      c.capacity = uint32_t(kChunkBytes / bytes);
      chunks_.emplace(base, std::move(c));
      open.push_back(base);
    }
    const uintptr_t base = open.back();
    Chunk& c = chunks_.at(base);
    uint32_t i;
    bool fresh = false;
    if (!c.free.empty()) {
      i = c.free.back();
      c.free.pop_back();
    } else {
      i = c.carved++;
      fresh = true;
    }
    ++c.live;
    if (c.free.empty() && c.carved == c.capacity) open.pop_back();
    void* p = reinterpret_cast<void*>(base + size_t(i) * bytes);
    // Given back before (or carved from a chunk kept spare): poisoned.
    unpoison(p, bytes);
    // Where no huge page backs the chunk, the segment's small pages are
    // mapped in with one call, as for any large segment.
    if (fresh) populate(p, bytes);
    return p;
  }

  // Gives back a segment that take(bytes) returned. False when `p` is no
  // chunk's.
  bool give(void* p, size_t bytes) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(p) & ~(kChunkBytes - 1);
    std::lock_guard<std::mutex> g(mu_);
    auto it = chunks_.find(base);
    if (it == chunks_.end()) return false;
    Chunk& c = it->second;
    if (c.seg_bytes != bytes) invariant_failed(kMsgUnreachable);
    // Before another thread can take it, under the lock.
    poison(p, bytes);
    const bool was_full = c.free.empty() && c.carved == c.capacity;
    c.free.push_back(uint32_t((reinterpret_cast<uintptr_t>(p) - base) / bytes));
    --c.live;
    std::vector<uintptr_t>& open = open_[bytes];
    if (c.live == 0) {
      // An empty chunk goes back to the system, except one kept for the
      // next chunk wanted, so that a large tree built and dropped over and
      // over does not map and unmap its last chunk each time.
      if (!was_full) open.erase(std::find(open.begin(), open.end(), base));
      chunks_.erase(it);
      if (spare_) release(spare_);
      spare_ = base;
      return true;
    }
    if (was_full) open.push_back(base);
    return true;
  }

 private:
  struct Chunk {
    size_t seg_bytes = 0;
    uint32_t capacity = 0;
    uint32_t carved = 0;  // segments handed out at least once, from the start
    uint32_t live = 0;
    std::vector<uint32_t> free;  // segments below `carved` given back
  };

  // A fresh chunk aligned to its size, or 0.
  uintptr_t new_chunk() {
    if (uintptr_t s = std::exchange(spare_, 0)) return s;
    // Twice the size, so that an aligned chunk lies inside; the rest goes back.
    void* m =
        mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return 0;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(m);
    const uintptr_t base = (raw + kChunkBytes - 1) & ~(kChunkBytes - 1);
    if (base > raw) munmap(m, base - raw);
    if (raw + 2 * kChunkBytes > base + kChunkBytes)
      munmap(reinterpret_cast<void*>(base + kChunkBytes),
             raw + 2 * kChunkBytes - base - kChunkBytes);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(base), kChunkBytes, MADV_HUGEPAGE);
#endif
    g_chunk_bytes.fetch_add(kChunkBytes, std::memory_order_relaxed);
    return base;
  }
  void release(uintptr_t base) {
    // Whatever the system maps here next starts clean.
    unpoison(reinterpret_cast<void*>(base), kChunkBytes);
    munmap(reinterpret_cast<void*>(base), kChunkBytes);
    g_chunk_bytes.fetch_sub(kChunkBytes, std::memory_order_relaxed);
  }

  std::mutex mu_;
  std::map<uintptr_t, Chunk> chunks_;              // by base address
  std::map<size_t, std::vector<uintptr_t>> open_;  // chunks with room, by segment size
  uintptr_t spare_ = 0;                            // an empty chunk kept for reuse
};

// Never destroyed: arenas of static objects may give segments back after
// the pool's own destruction would have run.
ChunkPool& chunk_pool() {
  static ChunkPool* p = new ChunkPool;
  return *p;
}

bool pooled(size_t bytes) {
  return bytes >= kMinCachedSegment && bytes <= kChunkBytes;
}

}  // namespace

size_t chunk_bytes() noexcept {
  return g_chunk_bytes.load(std::memory_order_relaxed);
}

void* segment_alloc(size_t bytes) {
  if (cacheable(bytes)) {
    SegmentCache& c = cache();
    for (size_t i = c.blocks.size(); i-- > 0;) {
      if (c.blocks[i].bytes != bytes) continue;
      void* p = c.blocks[i].p;
      c.blocks.erase(c.blocks.begin() + ptrdiff_t(i));
      c.held -= bytes;
      unpoison(p, bytes);
      return p;
    }
  }
  if (pooled(bytes)) {
    if (void* p = chunk_pool().take(bytes)) return p;
    throw std::bad_alloc();
  }
  return ::operator new(bytes);
}

namespace {
void free_segment(void* p, size_t bytes) noexcept {
  if (pooled(bytes) && chunk_pool().give(p, bytes)) return;
  ::operator delete(p);
}
}  // namespace

void segment_free(void* p, size_t bytes) noexcept {
  if (tl_freed_outright == 0 && cacheable(bytes) && bytes <= kSegmentCacheBytes) {
    SegmentCache& c = cache();
    // The oldest blocks make room: a cache that kept them would stay full
    // of sizes no arena asks for any more, and every large arena after
    // that would get fresh pages from the system again.
    size_t drop = 0;
    while (c.held + bytes > kSegmentCacheBytes) {
      const SegmentCache::Block& old = c.blocks[drop++];
      c.held -= old.bytes;
      unpoison(old.p, old.bytes);
      free_segment(old.p, old.bytes);
    }
    c.blocks.erase(c.blocks.begin(), c.blocks.begin() + ptrdiff_t(drop));
    {
      try {
        c.blocks.push_back({p, bytes});
        c.held += bytes;
        poison(p, bytes);
        return;
      } catch (const std::bad_alloc&) {
        // no room to remember it: free it below
      }
    }
  }
  free_segment(p, bytes);
}

size_t segment_cache_bytes() noexcept {
  return tl_cache_gone ? 0 : cache().held;
}

SegmentsFreedOutright::SegmentsFreedOutright() noexcept {
  ++tl_freed_outright;
}
SegmentsFreedOutright::~SegmentsFreedOutright() {
  --tl_freed_outright;
}

}  // namespace arena_detail

std::string debug_string(const ArenaSlotIndex& index, bool hex) {
  char buf[96];
  if (hex) {
    std::snprintf(buf, sizeof buf, "Index { slot: %x, generation: Generation(%u) }", index.slot,
                  index.generation);
  } else {
    std::snprintf(buf, sizeof buf, "Index { slot: %u, generation: Generation(%u) }", index.slot,
                  index.generation);
  }
  return buf;
}

}  // namespace kesu
