#include "kesu/tracker/tracker.h"

#include <algorithm>
#include <array>
#include <utility>

#include "kesu/slot_arena/invariant.h"
#include "kesu/tracker/compact_id_util.h"

namespace kesu {

namespace {

IdSpan span_ids(const FugueSpan& s) {
  return IdSpan{s.id.peer, {s.id.counter, counter_add_sat(s.id.counter, s.rle_len())}};
}

IdSpan single(PeerID peer, Counter c) {
  return IdSpan{peer, CounterSpan::single(c)};
}

// Insert records of at most this many ids are rebuilt in one pass when
// several new leaves land in them.
constexpr uint32_t kRebuildLimit = 256;

}  // namespace

Tracker::Tracker() {
  FugueSpan placeholder;
  placeholder.id = IdFull{kPlaceholderPeer, 0, 0};
  placeholder.content = RichtextChunk::unknown(kPlaceholderLen);
  LeafIndex leaf = rope_.push(placeholder);
  id_to_cursor_.push_whole(ID{kPlaceholderPeer, 0}, IdCursor::insert(leaf, kPlaceholderLen));
}

VersionVector Tracker::to_version(const std::vector<Counter>& v) const {
  VersionVector out;
  for (size_t s = 0; s < v.size(); ++s)
    if (v[s] > 0) out.set(peers_.peer(s), v[s]);
  return out;
}

void Tracker::bring_forward(PeerID peer, Counter end) {
  Counter from = std::max<Counter>(current_[slot_of(peer)], 0);
  if (from >= end) return;
  std::vector<SpanStatusUpdate> updates;
  collect_forward_updates(IdSpan{peer, {from, end}}, updates);
  apply_updates(std::move(updates), false);
}

void Tracker::insert(IdFull op, size_t pos, RichtextChunk content) {
  uint32_t len = content.len();
  Counter last = counter_add_sat(op.counter, int64_t(len) - 1);
  size_t slot = slot_of(op.peer);
  Counter applied_end = applied_[slot];
  if (applied_end > op.counter) {
    if (current_[slot] <= last) bring_forward(op.peer, counter_add_sat(op.counter, len));
    if (applied_end > last) {
      raise(current_[slot], counter_add_sat(last, 1));
      return;
    }
    uint32_t start = uint32_t(applied_end - op.counter);
    op.lamport += start;
    op.counter = applied_end;
    pos += start;
    content = content.slice_range(start, len);
  }
  integrate_insert(pos, content, op, true);
}

void Tracker::integrate_insert(size_t pos, RichtextChunk content, IdFull op, bool update_versions) {
  FugueSpan span;
  span.id = op;
  if (op.peer != kPlaceholderPeer) span.real_id = compact_id_or_fatal(op.peer, op.counter);
  span.content = content;
  uint32_t len = content.len();
  CrdtRope::InsertResult r =
      rope_.insert_span(pos, span, [this](ID id) { return id_to_cursor_.get_insert(id); });
  id_to_cursor_.push_insert(op.id(), r.leaf, len);
  register_split_leaves(std::span<const LeafIndex>(r.splits.begin(), r.splits.end()));
  if (update_versions) {
    Counter end = counter_add_sat(op.counter, len);
    if (end >= 1) {
      size_t slot = slot_of(op.peer);
      raise(current_[slot], end);
      raise(applied_[slot], end);
    }
  }
}

void Tracker::remove(ID op, ID target_start, size_t pos, size_t len, bool reverse) {
  Counter last = counter_add_sat(op.counter, int64_t(len) - 1);
  size_t slot = slot_of(op.peer);
  Counter applied_end = applied_[slot];
  last_removed_.clear();
  if (applied_end > op.counter) {
    if (current_[slot] <= last) bring_forward(op.peer, counter_add_sat(op.counter, int64_t(len)));
    if (applied_end > last) {
      raise(current_[slot], counter_add_sat(last, 1));
      return;
    }
    uint32_t start = uint32_t(applied_end - op.counter);
    op.counter = applied_end;
    len -= start;
    // The replayed prefix of a forward delete removed the first elements of the
    // range; of a reverse one, the last. Either way the rest begins at pos.
    if (!reverse) target_start.counter = counter_add_sat(target_start.counter, start);
  }
  std::vector<IdSpan>& targets = scratch_targets_;
  targets.clear();
  // A reversed delete removes the same visible elements as a forward one,
  // and the element at pos + i receives target_start + i either way; only
  // the order in which the op's atoms name them differs. So the range goes
  // in one rope edit, and the pieces it met are then named back to front,
  // each from its last element down, instead of one edit per element.
  std::vector<SplitLeaves>& splits = scratch_splits_;
  splits.clear();
  auto note = [&](const FugueSpan& piece) {
    int64_t a = piece.id.counter;
    targets.push_back(IdSpan{piece.id.peer, {Counter(a), Counter(a + piece.rle_len())}});
  };
  rope_.delete_range_into(target_start, pos, len, false, note, splits);
  if (keep_removed_) last_removed_.assign(targets.begin(), targets.end());
  if (reverse) {
    std::reverse(targets.begin(), targets.end());
    for (IdSpan& t : targets)
      if (t.counter.start != t.counter.end)
        t.counter = CounterSpan{Counter(t.counter.end - 1), Counter(t.counter.start - 1)};
  }
  Counter cur = op.counter;
  for (const IdSpan& t : targets) {
    id_to_cursor_.push(ID{op.peer, cur}, IdCursor::del(t));
    cur = counter_add_sat(cur, t.counter.length());
  }
  for (const SplitLeaves& s : splits)
    register_split_leaves(std::span<const LeafIndex>(s.begin(), s.end()));
  Counter end = counter_add_sat(op.counter, int64_t(len));
  if (end >= 1) {
    raise(current_[slot], end);
    raise(applied_[slot], end);
  }
}

void Tracker::move_item(IdFull op, ID deleted_id, size_t from_pos, size_t to_pos) {
  size_t slot = slot_of(op.peer);
  Counter next = counter_add_sat(op.counter, 1);
  last_move_removed_.reset();
  if (applied_[slot] > op.counter) {
    if (current_[slot] <= op.counter) bring_forward(op.peer, next);
    if (next >= 1) raise(current_[slot], next);
    return;
  }
  std::optional<ID> removed;
  std::vector<SplitLeaves>& splits = scratch_splits_;
  splits.clear();
  auto note = [&](const FugueSpan& piece) { removed = piece.id.id(); };
  rope_.delete_range_into(deleted_id, from_pos, 1, false, note, splits);
  for (const SplitLeaves& s : splits)
    register_split_leaves(std::span<const LeafIndex>(s.begin(), s.end()));
  FugueSpan anchor;
  anchor.id = op;
  if (op.peer != kPlaceholderPeer) anchor.real_id = compact_id_or_fatal(op.peer, op.counter);
  anchor.content = RichtextChunk::move_anchor();
  CrdtRope::InsertResult r =
      rope_.insert_span(to_pos, anchor, [this](ID id) { return id_to_cursor_.get_insert(id); });
  register_split_leaves(std::span<const LeafIndex>(r.splits.begin(), r.splits.end()));
  if (!removed) throw InternalError("move_item: the delete removed nothing");
  last_move_removed_ = removed;
  id_to_cursor_.push(op.id(), IdCursor::move(*removed, r.leaf));
  if (op.counter < INT32_MAX) {
    raise(current_[slot], next);
    raise(applied_[slot], next);
  }
}

void Tracker::remove_signed(ID op, ID target_start, size_t pos, int64_t signed_len) {
  size_t len = size_t(signed_len < 0 ? -signed_len : signed_len);
  size_t start = signed_len < 1 ? size_t(int64_t(pos) + signed_len + 1) : pos;
  remove(op, target_start, start, len, signed_len < 0);
}

void Tracker::register_split_leaves(std::span<const LeafIndex> leaves) {
  if (leaves.empty()) return;
  if (leaves.size() == 1) {
    id_to_cursor_.update_insert(span_ids(rope_.span(leaves[0])), leaves[0]);
    return;
  }
  // The leaves' spans grouped by peer, each peer's in counter order.
  std::vector<std::pair<IdSpan, LeafIndex>>& all = scratch_split_;
  all.clear();
  for (LeafIndex l : leaves) all.emplace_back(span_ids(rope_.span(l)), l);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.first.peer != b.first.peer ? a.first.peer < b.first.peer
                                        : a.first.counter.start < b.first.counter.start;
  });
  for (size_t g = 0; g < all.size();) {
    const PeerID peer = all[g].first.peer;
    size_t g_end = g + 1;
    while (g_end < all.size() && all[g_end].first.peer == peer) ++g_end;
    const std::span<const std::pair<IdSpan, LeafIndex>> list(all.data() + g, g_end - g);
    g = g_end;
    FragmentList* frags = id_to_cursor_.fragments_mut(peer);
    if (!frags) continue;
    if (list.size() == 1) {
      id_to_cursor_.update_insert(list[0].first, list[0].second);
      continue;
    }
    size_t i = 0;
    while (i < list.size()) {
      std::optional<size_t> fi = IdToCursor::locate(*frags, list[i].first.counter.start);
      if (!fi) invariant_failed(kMsgUnwrapNone);
      IdFragment& f = (*frags)[*fi];
      if (f.cursor.is_move()) invariant_unreachable("update_insert_many on Move");
      if (f.cursor.is_delete()) invariant_failed(kMsgUnreachable);
      int64_t fend = int64_t(f.counter) + f.cursor.rle_len();
      // The spans of this record that lie wholly inside it.
      size_t j = i;
      while (j < list.size() && list[j].first.counter.start >= f.counter &&
             list[j].first.counter.end <= fend)
        ++j;
      InsertSet& set = f.cursor.as_insert();
      if (j - i >= 2 && set.is_small() && set.len() <= kRebuildLimit) {
        // Expand to one leaf per element, overwrite, compress back into runs.
        std::array<LeafIndex, kRebuildLimit> per;
        uint32_t k = 0;
        const InsertSet::Pieces pieces = set.small_pieces();
        for (size_t p = 0; p < pieces.size(); ++p) {
          const InsertPiece piece = pieces[p];
          for (uint32_t c = 0; c < piece.len; ++c) per[k++] = piece.leaf;
        }
        for (size_t s = i; s < j; ++s) {
          const IdSpan& ids = list[s].first;
          for (int64_t c = ids.counter.start; c < ids.counter.end; ++c)
            per[size_t(c - f.counter)] = list[s].second;
        }
        std::array<InsertPiece, kRebuildLimit> runs;
        size_t n_runs = 0;
        for (uint32_t c = 0; c < k; ++c) {
          if (n_runs != 0 && runs[n_runs - 1].leaf == per[c]) {
            ++runs[n_runs - 1].len;
          } else {
            runs[n_runs++] = InsertPiece{per[c], 1};
          }
        }
        set.replace_pieces(std::span<const InsertPiece>(runs.data(), n_runs));
        i = j;
        continue;
      }
      if (j == i) {
        // Reaches past the record: the general update walks the records it crosses.
        id_to_cursor_.update_insert(list[i].first, list[i].second);
        ++i;
        continue;
      }
      for (size_t s = i; s < j; ++s) {
        const IdSpan& ids = list[s].first;
        set.update(uint32_t(ids.counter.start - f.counter), uint32_t(ids.counter.end - f.counter),
                   list[s].second);
      }
      i = j;
    }
  }
}

