/*
 * Records, per peer, what each id did and which rope leaf now holds an inserted element. Each peer
 * has a list of records ordered by counter, and a lookup first searches that list and then turns
 * the counter into an offset inside the record. An insert record keeps its elements as an
 * InsertSet, a row of pieces that each name a leaf, held inline, in an array or in a tree as the
 * number of pieces grows. Pushes add to the end of a list, while updates re-point pieces and leave
 * record lengths alone. Iteration follows the same path and clips what it finds to the requested
 * span.
 */
#include "kesu/tracker/id_to_cursor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <utility>

#include "kesu/slot_arena/invariant.h"

namespace kesu {

namespace {

// A small set switches to the tree form when updated while holding this many pieces.
constexpr size_t kLargeThreshold = 32;

}  // namespace

// ---- InsertSet -----------------------------------------------------------------

size_t InsertSet::capacity_for(size_t n) {
  // Up to four pieces the array fits exactly; above that it is rounded up to a power of two, so 5
  // to 8 pieces share one size. The capacity is not stored but computed again from the count, so
  // each array must be allocated through this function.
  return n <= 4 ? n : std::bit_ceil(n);
}

InsertSet::InsertSet(std::vector<InsertPiece> pieces) : leaf_() {
  if (pieces.empty()) invariant_failed(kMsgUnwrapNone);
  // set_pieces leaves len_ alone, so the total has to be summed here.
  for (const InsertPiece& p : pieces) len_ += p.len;
  count_ = 1;  // an inline piece: nothing to free when set_pieces replaces it
  set_pieces(pieces);
}

InsertSet::InsertSet(InsertSet&& o) noexcept : leaf_() {
  take(o);
}

InsertSet& InsertSet::operator=(InsertSet&& o) noexcept {
  // Without this test a self-move would free the storage that take then copies the pointer to.
  if (this != &o) {
    release();
    take(o);
  }
  return *this;
}

// Overwrites whatever this set held without freeing it, so a set that owns storage must be
// released first.
void InsertSet::take(InsertSet& o) noexcept {
  len_ = o.len_;
  count_ = o.count_;
  if (count_ == 1) {
    leaf_ = o.leaf_;
  } else if (count_ == kTreeForm) {
    tree_ = o.tree_;
  } else {
    pieces_ = o.pieces_;
  }
  // The set moved from keeps a single empty piece, which owns nothing.
  o.leaf_ = LeafIndex{};
  o.len_ = 0;
  o.count_ = 1;
}

// Leaves count_ and the pointer as they were; the caller must give the set a new form at once, or
// the storage would be freed twice.
void InsertSet::release() noexcept {
  if (count_ == kTreeForm) {
    delete tree_;
  } else if (count_ >= 2) {
    delete[] pieces_;
  }
}

// Replaces the pieces of a set in inline or array form. It does not touch len_, so the new pieces
// must add up to it; a single piece's own length is dropped because len_ stands in for it.
void InsertSet::set_pieces(std::span<const InsertPiece> pieces) {
  const size_t n = pieces.size();
  if (n == 0 || count_ == kTreeForm) invariant_failed(kMsgUnreachable);
  // `pieces` may be this set's own storage: it is read before anything is freed.
  if (n == 1) {
    const LeafIndex leaf = pieces[0].leaf;
    if (count_ >= 2) delete[] pieces_;
    leaf_ = leaf;
    count_ = 1;
    return;
  }
  // The array is reused while the capacity stays the same: going from 5 to 8 pieces writes in
  // place, going from 8 to 9 allocates 16.
  if (count_ < 2 || capacity_for(count_) != capacity_for(n)) {
    InsertPiece* fresh = new InsertPiece[capacity_for(n)];
    std::copy(pieces.begin(), pieces.end(), fresh);
    if (count_ >= 2) delete[] pieces_;
    pieces_ = fresh;
  } else {
    std::copy(pieces.begin(), pieces.end(), pieces_);
  }
  count_ = uint32_t(n);
}

std::vector<InsertPiece> InsertSet::to_pieces() const {
  std::vector<InsertPiece> out;
  if (!is_small()) {
    for (const InsertPiece& p : *tree_) out.push_back(p);
  } else {
    for (size_t i = 0; i < count_; ++i) out.push_back(small_pieces()[i]);
  }
  return out;
}

void InsertSet::to_large() {
  auto t = std::make_unique<IdToCursorTree>();
  // Pieces naming the same leaf as the tree's last element are joined by push.
  for (size_t i = 0; i < count_; ++i) t->push(small_pieces()[i]);
  // The old pieces are freed only after the tree has read them, and count_ changes only after
  // release has used it to pick what to free.
  release();
  tree_ = t.release();
  count_ = kTreeForm;
}

// Makes the elements at offsets [from, to) name new_leaf, cutting the pieces at both ends. The
// total length stays the same.
void InsertSet::update(uint32_t from, uint32_t to, LeafIndex new_leaf) {
  if (from > to) invariant_failed("assertion failed: from <= to");
  if (to > len()) invariant_failed("assertion failed: to <= self.rle_len()");
  // This comes before the empty-range return, so an empty update can also switch the form. It also
  // bounds the array below: at most 31 pieces plus two fit its 34 places.
  if (is_small() && count_ >= kLargeThreshold) to_large();
  if (from == to) return;
  if (is_small()) {
    // A small set holds fewer than kLargeThreshold pieces here, and the
    // update adds at most two: the new list is built on the stack and
    // copied into the set's own storage.
    std::array<InsertPiece, kLargeThreshold + 2> out;
    size_t k = 0;
    uint64_t s = 0;
    bool placed = false;
    for (size_t i = 0; i < count_; ++i) {
      const InsertPiece p = small_pieces()[i];
      uint64_t e = s + p.len;
      if (!placed) {
        if (e <= from) {
          out[k++] = p;
        } else {
          // The first piece that reaches past `from` emits the new piece once, with its own
          // remains around it. Updating 3..5 of a single piece A:10 gives A:3, N:2, A:5.
          if (s < from) out[k++] = {p.leaf, uint32_t(from - s)};
          out[k++] = {new_leaf, to - from};
          placed = true;
          if (e > to) out[k++] = {p.leaf, uint32_t(e - to)};
        }
      } else if (e <= to) {
        // wholly inside the updated range: covered by the new piece
      } else if (s < to) {
        // A later piece that straddles `to` keeps its tail. With A:4, B:6 and the range 2..7, the
        // result is A:2, N:5, B:3.
        out[k++] = {p.leaf, uint32_t(e - to)};
      } else {
        out[k++] = p;
      }
      s = e;
    }
    set_pieces(std::span<const InsertPiece>(out.data(), k));
    return;
  }
  auto qs = tree_->query_with(IdToCursorFinder(from));
  if (!qs) return;
  auto qe = tree_->query_with(IdToCursorFinder(to));
  Cursor end;
  if (qe) {
    // The query may find nothing for `to` at the very end of the set; the tree's end cursor then
    // closes the range.
    end = qe->cursor;
  } else {
    auto e = tree_->end_cursor();
    if (!e) invariant_failed(kMsgUnwrapNone);
    end = *e;
  }
  tree_->update_range(qs->cursor, end, [&](InsertPiece& p) -> std::optional<int32_t> {
    // Only the leaf name changes; piece lengths, and with them the offsets that queries count,
    // stay as they are.
    p.leaf = new_leaf;
    return std::nullopt;
  });
}

// Joins neighbouring pieces that name one leaf, so A:2, A:3, B:1 becomes A:5, B:1. It works in
// place because the write index never passes the read index. The set must not be in tree form, as
// pieces_ is read directly.
void InsertSet::join_pieces() {
  if (count_ < 2) return;
  size_t joined = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (joined != 0 && pieces_[joined - 1].leaf == pieces_[i].leaf) {
      pieces_[joined - 1].len += pieces_[i].len;
    } else {
      pieces_[joined++] = pieces_[i];
    }
  }
  // set_pieces also moves the set to a smaller array, or back to the inline form when one piece is
  // left.
  if (joined != count_) set_pieces(std::span<const InsertPiece>(pieces_, joined));
}

