// The two fields of a change block that describe its changes rather than
// their operations:
//  - `header`: peer count and table (8 bytes little-endian each), the
//    lengths of every change but the last, then the columns own-peer flags
//    (BoolRle), dependency counts (AnyRle), dependency peer indices (AnyRle),
//    dependency counters (DeltaOfDelta) and the Lamports of every change but
//    the last (DeltaOfDelta), one after another with nothing between them;
//  - `change_meta`: timestamps (DeltaOfDelta), message lengths (AnyRle),
//    then the message bytes.
// The last change's length and Lamport follow from the block's spans. A
// dependency on the change's own peer is always the op just before it and
// costs one flag bit.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/change_store/block_header.h"
#include "kesu/change_store/change_run.h"
#include "kesu/change_store/encoded_block.h"
#include "kesu/columnar/column_set.h"
#include "kesu/common/small_vector.h"
#include "kesu/internal/encoding/arena.h"

namespace kesu {

// Writes `header` and `change_meta` of non-empty runs of one peer's
// changes. Its columns and buffers are kept from one run to the next, so a
// writer that is reused allocates nothing for blocks of the usual size.
class BlockMetaWriter {
 public:
  // Appends the run's `header` to `header` and its `change_meta` to `meta`.
  // Peers of dependencies join `peers` before the table is written.
  void write(const ChangeRun& changes, PeerTable& peers, Bytes& header, Bytes& meta);

 private:
  Bytes lengths_;
  BoolRleEncoder own_flags_;
  AnyRleEncoder<uint64_t> dep_counts_, dep_peers_;
  DeltaOfDeltaEncoder dep_counters_, lamports_, timestamps_;
  AnyRleEncoder<uint32_t> msg_lens_;
  Bytes messages_;
};

// Decodes the `header` field of a parsed block. Every failure is a
// DecodeError whose text begins with "Decode block error". Counts read from
// the input are checked against the bytes that back them before anything is
// reserved.
KesuResult<std::shared_ptr<const ChangeBlockHeader>> decode_block_meta(const EncodedBlock& b);

// Where a scratch header puts the dependencies of a block's changes: each
// entry is a new change appended to `changes`, its deps built in place.
class ChangeDepsSink {
 public:
  explicit ChangeDepsSink(std::vector<Change>& changes) : changes_(changes) {}
  void reserve(size_t n) { changes_.reserve(n); }
  Frontiers& emplace_back() { return changes_.emplace_back().deps; }

 private:
  std::vector<Change>& changes_;
};

// The columns of a header needed only while one block decodes (the blocks
// of an import): nobody shares them, and a block of a few changes keeps
// them on the stack. The dependencies go straight into the changes being
// decoded, one change appended to `changes` per change of the block.
struct BlockMetaScratch {
  explicit BlockMetaScratch(std::vector<Change>& changes) : deps(changes) {}
  PeerID peer = 0;
  Counter counter = 0;
  size_t change_count = 0;
  SmallVector<PeerID, 4> peers;
  SmallVector<Counter, 16> counters;
  SmallVector<Lamport, 16> lamports;
  ChangeDepsSink deps;
};
// decode_block_meta into a header of the caller's: a ChangeBlockHeader or a
// BlockMetaScratch. Same checks, same errors. REQUIRES: `h` is freshly
// made. On failure `h` holds a part.
template <typename Header>
KesuResult<void> decode_block_meta_into(const EncodedBlock& b, Header& h);

// Decodes `change_meta` into the timestamp and commit message of each of
// `changes` (one per change of the block). Column failures are the errors
// made of a columnar error; a message past the end or not UTF-8 is
// DecodeDataCorruptionError. On failure some changes may be filled.
KesuResult<void> decode_change_meta(ByteView meta, std::span<Change> changes);

}  // namespace kesu
