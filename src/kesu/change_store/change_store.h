// ChangeStore: every change a document's history has accepted, grouped per
// peer into blocks of consecutive changes. Blocks live in two tiers: an
// in-memory ordered map (`inner_kv`: blocks created or changed since the
// last flush and blocks loaded so far), and an external key/value store
// holding each stored block under the 12-byte key of its first change plus
// the meta entries "vv", "fr", "sv" and "sf". The in-memory copy of a block
// wins when both tiers hold it. Blocks come into memory on demand and go
// back to storage on flush_meta(); no block is evicted, though a closed one
// keeps its parsed changes only for a while (release_sealed).
//
// The store is a cheap handle: copies share one store.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/change_store/change_block.h"
#include "kesu/change_store/root_name_cache.h"
#include "kesu/common/version.h"
#include "kesu/kv_store/kv_store.h"
#include "kesu/shared_arena/shared_arena.h"
#include "util/sync.h"

namespace kesu {

// Blocks as they were before an open import batch first changed them, so
// that an aborted batch can put them back.
struct BlockBackup {
  VersionVector vv;  // the history's version when the batch began
  // The blocks that existed before the batch and were extended in it, each
  // once, sorted by key (a list keeps its room between batches, where a map
  // would allocate per block).
  std::vector<std::pair<ID, ChangeBlock::Saved>> blocks;
  // Saves `block` under `key` unless it is saved already.
  void save_once(ID key, const ChangeBlock& block) {
    auto it = std::lower_bound(blocks.begin(), blocks.end(), key,
                               [](const auto& e, ID k) { return e.first < k; });
    if (it == blocks.end() || !(it->first == key)) blocks.emplace(it, key, block.save());
  }
};

// What an imported store holds.
struct StoredHistoryInfo {
  VersionVector vv;
  Frontiers frontiers;
  std::optional<std::pair<VersionVector, Frontiers>> shallow_start;
};

// One end of a range of ids.
struct IdBound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  ID id;
  static IdBound included(ID i) { return {Kind::Included, i}; }
  static IdBound excluded(ID i) { return {Kind::Excluded, i}; }
  static IdBound unbounded() { return {}; }
};

class ChangeStore {
 public:
  // Largest estimated size a block grows to, and the size above which a
  // change is cut into pieces; the same as the key/value store's block size.
  static constexpr size_t kMaxBlockSize = 4096;

  // An empty store over a new in-memory key/value store (4096-byte blocks,
  // LZ4). `merge_interval` (seconds) is shared with the caller.
  ChangeStore(SharedArena arena, std::shared_ptr<std::atomic<int64_t>> merge_interval);

  const SharedArena& arena() const { return s_->arena; }

  // ---- insertion and flushing ----

  // Files a change into its peer's last block, folding it into the previous
  // change or opening a new block as the size rules say; a change estimated
  // above kMaxBlockSize is cut into pieces when `split_when_too_large`.
  // REQUIRES: the change continues its peer's last block, which is in memory
  // (or the peer has none). A change that does not continue it (counter gap,
  // or a Lamport below the block's end) is refused with
  // DecodeDataCorruptionError and nothing changes.
  // With `spare_ops`, a change that folds into the one before it hands back
  // its emptied op buffer there, for the caller's next change to reuse.
  // The change is taken over (moved from) whatever the outcome; the copying
  // form is for callers that keep theirs, and copies only what the store
  // keeps (nothing, when the change's one op extends the last one held).
  // `len`, when given, must be the change's atom_len() (a caller that has it
  // saves the store a recount).
  KesuResult<void> insert_change(Change&& change, bool split_when_too_large, bool is_local,
                                 BlockBackup* backup = nullptr,
                                 std::vector<Op>* spare_ops = nullptr,
                                 std::optional<uint32_t> len = std::nullopt) {
    return insert_change_from(&change, change, split_when_too_large, is_local, backup, spare_ops,
                              len);
  }
  KesuResult<void> insert_change(const Change& change, bool split_when_too_large, bool is_local,
                                 BlockBackup* backup = nullptr,
                                 std::optional<uint32_t> len = std::nullopt) {
    return insert_change_from(nullptr, change, split_when_too_large, is_local, backup, nullptr,
                              len);
  }
  // Undoes an aborted import batch: drops the in-memory blocks that start at
  // or after the batch's start version and puts the saved ones back.
  void restore_backup(const BlockBackup& backup);
  // How many blocks that hold their bytes keep their parsed changes too
  // (the ones parsed or closed most recently): a closed block is never
  // changed again, so its parsed copy is only a cache of its bytes. A block
  // of keystroke-sized changes takes more than ten times its bytes parsed;
  // the one kept is the block the next exchange mostly reads (an export of
  // the latest changes re-packs the block that has just closed).
  static constexpr size_t kParsedSealedKept = 1;
  // After a batch of changes (an import, a local commit): encodes the
  // blocks that imported changes closed (see ChangeBlock::repack_on_export)
  // and lets go of the parsed changes of every block holding its bytes
  // beyond the kParsedSealedKept most recent; a reader parses them again on
  // demand. Neither a stored nor an exported byte changes. Cheap when
  // nothing was closed or parsed since the last call.
  void release_sealed();
  // Writes every block that storage lacks or holds older, then "vv" and "fr".
  void flush_meta(const VersionVector& vv, const Frontiers& frontiers);

