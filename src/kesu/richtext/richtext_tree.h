// The rich-text sequence: text runs and style anchors in one B-tree whose
// nodes cache four lengths (code points, bytes, UTF-16 units, entities).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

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
// There is one element per leaf of the tree, one per run of text: after
// edits at scattered places, one per character. So the two kinds share one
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

// The four lengths cached per subtree, in this order.
struct PosCache {
  int32_t unicode_len = 0;
  int32_t bytes = 0;
  int32_t utf16_len = 0;
  int32_t entity_len = 0;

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
    return *this;
  }
  PosCache operator+(const PosCache& o) const {
    PosCache r = *this;
    r += o;
    return r;
  }
  PosCache operator-(const PosCache& o) const {
    return {unicode_len - o.unicode_len, bytes - o.bytes, utf16_len - o.utf16_len,
            entity_len - o.entity_len};
  }
  bool operator==(const PosCache&) const = default;
};

// Text edited at scattered places holds one element per character: wider
// nodes keep the cached lengths' share of memory down and the tree
// shallower. Wider still, nodes left with few children by the splits of
// merged edits cost more than the width saves.
template <>
inline constexpr size_t kMaxChildrenOf<PosCache> = 20;

struct RichtextTrait {
  using Elem = RichtextStateChunk;
  using Cache = PosCache;
  using CacheDiff = PosCache;
  static constexpr bool kUseDiff = true;

  static size_t rle_len(const Elem& e) { return e.entity_len(); }
  static size_t cache_len(const Cache& c) { return size_t(c.entity_len); }
  // Splitting an anchor is a broken invariant.
  static Elem split_at(Elem& e, size_t offset) {
    if (!e.is_text()) invariant_failed(kMsgUnreachable);
    return Elem::text(e.as_text().split(offset));
  }
  static bool can_merge(const Elem& a, const Elem& b) {
    return a.is_text() && b.is_text() && a.as_text().can_append(b.as_text());
  }
  static void merge_right(Elem& a, Elem&& b) { a.as_text().append(b.as_text()); }
  static void merge_left(Elem& a, Elem&& b) { a.as_text().prepend(b.as_text()); }
  static bool insert_inside(Elem&, size_t, Elem&) { return false; }
  static Cache elem_cache(const Elem& e) {
    if (!e.is_text()) return {0, 0, 0, 1};
    const TextChunk& t = e.as_text();
    return {int32_t(t.unicode_len), int32_t(t.byte_len()), int32_t(t.utf16_len),
            int32_t(t.unicode_len)};
  }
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
  static std::string debug(const Elem& e) {
    if (e.is_text()) return "Text(" + std::string(e.as_text().as_str()) + ")";
    return std::string(e.as_anchor().anchor_type == AnchorType::Start ? "Start(" : "End(") +
           std::string(e.as_anchor().style->key.as_str()) + ")";
  }
};

using RichtextTree = BTree<RichtextTrait>;

// Descends by a position in one unit: at each node the first child whose
// length in that unit exceeds what is left (the last child takes any
// remainder), summing all four lengths of the children passed over; at the
// leaf the remainder becomes an entity offset (a byte or UTF-16 offset inside
// a character gives that character's index).
//
// The sums are the chosen leaf's start in every unit, so one descent both
// places a position and converts it: no second walk from the leaf back up.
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
  FindResult confirm_elem(const RichtextStateChunk& e) {
    size_t len = e.len_in(type_);
    size_t off = size_t(left_);
    if (!e.is_text()) {
      // An anchor counts only in entities.
      return {type_ == PosType::Entity ? std::min<size_t>(off, 1) : 0, off < len};
    }
    const TextChunk& t = e.as_text();
    switch (type_) {
      case PosType::Bytes:
        return {std::min<size_t>(t.unicode_offset_of_byte(off).second, t.unicode_len), off < len};
      case PosType::Utf16:
        return {std::min<size_t>(t.unicode_offset_of_utf16(off).second, t.unicode_len), off < len};
      case PosType::Unicode:
      case PosType::Event:
      case PosType::Entity:
        return {std::min<size_t>(off, t.unicode_len), off < len};
    }
    return {0, false};
  }
  // Lengths of everything before the chosen element: its start in every unit.
  const PosCache& before() const { return before_; }
  size_t entity_before() const { return size_t(before_.entity_len); }
  size_t unicode_before() const { return size_t(before_.unicode_len); }
  // What was left of the position at the leaf, in the finder's unit.
  size_t left() const { return size_t(left_); }

 private:
  PosType type_;
  int64_t left_;
  PosCache before_{};
};

// Lengths in every unit of the first k entity units of an element.
PosCache prefix_cache(const RichtextStateChunk& e, size_t k);

}  // namespace kesu
