#include "kesu/change/change.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "kesu/common/internal_error.h"

namespace kesu {

void Change::throw_length_out_of_range() {
  throw InternalError("change length out of range");
}

ID Change::id_last() const {
  int64_t c = int64_t(id.counter) + int64_t(atom_len()) - 1;
  c = std::clamp<int64_t>(c, INT32_MIN, INT32_MAX);
  return {id.peer, Counter(c)};
}

Change Change::slice(uint32_t from, uint32_t to) const {
  uint32_t len = atom_len();
  if (from > to || to > len) throw InternalError("change slice out of range");
  Change out;
  out.id = {id.peer, Counter(id.counter + int32_t(from))};
  out.lamport = lamport + from;
  out.deps = from == 0 ? deps : Frontiers(ID{id.peer, Counter(id.counter + int32_t(from) - 1)});
  out.timestamp = timestamp;
  out.message = message;
  for_each_op_in(from, to, [&](const Op& op, uint32_t a, uint32_t b) {
    if (a == 0 && b == op.atom_len())
      out.ops.push_back(op);
    else
      out.ops.push_back(op.slice(a, b));
  });
  return out;
}

void Change::visit_ops_in(uint32_t from, uint32_t to, void* fn,
                          void (*visit)(void*, const Op&, uint32_t, uint32_t)) const {
  const int64_t lo = int64_t(id.counter) + from, hi = int64_t(id.counter) + to;
  // Ops run in counter order, each starting at or after the end of the one
  // before: start at the first one that reaches lo (a change of a peer that
  // commits often holds many of them). That is the first op starting at or
  // after lo, or the one before it when it runs past lo; only starts are
  // compared while searching.
  auto first = std::partition_point(ops.begin(), ops.end(),
                                    [&](const Op& op) { return int64_t(op.counter) < lo; });
  if (first != ops.begin()) {
    const Op& before = *std::prev(first);
    if (int64_t(before.counter) + before.atom_len() > lo) --first;
  }
  for (auto it = first; it != ops.end(); ++it) {
    const Op& op = *it;
    int64_t s = op.counter, e = s + op.atom_len();
    if (s >= hi) break;
    if (e <= lo || s >= hi) {
      // An op of no atoms sits between its neighbours; keep it when inside.
      if (!(s == e && s >= lo && s < hi)) continue;
    }
    visit(fn, op, uint32_t(std::max(s, lo) - s), uint32_t(std::min(e, hi) - s));
  }
}

bool Change::operator==(const Change& o) const {
  bool msg_eq = (!message && !o.message) || (message && o.message && *message == *o.message);
  return id == o.id && lamport == o.lamport && deps == o.deps && timestamp == o.timestamp &&
         msg_eq && ops == o.ops;
}

bool can_merge_right(const Change& prev, const Change& next, int64_t interval) {
  if (prev.id.peer != next.id.peer) return false;
  if (next.id.counter != prev.ctr_end()) return false;
  return can_merge_continuing(prev, next, interval);
}

bool trim_known_prefix(Change& c, Counter known_end) {
  if (c.id.counter >= known_end) return true;
  int64_t end = int64_t(c.id.counter) + c.atom_len();
  if (known_end >= end) return false;
  c = c.slice(uint32_t(int64_t(known_end) - c.id.counter), c.atom_len());
  return true;
}

void push_unknown_suffix(const Change& c, const VersionVector& v, std::vector<Change>& out) {
  Counter k = v.get(c.id.peer);
  if (c.id.counter < k) {
    int64_t end = int64_t(c.id.counter) + c.atom_len();
    if (k >= end) return;
    out.push_back(c.slice(uint32_t(int64_t(k) - c.id.counter), c.atom_len()));
    return;
  }
  out.push_back(c);
}

}  // namespace kesu
