#include "kesu/tracker/crdt_rope.h"

#include <algorithm>
#include <utility>

#include "kesu/slot_arena/invariant.h"
#include "kesu/tracker/compact_id_util.h"

namespace kesu {

namespace {

using RopeNode = InternalNode<RopeCache>;

// Takes the first child whose visible length is at least the remainder.
struct PreferLeftFinder {
  size_t left;
  FindResult find_node(const RopeNode& n) {
    size_t before = left;
    for (size_t i = 0; i < n.len; ++i) {
      size_t len = n.children[i].cache.active_len;
      if (left <= len) return {i, true};
      before = left;
      left -= len;
    }
    left = before;
    return {size_t(n.len) - 1, false};
  }
  FindResult confirm_elem(const FugueSpan& e) {
    if (!e.is_activated()) return {0, left == 0};
    return {left, left <= e.rle_len()};
  }
};

// Takes the first child whose visible length exceeds the remainder.
struct PreferRightFinder {
  size_t left;
  FindResult find_node(const RopeNode& n) {
    size_t before = left;
    for (size_t i = 0; i < n.len; ++i) {
      size_t len = n.children[i].cache.active_len;
      if (left < len) return {i, true};
      before = left;
      left -= len;
    }
    left = before;
    return {size_t(n.len) - 1, false};
  }
  FindResult confirm_elem(const FugueSpan& e) { return {left, left < e.active_len()}; }
};

// The id of element `offset` of a span.
CompactId element_id(const FugueSpan& s, uint64_t offset) {
  return compact_id_or_fatal(s.id.peer, int64_t(s.id.counter) + int64_t(offset));
}

bool span_contains(const IdSpan& s, const CompactId& id) {
  if (s.peer != id.peer()) return false;
  int64_t lo = s.counter.min();
  return id.counter() >= lo && id.counter() < lo + int64_t(s.counter.length());
}

}  // namespace

std::optional<Cursor> CrdtRope::query_prefer_left(size_t pos) const {
  auto r = tree_.query_with(PreferLeftFinder{pos});
  if (!r) return std::nullopt;
  return r->cursor;
}

std::optional<Cursor> CrdtRope::query_prefer_right(size_t pos) const {
  auto r = tree_.query_with(PreferRightFinder{pos});
  if (!r) return std::nullopt;
  return r->cursor;
}

CrdtRope::InsertResult CrdtRope::insert_span(size_t pos, FugueSpan span,
                                             const LeafFinder& leaf_of) {
  // Marks of an earlier diff mean nothing once statuses or the structure
  // change; dropping them first also keeps the marked-span count exact, which
  // cutting or joining a marked span would not.
  clear_diff_status();
  if (tree_.is_empty()) {
    if (pos != 0) {
      invariant_failed("assertion `left == right` failed\n  left: " + std::to_string(pos) +
                       "\n right: 0");
    }
    const bool marked = span.diff_status.has_value();
    LeafIndex l = tree_.push(std::move(span)).leaf;
    if (marked) marked_.push_back(l);
    return {l, {}};
  }
  // The descent of query_prefer_left, keeping the place of the start leaf:
  // the neighbours needed below are then read from its bottom node's child
  // list instead of being searched for through the leaf's parent link, and
  // the insertion itself needs no lookup either.
  using Place = CrdtRopeTree::LeafPlace;
  PreferLeftFinder finder{pos};
  CrdtRopeTree::DescentPath path;
  // The walk for the right origin usually reads the next leaf: both leaves
  // are requested together.
  std::optional<Place> found = tree_.descend(finder, &path, 1);
  if (!found) invariant_failed(kMsgUnwrapNone);
  const Place start_place = *found;
  const FugueSpan* start_elem = &tree_.elem_at(start_place);
  const size_t start_offset = finder.confirm_elem(*start_elem).index;

  // The element immediately left of the insertion point.
  std::optional<CompactId> left_origin;
  if (start_offset == 0) {
    if (auto prev = tree_.prev_place(start_place)) {
      const FugueSpan& l = tree_.elem_at(*prev);
      if (l.rle_len() == 0) invariant_failed("assertion failed: left_node.elem().rle_len() > 0");
      left_origin = element_id(l, l.rle_len() - 1);
    }
  } else {
    const FugueSpan& s = *start_elem;
    if (s.rle_len() < start_offset)
      invariant_failed("assertion failed: left_node.elem().rle_len() >= start.offset()");
    left_origin = element_id(s, start_offset - 1);
  }

  // The first element to the right that is not future; the future spans
  // passed on the way are the concurrent inserts standing at this point.
  std::optional<CompactId> right_origin;
  std::optional<LeafIndex> parent_right;
  // Pointers, not copies: the arena never moves a live element, and nothing
  // changes the tree until the insertion point is chosen.
  std::vector<std::pair<Place, const FugueSpan*>>& between = scratch_between_;
  between.clear();
  {
    std::optional<Place> at = start_place;
    const FugueSpan* e = start_elem;
    size_t off = start_offset;
    while (at) {
      if (off < e->rle_len()) {
        if (!e->status.future) {
          right_origin = element_id(*e, off);
          if (off > 0 || e->origin_left == left_origin) parent_right = at->leaf;
          break;
        }
        between.emplace_back(*at, e);
      }
      at = tree_.next_place(*at);
      if (at) e = &tree_.elem_at(*at);
      off = 0;
    }
  }
  span.origin_left = left_origin;
  span.origin_right = right_origin;

  Place at_place = start_place;
  size_t at_offset = start_offset;
  if (!between.empty()) {
    bool scanning = false;
    std::vector<IdSpan>& visited = scratch_visited_;
    visited.clear();
    for (const auto& [oplace, other_ptr] : between) {
      const FugueSpan& other = *other_ptr;
      bool same_left = other.origin_left == span.origin_left;
      if (!same_left) {
        if (!other.origin_left) break;
        bool inside = std::any_of(visited.begin(), visited.end(), [&](const IdSpan& v) {
          return span_contains(v, *other.origin_left);
        });
        if (!inside) break;
      }
      visited.push_back(IdSpan{
          other.id.peer, {other.id.counter, Counter(int64_t(other.id.counter) + other.rle_len())}});
      // The end of the other span.
      auto take_end = [&, &oplace = oplace] {
        at_place = oplace;
        at_offset = other.rle_len();
      };
      if (!same_left) {
        if (!scanning) take_end();
        continue;
      }
      if (other.origin_right == span.origin_right) {
        if (other.id.peer > span.id.peer) break;
        take_end();
        scanning = false;
        continue;
      }
      std::optional<LeafIndex> other_parent_right;
      if (other.origin_right) {
        std::optional<LeafIndex> l = leaf_of(other.origin_right->to_id());
        if (!l) invariant_failed(kMsgUnwrapNone);
        const FugueSpan& rs = tree_.get_elem(*l);
        if (rs.id.peer != other.origin_right->peer() ||
            rs.id.counter != other.origin_right->counter()) {
          invariant_failed("assertion failed: the right origin starts its span");
        }
        if (rs.origin_left == span.origin_left) other_parent_right = *l;
      }
      std::strong_ordering ord = compare_leaf_order(other_parent_right, parent_right);
      if (ord < 0) {
        scanning = true;
      } else if (ord == 0) {
        if (other.id.peer > span.id.peer) break;
        take_end();
        scanning = false;
      } else {
        take_end();
        scanning = false;
      }
    }
  }

  const bool marked = span.diff_status.has_value();
  auto [cursor, split] = tree_.insert_at_place(at_place, at_offset, std::move(span), &path);
  if (marked) marked_.push_back(cursor.leaf);
  InsertResult out{cursor.leaf, {}};
  if (split) out.splits.push(*split);
  return out;
}

std::vector<SplitLeaves> CrdtRope::delete_range(ID start_id, size_t pos, size_t len, bool reversed,
                                                const DeleteNotify& notify) {
  std::vector<SplitLeaves> out;
  delete_range_into(
      start_id, pos, len, reversed, [&](const FugueSpan& s) { notify(s); }, out);
  return out;
}

void CrdtRope::delete_range_into(ID start_id, size_t pos, size_t len, bool reversed,
                                 const SpanVisitor& notify, std::vector<SplitLeaves>& out) {
  if (len == 0) return;
  clear_diff_status();
  if (reversed && len > 1) {
    // From the back, so that the positions of the remaining elements hold.
    for (size_t i = len; i-- > 0;) {
      ID id{start_id.peer, counter_add_sat(start_id.counter, int64_t(i))};
      delete_range_into(id, pos + i, 1, false, notify, out);
    }
    return;
  }
  std::optional<Cursor> start = query_prefer_right(pos);
  if (!start) invariant_failed(kMsgUnwrapNone);
  size_t off = start->offset;
  const FugueSpan& first = tree_.get_elem(start->leaf);

  if (off + len <= first.rle_len()) {
    auto mark = [&](FugueSpan& piece) {
      if (!piece.is_activated()) invariant_failed("assertion failed: elem.is_activated()");
      notify(piece);
      piece.status.delete_times = 1;
      if (!piece.real_id) piece.real_id = compact_id_or_fatal(start_id.peer, start_id.counter);
      start_id.counter = counter_add_sat(start_id.counter, piece.rle_len());
    };
    auto [alive, splits] = tree_.update_leaf(start->leaf, [&](FugueSpan& e) {
      std::pair<std::optional<FugueSpan>, std::optional<FugueSpan>> r;
      uint32_t n = e.rle_len(), a = uint32_t(off), b = uint32_t(off + len);
      std::optional<FugueSpan> tail;
      if (b < n) tail = e.slice(b, n);
      if (a == 0) {
        if (tail) e = e.slice(0, b);
        mark(e);
        r.first = std::move(tail);
      } else {
        FugueSpan mid = e.slice(a, b);
        e = e.slice(0, a);
        mark(mid);
        r.first = std::move(mid);
        r.second = std::move(tail);
      }
      return r;
    });
    (void)alive;
    out.push_back(splits);
    return;
  }

  std::optional<Cursor> end = query_prefer_left(pos + len);
  if (!end) invariant_failed(kMsgUnwrapNone);
  SplitLeaves splits =
      tree_.update_range(*start, *end, [&](FugueSpan& e) -> std::optional<RopeCacheDiff> {
        if (!e.is_activated()) return std::nullopt;
        notify(e);
        e.status.delete_times = 1;
        if (!e.real_id) e.real_id = compact_id_or_fatal(start_id.peer, start_id.counter);
        uint32_t n = e.rle_len();
        start_id.counter = counter_add_sat(start_id.counter, n);
        return RopeCacheDiff{-int32_t(n)};
      });
  out.push_back(splits);
}

std::strong_ordering CrdtRope::compare_leaf_order(std::optional<LeafIndex> a,
                                                  std::optional<LeafIndex> b) const {
  if (!a) return b ? std::strong_ordering::greater : std::strong_ordering::equal;
  if (!b) return std::strong_ordering::less;
  if (*a == *b) return std::strong_ordering::equal;
  int c = tree_.compare_leaf_order(*a, *b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

namespace {

void apply_update(FugueSpan& s, const SpanStatusUpdate& u, bool on_diff_status) {
  Status* target = &s.status;
  if (on_diff_status) {
    if (!s.diff_status) s.diff_status = s.status;
    target = &*s.diff_status;
  }
  if (u.set_future) target->future = *u.set_future;
  target->add_delete_times(u.delete_times_delta);
}

enum class Cover { kNone, kWhole, kPart };

// How much of the span an update names: none of its elements, all of them,
// or only some (then the span must be cut).
Cover coverage(const FugueSpan& s, const IdSpan& ids) {
  if (ids.peer != s.id.peer) return Cover::kNone;
  int64_t lo = ids.counter.min();
  int64_t hi = lo + int64_t(ids.counter.length());
  int64_t base = s.id.counter;
  int64_t end = base + int64_t(s.rle_len());
  if (hi <= base || lo >= end) return Cover::kNone;
  return lo <= base && hi >= end ? Cover::kWhole : Cover::kPart;
}

}  // namespace

inline void CrdtRope::apply_to_whole_span(FugueSpan& s, const SpanStatusUpdate& u,
                                          bool on_diff_status) {
  if (on_diff_status) {
    // Only the mark changes: nothing above the span counts it.
    if (!s.diff_status) marked_.push_back(u.leaf);
    apply_update(s, u, true);
    return;
  }
  const uint32_t before = s.active_len();
  apply_update(s, u, false);
  const uint32_t after = s.active_len();
  if (after != before) tree_.recursive_update_cache(u.leaf, RopeCacheDiff{int32_t(after - before)});
}

bool CrdtRope::apply_whole_span_update(const SpanStatusUpdate& u, bool on_diff_status) {
  FugueSpan& s = tree_.get_elem_mut(u.leaf);
  Cover c = coverage(s, u.ids);
  if (c == Cover::kPart) return false;
  // As for a batch: a change of `status` drops the marks of an earlier diff.
  if (!on_diff_status) clear_diff_status();
  if (c == Cover::kNone) return true;
  apply_to_whole_span(s, u, on_diff_status);
  return true;
}

bool CrdtRope::apply_whole_span_updates(std::span<const SpanStatusUpdate> updates,
                                        bool on_diff_status) {
  for (const SpanStatusUpdate& u : updates)
    if (coverage(tree_.get_elem(u.leaf), u.ids) == Cover::kPart) return false;
  // Every update changes its span as a whole: each is applied in place, in
  // the order given (which is the order a grouping by leaf would keep for
  // updates of one leaf), and its change of counts carried up at once.
  for (const SpanStatusUpdate& u : updates) {
    FugueSpan& s = tree_.get_elem_mut(u.leaf);
    if (coverage(s, u.ids) == Cover::kNone) continue;
    apply_to_whole_span(s, u, on_diff_status);
  }
  return true;
}

std::vector<LeafIndex> CrdtRope::apply_status_updates(std::vector<SpanStatusUpdate> updates,
                                                      bool on_diff_status) {
  return apply_status_updates(std::span<SpanStatusUpdate>(updates), on_diff_status);
}

std::vector<LeafIndex> CrdtRope::apply_status_updates(std::span<SpanStatusUpdate> updates,
                                                      bool on_diff_status) {
  std::span<const LeafIndex> created = apply_status_updates_in_place(updates, on_diff_status);
  return std::vector<LeafIndex>(created.begin(), created.end());
}

std::span<const LeafIndex> CrdtRope::apply_status_updates_in_place(
    std::span<SpanStatusUpdate> updates, bool on_diff_status) {
  std::vector<LeafIndex>& created = scratch_created_;
  created.clear();
  if (!on_diff_status) clear_diff_status();
  // Moving between neighbouring versions flips a few whole spans (one per
  // replayed single-element insert): no span is cut, so nothing needs the
  // grouping by leaf below.
  if (updates.size() <= kDirectCacheUpdates &&
      apply_whole_span_updates(std::span<const SpanStatusUpdate>(updates), on_diff_status))
    return created;
  auto by_leaf = [](const SpanStatusUpdate& a, const SpanStatusUpdate& b) {
    return a.leaf < b.leaf;
  };
  if (updates.size() <= kInsertionSortLimit) {
    // Moving between neighbouring versions changes a handful of spans; an
    // insertion sort keeps them stable without the merge sort's buffer.
    for (size_t i = 1; i < updates.size(); ++i) {
      SpanStatusUpdate u = updates[i];
      size_t j = i;
      for (; j > 0 && by_leaf(u, updates[j - 1]); --j) updates[j] = updates[j - 1];
      updates[j] = u;
    }
  } else {
    std::stable_sort(updates.begin(), updates.end(), by_leaf);
  }
  // The pieces cut off each span, in order, each with the leaf of the span
  // it was cut from (the pieces of one span follow each other).
  std::vector<std::pair<LeafIndex, FugueSpan>>& held = scratch_held_;
  held.clear();
  std::vector<std::pair<LeafIndex, RopeCacheDiff>>& changed = scratch_changed_;
  std::vector<std::pair<uint32_t, uint32_t>>& ranges = scratch_ranges_;
  std::vector<uint32_t>& cuts = scratch_cuts_;
  changed.clear();

  for (size_t i = 0; i < updates.size();) {
    size_t j = i;
    LeafIndex leaf = updates[i].leaf;
    while (j < updates.size() && updates[j].leaf == leaf) ++j;
    FugueSpan& span = tree_.get_elem_mut(leaf);
    RopeCache before = CrdtRopeTrait::elem_cache(span);
    if (on_diff_status) marked_.push_back(leaf);
    uint32_t n = span.rle_len();
    int64_t base = span.id.counter;

    ranges.clear();
    cuts.clear();
    for (size_t k = i; k < j; ++k) {
      const IdSpan& ids = updates[k].ids;
      int64_t lo = ids.counter.min();
      int64_t cnt = ids.counter.length();
      auto clamp = [&](int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, n)); };
      uint32_t a = clamp(lo - base), b = clamp(lo + cnt - base);
      if (ids.peer != span.id.peer) a = b = 0;  // names no element of this span
      ranges.emplace_back(a, b);
      if (a >= b) continue;
      if (a != 0) cuts.push_back(a);
      if (b != n) cuts.push_back(b);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    if (cuts.empty()) {
      for (size_t k = i; k < j; ++k)
        if (ranges[k - i].first < ranges[k - i].second)
          apply_update(span, updates[k], on_diff_status);
    } else {
      FugueSpan whole = span;
      uint32_t from = 0;
      for (size_t c = 0; c <= cuts.size(); ++c) {
        uint32_t to = c < cuts.size() ? cuts[c] : n;
        FugueSpan piece = whole.slice(from, to);
        for (size_t k = i; k < j; ++k) {
          auto [a, b] = ranges[k - i];
          if (a < b && a <= from && to <= b) apply_update(piece, updates[k], on_diff_status);
        }
        if (c == 0) {
          span = std::move(piece);
        } else {
          held.emplace_back(leaf, std::move(piece));
        }
        from = to;
      }
    }
    RopeCache after = CrdtRopeTrait::elem_cache(span);
    RopeCacheDiff d{int32_t(after.active_len - before.active_len)};
    if (d.active_len != 0) changed.emplace_back(leaf, d);
    i = j;
  }
  // A few changed leaves are cheaper to carry up one by one than to gather in a
  // map; both give the same sums.
  if (changed.size() <= kDirectCacheUpdates) {
    for (const auto& [leaf, d] : changed) tree_.recursive_update_cache(leaf, d);
  } else {
    CrdtRopeTree::CacheDiffMap diffs;
    diffs.reserve(changed.size());
    for (const auto& [leaf, d] : changed) diffs.emplace(leaf, d);
    tree_.apply_cache_diff_map(std::move(diffs));
  }

  Cursor at{};
  for (size_t k = 0; k < held.size(); ++k) {
    auto& [from_leaf, p] = held[k];
    // A span's first piece goes right after it, each further one after the last.
    if (k == 0 || held[k - 1].first != from_leaf)
      at = Cursor{from_leaf, tree_.get_elem(from_leaf).rle_len()};
    RopeCache before = CrdtRopeTrait::elem_cache(tree_.get_elem(at.leaf));
    RopeCache added = CrdtRopeTrait::elem_cache(p);
    auto [c, split] = tree_.insert_by_path(at, std::move(p));
    (void)split;  // insertion at the end of an element never cuts it
    if (c.leaf != at.leaf) {
      created.push_back(c.leaf);
    } else {
      // Joined onto the previous piece: the length the insertion added on
      // the way up is checked against the joined span's.
      RopeCache now = CrdtRopeTrait::elem_cache(tree_.get_elem(at.leaf));
      RopeCacheDiff fix{int32_t(now.active_len - before.active_len - added.active_len)};
      if (fix.active_len != 0) tree_.recursive_update_cache(at.leaf, fix);
    }
    at = Cursor{c.leaf, tree_.get_elem(c.leaf).rle_len()};
  }
  if (on_diff_status) marked_.insert(marked_.end(), created.begin(), created.end());
  return created;
}

LeafIndex CrdtRope::push(FugueSpan span) {
  const bool marked = span.diff_status.has_value();
  LeafIndex l = tree_.push(std::move(span)).leaf;
  if (marked) marked_.push_back(l);
  return l;
}

void CrdtRope::join_with_next(LeafIndex left) {
  const std::optional<CrdtRopeTree::LeafPlace> next = tree_.next_place(tree_.place_of(left));
  if (!next) invariant_failed(kMsgUnreachable);
  FugueSpan right = tree_.get_elem(next->leaf);
  if (!FugueSpan::can_merge(tree_.get_elem(left), right)) invariant_failed(kMsgUnreachable);
  const int32_t added = int32_t(right.active_len());
  if (!tree_.remove_leaf(next->leaf)) invariant_failed(kMsgUnreachable);
  tree_.change_leaf_in_place(left, [&](FugueSpan& s) {
    FugueSpan::merge_right(s, std::move(right));
    return RopeCacheDiff{added};
  });
}

void CrdtRope::clear_marks() {
  // Marks are dropped before any edit of `status`, and marking only adds
  // leaves, so a noted leaf is still the one it was (a stale handle, of a
  // piece joined into another, is skipped).
  for (LeafIndex l : marked_)
    if (tree_.try_get_elem(l)) tree_.get_elem_mut(l).diff_status.reset();
  marked_.clear();
}

size_t CrdtRope::changed_count() const {
  std::vector<LeafIndex> seen;
  for (LeafIndex l : marked_) {
    const FugueSpan* s = tree_.try_get_elem(l);
    if (s && s->diff_status && std::find(seen.begin(), seen.end(), l) == seen.end())
      seen.push_back(l);
  }
  return seen.size();
}

std::pair<uint64_t, size_t> CrdtRope::place_of(LeafIndex l) const {
  auto [p, i] = tree_.leaf_position(l);
  const RopeNode* n = &tree_.node(p);
  uint64_t key = 0;
  size_t pos = 0;
  // Every leaf lies at the same depth, so keys of equal length compare as
  // the paths do; four bits hold a child index (at most MAX_CHILDREN).
  static_assert(MAX_CHILDREN <= 16);
  for (unsigned shift = 0;; shift += 4) {
    if (shift >= 64) invariant_failed("the rope is too deep to order its leaves");
    for (size_t k = 0; k < i; ++k) pos += n->children[k].cache.active_len;
    key |= uint64_t(i) << shift;
    if (!n->up) break;
    i = n->parent_slot;
    n = n->up;
  }
  return {key, pos};
}

CrdtRopeDiffIter CrdtRope::get_diff(bool reversed) const {
  std::vector<CrdtRopeDiffIter::Marked> marked;
  marked.reserve(marked_.size());
  for (LeafIndex l : marked_) {
    const FugueSpan* s = tree_.try_get_elem(l);
    if (!s || !s->diff_status) continue;
    auto [key, pos] = place_of(l);
    marked.push_back({key, pos, l});
  }
  std::sort(marked.begin(), marked.end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  // A leaf noted twice is read once.
  marked.erase(std::unique(marked.begin(), marked.end(),
                           [](const auto& a, const auto& b) { return a.key == b.key; }),
               marked.end());
  return CrdtRopeDiffIter(&tree_, std::move(marked), reversed);
}

CrdtRopeDiffIter::CrdtRopeDiffIter(const CrdtRopeTree* tree, std::vector<Marked> marked,
                                   bool reversed)
    : tree_(tree), marked_(std::move(marked)), reversed_(reversed) {}

std::optional<CrdtRopeDelta> CrdtRopeDiffIter::next() {
  if (pending_) {
    std::optional<CrdtRopeDelta> out = std::move(pending_);
    pending_.reset();
    return out;
  }
  while (head_ < marked_.size()) {
    const Marked& m = marked_[head_++];
    size_t pos = m.pos;
    const FugueSpan* s = tree_->try_get_elem(m.leaf);
    if (!s) invariant_failed(kMsgUnwrapNone);
    if (!s->diff_status) continue;
    bool was = s->status.is_activated(), now = s->diff_status->is_activated();
    if (reversed_) {
      std::swap(was, now);
      // Positions count the newer version: the spans read so far that only
      // one version holds move this one in the older.
      pos = size_t(int64_t(pos) + shift_);
      if (was != now) shift_ += now ? -int64_t(s->rle_len()) : int64_t(s->rle_len());
    }
    if (now && !was) {
      RopeInsert ins;
      if (s->id.peer != kPlaceholderPeer) {
        if (!s->real_id) invariant_failed(kMsgUnwrapNone);
        ins.lamport = s->id.lamport;
        ins.id = s->real_id->to_id();
      } else {
        // The run the tracker began with has real ids only where a delete
        // named them; elsewhere the caller knows what stands behind each
        // offset.
        ins.placeholder_offset = uint32_t(s->id.counter);
        ins.id = s->real_id ? s->real_id->to_id() : s->id.id();
      }
      ins.chunk = s->content;
      if (pos > last_) {
        pending_ = ins;
        size_t gap = pos - last_;
        last_ = pos;
        return RopeRetain{gap};
      }
      return ins;
    }
    if (was && !now) {
      RopeDelete del{s->rle_len()};
      size_t prev = last_;
      last_ = pos + s->rle_len();
      if (pos > prev) {
        pending_ = del;
        return RopeRetain{pos - prev};
      }
      return del;
    }
  }
  return std::nullopt;
}

}  // namespace kesu