  // ---- finding and loading ----

  // The change holding `id`, loading and parsing its block when needed.
  std::optional<BlockChangeRef> get_block(ID id);
  // The largest timestamp of the changes holding the ids of `f` (0 when
  // none), as get_block would find them; `missing`, when given, gets the
  // least id no change holds (untouched when every id is held). Ids in
  // parsed blocks in memory are answered under one lock and no block
  // reference.
  int64_t latest_timestamp(const Frontiers& f, std::optional<ID>* missing);
  // Loads (header only) every stored block with a key in the range, and the
  // block before it that may reach into it.
  void load_block_range(IdBound start, IdBound end);
  // Loads (header only) the peer's stored block at or before `id`.
  void load_preceding_block(ID id);
  // The change of `peer` with the greatest Lamport at or below `lamport`.
  std::optional<BlockChangeRef> get_change_by_lamport_lte(PeerID peer, Lamport lamport);
  // The id of the op of `peer` that carries exactly `lamport`.
  std::optional<ID> idlp_to_id(PeerID peer, Lamport lamport);
  // Lamport of the first atom of the last op of the change holding `id`;
  // UINT32_MAX when no change holds it.
  Lamport last_op_lamport(ID id);

  // ---- reading ----

  // The changes of the span's peer that overlap [start, end), whole, in
  // counter order. Blocks that cannot be parsed are skipped with a warning.
  std::vector<BlockChangeRef> iter_changes_in_span(IdSpan span);
  // As above, but a block that cannot be parsed is an error: for callers
  // that must not leave changes out (exports).
  KesuResult<std::vector<BlockChangeRef>> changes_in_span_strict(IdSpan span);
  // The span's history in counter order for an export: a block that lies
  // wholly inside the span and is held encoded comes as its bytes, never
  // parsed (they were checked when they were made or imported); every other
  // overlapping block comes as its overlapping changes, whole. A block that
  // cannot be parsed is an error, as in changes_in_span_strict.
  struct SpanPiece {
    std::optional<SharedBytes> block;
    // Otherwise the changes [first, last) of `source`, which the piece
    // keeps parsed: one reference for the piece, none per change.
    std::shared_ptr<const ChangeBlock> source;
    size_t first = 0, last = 0;
    std::span<const Change> changes() const {
      if (!source) return {};
      return std::span<const Change>(source->changes()).subspan(first, last - first);
    }
  };
  KesuResult<std::vector<SpanPiece>> span_pieces_strict(IdSpan span);
  // Calls f on every change, block by block; f must not call the store.
  void visit_all_changes(const std::function<void(const Change&)>& f);

  // ---- bulk import and export ----

  // Loads an exported store into this empty one. Every stored block is
  // checked (its header and its changes decode, its key names its first
  // change, the changes of each block continue each other) before anything
  // is taken in: a store holding a broken block is refused whole.
  KesuResult<StoredHistoryInfo> import_all(const SharedBytes& bytes);
  // Whether the store holds more than the version entries of an empty
  // history ("vv", "fr"): such a store cannot take import_all.
  bool holds_loaded_history();
  // The changes after `start` up to `latest`, re-packed into a new store and
  // exported with the start version as "sv"/"sf". A block that cannot be
  // read is an error: an export never leaves changes out silently.
  KesuResult<SharedBytes> export_from(const VersionVector& start_vv,
                                      const Frontiers& start_frontiers,
                                      const VersionVector& latest_vv,
                                      const Frontiers& latest_frontiers);
  // The whole external store as one sorted-table file.
  SharedBytes export_all();

  // ---- root names and graph nodes ----

  // True when one of `roots` is written by the stored changes, or when that
  // can no longer be told (the collected set went past its budget); false
  // for an empty set. The set is collected from the blocks' container
  // tables on the first question and kept up to date by later inserts.
  bool history_touches_roots(const std::unordered_set<ContainerID>& roots);
  std::optional<std::vector<DagNodeInfo>> get_dag_nodes_that_contains(ID id);
  std::optional<std::vector<DagNodeInfo>> get_last_dag_nodes_for_peer(PeerID peer);

  // ---- inspection ----

  size_t TEST_block_count_in_memory();
  std::vector<ChangeBlockPtr> TEST_blocks_in_memory();
  // Lets go of the parsed changes of every block that holds its bytes, as
  // release_sealed does for the blocks beyond the ones it keeps.
  void TEST_drop_parsed_copies();
  RootNameCache::State TEST_root_name_state();
  // Sets the shallow start (as an export's receiver would).
  void set_start(const VersionVector& vv, const Frontiers& f);