// Finds the piece that covers an offset. An offset past the end is fatal in the inline and array
// forms, but gives none in tree form when the query finds nothing.
std::optional<LeafIndex> InsertSet::leaf_at(uint32_t offset) const {
  if (count_ == 1) {
    if (offset >= len_) invariant_failed(kMsgUnreachable);
    return leaf_;
  }
  if (is_small()) {
    uint64_t sum = 0;
    for (size_t i = 0; i < count_; ++i) {
      sum += pieces_[i].len;
      // The test is strict because a piece ends before its running sum: with pieces of 3 and 4,
      // offset 3 belongs to the second.
      if (sum > offset) return pieces_[i].leaf;
    }
    invariant_failed(kMsgUnreachable);
  }
  auto q = tree_->query_with(IdToCursorFinder(offset));
  if (!q) return std::nullopt;
  const InsertPiece* p = tree_->try_get_elem(q->cursor.leaf);
  if (!p) return std::nullopt;
  return p->leaf;
}

void InsertSet::replace_pieces(std::span<const InsertPiece> pieces) {
  if (!is_small()) invariant_failed(kMsgUnreachable);
  uint64_t sum = 0;
  for (const InsertPiece& p : pieces) sum += p.len;
  // Offsets into the set must keep their meaning, so the new pieces have to cover exactly the old
  // length.
  if (sum != len_ || pieces.empty()) invariant_failed("assertion failed: pieces cover the set");
  set_pieces(pieces);
}

