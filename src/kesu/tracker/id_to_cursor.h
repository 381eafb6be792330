// IdToCursor: where each replayed operation took effect in the tracker's rope.
//
// For every operation id the tracker replays, the map records what that id
// did: an insert (the rope leaves that hold the inserted elements), a delete
// (the ids of the elements it removed) or a move (the id of the position the
// element left and the leaf of its new position). Records are kept per peer as
// fragments in ascending counter order; each fragment covers a run of
// consecutive counters with one kind of effect. The map holds only leaf
// handles into the rope; the tracker keeps them right by reporting every leaf
// a rope edit creates (update_insert).
//
// Not thread-safe; belongs to one tracker.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kesu/btree/id_to_cursor_tree.h"
#include "kesu/common/id.h"
#include "kesu/tracker/block_list.h"
#include "kesu/tracker/peer_slots.h"

namespace kesu {

// An insert item of an iteration: the ids `ids` live in rope leaf `leaf`.
struct IdInsertItem {
  IdSpan ids;
  LeafIndex leaf;
  bool operator==(const IdInsertItem&) const = default;
};
// A delete item: the elements with these ids were removed (possibly backwards).
struct IdDeleteItem {
  IdSpan targets;
  bool operator==(const IdDeleteItem&) const = default;
};
// A move item: the move operation `id` took the element at `from` to the
// anchor in leaf `to`.
struct IdMoveItem {
  ID id;
  ID from;
  LeafIndex to;
  bool operator==(const IdMoveItem&) const = default;
};
using IdIterItem = std::variant<IdInsertItem, IdDeleteItem, IdMoveItem>;

// The rope leaves holding one insert run's elements, in id order: a small list
// of pieces, or (once updated while holding 32 or more pieces) a B-tree.
//
// The map holds one set per fragment, and replaying typing makes one
// fragment per keystroke that did not extend the previous one, so the set is
// kept at 16 bytes: the usual single piece (one run in one leaf) is held
// inline, as its leaf beside the set's length; several pieces, or the tree,
// live on the heap behind the same word. `count_` says which of the three
// the word holds.
class InsertSet {
 public:
  // A read-only view of a small set's pieces (valid until the set changes).
  class Pieces {
   public:
    size_t size() const { return set_->count_; }
    InsertPiece operator[](size_t i) const {
      return set_->count_ == 1 ? InsertPiece{set_->leaf_, set_->len_} : set_->pieces_[i];
    }
    InsertPiece back() const { return (*this)[size() - 1]; }

   private:
    friend class InsertSet;
    explicit Pieces(const InsertSet* s) : set_(s) {}
    const InsertSet* set_;
  };

  // A small set of one piece.
  explicit InsertSet(InsertPiece piece) : leaf_(piece.leaf), len_(piece.len), count_(1) {}
  // A small set of the given pieces (non-empty).
  explicit InsertSet(std::vector<InsertPiece> pieces);
  InsertSet(InsertSet&& o) noexcept;
  InsertSet& operator=(InsertSet&& o) noexcept;
  InsertSet(const InsertSet&) = delete;
  InsertSet& operator=(const InsertSet&) = delete;
  ~InsertSet() { release(); }

  // Number of ids the set covers; fixed when the set is made.
  // Every record a checkout meets asks: kept inline.
  uint32_t len() const { return len_; }
  bool is_small() const { return count_ != kTreeForm; }
  // Whether the set owns heap memory (several pieces, or the tree).
  bool holds_heap() const { return count_ != 1; }
  // Pieces of the small form (empty for the large form).
  Pieces small_pieces() const { return Pieces(this); }
  // All pieces in order, whatever the form.
  std::vector<InsertPiece> to_pieces() const;

  // Afterwards offsets [from, to) live in new_leaf; other offsets keep their
  // leaves. Requires from <= to <= len() (fatal otherwise).
  void update(uint32_t from, uint32_t to, LeafIndex new_leaf);
  // The leaf of the element at `offset`; none when the large form cannot
  // place it. A small set that does not cover an offset below its length is
  // a broken invariant.
  std::optional<LeafIndex> leaf_at(uint32_t offset) const;
  // Replaces a small set's pieces in one pass (lengths must sum to len()).
  void replace_pieces(std::span<const InsertPiece> pieces);
  // Joins neighbouring pieces of a small set that name the same leaf
  // (update never does); the large form is left as it is.
  void join_pieces();
  // Grows a small set's last piece (and the set) by n ids.
  void extend_last(uint32_t n);

