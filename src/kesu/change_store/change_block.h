// ChangeBlock: a run of consecutive changes of one peer, the unit in which
// the change store keeps history. A block holds its parsed changes, its
// encoded bytes with their decoded header, or both. Blocks are shared by
// reference between the store and its readers and never changed in place
// while shared: the static operations below take the caller's handle and
// copy the block first when another holder exists.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/change_store/block_header.h"
#include "kesu/kv_store/shared_bytes.h"
#include "kesu/shared_arena/shared_arena.h"
#include "util/thread_annotations.h"

namespace kesu {

// The encoded form of a block and a one-time cell for its header. Loading a
// block decodes its header; the operations are decoded only when the block
// is parsed. Copies share the cell, so a header is decoded once however
// many holders the bytes have.
class ChangeBlockBytes {
 public:
  ChangeBlockBytes() = default;
  explicit ChangeBlockBytes(SharedBytes b) : bytes(std::move(b)), cell_(std::make_shared<Cell>()) {}
  // Bytes whose header is already known (the encoder's own output).
  ChangeBlockBytes(SharedBytes b, std::shared_ptr<const ChangeBlockHeader> h);

  SharedBytes bytes;

  // The decoded header, decoding it on the first call (thread-safe: racing
  // first calls decode once and all see the same header). A decoding error
  // is returned each time and leaves the cell empty.
  KesuResult<std::shared_ptr<const ChangeBlockHeader>> ensure_header() const;
  // The header when it has been decoded, else null; never decodes.
  std::shared_ptr<const ChangeBlockHeader> decoded_header() const;

 private:
  struct Cell {
    std::atomic<bool> ready{false};
    brenvik::AnnotatedMutex mu;
    std::shared_ptr<const ChangeBlockHeader> header;  // set once, under mu
  };
  std::shared_ptr<Cell> cell_;
};

// What the causal graph keeps per change: a run of one peer's ops with the
// dependencies of its first op.
struct DagNodeInfo {
  PeerID peer = 0;
  Counter cnt = 0;
  Lamport lamport = 0;
  Frontiers deps;
  uint32_t len = 0;
  bool operator==(const DagNodeInfo&) const = default;
};

class ChangeBlock;
using ChangeBlockPtr = std::shared_ptr<ChangeBlock>;

class ChangeBlock {
 public:
  // Decodes the header at once (its errors are returned unchanged) and
  // takes the block's ranges from it; the changes wait until parse().
  static KesuResult<ChangeBlockPtr> from_bytes(SharedBytes bytes);
  // What from_bytes reads and checks, with the same errors, on bytes it
  // neither copies nor keeps.
  struct Bounds {
    PeerID peer = 0;
    std::pair<Counter, Counter> counters;
    std::pair<Lamport, Lamport> lamports;
  };
  static KesuResult<Bounds> read_bounds(ByteView bytes);
  // The ranges a decoded header gives: "missing counters" with fewer than
  // two counters, "missing lamports" with none, "lamport overflow" when the
  // last change's Lamport end wraps.
  static KesuResult<Bounds> bounds_of(const ChangeBlockHeader& h);
  // A new block holding one change, not yet stored.
  static ChangeBlockPtr new_block(Change change, size_t estimated_size);

  // Makes the block hold parsed changes (decoding its bytes with `arena`).
  // A decoding error leaves the block as it was.
  static KesuResult<void> parse(ChangeBlockPtr& handle, SharedArena& arena);
  // The encoded form; the block then holds bytes only, with their header
  // decoded (a block that held changes only is encoded, and its header
  // decoded at once, as a loaded block's is).
  static ChangeBlockBytes to_bytes(ChangeBlockPtr& handle, const SharedArena& arena);
  // Encodes a parsed block that holds no bytes and keeps its changes too:
  // for a block that will not grow any more, so that a later flush or
  // export finds its bytes ready.
  static void encode_keeping_changes(ChangeBlockPtr& handle, const SharedArena& arena);
  // As encode_keeping_changes, for a block whose changes an export must
  // still re-pack as it would a parsed block (see repack_on_export): the
  // bytes exist so that the parsed copy can go, not to be sent.
  static void seal_for_memory(ChangeBlockPtr& handle, const SharedArena& arena);
  // Lets go of the parsed changes of a block that holds its bytes too; a
  // later parse() decodes them again from the bytes. Readers that hold the
  // block keep their copy. Returns whether anything was let go.
  static bool drop_parsed(ChangeBlockPtr& handle);
  // A private copy when the handle is shared.
  static ChangeBlock& make_mut(ChangeBlockPtr& handle);
  // Gives back the spare room of the change list, of each change's ops and
  // of the Lamport index, for a block that will not grow any more: vectors
  // grown one element at a time keep up to half their room empty, and a
  // document keeps its blocks for good (a long list with little room left
  // keeps it: the copy would cost more). Only a block the caller's handle
  // alone holds is touched (readers may hold the others).
  static void release_spare(ChangeBlockPtr& handle);

