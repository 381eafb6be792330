// The change-block codec: a run of consecutive changes of one peer as one
// self-contained record (EncodedBlock). Every peer, key, container and tree
// position is written once in a table of the block and referred to by
// index; ops are rows of four columns (container index, prop, value kind,
// length) with their values one after another in `values`, and deletions
// add a row of three columns (first deleted id's peer index and counter,
// signed length). Counters and Lamports of ops are not stored: they follow
// from the change lengths and Lamports of the header.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/change/decoded_ops.h"
#include "kesu/change_store/block_header.h"
#include "kesu/change_store/change_run.h"
#include "kesu/change_store/encoded_block.h"
#include "kesu/common/error.h"
#include "kesu/shared_arena/shared_arena.h"

namespace kesu {

// REQUIRES: a non-empty run of one peer's changes with contiguous counters,
// whose ops refer to containers, values and text of `arena`. A broken
// requirement is an internal error (thrown).
Bytes encode_change_block(const ChangeRun& changes, const SharedArena& arena);
inline Bytes encode_change_block(const std::vector<Change>& changes, const SharedArena& arena) {
  return encode_change_block(ChangeRun(changes), arena);
}

// Appends the block of `changes` as one record of an updates body: the
// LEB128 length of the bytes encode_change_block gives, then those bytes.
// Same requirements as encode_change_block.
void write_change_block_record(Bytes& out, const ChangeRun& changes, const SharedArena& arena);

// Runs of at most this many changes and op rows (the few changes of an
// exchange between replicas) are written by a path of their own, which
// keeps its rows in arrays; larger runs stream into column encoders. Both
// give the same bytes.
inline constexpr size_t kSmallBlockChanges = 4;
inline constexpr size_t kSmallBlockRows = 16;

// Test hooks: the block as the general encoder writes it, and as the
// small-block path writes it (nothing when the run is too large for it).
Bytes TEST_encode_change_block_general(const ChangeRun& changes, const SharedArena& arena);
std::optional<Bytes> TEST_encode_change_block_small(const ChangeRun& changes,
                                                    const SharedArena& arena);

// The peer and the counters [start, end) of a block's changes, read from its
// leading integers and the first entry of its peer table alone (nothing else
// is decoded or checked); nothing when those cannot be read, the range is
// empty or its end overflows. The decoder derives every change's counter
// from the same integers, so a block that decodes holds exactly this range.
std::optional<IdSpan> block_id_span(ByteView bytes);
// The same on a block whose outer record the caller has parsed.
std::optional<IdSpan> block_id_span(const EncodedBlock& b);

// Decodes only the outer record and the header.
KesuResult<std::shared_ptr<const ChangeBlockHeader>> read_block_header(ByteView bytes);

// Rebuilds the changes. `header` is the block's decoded header when the
// caller has one (its arena cache is filled by this call), else null. On
// success every container, list value and text of the block is registered
// in `arena`; a failure may leave some registered, and returns the error.
// Inconsistent operation data is DecodeDataCorruptionError. Memory is
// bounded by the input: at most kMaxOpsBase + kMaxOpsPerByte * size ops.
KesuResult<std::vector<Change>> decode_change_block(
    ByteView bytes, const std::shared_ptr<const ChangeBlockHeader>& header, SharedArena& arena);
// The same, appending the block's changes to `out` (the blocks of one
// import gather in one list without being moved there). On failure `out`
// may hold a part of the block after what it held before.
// With `side`, whose starts go with `out` (one per change), the changes'
// ops are appended to it instead of being put into the changes.
KesuResult<void> decode_change_block_into(ByteView bytes,
                                          const std::shared_ptr<const ChangeBlockHeader>& header,
                                          SharedArena& arena, std::vector<Change>& out,
                                          DecodedOps* side = nullptr);

// Op rows a block may hold beyond what its bytes account for: runs of equal
// rows cost almost nothing to write, and a block made by the store holds at
// most about 4096 ops of the smallest size.
inline constexpr size_t kMaxOpsBase = 4096;
inline constexpr size_t kMaxOpsPerByte = 16;

// Whether a counter increment is written as an integer: its magnitude fits
// 27 bits and it has no fractional part.
bool counter_delta_is_integer(double x);

// The container ids of a block's container arena (decoding the header when
// none is given), for callers that need no ops.
KesuResult<std::vector<ContainerID>> decode_block_containers(
    ByteView bytes, const std::shared_ptr<const ChangeBlockHeader>& header);

}  // namespace kesu