void Tracker::apply_updates(std::vector<SpanStatusUpdate> updates, bool on_diff_status) {
  if (updates.empty()) return;
  const std::span<const LeafIndex> created =
      rope_.apply_status_updates_in_place(std::span<SpanStatusUpdate>(updates), on_diff_status);
  note_recent(created);
  register_split_leaves(created);
}

template <typename Push>
void Tracker::visit_updates(const IdSpan& span, bool forward, Push&& push) const {
  // Undoing an operation makes its inserts future again and takes one off the
  // delete count of what its deletes removed; redoing does the opposite.
  const int16_t delta = forward ? 1 : -1;
  // The elements a delete or a move removed, by their insert or move records.
  auto removed = [&](const IdSpan& targets) {
    bool visited = false;
    id_to_cursor_.for_each(
        targets,
        [&](const IdSpan& ids, LeafIndex leaf) {
          visited = true;
          push(SpanStatusUpdate{leaf, ids, std::nullopt, delta});
        },
        [](const IdSpan&) { invariant_failed(kMsgUnreachable); },
        [&](ID id, ID, LeafIndex to) {
          visited = true;
          push(SpanStatusUpdate{to, single(id.peer, id.counter), std::nullopt, delta});
        });
    return visited;
  };
  id_to_cursor_.for_each(
      span,
      [&](const IdSpan& ids, LeafIndex leaf) {
        push(SpanStatusUpdate{leaf, ids, !forward, 0});
      },
      [&](const IdSpan& targets) { removed(targets); },
      [&](ID id, ID from, LeafIndex to) {
        if (!removed(single(from.peer, from.counter)) && !forward)
          invariant_failed("assertion failed: visited");
        push(SpanStatusUpdate{to, single(id.peer, id.counter), !forward, 0});
      });
}

