#include "kesu/dag/node_version.h"

#include <algorithm>
#include <new>
#include <vector>

namespace kesu {

NodeVersion::Block* NodeVersion::empty_block() {
  // The version of a fresh vector; never counted and never freed, so the
  // many nodes without deps share it.
  static Block e{{1}, 0, uint32_t(VersionVector::Map().bucket_count()), 0};
  return &e;
}

void NodeVersion::release(Block* b) {
  if (!b || b == empty_block()) return;
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~Block();
    ::operator delete(b);
  }
}

NodeVersion NodeVersion::from_vv(const VersionVector& v) {
  const VersionVector::Map& m = v.entries();
  const size_t n = m.size();
  const size_t buckets = m.bucket_count();
  if (n == 0 && buckets == empty_block()->buckets) return NodeVersion(empty_block());
  if (n > UINT32_MAX / 2 || buckets > UINT32_MAX) throw std::bad_alloc();
  const size_t indexed = n > kLinear ? n : 0;
  void* p = ::operator new(sizeof(Block) + n * (sizeof(PeerID) + sizeof(Counter)) +
                           indexed * sizeof(uint32_t));
  Block* b = new (p) Block{{1}, uint32_t(n), uint32_t(buckets), 0};
  auto* ps = const_cast<PeerID*>(peers(b));
  auto* es = const_cast<Counter*>(ends(b));
  size_t i = 0;
  for (const auto& [peer, end] : m) {
    ps[i] = peer;
    es[i] = end;
    ++i;
  }
  if (indexed) {
    auto* ix = const_cast<uint32_t*>(by_peer(b));
    for (uint32_t k = 0; k < n; ++k) ix[k] = k;
    std::sort(ix, ix + n, [&](uint32_t x, uint32_t y) { return ps[x] < ps[y]; });
  }
  return NodeVersion(b);
}

Counter NodeVersion::get(PeerID p) const {
  const size_t n = size();
  if (n == 0) return 0;
  const PeerID* ps = peers(b_);
  if (n <= kLinear) {
    for (size_t i = 0; i < n; ++i)
      if (ps[i] == p) return ends(b_)[i];
    return 0;
  }
  const uint32_t* ix = by_peer(b_);
  const uint32_t* it =
      std::lower_bound(ix, ix + n, p, [&](uint32_t k, PeerID q) { return ps[k] < q; });
  return it != ix + n && ps[*it] == p ? ends(b_)[*it] : 0;
}

VersionVector NodeVersion::to_vv() const {
  // With the same bucket count, inserting the entries last to first lays
  // them out in their original order: an entry goes to the front of its
  // bucket's group, and a bucket's first entry to the front of the list.
  VersionVector::Map m;
  if (b_->buckets > m.bucket_count()) m.rehash(b_->buckets);
  const PeerID* ps = peers(b_);
  const Counter* es = ends(b_);
  for (size_t i = b_->n; i-- > 0;) m.emplace(ps[i], es[i]);
  return VersionVector(std::move(m));
}

}  // namespace kesu