  // The pieces' ids intersected with [start, end), as (ids of `peer`, leaf);
  // the set's ids begin at counter0. Borrows the set.
  class RangeIter {
   public:
    std::optional<IdInsertItem> next();

   private:
    friend class InsertSet;
    const InsertSet* set_ = nullptr;
    PeerID peer_ = 0;
    int64_t start_ = 0, end_ = 0;
    int64_t counter_ = 0;  // first id of the current piece
    size_t index_ = 0;     // small form: next piece
    // Only the tree form needs a tree walk, and that walk carries two whole
    // paths: keeping it out of line keeps the common iterator small and
    // cheap to hand around.
    std::unique_ptr<IdToCursorTree::RangeIter> tree_it_;
    bool done_ = false;
  };
  RangeIter iter_range(PeerID peer, Counter counter0, Counter start, Counter end) const;

 private:
  // `count_` of the large form; a small form holds count_ >= 1 pieces.
  static constexpr uint32_t kTreeForm = 0;

  // Storage for n pieces of the small form (n >= 2): exactly n up to four
  // (most runs are cut into two or three pieces, and the map keeps every
  // set for as long as the tracker lives), then whole powers of two, so
  // that a longer list changing length by a piece or two mostly keeps its
  // block.
  static size_t capacity_for(size_t n);
  void set_pieces(std::span<const InsertPiece> pieces);
  void to_large();
  // Frees what the set owns on the heap, leaving it in no valid form.
  void release() noexcept;
  // Takes over o's contents (this set owns nothing); o is left empty.
  void take(InsertSet& o) noexcept;

  // count_ == 1: the single piece's leaf; count_ >= 2: the pieces, on the
  // heap (capacity_for(count_) of them); kTreeForm: the tree, on the heap.
  union {
    LeafIndex leaf_;
    InsertPiece* pieces_;
    IdToCursorTree* tree_;
  };
  uint32_t len_ = 0;
  uint32_t count_ = 0;
};

static_assert(sizeof(InsertSet) == 16, "InsertSet grew: the map keeps one per fragment");

// What a run of operation ids did.
class IdCursor {
 public:
  struct Move {
    ID from;
    LeafIndex to;
  };

  static IdCursor insert(InsertSet set) { return IdCursor(std::move(set)); }
  static IdCursor insert(LeafIndex leaf, uint32_t len) {
    return IdCursor(InsertSet(InsertPiece{leaf, len}));
  }
  static IdCursor del(IdSpan targets) { return IdCursor(targets); }
  static IdCursor move(ID from, LeafIndex to) {
    return IdCursor(std::make_unique<const Move>(Move{from, to}));
  }

  bool is_insert() const { return v_.index() == 0; }
  bool is_delete() const { return v_.index() == 1; }
  bool is_move() const { return v_.index() == 2; }
  InsertSet& as_insert() { return std::get<0>(v_); }
  const InsertSet& as_insert() const { return std::get<0>(v_); }
  const IdSpan& as_delete() const { return std::get<1>(v_); }
  const Move& as_move() const { return *std::get<2>(v_); }
  // Whether the record owns heap memory (an insert set of several pieces or
  // in tree form, or a move).
  bool holds_heap() const { return is_insert() ? as_insert().holds_heap() : is_move(); }

  // Number of ids the cursor covers.
  uint32_t rle_len() const {
    switch (v_.index()) {
      case 0:
        return std::get<0>(v_).len();
      case 1:
        return std::get<1>(v_).counter.length();
      default:
        return 1;
    }
  }
  // Whether `b`, pushed right after `a`, may be folded into it.
  static bool can_merge(const IdCursor& a, const IdCursor& b);
  // Folds `b` into `a`; fatal for a pair that cannot merge.
  static void merge_right(IdCursor& a, const IdCursor& b);

