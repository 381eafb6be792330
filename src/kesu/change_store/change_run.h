// ChangeRun: a read-only view of consecutive changes handed to the block
// encoder, either as an array of changes or as an array of pointers to
// changes kept elsewhere, and possibly cut inside its first and last change
// (so that an exporter need neither copy nor slice the changes it takes from
// the store). A cut change stands for Change::slice of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kesu/change/change.h"

namespace kesu {

class ChangeRun {
 public:
  // The views live as long as the vector and its changes are unchanged.
  ChangeRun(const std::vector<Change>& v)  // NOLINT: implicit by design
      : items_(v.data()), size_(v.size()) {}
  ChangeRun(const std::vector<const Change*>& v)  // NOLINT: implicit by design
      : ptrs_(v.data()), size_(v.size()) {}
  ChangeRun(const Change* const* ptrs, size_t n) : ptrs_(ptrs), size_(n) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The whole change i, before any cut.
  const Change& operator[](size_t i) const { return items_ ? items_[i] : *ptrs_[i]; }

  // The run with its first change starting at atom `first_from` and its last
  // ending at atom `last_to` of those changes. REQUIRES: !empty(), and a
  // non-empty piece of each (of the one change when size() is 1).
  ChangeRun cut(uint32_t first_from, uint32_t last_to) const {
    ChangeRun r = *this;
    r.first_from_ = first_from;
    r.last_to_ = last_to;
    return r;
  }
  // The changes [from, to), with the cuts of the ends they keep.
  // REQUIRES: from < to <= size().
  ChangeRun part(size_t from, size_t to) const {
    ChangeRun r = *this;
    if (items_) r.items_ = items_ + from;
    if (ptrs_) r.ptrs_ = ptrs_ + from;
    r.size_ = to - from;
    if (from > 0) r.first_from_ = 0;
    if (to < size_) r.last_to_.reset();
    return r;
  }

  // Atoms [from(i), to(i)) of change i are in the run.
  uint32_t from(size_t i) const { return i == 0 ? first_from_ : 0; }
  uint32_t to(size_t i) const {
    return i + 1 == size_ && last_to_ ? *last_to_ : (*this)[i].atom_len();
  }
  // Only the last change can end early: the others are not measured.
  bool is_cut(size_t i) const {
    return from(i) > 0 || (i + 1 == size_ && last_to_ && *last_to_ < (*this)[i].atom_len());
  }
  // Of the piece of change i in the run, as Change::slice gives them.
  uint32_t atom_len(size_t i) const { return to(i) - from(i); }
  Counter counter(size_t i) const { return (*this)[i].id.counter + Counter(from(i)); }
  Lamport lamport(size_t i) const { return (*this)[i].lamport + from(i); }
  // Change::estimate_storage_size of the piece.
  size_t estimate_storage_size(size_t i) const {
    const Change& c = (*this)[i];
    if (!is_cut(i)) return c.estimate_storage_size();
    // A piece cut from inside its change has one dependency, estimated as
    // a change without any.
    size_t n = from(i) > 0 ? Change().deps_estimate() : c.deps_estimate();
    for_each_op(i, [&n](const Op& op) { n += op.estimate_storage_size(); });
    return n;
  }
  // f(op) for each op with atoms in the piece, as it is in the change: the
  // ops of one atom (tree, map, move and set ops) are the same either way.
  template <typename F>
  void for_each_unsliced_op(size_t i, F&& f) const {
    walk_ops(i, false, f);
  }
  // f(op) for each op of the piece, edge ops sliced.
  template <typename F>
  void for_each_op(size_t i, F&& f) const {
    walk_ops(i, true, f);
  }

 private:
  template <typename F>
  void walk_ops(size_t i, bool sliced, F& f) const {
    const Change& c = (*this)[i];
    if (!is_cut(i)) {
      for (const Op& op : c.ops) f(op);
      return;
    }
    c.for_each_op_in(from(i), to(i), [&](const Op& op, uint32_t a, uint32_t b) {
      if (!sliced || (a == 0 && b == op.atom_len()))
        f(op);
      else
        f(op.slice(a, b));
    });
  }

  const Change* items_ = nullptr;
  const Change* const* ptrs_ = nullptr;
  size_t size_ = 0;
  uint32_t first_from_ = 0;
  std::optional<uint32_t> last_to_;  // none: the last change is whole
};

}  // namespace kesu
