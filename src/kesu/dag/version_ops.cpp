/*
 * Compares, merges and sums version vectors, and advances frontiers past a new change. Inclusion
 * is derived from the partial order, so concurrent vectors include neither one another. The
 * functions keep no shared state; merging and advancing modify their first argument in place.
 */
#include "kesu/dag/version_ops.h"

#include <algorithm>

namespace kesu {

VvOrder vv_partial_cmp(const VersionVector& a, const VersionVector& b) {
  bool less = false, greater = false;
  auto visit = [&](PeerID p) {
    Counter x = std::max<Counter>(0, a.get(p)), y = std::max<Counter>(0, b.get(p));
    if (x < y) less = true;
    if (x > y) greater = true;
  };
  for (const auto& [p, c] : a.entries()) visit(p);
  // Catches peers that only `b` holds. Peers in both are visited twice, harmlessly, since the
  // flags are only ever set: {A:3, B:1} against {A:2, B:2} sets both, hence Concurrent.
  for (const auto& [p, c] : b.entries()) visit(p);
  if (less && greater) return VvOrder::Concurrent;
  if (less) return VvOrder::Less;
  if (greater) return VvOrder::Greater;
  return VvOrder::Equal;
}

void vv_merge(VersionVector& target, const VersionVector& src) {
  for (const auto& [p, c] : src.entries()) {
    if (c <= 0) continue;
    if (target.get(p) < c) target.set(p, c);
  }
}

bool vv_includes(const VersionVector& a, const VersionVector& b) {
  auto o = vv_partial_cmp(a, b);
  return o == VvOrder::Equal || o == VvOrder::Greater;
}

int32_t vv_counter_sum(const VersionVector& v) {
  // Unsigned, because signed overflow would be undefined.
  uint32_t s = 0;
  for (const auto& [p, c] : v.entries()) s += uint32_t(c);
  return int32_t(s);
}

void frontiers_update_on_new_change(Frontiers& f, ID last, const Frontiers& deps) {
  // One peer editing on its own version: the new last id replaces the one
  // its change depends on.
  const ID* one = f.as_single();
  const ID* dep = deps.as_single();
  // With f = {A@5} and last = A@6, deps {A@5} gives {A@6}, while deps {B@2} gives {A@5, A@6}.
  if (one && dep) {
    if (*one == *dep)
      f.set_single(last);
    else
      f.push(last);  // removing `dep` would change nothing
    return;
  }
  if (f == deps) {
    f = Frontiers(last);
    return;
  }
  deps.for_each([&](ID d) { f.remove(d); });
  f.push(last);
}

}  // namespace kesu
