// The two bodies that follow the export blob's header.
//
// Snapshot body (FastSnapshot): three parts, each a u32 little-endian length
// and that many bytes: the history (an exported change store), the state (an
// exported state store, or the single byte "E": no state) and the
// shallow-root state (empty for a complete history). Nothing follows.
//
// Updates body (FastUpdates): change blocks back to back, each an unsigned
// LEB128 length and the block; no count, no terminator.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/change/decoded_ops.h"
#include "kesu/common/version.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/kv_store/shared_bytes.h"
#include "kesu/shared_arena/shared_arena.h"

namespace kesu {

// The parts of a snapshot body; slices of one shared copy of the body.
struct SnapshotParts {
  SharedBytes history;
  std::optional<SharedBytes> state;  // none: the body carried "E"
  SharedBytes shallow_root;          // empty: complete history
};

// REQUIRES: every part is shorter than 2^32 bytes (the caller checks).
void write_fast_snapshot_body(Bytes& out, ByteView history, const std::optional<ByteView>& state,
                              ByteView shallow_root);

// Splits a snapshot body, checking its framing; the document is not
// touched. OutdatedSnapshot: ImportUnsupportedEncodingMode; another mode:
// "Invalid snapshot encoding mode: <name>".
KesuResult<SnapshotParts> split_fast_snapshot(EncodeMode mode, ByteView body);

// Appends one block record of an updates body.
void write_updates_block(Bytes& out, ByteView block);

// The changes of an updates body that `vv` does not hold yet (a change that
// straddles vv is cut to its new part), sorted by Lamport (stable). Every
// container the decoded blocks name is registered in `arena`; on failure
// some may stay registered (the caller rolls the arena back).
// A block whose whole counter range (block_id_span) vv holds adds no
// change, but is decoded all the same: damage inside it fails the call
// like damage anywhere else, so that a peer sending broken blocks does not
// go unnoticed.
// `one_peer`, when given, tells whether every change handed back is of one
// peer. With `side` the changes' ops are either all left there (its starts
// then go with the list handed back, and the changes hold none) or all in
// the changes (`side` is left empty).
KesuResult<std::vector<Change>> decode_updates(ByteView body, const VersionVector& vv,
                                               SharedArena& arena, bool* one_peer = nullptr,
                                               DecodedOps* side = nullptr);

// The changes of either body that `vv` lacks, sorted by Lamport. For a
// snapshot only the history part is read (into a temporary change store
// over `arena`); the state parts are neither read nor checked.
// `one_peer` as for decode_updates (a snapshot's changes are not told: false),
// `side` too (a snapshot's changes hold their ops).
KesuResult<std::vector<Change>> decode_oplog(const ExportHeader& header, const VersionVector& vv,
                                             SharedArena& arena, bool* one_peer = nullptr,
                                             DecodedOps* side = nullptr);

// The part of `c` that `vv` lacks; none when vv holds all of it. A change
// vv holds none of is handed back without a copy.
std::optional<Change> cut_to_unknown(Change c, const VersionVector& vv);
// The same, on `c` where it is: false when nothing of it is left (then `c`
// is unchanged), else `c` is cut to what vv lacks.
bool cut_to_unknown_in_place(Change& c, const VersionVector& vv);

}  // namespace kesu
