// DecodedOps: the ops of a list of decoded changes, kept side by side in
// one list instead of one list per change.
//
// An import of a long history decodes hundreds of thousands of changes of
// an op or two each; most of them are folded into the change before them
// as soon as they go in. Giving each its own op list costs an allocation
// and a free per change for lists that live a moment. Here change i's ops
// are ops[starts[i], starts[i + 1]) (the last one's run to the end), and
// the importer moves them into a change only when it takes that change.
//
// REQUIRES of the holder: `starts` has one entry per change of the list it
// goes with, in the same order, and a change whose ops are here holds none
// in its own `ops`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kesu/change/change.h"

namespace kesu {

struct DecodedOps {
  std::vector<Op> ops;
  std::vector<size_t> starts;

  size_t begin_of(size_t i) const { return starts[i]; }
  size_t end_of(size_t i) const { return i + 1 < starts.size() ? starts[i + 1] : ops.size(); }
  // The atoms change i covers (what Change::atom_len gives once its ops are
  // in it).
  uint32_t atom_len(size_t i) const {
    const size_t b = begin_of(i), e = end_of(i);
    if (b == e) return 0;
    const int64_t n = int64_t(ops[e - 1].counter) + ops[e - 1].atom_len() - int64_t(ops[b].counter);
    if (n < 0 || n > INT32_MAX) [[unlikely]]
      throw_length_out_of_range();
    return uint32_t(n);
  }
  // Appends change i's ops to `out` (moved: they are left moved-from here).
  void move_into(size_t i, std::vector<Op>& out) {
    const size_t b = begin_of(i), e = end_of(i);
    out.reserve(out.size() + (e - b));
    for (size_t k = b; k < e; ++k) out.push_back(std::move(ops[k]));
  }
  // Moves every change's ops into the change, in order; afterwards nothing
  // is held here.
  void move_all_into(std::vector<Change>& changes);

 private:
  [[noreturn]] static void throw_length_out_of_range();
};

}  // namespace kesu
