// Building the elements of a text that starts empty from a run of edits whose
// positions are final (one chain of changes), without the rich-text tree.
//
// Edits typed by one hand land next to each other, so the runs are kept in a
// gap buffer: the runs before the cursor at the front of one array, the runs
// after it at its back. Moving the cursor moves the runs between (one memmove);
// an insert at the cursor joins the run before it when ids and bytes continue
// it. Runs are plain values (a source index and byte offsets) until finish()
// turns them into text chunks. The work is bounded by the number of edits: a
// run of edits that jumps about too much makes the builder give up, and the
// caller applies the edits to the state one by one instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kesu/richtext/richtext_tree.h"

namespace kesu {

class LinearTextBuilder {
 public:
  // `edits` is the number of edits the caller expects to give: it sets the
  // bound on the work and the first size of the run buffer.
  explicit LinearTextBuilder(size_t edits);
  LinearTextBuilder(const LinearTextBuilder&) = delete;
  LinearTextBuilder& operator=(const LinearTextBuilder&) = delete;
  LinearTextBuilder(LinearTextBuilder&&) = default;

  // Raises the work bound by what `edits` more edits may spend, for a caller
  // that learns of its edits one at a time.
  void allow_edits(size_t edits);

  // Inserts `bytes` (ids from `id` on) at entity `pos`. False when the state
  // would refuse the edit (a position past the end, empty or invalid UTF-8
  // text) or the work bound is reached; the builder then holds what the
  // edits before it left (finish() gives it) and takes no further edit.
  bool insert(size_t pos, const BytesSlice& bytes, IdFull id);
  // Deletes |signed_len| entities: forward from `pos`, or backward ending at
  // `pos` when negative. False as insert.
  bool erase(int64_t pos, int64_t signed_len);

  // Entities held (code points: the builder holds no style anchor).
  size_t len() const { return len_; }
  // The runs in order, joined where they continue each other: what the
  // accepted edits left (a refused edit changed nothing).
  std::vector<RichtextStateChunk> finish() &&;

 private:
  // Bytes [start, end) of sources_[src] (offsets in its buffer); character k
  // has counter counter + k and Lamport lamport + k. Plain data without
  // initialisers, so that the buffer is neither cleared nor constructed.
  struct Run {
    PeerID peer;
    Lamport lamport;
    Counter counter;
    uint32_t src;
    uint32_t start;
    uint32_t end;
    uint32_t unicode_len;
  };

  // Moves the cursor to entity `pos` (<= len()), cutting the run there.
  bool move_to(size_t pos);
  // Cuts `r` after k characters (0 < k < r.unicode_len): r keeps the rest,
  // the first part is returned.
  Run cut_front(Run& r, size_t k);
  bool spend(size_t work);
  void make_room();

  // Byte regions of the inserted text: an edit whose bytes continue the last
  // region extends it.
  std::vector<BytesSlice> sources_;
  // [0, gap_) before the cursor, [after_, cap_) after it. Sized up front for
  // the runs the edits can make, so that it is allocated once; the pages of
  // the gap are never touched.
  std::unique_ptr<Run[]> buf_;
  size_t cap_ = 0;
  size_t gap_ = 0;
  size_t after_ = 0;
  size_t cursor_ = 0;  // entities before the cursor
  size_t len_ = 0;
  size_t budget_;
};

}  // namespace kesu