void InsertSet::extend_last(uint32_t n) {
  if (!is_small()) invariant_failed(kMsgUnreachable);
  // The single piece's length is the set's own.
  if (count_ >= 2) pieces_[count_ - 1].len += n;
  len_ += n;
}

// counter0 is the counter of the set's first element; start and end limit what is yielded. The
// iterator keeps a pointer to this set, so the set must stay in place and unchanged while it is
// used.
InsertSet::RangeIter InsertSet::iter_range(PeerID peer, Counter counter0, Counter start,
                                           Counter end) const {
  RangeIter it;
  it.set_ = this;
  it.peer_ = peer;
  it.start_ = start;
  it.end_ = end;
  it.counter_ = counter0;
  if (!is_small()) {
    if (tree_->is_empty()) {
      it.done_ = true;
    } else if (start > counter0) {
      auto q = tree_->query_with(IdToCursorFinder(size_t(int64_t(start) - counter0)));
      if (!q) {
        it.done_ = true;
      } else {
        // The walk begins at the start of the piece that holds `start`, so counter_ has to be that
        // piece's first counter. With counter0 100, start 107 and a piece beginning at offset 5,
        // the cursor offset is 2 and counter_ becomes 105; next() clips the rest.
        it.counter_ = int64_t(start) - int64_t(q->cursor.offset);
        it.tree_it_ = std::make_unique<IdToCursorTree::RangeIter>(
            tree_->iter_range_to_end(Cursor{q->cursor.leaf, 0}));
      }
    } else {
      auto first = tree_->first_leaf();
      it.tree_it_ =
          std::make_unique<IdToCursorTree::RangeIter>(tree_->iter_range_to_end(Cursor{*first, 0}));
    }
  }
  return it;
}

std::optional<IdInsertItem> InsertSet::RangeIter::next() {
  if (done_) return std::nullopt;
  if (set_->is_small()) {
    while (index_ < set_->count_) {
      const InsertPiece p = set_->small_pieces()[index_++];
      // Intersects the piece with the requested range. Here the walk begins at the set's first
      // piece, so pieces before `start` come out empty and are skipped.
      int64_t lo = std::max(counter_, start_), hi = std::min(counter_ + int64_t(p.len), end_);
      counter_ += p.len;
      if (lo < hi) return IdInsertItem{IdSpan{peer_, {Counter(lo), Counter(hi)}}, p.leaf};
    }
    done_ = true;
    return std::nullopt;
  }
  auto s = tree_it_->next();
  if (!s) {
    done_ = true;
    return std::nullopt;
  }
  const InsertPiece& p = *s->elem;
  int64_t lo = std::max(counter_, start_), hi = std::min(counter_ + int64_t(p.len), end_);
  counter_ += p.len;
  // The tree walk did not begin before the piece holding `start`, so an empty intersection means
  // the range has been passed and the walk can stop.
  if (lo >= hi) {
    done_ = true;
    return std::nullopt;
  }
  return IdInsertItem{IdSpan{peer_, {Counter(lo), Counter(hi)}}, p.leaf};
}