 private:
  template <typename V>
  explicit IdCursor(V v) : v_(std::move(v)) {}
  // A move (movable lists only) is held on the heap: inline it would make
  // every record of the map, and most are inserts, 8 bytes longer. The
  // room after the variant's tag is left to the owner (IdFragment's counter).
  [[no_unique_address]] std::variant<InsertSet, IdSpan, std::unique_ptr<const Move>> v_;
};

struct IdFragment {
  IdFragment(Counter c, IdCursor cur) : cursor(std::move(cur)), counter(c) {}
  // The cursor comes first so that the counter takes the room its tag
  // leaves unused: 24 bytes a record instead of 32.
  [[no_unique_address]] IdCursor cursor;
  Counter counter = 0;  // first id of the run
};

static_assert(sizeof(IdFragment) <= 24, "IdFragment grew: the map keeps one per replayed run");

// A peer's fragments in ascending counter order. Replaying concurrent typing
// makes one fragment per character, so the list grows in blocks rather than
// by reallocation: growing never moves the fragments already stored.
using FragmentList = BlockList<IdFragment>;

class IdToCursor;

// Iteration over the records of an id range of one peer, in counter order.
// Borrows the map: it must not outlive a change to it.
class IdToCursorIter {
 public:
  std::optional<IdIterItem> next();

 private:
  friend class IdToCursor;
  const FragmentList* frags_ = nullptr;
  size_t index_ = 0;
  std::optional<InsertSet::RangeIter> sub_;
  PeerID peer_ = 0;
  Counter start_ = 0, end_ = 0;
};

class IdToCursor {
 public:
  // A pushed insert longer than this is cut into fragments of this length.
  static constexpr uint32_t kMaxInsertFragment = 256;
  // A fragment grows by merging up to this many ids.
  static constexpr uint32_t kMaxMergedFragment = 255;

  IdToCursor() = default;
  IdToCursor(const IdToCursor&) = delete;
  IdToCursor& operator=(const IdToCursor&) = delete;
  IdToCursor(IdToCursor&&) noexcept = default;
  IdToCursor& operator=(IdToCursor&&) noexcept = default;
  ~IdToCursor();

  // Records the run starting at `id`. Each peer's runs must be pushed in
  // ascending counter order.
  void push(ID id, IdCursor cursor);
  // push(id, IdCursor::insert(leaf, len)), the record of a replayed insert.
  void push_insert(ID id, LeafIndex leaf, uint32_t len);
  // Records a run as one fragment, however long (the placeholder run).
  void push_whole(ID id, IdCursor cursor);

  // The leaf holding the inserted element `id`; none for an unknown peer or a
  // counter outside every fragment. A delete record is a broken invariant.
  std::optional<LeafIndex> get_insert(ID id) const;

  // The inserted elements `span` (forward) now live in `new_leaf`. The span
  // must be fully covered by insert records (fatal otherwise).
  void update_insert(const IdSpan& span, LeafIndex new_leaf);

  // update_insert for the ids of a span the rope joined from several: the
  // pieces of each small set that then name one leaf become one piece.
  void join_insert(const IdSpan& span, LeafIndex leaf);

  // The records of `span` (either direction).
  IdToCursorIter iter(const IdSpan& span) const;

  // The same records as iter(span) gives, in the same order, handed to
  // on_insert(const IdSpan& ids, LeafIndex leaf), on_delete(const IdSpan&
  // targets) and on_move(ID id, ID from, LeafIndex to). Checkouts visit a
  // few records per operation: this walk builds no item to hand back.
  template <typename OnInsert, typename OnDelete, typename OnMove>
  void for_each(const IdSpan& span, OnInsert&& on_insert, OnDelete&& on_delete,
                OnMove&& on_move) const {
    int64_t start, end;
    if (span.counter.end >= span.counter.start) {
      start = span.counter.start;
      end = span.counter.end;
    } else {
      start = int64_t(span.counter.end) + 1;
      end = int64_t(span.counter.start) + 1;
    }
    const FragmentList* frags = fragments(span.peer);
    if (!frags) return;
    const PeerID peer = span.peer;
    for (size_t i = locate(*frags, Counter(start)).value_or(0), n = frags->size(); i < n; ++i) {
      const IdFragment& f = (*frags)[i];
      if (f.counter >= end) return;
      const int64_t len = f.cursor.rle_len();
      if (int64_t(f.counter) + len <= start) continue;
      visit_record(
          f, len, peer, start, end, on_insert,
          [&](const InsertSet& set) {
            InsertSet::RangeIter it = set.iter_range(peer, f.counter, Counter(start), Counter(end));
            while (auto x = it.next()) on_insert(x->ids, x->leaf);
          },
          on_delete, on_move);
    }
  }