void Tracker::collect_forward_updates(const IdSpan& span,
                                      std::vector<SpanStatusUpdate>& updates) const {
  visit_updates(span, true, [&](const SpanStatusUpdate& u) { updates.push_back(u); });
}

void Tracker::move_records(PeerID peer, Counter start, Counter end, bool forward,
                           bool on_diff_status, std::vector<SpanStatusUpdate>& rest) {
  // Most updates flip one whole span and are applied as they are met; those
  // that cut a span wait in `rest` for one batch.
  visit_updates(IdSpan{peer, {start, end}}, forward, [&](const SpanStatusUpdate& u) {
    if (!rope_.apply_whole_span_update(u, on_diff_status)) rest.push_back(u);
  });
}

void Tracker::checkout_to(const VersionVector& version, bool on_diff_status) {
  if (on_diff_status) rope_.clear_diff_status();
  // What the current version holds beyond the target is undone, what the
  // target holds beyond the current version is redone. When neither holds
  // anything beyond the other the two versions are equal (the usual case
  // while operations arrive in order) and nothing changes; comparing them
  // first would only repeat these lookups.
  // A peer the tracker has not met still gets a slot: the current version
  // keeps its entry, as an insert of that peer replayed later must see it.
  fill_target(version.entries());
  checkout_to_target(on_diff_status);
}

