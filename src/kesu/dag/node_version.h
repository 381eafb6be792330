// NodeVersion: the version a causal-graph node's first op was made on, held
// flat in one immutable, reference-counted block. Every node of a long
// history caches one: a block of two peers takes 40 bytes, where a shared
// hash-map version took about 200.
//
// The block keeps the entries in the iteration order of the version vector
// it was made from, together with that vector's bucket count, so that
// to_vv() gives back a vector that iterates, and grows, exactly as the
// original: whatever is later built from it (merged versions, encoded
// version vectors, spans in iteration order) comes out byte for byte the
// same as when the nodes kept their vectors themselves.
//
// Copies share the block (one atomic increment); the block never changes
// once built, so sharing needs no lock. A default-constructed NodeVersion is
// null ("not known").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kesu/common/id.h"
#include "kesu/common/version.h"

namespace kesu {

class VvCell;

class NodeVersion {
 public:
  NodeVersion() = default;
  NodeVersion(const NodeVersion& o) : b_(o.b_) { retain(b_); }
  NodeVersion(NodeVersion&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  NodeVersion& operator=(NodeVersion o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~NodeVersion() { release(b_); }

  // Every entry of `v` (values <= 0 included), in its iteration order.
  static NodeVersion from_vv(const VersionVector& v);

  explicit operator bool() const { return b_ != nullptr; }
  size_t size() const { return b_ ? b_->n : 0; }
  // Entry i in the original vector's iteration order. REQUIRES: i < size().
  PeerID peer_at(size_t i) const { return peers(b_)[i]; }
  Counter end_at(size_t i) const { return ends(b_)[i]; }

  // The end for a peer (0 when absent).
  Counter get(PeerID p) const;
  // The version as a vector that iterates and grows as the one it was made
  // from. REQUIRES: not null.
  VersionVector to_vv() const;
  // vv_merge(target, to_vv()) without building the vector: the entries are
  // visited in the same order, so `target` changes in the same way.
  void merge_into(VersionVector& target) const {
    for (size_t i = 0, n = size(); i < n; ++i) {
      const Counter c = end_at(i);
      if (c <= 0) continue;
      if (target.get(peer_at(i)) < c) target.set(peer_at(i), c);
    }
  }

 private:
  friend class VvCell;
  // Followed by n peers, n ends and, above kLinear entries, n indices of
  // the entries in peer order.
  struct Block {
    std::atomic<uint32_t> refs;
    uint32_t n;
    uint32_t buckets;
    uint32_t reserved;
  };
  static_assert(sizeof(Block) == 16);
  // Up to this many entries a lookup reads them all.
  static constexpr uint32_t kLinear = 8;

  explicit NodeVersion(Block* b) : b_(b) {}  // adopts one reference
  static const PeerID* peers(const Block* b) {
    return reinterpret_cast<const PeerID*>(reinterpret_cast<const char*>(b) + sizeof(Block));
  }
  static const Counter* ends(const Block* b) {
    return reinterpret_cast<const Counter*>(peers(b) + b->n);
  }
  static const uint32_t* by_peer(const Block* b) {
    return reinterpret_cast<const uint32_t*>(ends(b) + b->n);
  }
  static Block* empty_block();
  static void retain(Block* b) {
    if (b && b != empty_block()) b->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(Block* b);

  Block* b_ = nullptr;
};

}  // namespace kesu