  // What the record `f` of `peer` (`len` ids) did within the ids [start,
  // end) it meets:
  // the part of a run held in one leaf goes to on_insert, a run cut into
  // several leaves to on_pieces as a whole, and the rest as for for_each.
  template <typename OnInsert, typename OnPieces, typename OnDelete, typename OnMove>
  [[gnu::always_inline]] static void visit_record(const IdFragment& f, int64_t len, PeerID peer,
                                                  int64_t start, int64_t end, OnInsert&& on_insert,
                                                  OnPieces&& on_pieces, OnDelete&& on_delete,
                                                  OnMove&& on_move) {
    if (f.cursor.is_insert()) {
      const InsertSet& set = f.cursor.as_insert();
      if (set.is_small() && set.small_pieces().size() == 1) {
        // Most records are one run in one leaf: its part of [start, end) is
        // the whole item, with no walk over pieces to set up.
        int64_t lo = std::max<int64_t>(f.counter, start);
        int64_t hi = std::min<int64_t>(int64_t(f.counter) + len, end);
        if (lo < hi)
          on_insert(IdSpan{peer, {Counter(lo), Counter(hi)}}, set.small_pieces()[0].leaf);
        return;
      }
      on_pieces(set);
      return;
    }
    if (f.cursor.is_delete()) {
      const IdSpan& t = f.cursor.as_delete();
      int64_t from = std::max<int64_t>(start - f.counter, 0);
      int64_t to = std::min<int64_t>(end - f.counter, len);
      if (from >= to) return;
      if (uint64_t(to) > t.counter.length()) delete_past_targets();
      on_delete(IdSpan{t.peer, t.counter.slice(uint32_t(from), uint32_t(to))});
      return;
    }
    const IdCursor::Move& m = f.cursor.as_move();
    on_move(ID{peer, f.counter}, m.from, m.to);
  }

  // A peer's fragments, or nullptr. The list lives as long as the map.
  // Every status change of a checkout asks: kept inline.
  const FragmentList* fragments(PeerID peer) const {
    size_t s = peers_.find(peer);
    return s == PeerSlots::kNone ? nullptr : lists_[s].get();
  }
  FragmentList* fragments_mut(PeerID peer) {
    records_may_hold_heap_ = true;  // the caller may grow an insert set
    size_t s = peers_.find(peer);
    return s == PeerSlots::kNone ? nullptr : lists_[s].get();
  }

  // Index of the last fragment whose counter is at most c; none when c lies
  // before the first one.
  static std::optional<size_t> locate(const FragmentList& frags, Counter c) {
    // Moving between nearby versions asks for a peer's latest operations
    // most of the time: the last fragment is tried before any search.
    size_t n = frags.size();
    if (n != 0 && frags[n - 1].counter <= c) return n - 1;
    return locate_before_last(frags, c);
  }

 private:
  // update_insert, joining the touched sets' pieces when `join` is set.
  void update_records(const IdSpan& span, LeafIndex new_leaf, bool join);
  // A delete record naming fewer targets than its ids: a broken invariant.
  [[noreturn]] static void delete_past_targets();
  // locate, for a counter before the last fragment's.
  static std::optional<size_t> locate_before_last(const FragmentList& frags, Counter c);
  // The peer's list, created empty when the peer is new.
  FragmentList& list_for(PeerID peer) {
    size_t s = peers_.find(peer);
    return s != PeerSlots::kNone ? *lists_[s] : add_list(peer);
  }
  // list_for for a peer met for the first time.
  [[gnu::noinline]] FragmentList& add_list(PeerID peer);

  // Notes a record that may own heap memory.
  void note_record(const IdCursor& c) {
    if (c.holds_heap()) records_may_hold_heap_ = true;
  }

  // The fragment list of each peer, by the peer's slot.
  PeerSlots peers_;
  std::vector<std::unique_ptr<FragmentList>> lists_;
  // False while every record is known to own nothing on the heap (one run
  // in one leaf or a delete): a replay of typing that never cut a
  // run is then dropped without visiting its records.
  bool records_may_hold_heap_ = false;
};

}  // namespace kesu