void Tracker::checkout_to(std::span<const std::pair<PeerID, Counter>> version,
                          bool on_diff_status) {
  if (on_diff_status) rope_.clear_diff_status();
  fill_target(version);
  checkout_to_target(on_diff_status);
}

void Tracker::checkout_to_target(bool on_diff_status) {
  // Most records flip one whole span and are applied as they are met; the
  // others are gathered and applied together, which cuts the spans they
  // cover in part. The order does not matter: see apply_whole_span_update.
  std::vector<SpanStatusUpdate>& rest = scratch_updates_;
  rest.clear();
  bool differ = false;
  for (size_t s = 0, n = current_.size(); s < n; ++s) {
    Counter from = current_[s], to = target_[s];
    if (from == to) continue;
    differ = true;
    if (to < from) {
      move_records(peers_.peer(s), to, from, false, on_diff_status, rest);
    } else {
      move_records(peers_.peer(s), from, to, true, on_diff_status, rest);
    }
  }
  if (!differ) return;
  // On diff_status the tracker's own version stays where it is.
  if (!on_diff_status) current_.swap(target_);
  if (!rest.empty()) {
    const std::span<const LeafIndex> created =
        rope_.apply_status_updates_in_place(std::span<SpanStatusUpdate>(rest), on_diff_status);
    note_recent(created);
    register_split_leaves(created);
  }
}

void Tracker::compact() {
  // Marks differ from span to span, so marked spans would not join; they
  // serve only the diff that set them (the next one sets its own).
  rope_.clear_diff_status();
  for (LeafIndex l : recent_) merge_around(l);
  recent_.clear();
  // Keep the buffer only while it is small: a long batch may have grown it
  // far beyond what the next one needs.
  if (recent_.capacity() > 1024) recent_.shrink_to_fit();
}

void Tracker::merge_around(LeafIndex leaf) {
  const CrdtRopeTree& tree = rope_.tree();
  if (!tree.contains_leaf(leaf)) return;
  // A place stays current until the next join changes the tree.
  CrdtRopeTree::LeafPlace at = tree.place_of(leaf);
  // Leftwards first, so that `at` ends on the first span of the joined run.
  while (auto prev = tree.prev_place(at)) {
    if (!FugueSpan::can_merge(tree.elem_at(*prev), tree.elem_at(at))) break;
    const LeafIndex left = prev->leaf;
    rope_.join_with_next(left);
    id_to_cursor_.join_insert(span_ids(rope_.span(left)), left);
    at = tree.place_of(left);
  }
  while (auto next = tree.next_place(at)) {
    if (!FugueSpan::can_merge(tree.elem_at(at), tree.elem_at(*next))) break;
    const LeafIndex keep = at.leaf;
    rope_.join_with_next(keep);
    id_to_cursor_.join_insert(span_ids(rope_.span(keep)), keep);
    at = tree.place_of(keep);
  }
}

std::vector<CrdtRopeDelta> Tracker::diff(const VersionVector& from, const VersionVector& to) {
  // A diff forward (an import's) leaves the tracker at `to`, where the next
  // replay goes on from: the older version is marked instead and the rope
  // read the other way round, so the imported changes are not undone here
  // only to be redone by that replay.
  bool forward = true;
  for (const auto& [peer, c] : from.entries())
    if (std::max<Counter>(c, 0) > std::max<Counter>(to.get(peer), 0)) forward = false;
  if (forward) {
    checkout_to(to, false);
    checkout_to(from, true);
  } else {
    checkout_to(from, false);
    checkout_to(to, true);
  }
  std::vector<CrdtRopeDelta> out;
  // Mostly a retain and an insert or two: one allocation instead of growing.
  out.reserve(4);
  CrdtRopeDiffIter it = rope_.get_diff(forward);
  while (auto d = it.next()) out.push_back(std::move(*d));
  return out;
}

}  // namespace kesu
