// Finding, loading and reading blocks of the change store.
#include <algorithm>

#include "kesu/change_store/block_encode.h"
#include "kesu/change_store/change_store.h"
#include "kesu/change_store/store_log.h"
#include "kesu/common/internal_error.h"
#include "kesu/shared_arena/engine_lock.h"

namespace kesu {

namespace {

// The range scans below depend on these bytes sorting as the ids themselves do, by peer and then
// by counter.
Bytes key_of(ID id) {
  auto a = id.to_bytes();
  return Bytes(a.begin(), a.end());
}

KeyBound key_bound(const IdBound& b) {
  switch (b.kind) {
    case IdBound::Kind::Included:
      return KeyBound::included(key_of(b.id));
    case IdBound::Kind::Excluded:
      return KeyBound::excluded(key_of(b.id));
    case IdBound::Kind::Unbounded:
      break;
  }
  return KeyBound::unbounded();
}

// Tells block entries from the rest by key length: the meta entries "vv", "fr", "sv" and "sf" are
// two bytes long, so they come back as nullopt and the scans step over them.
std::optional<ID> block_key(const SharedBytes& key) {
  if (key.size() != 12) return std::nullopt;
  auto id = ID::from_bytes(key.view());
  if (!id.ok()) return std::nullopt;
  return *id;
}

// The sum is taken in 64 bits because two counters near INT32_MAX would overflow 32; the result
// lies between both and fits again. It rounds down for counters: mid(4, 5) is 4.
Counter mid(int64_t a, int64_t b) {
  return Counter((a + b) / 2);
}

// Every stored block was checked whole when it was imported or written by
// this store, so a header that fails here is a broken invariant.
std::vector<DagNodeInfo> nodes_of(const ChangeBlock& block) {
  auto nodes = block.to_dag_nodes();
  if (!nodes.ok())
    throw InternalError("stored change block header does not decode: " + nodes.error().message());
  return std::move(nodes).value();
}

// Bounds the bisecting steps of locate_by_lamport_locked; plain walking steps are not counted.
constexpr int kMaxSearchIterations = 128;
// Once the window of counters is no wider than this, an empty probe ends the bisecting and the
// window is walked block by block.
constexpr int64_t kWalkDistance = 4096;
// A walk that meets a block starting further than this above the target stops stepping and starts
// to bisect.
constexpr int64_t kLamportJump = 32'768;

}  // namespace

std::optional<BlockChangeRef> ChangeStore::get_block(ID id) {
  // Shares ownership of the block, so it outlives the lock scope and the index lookup after it
  // runs without `inner`.
  std::shared_ptr<const ChangeBlock> found;
  {
    auto in = lock_engine(s_->inner);
    auto& kv = in->inner_kv;
    // Blocks are keyed by their first id, so the candidate is the one just before the first key
    // above `id`. With blocks at 0 and 100, id 57 finds 100 and steps back to 0.
    auto it = kv.upper_bound(id);
    if (it != kv.begin() && std::prev(it)->second->contains(id)) {
      ChangeBlockPtr& slot = std::prev(it)->second;
      auto parsed = parse_slot(*in, std::prev(it)->first, slot);
      if (!parsed.ok()) {
        log_block_warning("failed to parse cached change block", "block_id", slot->id(),
                          parsed.error());
        return std::nullopt;
      }
      found = slot;
    } else {
      // Taking external_kv while `inner` is held follows the lock order of State.
      if (!in->stored_peers.contains(id.peer)) return std::nullopt;
      auto ext = lock_engine(s_->external_kv);
      // The scan has no lower bound: it walks down from `id` and stops at the first block key,
      // which may belong to another peer. The contains() check below turns that case away, as well
      // as a block that ends before `id`.
      auto scan = (*ext)->scan(KeyBound::unbounded(), KeyBound::included(key_of(id)));
      std::optional<KvPair> pair;
      std::optional<ID> key;
      while ((pair = scan->next_back()))
        if ((key = block_key(pair->key))) break;
      if (!key) return std::nullopt;
      auto block = ChangeBlock::from_bytes(pair->value);
      if (!block.ok()) {
        log_block_warning("failed to decode external change block", "block_id", *key,
                          block.error());
        return std::nullopt;
      }
      ChangeBlockPtr b = std::move(block).value();
      if (!b->contains(id)) return std::nullopt;
      // Parsed before it is put into inner_kv, so a block that fails here does not enter memory.
      // parse_slot() may note the key before the map has it, which holds because `inner` stays
      // locked until put().
      auto parsed = parse_slot(*in, *key, b);
      if (!parsed.ok()) {
        log_block_warning("failed to parse external change block", "block_id", *key,
                          parsed.error());
        return std::nullopt;
      }
      in->put(*key, b);
      found = b;
    }
  }
  auto [hit, index] = found->change_index_by_counter(id.counter);
  if (!hit) {
    // A block whose changes do not cover what its header claims.
    log_store_warning("change block does not cover its counter range");
    return std::nullopt;
  }
  return BlockChangeRef{found, index};
}

int64_t ChangeStore::latest_timestamp(const Frontiers& f, std::optional<ID>* missing) {
  // Starting from 0 means that a negative timestamp is reported as 0.
  int64_t best = 0;
  bool all_answered;
  {
    auto in = lock_engine(s_->inner);
    auto& kv = in->inner_kv;
    // The quick pass neither loads nor parses: the first id that would need it, or that no block
    // in memory holds, ends the pass, and the partial `best` is thrown away.
    all_answered = f.all_of([&](ID id) {
      auto it = kv.upper_bound(id);
      const ChangeBlock* b = it == kv.begin() ? nullptr : std::prev(it)->second.get();
      if (!b || !b->contains(id) || !b->is_parsed()) return false;
      auto [hit, index] = b->change_index_by_counter(id.counter);
      if (!hit) return false;
      best = std::max(best, b->changes()[index].timestamp);
      return true;
    });
  }
  if (all_answered) return best;
  // Some block must be loaded or parsed, or something is amiss: every id
  // again by the general lookup (the largest does not mind repeats).
  best = 0;
  // get_block() locks `inner` itself for each id, after the scope above has let go of it.
  f.for_each([&](ID id) {
    if (auto r = get_block(id))
      best = std::max(best, r->change().timestamp);
    else if (missing && (!*missing || id < **missing))
      *missing = id;
  });
  return best;
}

void ChangeStore::load_block_range(IdBound start, IdBound end) {
  auto in = lock_engine(s_->inner);
  load_block_range_locked(*in, start, end);
}

bool ChangeStore::Inner::may_store(const IdBound& start, const IdBound& end) const {
  if (stored_peers.empty()) return false;
  // A range within one peer needs that peer's blocks; any other range may
  // meet any peer.
  if (start.kind == IdBound::Kind::Unbounded || end.kind == IdBound::Kind::Unbounded ||
      start.id.peer != end.id.peer)
    return true;
  return stored_peers.contains(start.id.peer);
}

// Brings in the stored blocks whose keys lie in the range, then, if none begins exactly at the
// start, the one before it. For the range 150 to 300 with blocks at 100 and 200, the scan finds
// 200, and the block at 100, which may hold 150, comes from the second step. Blocks that do not
// decode are logged and left out.
void ChangeStore::load_block_range_locked(Inner& in, IdBound start, IdBound end) {
  if (!in.may_store(start, end)) return;
  std::optional<ID> start_id;
  if (start.kind == IdBound::Kind::Included) start_id = start.id;
  // An excluded start makes the next counter the first id wanted; at INT32_MAX it stays put, since
  // adding one would overflow.
  if (start.kind == IdBound::Kind::Excluded)
    start_id = ID{start.id.peer, start.id.counter == INT32_MAX ? INT32_MAX : start.id.counter + 1};
  bool start_seen = false;
  {
    auto ext = lock_engine(s_->external_kv);
    auto scan = (*ext)->scan(key_bound(start), key_bound(end));
    while (auto pair = scan->next()) {
      auto key = block_key(pair->key);
      if (!key) continue;
      // Noted before the check for a copy in memory: a block beginning at the start rules out an
      // earlier one reaching into the range, whichever tier supplies it.
      if (start_id && *key == *start_id) start_seen = true;
      // The copy in memory may hold changes that storage lacks; putting the stored one over it
      // would lose them.
      if (in.inner_kv.contains(*key)) continue;
      auto block = ChangeBlock::from_bytes(pair->value);
      if (!block.ok()) {
        log_block_warning("failed to decode external change block", "id", *key, block.error());
        continue;
      }
      in.put(*key, std::move(block).value());
    }
  }
  // Runs after the scope above has released external_kv, which the callee locks again.
  if (start_id && !start_seen) load_preceding_block_locked(in, *start_id);
}

void ChangeStore::load_preceding_block(ID id) {
  auto in = lock_engine(s_->inner);
  load_preceding_block_locked(*in, id);
}

// The block loaded may end before `id`: nothing here checks that it reaches it, so callers that
// need the id itself test for it.
void ChangeStore::load_preceding_block_locked(Inner& in, ID id) {
  if (!in.stored_peers.contains(id.peer)) return;
  auto ext = lock_engine(s_->external_kv);
  auto scan = (*ext)->scan(KeyBound::unbounded(), KeyBound::included(key_of(id)));
  while (auto pair = scan->next_back()) {
    auto key = block_key(pair->key);
    if (!key) continue;
    // The nearest block key settles the matter: if it is another peer's, this peer has no stored
    // block at or before `id`; if it is in memory, that copy stands.
    if (key->peer != id.peer || in.inner_kv.contains(*key)) return;
    auto block = ChangeBlock::from_bytes(pair->value);
    if (!block.ok()) {
      log_block_warning("failed to decode external change block", "next_back_id", *key,
                        block.error());
      // Does not go on to an older block, which would not be the one directly before `id`.
      return;
    }
    in.put(*key, std::move(block).value());
    return;
  }
}

// REQUIRES: `key` is in inner_kv, as at() throws otherwise; locate_by_lamport_locked() leaves it
// there, and the caller keeps `inner` locked between the two calls.
std::optional<BlockChangeRef> ChangeStore::answer_from_memory(Inner& in, ID key, Lamport target,
                                                              const char* warning) {
  ChangeBlockPtr& slot = in.inner_kv.at(key);
  auto parsed = parse_slot(in, key, slot);
  if (!parsed.ok()) {
    log_block_warning(warning, "block_id", key, parsed.error());
    return std::nullopt;
  }
  auto i = slot->change_index_by_lamport_lte(target);
  if (!i) return std::nullopt;
  return BlockChangeRef{slot, *i};
}

// Tries three ways in turn: one search in by_lamport, a walk down the blocks in memory that
// changes to bisecting over counters when the target is far off, and a comparison with storage.
// All rest on Lamports rising with counters within a peer. A key returned is in inner_kv, but its
// block may end below the target.
std::optional<ID> ChangeStore::locate_by_lamport_locked(Inner& in, PeerID peer, Lamport target) {
  auto& kv = in.inner_kv;
  // A cursor over the blocks with keys in [(peer, a), (peer, b)), handed out
  // from the highest key down.
  using It = std::map<ID, ChangeBlockPtr>::iterator;
  It cur;
  ID lo_key;
  bool exhausted = false;
  // The cursor is set to the first block at or above `b`, and next() steps back before it hands
  // one out, so `a` is included and `b` is not.
  auto restart = [&](Counter a, Counter b) {
    lo_key = ID{peer, a};
    cur = kv.lower_bound(ID{peer, b});
    exhausted = false;
  };
  auto next = [&]() -> std::optional<It> {
    if (exhausted || cur == kv.begin()) return std::nullopt;
    It p = std::prev(cur);
    if (p->first < lo_key) {
      exhausted = true;
      return std::nullopt;
    }
    cur = p;
    return p;
  };

  // In memory, the last block of the peer starting at or below the target
  // answers when nothing of the peer is missing between it and the next
  // block in memory: the same block the walk below would reach, found with
  // one search however far back the target lies.
  if (auto lp = in.by_lamport.upper_bound({peer, target, INT32_MAX}); lp != in.by_lamport.begin()) {
    // The search key carries INT32_MAX as its counter so that a block starting exactly at the
    // target counts: with starts 10 and 50 and target 50, the entry before the bound is 50. It may
    // still be another peer's entry, hence the check on `p`.
    auto [p, ls, ctr] = *std::prev(lp);
    if (p == peer) {
      // The find succeeds because by_lamport and inner_kv are changed together, in put() and in
      // restore_backup().
      auto bit = kv.find(ID{peer, ctr});
      auto after = std::next(bit);
      if (after == kv.end() || after->first.peer != peer ||
          after->first.counter == bit->second->counter_range().second)
        return bit->first;
    }
  }

  // The window of counters still in question. INT32_MAX as `upper` means that no block above the
  // target has been met yet.
  Counter lower = 0, upper = INT32_MAX;
  bool searching = false;
  int iterations = 0;
  restart(0, INT32_MAX);
  for (;;) {
    if (searching && ++iterations > kMaxSearchIterations) {
      // clang-format off
      log_store_warning("get_change_by_lamport_lte binary search did not converge; falling back to kv scan");
      // clang-format on
      break;
    }
    auto b = next();
    if (!b) {
      if (!searching) break;
      // No block in memory has a key below the midpoint, so the window's lower half is dropped.
      // With a window of 0 to 100000, `lower` becomes 50000, and as 50000 is more than
      // kWalkDistance the next probe ends at 75000.
      lower = mid(lower, upper);
      if (int64_t(upper) - lower > kWalkDistance) {
        restart(0, mid(lower, upper));
      } else {
        restart(lower, upper);
        searching = false;
      }
      continue;
    }
    const Counter k = (*b)->first.counter;
    const ChangeBlock& blk = *(*b)->second;
    auto [lstart, lend] = blk.lamport_range();
    if (lstart > target) {
      if (searching) {
        Counter m = mid(lower, upper);
        if (lend > target)
          upper = m;
        else
          lower = m;
        // The block just below the midpoint starts above the target, so the next probe goes lower:
        // from a window of 0 to 100000 it moves from 50000 to 25000.
        restart(0, mid(lower, upper));
      } else if (int64_t(lstart) - int64_t(target) <= kLamportJump) {
        // Close enough to keep stepping. With target 1000, a block starting at 33768 is 32768 away
        // and the walk goes on; one starting at 33769 begins the bisecting.
        upper = k;
      } else {
        restart(0, mid(lower, k));
        searching = true;
        upper = k;
      }
      continue;
    }
    if (!searching) {
      // The walk has passed a block above the target, so this one answers only if it ends where
      // `upper` begins. With `upper` at 300 and a block covering 100 to 200, a stored block may
      // lie between them, which phase 2 looks into.
      if (upper != INT32_MAX && upper != blk.counter_range().second) {
        log_store_warning("There is a hole between the last block and the current block");
        break;
      }
      return (*b)->first;
    }
    // While bisecting, blocks may have been jumped over, so this one is accepted only when the
    // target lies inside its Lamport range; otherwise a later block could be nearer.
    if (target < lend) return (*b)->first;
    lower = mid(lower, upper);
    restart(0, mid(lower, upper));
  }

  // Phase 2: the best in-memory candidate against the best stored one.
  std::optional<ID> mem;
  // Begins at counter 0 and not at `lower`: a block below `lower` that ends before the target is
  // still the answer when no later one starts at or below it.
  restart(0, upper);
  while (auto b = next()) {
    if ((*b)->second->lamport_range().first <= target) {
      mem = (*b)->first;
      break;
    }
  }
  std::optional<std::pair<ID, SharedBytes>> stored;
  if (in.stored_peers.contains(peer)) {
    auto ext = lock_engine(s_->external_kv);
    // Read from the highest key down, so the first block starting at or below the target is the
    // nearest. Just the Lamport start is read from each entry, and the block is decoded later if
    // it wins.
    auto scan = (*ext)->scan(KeyBound::included(key_of(ID{peer, 0})),
                             KeyBound::excluded(key_of(ID{peer, upper})));
    while (auto pair = scan->next_back()) {
      auto key = block_key(pair->key);
      if (!key) continue;
      auto ls = ChangeBlock::lamport_start_of(pair->value.view());
      if (!ls.ok()) {
        log_block_warning("failed to decode external change block range", "block_id", *key,
                          ls.error());
        continue;
      }
      if (*ls <= target) {
        stored = std::make_pair(*key, pair->value);
        break;
      }
    }
  }
  if (!mem && !stored) return std::nullopt;
  // The higher counter is the nearer block. On equal keys memory wins, as its copy may have grown
  // since the last flush.
  if (mem && (!stored || stored->first.counter <= mem->counter)) return mem;
  auto block = ChangeBlock::from_bytes(stored->second);
  if (!block.ok()) {
    log_block_warning("failed to decode external change block", "block_id", stored->first,
                      block.error());
    // Gives no answer even when `mem` is set: `mem` is an older block, and its last change would
    // pass for the nearest one.
    return std::nullopt;
  }
  // This cannot replace a copy in memory: had the key been there, `mem` would be at least as high
  // and would have been returned above.
  in.put(stored->first, std::move(block).value());
  return stored->first;
}

std::optional<BlockChangeRef> ChangeStore::get_change_by_lamport_lte(PeerID peer, Lamport target) {
  auto in = lock_engine(s_->inner);
  auto key = locate_by_lamport_locked(*in, peer, target);
  if (!key) return std::nullopt;
  return answer_from_memory(*in, *key, target, "failed to parse change block");
}

std::optional<ID> ChangeStore::idlp_to_id(PeerID peer, Lamport lamport) {
  // Reads the header only: finding an op by its Lamport decodes no ops.
  std::shared_ptr<const ChangeBlock> block;
  {
    auto in = lock_engine(s_->inner);
    auto key = locate_by_lamport_locked(*in, peer, lamport);
    if (!key) return std::nullopt;
    block = in->inner_kv.at(*key);
  }
  auto c = block->change_by_lamport_lte(lamport);
  if (!c.ok()) {
    log_block_warning("failed to decode change block header", "block_id", block->id(), c.error());
    return std::nullopt;
  }
  if (!*c) return std::nullopt;
  const auto& info = **c;
  // The block located may end before `lamport`, so the change must really cover it. A change at
  // counter 40 with Lamport 100 and length 5 maps 103 to counter 43, while 105 gives nothing. The
  // end is computed in 64 bits because it can pass UINT32_MAX.
  if (info.lamport <= lamport && int64_t(lamport) < int64_t(info.lamport) + info.len)
    return ID{peer, Counter(info.id.counter + int32_t(lamport - info.lamport))};
  return std::nullopt;
}

Lamport ChangeStore::last_op_lamport(ID id) {
  auto r = get_block(id);
  if (!r) return UINT32_MAX;
  const Change& c = r->change();
  if (c.ops.empty()) return c.lamport;
  // Within a change, counters and Lamports advance in step: for a change at counter 10 with
  // Lamport 200, a last op at counter 14 has Lamport 204.
  return c.lamport + uint32_t(c.ops.back().counter - c.id.counter);
}

// Gathers the span under one hold of `inner`. Strict decides whether a block that does not parse
// ends the call with an error or is logged and passed over.
template <bool Strict>
KesuResult<std::vector<BlockChangeRef>> ChangeStore::collect_span(IdSpan span,
                                                                  std::vector<SpanPiece>* pieces) {
  std::vector<BlockChangeRef> out;
  const Counter start = span.counter.start, end = span.counter.end;
  if (start == end) return out;
  if (start > end)
    throw InternalError("assertion failed: id_span.counter.start < id_span.counter.end");
  const PeerID peer = span.peer;
  auto in = lock_engine(s_->inner);
  load_block_range_locked(*in, IdBound::included({peer, start}), IdBound::excluded({peer, end}));
  auto& kv = in->inner_kv;
  // Steps back to the last block starting at or before `start`, which may reach into the span; if
  // there is none of this peer, the step lands on another peer's block or at the beginning of the
  // map.
  auto it = kv.upper_bound(ID{peer, start});
  if (it == kv.begin()) return out;
  --it;
  if (it->first.peer != peer) return out;
  for (; it != kv.end() && it->first < ID{peer, end}; ++it) {
    ChangeBlockPtr& slot = it->second;
    if (slot->counter_range().second < start) continue;
    // For a span of 100 to 300, an encoded block covering 100 to 250 can go out as bytes, while
    // one covering 250 to 400 must be parsed because it passes the end. Blocks marked for
    // repacking are parsed too.
    if (pieces && slot->has_bytes() && !slot->repack_on_export() &&
        slot->counter_range().first >= start && slot->counter_range().second <= end) {
      pieces->push_back(SpanPiece{slot->bytes()->bytes, nullptr, 0, 0});
      continue;
    }
    auto parsed = parse_slot(*in, it->first, slot);
    if (!parsed.ok()) {
      log_block_warning("failed to parse change block", "block_id", it->first, parsed.error());
      if constexpr (Strict) return brenvik::Err(std::move(parsed).error());
      continue;
    }
    size_t first = 0, last = slot->changes().size();
    auto [bstart, bend] = slot->counter_range();
    // Only a cut end is searched for: an exchange mostly takes the tail of
    // the peer's last block, cut at its start only.
    if (bstart < start) first = slot->change_index_by_counter(start).second;
    if (bend > end) {
      // Looks up the last id wanted, as `end` itself is excluded. With changes covering 200 to 240
      // and 240 to 260 and `end` at 250, id 249 hits index 1 and `last` becomes 2, so the second
      // change is kept whole.
      auto [hit, i] = slot->change_index_by_counter(end - 1);
      if (hit)
        last = i + 1;
      else if (i == 0)
        continue;
      else
        last = i;
    }
    if (pieces) {
      pieces->push_back(SpanPiece{std::nullopt, slot, first, last});
      continue;
    }
    // Every reference shares ownership of the block, so the changes stay readable after the lock
    // is released.
    for (size_t i = first; i < last; ++i) out.push_back(BlockChangeRef{slot, i});
  }
  return out;
}

KesuResult<std::vector<ChangeStore::SpanPiece>> ChangeStore::span_pieces_strict(IdSpan span) {
  std::vector<SpanPiece> pieces;
  auto r = collect_span<true>(span, &pieces);
  // On an error the pieces gathered so far are dropped, so a caller gets the whole span or none of
  // it.
  if (!r.ok()) return brenvik::Err(std::move(r).error());
  return pieces;
}

std::vector<BlockChangeRef> ChangeStore::iter_changes_in_span(IdSpan span) {
  // value() can be taken unchecked: the one error return in collect_span is compiled for Strict
  // alone.
  return std::move(collect_span<false>(span)).value();
}

KesuResult<std::vector<BlockChangeRef>> ChangeStore::changes_in_span_strict(IdSpan span) {
  return collect_span<true>(span);
}

void ChangeStore::visit_all_changes(const std::function<void(const Change&)>& f) {
  auto in = lock_engine(s_->inner);
  load_block_range_locked(*in, IdBound::unbounded(), IdBound::unbounded());
  // Runs in key order, peer by peer and by counter within a peer, with `inner` locked throughout,
  // including during the calls to `f`.
  for (auto& [id, slot] : in->inner_kv) {
    auto parsed = parse_slot(*in, id, slot);
    if (!parsed.ok()) {
      log_block_warning("failed to parse change block", "block_id", id, parsed.error());
      continue;
    }
    for (const Change& c : slot->changes()) f(c);
  }
}

bool ChangeStore::history_touches_roots(const std::unordered_set<ContainerID>& roots) {
  if (roots.empty()) return false;
  // Held while the set is built, so two callers cannot build it at once. It comes first in the
  // lock order, ahead of both tiers read below.
  auto cache = lock_engine(s_->root_name_cache);
  if (cache->state == RootNameCache::State::NotBuilt) {
    std::unordered_set<ContainerID> found;
    size_t used = 0;
    // Turns false when a block's containers cannot be read or the set outgrows its budget; either
    // way the set is given up, since a partial one could wrongly answer false.
    bool ok = true;
    auto record_all = [&](const std::vector<ContainerID>& ids) {
      for (const auto& id : ids)
        if (!RootNameCache::add_root_within_budget(found, used, id)) return false;
      return true;
    };
    {
      // Scoped so that external_kv is released before `inner` is taken below; holding both in that
      // sequence would reverse the lock order.
      auto ext = lock_engine(s_->external_kv);
      auto scan = (*ext)->scan(KeyBound::unbounded(), KeyBound::unbounded());
      while (ok) {
        auto pair = scan->next();
        if (!pair) break;
        if (!block_key(pair->key)) continue;
        auto ids = decode_block_containers(pair->value.view(), nullptr);
        ok = ids.ok() && record_all(*ids);
      }
    }
    if (ok) {
      auto in = lock_engine(s_->inner);
      // Blocks in memory are read as well because they may hold changes not flushed yet. One held
      // in both tiers is read twice, which adds no duplicates to a set.
      for (auto& [id, slot] : in->inner_kv) {
        if (!ok) break;
        // A parsed block may have no bytes yet, so its containers are taken from its ops; an
        // unparsed one has its bytes, whose container table is enough.
        if (slot->is_parsed()) {
          for (const Change& c : slot->changes())
            for (const Op& op : c.ops) {
              auto cid = s_->arena.idx_to_id(op.container);
              if (!cid || !RootNameCache::add_root_within_budget(found, used, *cid)) ok = false;
            }
        } else {
          auto ids =
              decode_block_containers(slot->bytes()->bytes.view(), slot->bytes()->decoded_header());
          ok = ids.ok() && record_all(*ids);
        }
      }
    }
    if (ok) {
      cache->state = RootNameCache::State::Built;
      cache->roots = std::move(found);
      cache->used_bytes = used;
      // Set after the state and the roots are in place; from here on inserts record the roots they
      // write.
      s_->names_built.store(true, std::memory_order_release);
    } else {
      cache->invalidate();
    }
  }
  // An invalidated set cannot rule a root out, so the answer is the cautious true.
  if (cache->state == RootNameCache::State::Invalidated) return true;
  return std::any_of(roots.begin(), roots.end(),
                     [&](const ContainerID& id) { return cache->roots.contains(id); });
}

std::optional<std::vector<DagNodeInfo>> ChangeStore::get_dag_nodes_that_contains(ID id) {
  std::shared_ptr<const ChangeBlock> block;
  {
    auto in = lock_engine(s_->inner);
    // A range of one id loads the block that begins at `id` or, failing that, the stored block
    // before it.
    load_block_range_locked(*in, IdBound::included(id), IdBound::included(id));
    auto it = in->inner_kv.upper_bound(id);
    if (it == in->inner_kv.begin()) return std::nullopt;
    --it;
    if (!it->second->contains(id)) return std::nullopt;
    block = it->second;
  }
  return nodes_of(*block);
}

std::optional<std::vector<DagNodeInfo>> ChangeStore::get_last_dag_nodes_for_peer(PeerID peer) {
  std::shared_ptr<const ChangeBlock> block;
  {
    auto in = lock_engine(s_->inner);
    // No counter is higher, so the block at or before this id is the peer's last one. If that
    // block is in memory already, the load leaves it as it is.
    ID last{peer, INT32_MAX};
    load_preceding_block_locked(*in, last);
    auto it = in->inner_kv.upper_bound(last);
    if (it == in->inner_kv.begin()) return std::nullopt;
    --it;
    // When the peer has no block, the step back lands on a block of a lower peer.
    if (it->second->peer() != peer) return std::nullopt;
    block = it->second;
  }
  return nodes_of(*block);
}

}  // namespace kesu
