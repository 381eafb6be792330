// The rich-text sequence: text runs and style anchors held inline in the
// leaves of one B-tree whose nodes cache four lengths (code points, bytes,
// UTF-16 units, entities).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kesu/btree/btree.h"
#include "kesu/common/anchor_type.h"
#include "kesu/richtext/style.h"
#include "kesu/richtext/text_chunk.h"

namespace kesu {

// Units a rich-text position can be counted in.
enum class PosType : uint8_t {
  Bytes = 0,    // UTF-8 bytes
  Unicode = 1,  // code points
  Utf16 = 2,    // UTF-16 code units
  Event = 3,    // the offsets of change events, counted like Unicode
  Entity = 4,   // code points plus one per style anchor
};
inline constexpr size_t kPosTypeCount = 5;

struct StyleAnchor {
  StyleOpHandle style;
  AnchorType anchor_type = AnchorType::Start;
};

// One element of the sequence: a text run or a style anchor (one entity).
//
// There is one element per run of text: after edits at scattered places,
// one per character. So the two kinds share one
// storage with no separate tag: an anchor writes a mark into the bytes that
// hold a run's two lengths, (0 code points, UINT32_MAX UTF-16 units), which
// no run can hold (a run without code points has no UTF-16 units). With a
// tag beside the run, alignment would make every element 8 bytes longer.
struct RichtextStateChunk {
 public:
  static RichtextStateChunk text(TextChunk t) { return RichtextStateChunk(std::move(t)); }
  static RichtextStateChunk anchor(StyleOpHandle s, AnchorType a) {
    return RichtextStateChunk(StyleAnchor{std::move(s), a});
  }
  RichtextStateChunk(const RichtextStateChunk& o) {
    if (o.is_text()) {
      ::new (static_cast<void*>(&text_)) TextChunk(o.text_);
    } else {
      ::new (static_cast<void*>(&anchor_)) AnchorRep(o.anchor_);
    }
  }
  RichtextStateChunk(RichtextStateChunk&& o) noexcept {
    if (o.is_text()) {
      ::new (static_cast<void*>(&text_)) TextChunk(std::move(o.text_));
    } else {
      ::new (static_cast<void*>(&anchor_)) AnchorRep(std::move(o.anchor_));
    }
  }
  RichtextStateChunk& operator=(const RichtextStateChunk& o) {
    if (this != &o) {
      RichtextStateChunk copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  RichtextStateChunk& operator=(RichtextStateChunk&& o) noexcept {
    if (this == &o) return *this;
    if (is_text() && o.is_text()) {
      text_ = std::move(o.text_);
    } else if (!is_text() && !o.is_text()) {
      anchor_ = std::move(o.anchor_);
    } else {
      destroy();
      ::new (static_cast<void*>(this)) RichtextStateChunk(std::move(o));
    }
    return *this;
  }
  ~RichtextStateChunk() { destroy(); }

  bool is_text() const {
    uint32_t lens[2];
    std::memcpy(lens, reinterpret_cast<const unsigned char*>(this) + kLensOffset, sizeof lens);
    return !(lens[0] == 0 && lens[1] == kAnchorMark);
  }
  // The run; a broken invariant on an anchor.
  const TextChunk& as_text() const {
    if (!is_text()) invariant_failed(kMsgUnreachable);
    return text_;
  }
  TextChunk& as_text() {
    if (!is_text()) invariant_failed(kMsgUnreachable);
    return text_;
  }
  // The anchor; a broken invariant on a run.
  const StyleAnchor& as_anchor() const {
    if (is_text()) invariant_failed(kMsgUnreachable);
    return anchor_.anchor;
  }
  // Entity length: code points of a run, 1 for an anchor.
  size_t entity_len() const { return is_text() ? text_.unicode_len : 1; }
  // Length in a position unit.
  size_t len_in(PosType t) const;
  // Length in `t` of the first k entity units.
  size_t prefix_len(PosType t, size_t k) const;
  // An offset in `t` inside this element -> entity offset, or none when it
  // falls inside a character (bytes, UTF-16) or past the element.
  std::optional<size_t> offset_to_entity(PosType t, size_t off) const;

 private:
  static constexpr uint32_t kAnchorMark = UINT32_MAX;
  // An anchor, with the mark where a run keeps its lengths.
  struct AnchorRep {
    StyleAnchor anchor;
    unsigned char unused[sizeof(TextChunk) - sizeof(StyleAnchor) - 2 * sizeof(uint32_t)]{};
    uint32_t unicode_len = 0;
    uint32_t utf16_len = kAnchorMark;
  };
  static_assert(std::is_standard_layout_v<TextChunk> && std::is_standard_layout_v<AnchorRep>);
  static_assert(sizeof(AnchorRep) == sizeof(TextChunk));
  static constexpr size_t kLensOffset = offsetof(TextChunk, unicode_len);
  static_assert(offsetof(TextChunk, utf16_len) == kLensOffset + sizeof(uint32_t));
  static_assert(offsetof(AnchorRep, unicode_len) == kLensOffset &&
                offsetof(AnchorRep, utf16_len) == kLensOffset + sizeof(uint32_t));

  explicit RichtextStateChunk(TextChunk t) : text_(std::move(t)) {
    // A run holding the mark could only be a broken one (no code points,
    // UTF-16 units): it would read as an anchor.
    if (!is_text()) invariant_failed(kMsgUnreachable);
  }
  explicit RichtextStateChunk(StyleAnchor a) : anchor_{std::move(a)} {}
  void destroy() {
    if (is_text()) {
      text_.~TextChunk();
    } else {
      anchor_.~AnchorRep();
    }
  }

  union {
    TextChunk text_;
    AnchorRep anchor_;
  };
};
static_assert(sizeof(RichtextStateChunk) == sizeof(TextChunk));

// The four lengths cached per subtree, in this order, and the number of
// elements the subtree holds.
struct PosCache {
  int32_t unicode_len = 0;
  int32_t bytes = 0;
  int32_t utf16_len = 0;
  int32_t entity_len = 0;
  int32_t elems = 0;

  int64_t get(PosType t) const {
    switch (t) {
      case PosType::Bytes:
        return bytes;
      case PosType::Unicode:
      case PosType::Event:
        return unicode_len;
      case PosType::Utf16:
        return utf16_len;
      case PosType::Entity:
        return entity_len;
    }
    return 0;
  }
  PosCache& operator+=(const PosCache& o) {
    unicode_len += o.unicode_len;
    bytes += o.bytes;
    utf16_len += o.utf16_len;
    entity_len += o.entity_len;
    elems += o.elems;
    return *this;
  }
  PosCache operator+(const PosCache& o) const {
    PosCache r = *this;
    r += o;
    return r;
  }
  PosCache operator-(const PosCache& o) const {
    return {unicode_len - o.unicode_len, bytes - o.bytes, utf16_len - o.utf16_len,
            entity_len - o.entity_len, elems - o.elems};
  }
  bool operator==(const PosCache&) const = default;
};

// Lengths of one element, counted as one element.
inline PosCache elem_pos_cache(const RichtextStateChunk& e) {
  if (!e.is_text()) return {0, 0, 0, 1, 1};
  const TextChunk& t = e.as_text();
  return {int32_t(t.unicode_len), int32_t(t.byte_len()), int32_t(t.utf16_len),
          int32_t(t.unicode_len), 1};
}

// Whether b may be joined onto the end of a: two runs, b continuing a.
inline bool can_join(const RichtextStateChunk& a, const RichtextStateChunk& b) {
  return a.is_text() && b.is_text() && a.as_text().can_append(b.as_text());
}

// Elements held by one leaf of the rich-text tree.
//
// Text edited at scattered places holds one element per character. Held one
// per leaf, every element would cost an arena entry and a child entry with
// cached lengths in its bottom node, and every position would be found
// through one more level of nodes, each a wait for memory. Held inline, a
// run of elements shares one entry; the lengths of the elements inside a
// leaf are read from the elements themselves, which lie next to each other.
// A leaf full by an insertion splits in two halves.
//
// With 32 elements a leaf's lines are still requested at once and arrive
// together, while the bottom nodes above the leaves are half as many as
// with 16: in a large text they then mostly stay in the processor's caches,
// and a position is found with fewer waits for memory. Shifting the
// elements of a leaf to make room stays a small part of an edit.
inline constexpr size_t kLeafElems = 32;

// A leaf: up to kLeafElems elements in sequence order. Never empty inside
// the tree.
//
// Elements live in raw storage and are relocated one by one, a move and a
// destruction of the moved-from element each (see relocate): a run holds a
// counted pointer to its buffer and an anchor a shared pointer to its
// style, and copying the bytes of those is not a relocation the language
// defines. Both moves are a few register copies, and a moved-from element's
// destruction finds nothing to release.
class RichtextLeaf {
 public:
  RichtextLeaf() = default;
  RichtextLeaf(const RichtextLeaf&) = delete;
  RichtextLeaf& operator=(const RichtextLeaf&) = delete;
  RichtextLeaf(RichtextLeaf&& o) noexcept : len_(o.len_) {
    relocate(buf_, o.buf_, len_);
    o.len_ = 0;
  }
  RichtextLeaf& operator=(RichtextLeaf&& o) noexcept {
    if (this != &o) {
      clear();
      len_ = o.len_;
      relocate(buf_, o.buf_, len_);
      o.len_ = 0;
    }
    return *this;
  }
  ~RichtextLeaf() { clear(); }

  size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool full() const { return len_ >= kLeafElems; }
  RichtextStateChunk& operator[](size_t i) {
    return *std::launder(reinterpret_cast<RichtextStateChunk*>(slot(i)));
  }
  const RichtextStateChunk& operator[](size_t i) const {
    return *std::launder(reinterpret_cast<const RichtextStateChunk*>(slot(i)));
  }
  // Places `e` before element i (i <= len, and room for it).
  void insert(size_t i, RichtextStateChunk e);
  void push_back(RichtextStateChunk e) { insert(len_, std::move(e)); }
  // Removes elements [from, to).
  void erase(size_t from, size_t to);
  // Moves elements [from, len) into a new leaf.
  RichtextLeaf split_off(size_t from);
  // Moves the first n elements to the end of `dst` (which has room).
  void move_front_to(RichtextLeaf& dst, size_t n);
  // Moves the last n elements to the start of `dst` (which has room).
  void move_back_to(RichtextLeaf& dst, size_t n);
  void clear() { erase(0, len_); }

  // Entity length of the elements.
  size_t entity_len() const;
  // Lengths of all elements.
  PosCache cache() const;
  // Lengths of the elements before element i.
  PosCache cache_before(size_t i) const;
  // Element of entity offset k: the one holding it and k's offset there, or
  // the last one and its length at the end.
  std::pair<size_t, size_t> locate(size_t k) const;
  // The entity offset of element i's start.
  size_t entity_start(size_t i) const;

 private:
  // Moves n elements from `from` to `to`, each constructed at its new place
  // and destroyed at its old one, in the order that leaves no element
  // overwritten before it has moved when the two ranges overlap.
  static void relocate(void* to, void* from, size_t n) noexcept;

  void* slot(size_t i) { return buf_ + i * sizeof(RichtextStateChunk); }
  const void* slot(size_t i) const { return buf_ + i * sizeof(RichtextStateChunk); }

  // The count first: it shares a line with the first elements.
  uint8_t len_ = 0;
  alignas(RichtextStateChunk) unsigned char buf_[kLeafElems * sizeof(RichtextStateChunk)];
};
static_assert(kLeafElems <= 255);

// Text edited at scattered places holds many leaves: wider nodes keep the
// cached lengths' share of memory down and the tree shallower. Wider still,
// nodes left with few children by the splits of merged edits cost more than
// the width saves.
template <>
inline constexpr size_t kMaxChildrenOf<PosCache> = 20;

struct RichtextLeafTrait {
  using Elem = RichtextLeaf;
  using Cache = PosCache;
  using CacheDiff = PosCache;
  static constexpr bool kUseDiff = true;

  static size_t rle_len(const Elem& e) { return e.entity_len(); }
  static size_t cache_len(const Cache& c) { return size_t(c.entity_len); }
  // Splits at an entity offset, inside a run when it falls there; splitting
  // an anchor is a broken invariant.
  static Elem split_at(Elem& e, size_t offset);
  // Leaves are joined by the rich-text state itself, never by the tree.
  static bool can_merge(const Elem&, const Elem&) { return false; }
  static void merge_right(Elem&, Elem&&) { invariant_failed(kMsgUnreachable); }
  static void merge_left(Elem&, Elem&&) { invariant_failed(kMsgUnreachable); }
  static bool insert_inside(Elem&, size_t, Elem&) { return false; }
  static Cache elem_cache(const Elem& e) { return e.cache(); }
  static CacheDiff calc_cache_internal(Cache& out, std::span<const Child<Cache>> kids) {
    Cache sum;
    for (const auto& k : kids) sum += k.cache;
    CacheDiff d = sum - out;
    out = sum;
    return d;
  }
  static void apply_cache_diff(Cache& c, const CacheDiff& d) { c += d; }
  static void merge_cache_diff(CacheDiff& a, const CacheDiff& b) { a += b; }
  static CacheDiff cache_to_diff(const Cache& c) { return c; }
  static std::string debug(const Elem& e);
};

using RichtextLeaves = BTree<RichtextLeafTrait>;

// An element of the sequence: its leaf and its place among the leaf's
// elements. Valid until the next change of that leaf.
struct ElemRef {
  LeafIndex leaf;
  uint32_t idx = 0;
  friend bool operator==(const ElemRef&, const ElemRef&) = default;
};

// A position inside the sequence: an element and an entity offset in it.
struct RichtextCursor {
  ElemRef leaf;
  size_t offset = 0;
  friend bool operator==(const RichtextCursor&, const RichtextCursor&) = default;
};

struct RichtextQuery {
  RichtextCursor cursor;
};

// The rich-text sequence: its leaves in a B-tree, elements inline in them.
class RichtextTree {
 public:
  RichtextTree() = default;
  RichtextTree(RichtextTree&&) noexcept = default;
  RichtextTree& operator=(RichtextTree&&) noexcept = default;

  // A tree of the elements in order (none of them empty), leaves filled to
  // all but a few places so that the first insertions do not split them.
  static RichtextTree build_from_elems(std::vector<RichtextStateChunk> elems);

  RichtextLeaves& leaves() { return leaves_; }
  const RichtextLeaves& leaves() const { return leaves_; }
  bool is_empty() const { return leaves_.is_empty(); }
  const PosCache& root_cache() const { return leaves_.root_cache(); }
  // Number of elements.
  size_t size() const { return size_t(root_cache().elems); }
  // Internal nodes and leaves: the nodes a position is found through.
  size_t internal_node_count() const { return leaves_.internal_node_count() + leaves_.size(); }
  size_t memory_bytes() const { return leaves_.memory_bytes(); }
  // The tree's invariants, and no leaf empty, and no empty element.
  std::string check_invariants() const;

  std::optional<ElemRef> first_leaf() const;
  bool contains_leaf(ElemRef e) const { return try_get_elem(e) != nullptr; }
  // The element; fatal when absent.
  const RichtextStateChunk& get_elem(ElemRef e) const;
  const RichtextStateChunk* try_get_elem(ElemRef e) const;
  // The element after / before, none at the ends.
  std::optional<ElemRef> next_elem(ElemRef e) const;
  std::optional<ElemRef> prev_elem(ElemRef e) const;

  // Iteration over the elements in order; borrows the tree.
  class ElemIterator {
   public:
    const RichtextStateChunk& operator*() const { return (*leaf_)[i_]; }
    ElemIterator& operator++() {
      if (++i_ >= leaf_->len()) enter_next();
      return *this;
    }
    bool operator!=(std::nullptr_t) const { return leaf_ != nullptr; }

   private:
    friend class RichtextTree;
    void enter_next() {
      i_ = 0;
      do {
        leaf_ = it_.next();
      } while (leaf_ && leaf_->empty());
    }
    RichtextLeaves::Iter it_;
    const RichtextLeaf* leaf_ = nullptr;
    size_t i_ = 0;
  };
  ElemIterator begin() const {
    ElemIterator e;
    e.it_ = leaves_.iter();
    e.enter_next();
    return e;
  }
  std::nullptr_t end() const { return nullptr; }

 private:
  RichtextLeaves leaves_;
};

// Descends by a position in one unit: at each node the first child whose
// length in that unit exceeds what is left (the last child takes any
// remainder), summing all lengths of the children passed over; in the leaf
// the same among its elements, and the remainder becomes an entity offset
// in the chosen element (a byte or UTF-16 offset inside a character gives
// that character's index).
//
// The sums are the chosen element's start in every unit, so one descent
// both places a position and converts it: no second walk from the leaf back up.
class RichtextFinder {
 public:
  RichtextFinder(PosType t, size_t pos) : type_(t), left_(int64_t(pos)) {}
  FindResult find_node(const InternalNode<PosCache>& n) {
    const size_t last = size_t(n.len) - 1;
    for (size_t i = 0; i < last; ++i) {
      const PosCache& c = n.children[i].cache;
      int64_t len = c.get(type_);
      if (left_ < len) return {i, true};
      left_ -= len;
      before_ += c;
    }
    return {last, left_ < n.children[last].cache.get(type_)};
  }
  // Chooses the element in the leaf; the index is the entity offset in the leaf.
  FindResult confirm_elem(const RichtextLeaf& leaf) {
    const size_t last = leaf.len() - 1;
    size_t i = 0;
    PosCache in_leaf;  // the elements before element i
    int64_t left = left_;
    for (; i < last; ++i) {
      const RichtextStateChunk& e = leaf[i];
      const int64_t len = int64_t(e.len_in(type_));
      if (left < len) break;
      left -= len;
      in_leaf += elem_pos_cache(e);
    }
    left_ = left;
    before_ += in_leaf;
    idx_ = i;
    FindResult r = confirm_in(leaf[i]);
    offset_ = r.index;
    r.index += size_t(in_leaf.entity_len);
    return r;
  }
  // The element chosen in the leaf, and the entity offset in it.
  size_t elem_index() const { return idx_; }
  size_t elem_offset() const { return offset_; }
  // Lengths of everything before the chosen element: its start in every unit.
  const PosCache& before() const { return before_; }
  size_t entity_before() const { return size_t(before_.entity_len); }
  size_t unicode_before() const { return size_t(before_.unicode_len); }
  // What was left of the position in the chosen element, in the finder's unit.
  size_t left() const { return size_t(left_); }

 private:
  FindResult confirm_in(const RichtextStateChunk& e) const;

  PosType type_;
  int64_t left_;
  PosCache before_{};
  size_t idx_ = 0;
  size_t offset_ = 0;
};

// Lengths in every unit of the first k entity units of an element.
PosCache prefix_cache(const RichtextStateChunk& e, size_t k);

}  // namespace kesu
