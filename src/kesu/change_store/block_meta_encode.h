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

#include "kesu/block_columns/intern_tables.h"
#include "kesu/change/change.h"
#include "kesu/change_store/block_header.h"
#include "kesu/change_store/change_run.h"
#include "kesu/change_store/encoded_block.h"
#include "kesu/columnar/column_set.h"
#include "kesu/common/small_vector.h"

namespace kesu {

// Visits the dependencies of piece i of `changes` as a header names them:
// a piece cut from inside its change depends on the atom before it; a few
// dependencies are visited in place in peer order, more are copied and
// sorted first.
template <typename F>
void for_each_block_dep(const ChangeRun& changes, size_t i, F&& f) {
  const Change& c = changes[i];
  if (changes.from(i) > 0)
    f(ID{c.id.peer, changes.counter(i) - 1});
  else if (c.deps.size() <= Frontiers::kFew)
    c.deps.for_each(f);
  else
    for (const ID& d : c.deps.to_sorted_vec()) f(d);
}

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

// The same two fields for a run of at most kChanges changes naming at most
// kDeps dependencies of other peers, gathered into arrays and written
// straight into the caller's buffer, byte for byte as BlockMetaWriter.
class SmallBlockMeta {
 public:
  static constexpr size_t kChanges = 4;
  static constexpr size_t kDeps = 8;

  // Reads the run's lengths, Lamports, timestamps and messages; false when
  // it has more than kChanges changes. REQUIRES: a non-empty run.
  bool read(const ChangeRun& changes);
  // Atoms of piece i, as ChangeRun::atom_len. REQUIRES: read succeeded.
  uint32_t atom_len(size_t i) const { return lengths_[i]; }
  // Reads the dependencies; their peers join `peers`. False, with some
  // peers perhaps registered, when there are more than kDeps of other
  // peers. REQUIRES: read succeeded for the same run.
  bool gather_deps(const ChangeRun& changes, PeerTable& peers);
  // Room put_header and put_change_meta may take, with `peers` the table
  // the header is written with.
  size_t max_size(size_t peers) const;
  // REQUIRES: gather_deps succeeded and `peers` is the table it completed.
  uint8_t* put_header(uint8_t* p, const PeerTable& peers) const;
  uint8_t* put_change_meta(uint8_t* p) const;

 private:
  size_t n_ = 0, deps_ = 0, message_bytes_ = 0;
  uint32_t lengths_[kChanges];
  Lamport lamports_[kChanges];
  int64_t timestamps_[kChanges];
  const std::string* messages_[kChanges];
  bool own_flags_[kChanges];
  uint64_t dep_counts_[kChanges];
  uint64_t dep_peers_[kDeps];
  Counter dep_counters_[kDeps];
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
  // Room for n more changes; a list that gathers many blocks still grows
  // geometrically.
  void reserve(size_t n) {
    const size_t want = changes_.size() + n;
    if (want > changes_.capacity()) changes_.reserve(std::max(want, 2 * changes_.capacity()));
  }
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