  // What an import batch keeps of a block it is about to extend, so that an
  // abort can put the block back without a copy of its changes: extending
  // only appends, so the old block is the new one cut at the old end.
  struct Saved {
    std::pair<Counter, Counter> counter_range;
    std::pair<Lamport, Lamport> lamport_range;
    size_t estimated_size = 0;
    bool flushed = false;
    std::optional<ChangeBlockBytes> bytes;
    bool repack_on_export = false;
  };
  Saved save() const {
    return {counter_range_, lamport_range_, estimated_size_, flushed_, bytes_, repack_on_export_};
  }
  // The block as it was saved: from its bytes when it had them (parsed
  // again on first use), else `now`'s changes cut at the saved end.
  static ChangeBlockPtr restore(const ChangeBlock& now, const Saved& saved);

  // The Lamport start of encoded bytes, reading only the leading integers.
  static KesuResult<Lamport> lamport_start_of(ByteView bytes);

  PeerID peer() const { return peer_; }
  std::pair<Counter, Counter> counter_range() const { return counter_range_; }
  std::pair<Lamport, Lamport> lamport_range() const { return lamport_range_; }
  size_t estimated_size() const { return estimated_size_; }
  bool flushed() const { return flushed_; }
  bool is_parsed() const { return changes_ != nullptr; }
  bool has_bytes() const { return bytes_.has_value(); }
  // Whether an export covering the whole block re-packs its changes instead
  // of copying its bytes. A block whose peer's changes arrived by import is
  // encoded when it closes only to save memory; an export re-packs it as it
  // did while the block was held parsed, so that the bytes an export writes
  // never depend on when memory was released. Cleared when the block is
  // flushed (a flushed block is copied as it is).
  bool repack_on_export() const { return repack_on_export_; }
  ID id() const { return {peer_, counter_range_.first}; }
  bool contains(ID id) const {
    return id.peer == peer_ && id.counter >= counter_range_.first &&
           id.counter < counter_range_.second;
  }

  // REQUIRES: is_parsed().
  const std::vector<Change>& changes() const;
  const std::optional<ChangeBlockBytes>& bytes() const { return bytes_; }

  // (found, i): change i holds the counter; (false, i): insertion position.
  // REQUIRES: is_parsed().
  std::pair<bool, size_t> change_index_by_counter(Counter c) const;
  // The last change whose Lamport is at or below `l`. REQUIRES: is_parsed().
  std::optional<size_t> change_index_by_lamport_lte(Lamport l) const;

  // One node per change, in counter order, from either form (decoding the
  // header when the block holds bytes only).
  KesuResult<std::vector<DagNodeInfo>> to_dag_nodes() const;

  // The change holding the greatest Lamport at or below `l`, as (its id,
  // its Lamport, its atom length), read from the parsed changes or from the
  // header: finding an op by Lamport never decodes operations.
  struct ChangeSpanInfo {
    ID id;
    Lamport lamport = 0;
    uint32_t len = 0;
  };
  KesuResult<std::optional<ChangeSpanInfo>> change_by_lamport_lte(Lamport l) const;

  // Mutation by the store (on a handle made exclusive by make_mut).
  // Drops the bytes and makes the change list private; REQUIRES: is_parsed().
  std::vector<Change>& changes_mut() {
    // A block that grows change after change already holds its own list.
    if (!bytes_ && changes_ && changes_.use_count() == 1)
      return const_cast<std::vector<Change>&>(*changes_);
    return changes_mut_slow();
  }
  void set_flushed(bool f) { flushed_ = f; }
  void extend_to(Counter counter_end, Lamport lamport_end) {
    counter_range_.second = counter_end;
    lamport_range_.second = lamport_end;
  }
  void add_estimated_size(size_t n) { estimated_size_ += n; }
  // Takes in the Lamports of changes appended through changes_mut().
  void sync_lamports();

 private:
  PeerID peer_ = 0;
  std::pair<Counter, Counter> counter_range_;
  std::pair<Lamport, Lamport> lamport_range_;
  size_t estimated_size_ = 0;
  bool flushed_ = false;
  bool repack_on_export_ = false;  // only with bytes_
  std::shared_ptr<const std::vector<Change>> changes_;
  // The Lamport of each parsed change, searched without touching the
  // changes themselves (one cache line serves many probes).
  std::vector<Lamport> lamports_;
  std::optional<ChangeBlockBytes> bytes_;

  std::vector<Change>& changes_mut_slow();
};

// A parsed block and the index of one of its changes.
struct BlockChangeRef {
  std::shared_ptr<const ChangeBlock> block;
  size_t index = 0;
  const Change& change() const { return block->changes()[index]; }
};

}  // namespace kesu