 private:
  struct Inner {
    Inner() = default;
    Inner(const Inner&) = delete;  // last_insert points into this inner_kv
    Inner& operator=(const Inner&) = delete;

    Frontiers start_frontiers;
    VersionVector start_vv;
    std::map<ID, ChangeBlockPtr> inner_kv;
    // The block the last insert went to, or inner_kv.end(): a peer's next
    // change mostly continues it, so the insert checks it before searching.
    // Reset wherever entries of inner_kv are erased.
    std::map<ID, ChangeBlockPtr>::iterator last_insert = inner_kv.end();
    // The blocks of inner_kv by (peer, Lamport start, counter start): a
    // block's Lamport start never changes while it is in memory.
    std::set<std::tuple<PeerID, Lamport, Counter>> by_lamport;

    // The peers that have blocks in the external store, added to wherever
    // blocks are written there (flush, import): a read for a peer not in it
    // has nothing to scan the store for.
    std::set<PeerID> stored_peers;

    // Blocks closed by imported changes since the last release_sealed(),
    // which encodes them.
    std::vector<ID> to_seal;
    // Blocks holding bytes and parsed changes, in the order they became so
    // (oldest first); a key may recur. release_sealed() keeps the parsed
    // changes of the last kParsedSealedKept.
    std::vector<ID> parsed_sealed;

    // Every block enters inner_kv through here, to keep by_lamport in step.
    std::map<ID, ChangeBlockPtr>::iterator put(ID key, ChangeBlockPtr block);
    // Whether the external store may hold a block with a key in the range
    // or one before it of the start's peer.
    bool may_store(const IdBound& start, const IdBound& end) const;
  };
  // Lock order, the same on every path: root_name_cache, then inner, then
  // external_kv, then external_vv. A path that needs a later lock never
  // takes an earlier one while holding it.
  struct State {
    explicit State(SharedArena a) : arena(std::move(a)) {}
    SharedArena arena;
    brenvik::Mutex<RootNameCache> root_name_cache;
    // Whether root_name_cache is Built (written under its lock): until a
    // query builds it, an insert has nothing to record and skips the lock.
    std::atomic<bool> names_built{false};
    brenvik::Mutex<Inner> inner;
    brenvik::Mutex<std::unique_ptr<KvStore>> external_kv;
    brenvik::Mutex<VersionVector> external_vv;
    std::shared_ptr<std::atomic<int64_t>> merge_interval;
    // Set (under `inner`) when to_seal or parsed_sealed grew: until then
    // release_sealed() takes no lock.
    std::atomic<bool> release_due{false};
  };

  // The insertion behind both forms of insert_change: `owned` is `&change`
  // when the store may take the change over (move from it), null when it
  // must copy what it keeps and leave `change` as it was.
  KesuResult<void> insert_change_from(Change* owned, const Change& change,
                                      bool split_when_too_large, bool is_local, BlockBackup* backup,
                                      std::vector<Op>* spare_ops, std::optional<uint32_t> len);
  KesuResult<void> insert_one(Change* owned, const Change& change, uint32_t len, size_t estimate,
                              bool is_local, bool may_fold, BlockBackup* backup,
                              std::vector<Op>* spare_ops = nullptr);
  KesuResult<void> insert_split(Change* owned, const Change& c, BlockBackup* backup);
  // One piece of a cut change, taken over; it never folds into the change
  // before it. Out of line: insert_one is inlined here and in
  // insert_change_from only.
  [[gnu::noinline]] KesuResult<void> insert_piece(Change& piece, uint32_t len, size_t estimate,
                                                  BlockBackup* backup);
  // The key in inner_kv of the peer's block holding the greatest Lamport at
  // or below `target`, loading it (bytes only) when it is stored.
  std::optional<ID> locate_by_lamport_locked(Inner& in, PeerID peer, Lamport target);
  std::optional<BlockChangeRef> answer_from_memory(Inner& in, ID key, Lamport target,
                                                   const char* warning);
  // ChangeBlock::parse on the block that inner_kv holds, or is about to
  // hold, under `key`, noting it in parsed_sealed when it holds its bytes
  // and was not parsed before.
  KesuResult<void> parse_slot(Inner& in, ID key, ChangeBlockPtr& slot);
  // Loads with `inner` already held (lock order).
  void load_block_range_locked(Inner& in, IdBound start, IdBound end);
  void load_preceding_block_locked(Inner& in, ID id);
  // With `pieces`, whole encoded blocks go there as bytes and the changes
  // of the others as pieces of their own; without, every change is returned.
  template <bool Strict>
  KesuResult<std::vector<BlockChangeRef>> collect_span(IdSpan span,
                                                       std::vector<SpanPiece>* pieces = nullptr);

  std::shared_ptr<State> s_;
};

}  // namespace kesu