// ---- IdCursor --------------------------------------------------------------------

bool IdCursor::can_merge(const IdCursor& a, const IdCursor& b) {
  if (a.is_insert() && b.is_insert()) {
    const InsertSet& x = a.as_insert();
    const InsertSet& y = b.as_insert();
    // Only a one-element insert is joined, and only when it lies in the leaf of the last piece:
    // the join then just lengthens that piece, which merge_right depends on.
    if (!x.is_small() || !y.is_small() || y.len() != 1) return false;
    return y.small_pieces()[0].leaf == x.small_pieces().back().leaf;
  }
  if (a.is_delete() && b.is_delete()) return a.as_delete().can_merge(b.as_delete());
  return false;
}

void IdCursor::merge_right(IdCursor& a, const IdCursor& b) {
  if (a.is_insert() && b.is_insert()) {
    if (b.as_insert().len() != 1) invariant_failed("assertion failed: b.len == 1");
    a.as_insert().extend_last(1);
    return;
  }
  if (a.is_delete() && b.is_delete()) {
    std::get<1>(a.v_).merge(b.as_delete());
    return;
  }
  invariant_failed(kMsgUnreachable);
}

// ---- IdToCursor ------------------------------------------------------------------

std::optional<size_t> IdToCursor::locate_before_last(const FragmentList& frags, Counter c) {
  // The search gallops back from the last fragment, so that its cost grows
  // with the distance from the end rather than with the list.
  size_t n = frags.size();
  if (n == 0) return std::nullopt;
  // Most useful for recent ids: a counter at or after the last record's start needs no search. The
  // answer is the last record that begins at or before c, which may still end before c, so callers
  // check the length themselves.
  if (frags[n - 1].counter <= c) return n - 1;
  // frags[hi].counter > c throughout; lo, once found, has frags[lo].counter <= c.
  size_t hi = n - 1, lo = 0;
  // The probes go to n-2, n-4, n-8 and so on until one begins at or before c.
  for (size_t step = 1;; step *= 2) {
    if (step > hi) {
      // The next jump would leave the list, so the first record decides. This also covers hi == 0,
      // where the invariant on hi means that c lies before every record.
      if (frags[0].counter > c) return std::nullopt;
      lo = 0;
      break;
    }
    size_t probe = hi - step;
    if (frags[probe].counter <= c) {
      lo = probe;
      break;
    }
    hi = probe;
  }
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (frags[mid].counter <= c) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void IdToCursor::delete_past_targets() {
  invariant_failed("assertion failed: len <= self.content_len()");
}

IdToCursor::~IdToCursor() {
  // While the flag is unset, the lists are dropped without running the destructor of each record.
  // A new way of giving a record heap storage must set the flag, or that storage would leak.
  if (records_may_hold_heap_) return;
  for (const std::unique_ptr<FragmentList>& list : lists_) list->release_without_destroying();
}

void IdToCursor::push(ID id, IdCursor cursor) {
  note_record(cursor);
  FragmentList& list = list_for(id.peer);
  if (!list.empty()) {
    IdFragment& last = list.back();
    uint32_t last_len = last.cursor.rle_len();
    // Joining needs the new id to follow the last record directly; the sum is taken in 64 bits so
    // the length limit cannot be passed by wrapping.
    if (int64_t(last.counter) + last_len == id.counter &&
        IdCursor::can_merge(last.cursor, cursor) &&
        uint64_t(last_len) + cursor.rle_len() <= kMaxMergedFragment) {
      IdCursor::merge_right(last.cursor, cursor);
      return;
    }
  }
  // A long insert is stored as several records of at most kMaxInsertFragment elements, all naming
  // the same leaf. That works only for a set with one piece, hence the check below. A run of two
  // and a half limits gives two full records and a half one.
  if (cursor.is_insert() && cursor.as_insert().is_small() &&
      cursor.as_insert().len() > kMaxInsertFragment) {
    const InsertSet& set = cursor.as_insert();
    if (set.small_pieces().size() != 1) invariant_failed("assertion failed: set.set.len() == 1");
    LeafIndex leaf = set.small_pieces()[0].leaf;
    uint32_t len = set.len();
    for (uint32_t k = 0; uint64_t(k) * kMaxInsertFragment < len; ++k) {
      uint32_t n = std::min(kMaxInsertFragment, len - k * kMaxInsertFragment);
      list.push_back(IdFragment{Counter(int64_t(id.counter) + int64_t(k) * kMaxInsertFragment),
                                IdCursor::insert(leaf, n)});
    }
    return;
  }
  list.push_back(IdFragment{id.counter, std::move(cursor)});
}

void IdToCursor::push_insert(ID id, LeafIndex leaf, uint32_t len) {
  FragmentList& list = list_for(id.peer);
  // Restricted to one element because IdCursor::can_merge accepts no longer insert.
  if (!list.empty() && len == 1) {
    // What push would do with the record of a one-element insert, without
    // building the record first: typing in one run extends the last record.
    IdFragment& last = list.back();
    if (last.cursor.is_insert()) {
      InsertSet& set = last.cursor.as_insert();
      if (set.is_small()) {
        uint32_t last_len = set.len();
        if (int64_t(last.counter) + last_len == id.counter &&
            set.small_pieces().back().leaf == leaf && last_len + 1 <= kMaxMergedFragment) {
          set.extend_last(1);
          return;
        }
      }
    }
  }
  // push does the cutting into several records.
  if (len > kMaxInsertFragment) {
    push(id, IdCursor::insert(leaf, len));
    return;
  }
  list.push_back_made([&] { return IdFragment{id.counter, IdCursor::insert(leaf, len)}; });
}

// Stores the record as it is given: unlike push, it neither joins it to the last one nor cuts a
// long insert.
void IdToCursor::push_whole(ID id, IdCursor cursor) {
  note_record(cursor);
  list_for(id.peer).push_back(IdFragment{id.counter, std::move(cursor)});
}

FragmentList& IdToCursor::add_list(PeerID peer) {
  size_t s = peers_.find_or_add(peer);
  // lists_ runs parallel to the indices of peers_, so an index equal to its size means a new peer.
  // Each list has its own allocation, so references to it survive the growth of lists_.
  if (s == lists_.size()) lists_.push_back(std::make_unique<FragmentList>());
  return *lists_[s];
}

std::optional<LeafIndex> IdToCursor::get_insert(ID id) const {
  const FragmentList* frags = fragments(id.peer);
  if (!frags) return std::nullopt;
  // A counter before the peer's first record was never received: like a gap.
  std::optional<size_t> i = locate(*frags, id.counter);
  if (!i) return std::nullopt;
  const IdFragment& f = (*frags)[*i];
  int64_t offset = int64_t(id.counter) - f.counter;
  // The located record may end before this counter when there is a gap between records; such an id
  // has no leaf.
  if (offset >= int64_t(f.cursor.rle_len())) return std::nullopt;
  if (f.cursor.is_insert()) return f.cursor.as_insert().leaf_at(uint32_t(offset));
  // Asking for the leaf of a delete operation is a caller's error, not a miss.
  if (f.cursor.is_delete()) invariant_failed(kMsgUnreachable);
  if (offset != 0) invariant_failed("assertion failed: pos == 0");
  return f.cursor.as_move().to;
}

void IdToCursor::update_insert(const IdSpan& span, LeafIndex new_leaf) {
  update_records(span, new_leaf, false);
}

// Also joins neighbouring pieces that now name the same leaf, so that runs cut and joined again do
// not gather pieces. Sets in tree form are updated but not joined.
void IdToCursor::join_insert(const IdSpan& span, LeafIndex leaf) {
  update_records(span, leaf, true);
}

// Walks the records that overlap the span and re-points the matching part of each. With records
// 0..4 and 4..8, the span 2..6 updates offsets 2..4 of the first and 0..2 of the second. The span
// must run upwards and hold only inserts.
void IdToCursor::update_records(const IdSpan& span, LeafIndex new_leaf, bool join) {
  records_may_hold_heap_ = true;  // the update may cut a run into pieces
  FragmentList* frags = fragments_mut(span.peer);
  if (!frags || frags->empty()) invariant_failed(kMsgUnwrapNone);
  int64_t start = span.counter.start, end = span.counter.end;
  size_t i = locate(*frags, span.counter.start).value_or(0);
  int64_t pos = start;
  while (pos < end && i < frags->size()) {
    IdFragment& f = (*frags)[i];
    int64_t n = f.cursor.rle_len();
    if (pos >= f.counter + n) break;
    int64_t from = pos - f.counter;
    int64_t to = std::min(n, end - f.counter);
    if (from > to) invariant_failed("assertion failed: from <= to");
    if (to > n) invariant_failed("assertion failed: to <= self.rle_len()");
    if (f.cursor.is_move()) invariant_unreachable("update_insert on Move");
    if (f.cursor.is_delete()) invariant_failed(kMsgUnreachable);
    InsertSet& set = f.cursor.as_insert();
    set.update(uint32_t(from), uint32_t(to), new_leaf);
    if (join && set.is_small()) set.join_pieces();
    pos += to - from;
    ++i;
  }
  // Stopping early means a gap or the end of the list. The records already passed have been
  // changed by then, so this is fatal rather than reported.
  if (pos != end) {
    invariant_failed("assertion `left == right` failed\n  left: " + std::to_string(pos) +
                     "\n right: " + std::to_string(end));
  }
}

IdToCursorIter IdToCursor::iter(const IdSpan& span) const {
  IdToCursorIter it;
  it.peer_ = span.peer;
  if (span.counter.end >= span.counter.start) {
    it.start_ = span.counter.start;
    it.end_ = span.counter.end;
  } else {
    // A span that runs downwards includes its start and excludes its end: 7 down to 3 names 7, 6,
    // 5 and 4, which is the range 4..8.
    it.start_ = Counter(span.counter.end + 1);
    it.end_ = Counter(span.counter.start + 1);
  }
  it.frags_ = fragments(span.peer);
  if (it.frags_) it.index_ = locate(*it.frags_, it.start_).value_or(0);
  return it;
}

std::optional<IdIterItem> IdToCursorIter::next() {
  while (true) {
    // A record whose insert set needs its own walk is drained here before the next record is read.
    if (sub_) {
      if (auto x = sub_->next()) return IdIterItem(*x);
      sub_.reset();
    }
    if (!frags_ || index_ >= frags_->size()) return std::nullopt;
    const IdFragment& f = (*frags_)[index_];
    // Records are in counter order, so the first one at or past the end finishes the walk.
    if (f.counter >= end_) return std::nullopt;
    ++index_;
    const int64_t len = f.cursor.rle_len();
    // The search gives the last record beginning at or before start_, which may end before it when
    // ids are missing in between.
    if (int64_t(f.counter) + len <= start_) continue;
    std::optional<IdIterItem> out;
    IdToCursor::visit_record(
        f, len, peer_, start_, end_,
        [&](const IdSpan& ids, LeafIndex leaf) {
          out.emplace(IdInsertItem{ids, leaf});
        },
        [&](const InsertSet& set) { sub_ = set.iter_range(peer_, f.counter, start_, end_); },
        [&](const IdSpan& targets) { out.emplace(IdDeleteItem{targets}); },
        [&](ID id, ID from, LeafIndex to) {
          out.emplace(IdMoveItem{id, from, to});
        });
    // With `out` empty, visit_record may have set up sub_ instead; the next round of the loop
    // reads from it.
    if (out) return out;
  }
}

}  // namespace kesu
