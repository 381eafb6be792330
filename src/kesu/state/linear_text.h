// Building the elements of a text that starts empty from a run of edits whose
// positions are final (one chain of changes), without the rich-text tree.
//
// The runs are kept in order in small blocks that know their length, with a
// cursor between two runs. Moving the cursor passes whole blocks by their
// lengths and moves no run; an edit shifts the runs of one block only; an
// insert at the cursor joins the run before it when ids and bytes continue
// it. Runs are plain values (a source index and byte offsets) until finish()
// turns them into text chunks. The work is bounded by the number of edits: a
// run of edits that jumps about too much (counted in the runs the cursor
// passes) makes the builder give up, and the caller applies the edits to the
// state one by one instead.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // has counter counter + k and Lamport lamport + k. Plain data, moved as
  // bytes when a block shifts.
  struct Run {
    PeerID peer;
    Lamport lamport;
    Counter counter;
    uint32_t src;
    uint32_t start;
    uint32_t end;
    uint32_t unicode_len;
  };

  // Runs in order; `len` is the sum of their unicode_len. No block is empty
  // unless it is the only one.
  struct Block {
    std::vector<Run> runs;
    size_t len = 0;
  };

  // Moves the cursor to entity `pos` (<= len()), cutting the run there.
  bool move_to(size_t pos);
  // Cuts `r` after k characters (0 < k < r.unicode_len): r keeps the rest,
  // the first part is returned.
  Run cut_front(Run& r, size_t k);
  bool spend(size_t work);
  // Inserts `r` at the cursor, in the block's length too, and puts the
  // cursor after it.
  void insert_run(const Run& r);
  // The run before the cursor and its block, if any.
  Run* run_before_cursor(Block*& block);

  // Byte regions of the inserted text: an edit whose bytes continue the last
  // region extends it.
  std::vector<BytesSlice> sources_;
  std::vector<Block> blocks_;
  // The cursor lies before blocks_[block_].runs[at_] (at the block's end
  // when at_ is its size), `cursor_` entities from the start.
  size_t block_ = 0;
  size_t at_ = 0;
  size_t cursor_ = 0;
  size_t len_ = 0;
  size_t budget_;
};

}  // namespace kesu
