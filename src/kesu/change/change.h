// Change: one committed change of one peer, a run of ops with contiguous
// counters, and the rules that fold a new change into the previous one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kesu/change/op.h"
#include "kesu/common/id.h"
#include "kesu/common/version.h"

namespace kesu {

struct Change {
  ID id;  // peer, and the counter of the first op
  Lamport lamport = 0;
  Frontiers deps;
  int64_t timestamp = 0;
  std::shared_ptr<const std::string> message;  // none: no commit message
  std::vector<Op> ops;

  // Counters the ops cover (0 without ops); above 2^31-1 is an internal error.
  // Inline: an import asks it of every change several times.
  uint32_t atom_len() const {
    if (ops.empty()) return 0;
    const int64_t n =
        int64_t(ops.back().counter) + ops.back().atom_len() - int64_t(ops.front().counter);
    if (n < 0 || n > INT32_MAX) [[unlikely]]
      throw_length_out_of_range();
    return uint32_t(n);
  }
  Counter ctr_end() const { return Counter(int64_t(id.counter) + atom_len()); }
  Lamport lamport_end() const { return Lamport(lamport + atom_len()); }
  // The id of the last op's last atom, saturating at the counter limits;
  // (peer, counter - 1) for a change without ops.
  ID id_last() const;
  // Atoms [from, to) as a change: the first piece keeps the deps, a later
  // one depends on the atom before it.
  Change slice(uint32_t from, uint32_t to) const;
  // The ops of that piece, in order: f(op, a, b) for each op with atoms
  // [a, b) of its own inside the piece (the op itself when they are all of
  // it). An op of no atoms is passed when it sits inside the piece.
  template <typename F>
  void for_each_op_in(uint32_t from, uint32_t to, F&& f) const {
    using Fn = std::remove_reference_t<F>;
    visit_ops_in(
        from, to, const_cast<void*>(static_cast<const void*>(std::addressof(f))),
        [](void* fn, const Op& op, uint32_t a, uint32_t b) { (*static_cast<Fn*>(fn))(op, a, b); });
  }
  // Estimated bytes in a block: 4 per dependency (at least 4) plus the ops.
  size_t estimate_storage_size() const {
    size_t n = deps_estimate();
    for (const Op& op : ops) n += op.estimate_storage_size();
    return n;
  }
  size_t deps_estimate() const {
    // Mostly one dependency, told without counting the set.
    return deps.as_single() ? 4 : 4 * std::max<size_t>(1, deps.size());
  }

  bool operator==(const Change& o) const;

 private:
  [[noreturn]] static void throw_length_out_of_range();
  // The walk behind for_each_op_in, compiled once.
  void visit_ops_in(uint32_t from, uint32_t to, void* fn,
                    void (*visit)(void*, const Op&, uint32_t, uint32_t)) const;
};

// A change without its ops.
struct ChangeMeta {
  ID id;
  Lamport lamport = 0;
  int64_t timestamp = 0;
  std::shared_ptr<const std::string> message;
  Frontiers deps;
  uint32_t len = 0;

  static ChangeMeta from_change(const Change& c) {
    return {c.id, c.lamport, c.timestamp, c.message, c.deps, c.atom_len()};
  }
};

// Whether `next` may be folded into `prev`: same peer, contiguous counters,
// one dependency on the same peer, a timestamp at most `interval` seconds
// later, and equal commit messages.
bool can_merge_right(const Change& prev, const Change& next, int64_t interval);
// The same rule for a `next` known to start where `prev` ends on the same
// peer: the dependency, timestamp and message tests only.
// Inline: a peer's every change entering the store asks it.
inline bool can_merge_continuing(const Change& prev, const Change& next, int64_t interval) {
  // One dependency is held in its single form.
  const ID* dep = next.deps.as_single();
  if (!dep || dep->peer != prev.id.peer) return false;
  // Signed difference without overflow: far-apart timestamps never fold.
  int64_t diff;
  if (__builtin_sub_overflow(next.timestamp, prev.timestamp, &diff))
    return next.timestamp < prev.timestamp;
  if (diff > interval) return false;
  bool a = bool(prev.message), b = bool(next.message);
  if (a != b) return false;
  return !a || *prev.message == *next.message;
}

// Cuts off what a version already holds of the change (K = the version's
// end for the change's peer); false when nothing is left.
bool trim_known_prefix(Change& c, Counter known_end);
// Appends the part of `c` that `v` does not contain.
void push_unknown_suffix(const Change& c, const VersionVector& v, std::vector<Change>& out);

}  // namespace kesu
