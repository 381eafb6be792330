/*
 * Converts offsets between bytes, code points, UTF-16 units and entities inside one element, keeps
 * elements in order within fixed-size leaves, and walks them across the B-tree. Entity offsets are
 * the common currency: other units are turned into them before an element is addressed or split. A
 * leaf changes its raw storage by relocating elements and then adjusting its count, and the count
 * alone decides which slots its destructor will destroy. The tree code relies on every stored leaf
 * and element being non-empty. The finder first descends through nodes, then picks an element in
 * the leaf, and last resolves the remainder inside that element.
 */
#include "kesu/richtext/richtext_tree.h"

namespace kesu {

size_t RichtextStateChunk::len_in(PosType t) const {
  // An anchor has no width outside entities, so a search in another unit passes over it unless it
  // is the last element of the leaf.
  if (!is_text()) return t == PosType::Entity ? 1 : 0;
  const TextChunk& c = as_text();
  switch (t) {
    case PosType::Bytes:
      return c.byte_len();
    case PosType::Unicode:
    case PosType::Event:
    case PosType::Entity:
      return c.unicode_len;
    case PosType::Utf16:
      return c.utf16_len;
  }
  return 0;
}

// k counts entity units, which in a run are its code points; that is why three of the units return
// k unchanged. k is not checked against the element's length.
size_t RichtextStateChunk::prefix_len(PosType t, size_t k) const {
  if (k == 0) return 0;
  if (!is_text()) return t == PosType::Entity ? k : 0;
  const TextChunk& c = as_text();
  switch (t) {
    case PosType::Bytes:
      return c.bytes_of_prefix(k);
    case PosType::Utf16:
      return c.utf16_of_prefix(k);
    case PosType::Unicode:
    case PosType::Event:
    case PosType::Entity:
      return k;
  }
  return 0;
}

// The element count stays 0 in both cases, because a prefix is not an element of its own. One "é"
// taken from a run gives 1 code point, 2 bytes, 1 UTF-16 unit and 1 entity.
PosCache prefix_cache(const RichtextStateChunk& e, size_t k) {
  if (k == 0) return {};
  if (!e.is_text()) return {0, 0, 0, int32_t(k), 0};
  const TextChunk& c = e.as_text();
  return {int32_t(k), int32_t(c.bytes_of_prefix(k)), int32_t(c.utf16_of_prefix(k)), int32_t(k)};
}

std::optional<size_t> RichtextStateChunk::offset_to_entity(PosType t, size_t off) const {
  if (!is_text()) {
    // An anchor has two entity offsets, 0 before it and 1 after it. In the other units only 0
    // exists.
    if (t == PosType::Entity) return off <= 1 ? std::optional<size_t>(off) : std::nullopt;
    return off == 0 ? std::optional<size_t>(0) : std::nullopt;
  }
  const TextChunk& c = as_text();
  switch (t) {
    case PosType::Unicode:
      return off <= c.unicode_len ? std::optional<size_t>(off) : std::nullopt;
    case PosType::Bytes: {
      if (off > c.byte_len()) return std::nullopt;
      auto [ok, k] = c.unicode_offset_of_byte(off);
      return ok ? std::optional<size_t>(k) : std::nullopt;
    }
    case PosType::Utf16: {
      if (off > c.utf16_len) return std::nullopt;
      auto [ok, k] = c.unicode_offset_of_utf16(off);
      return ok ? std::optional<size_t>(k) : std::nullopt;
    }
    case PosType::Event:
      // Unlike the other units, an event offset equal to the run's length is refused, so the end
      // of a run does not resolve here.
      return off < c.unicode_len ? std::optional<size_t>(off) : std::nullopt;
    case PosType::Entity:
      return off <= c.unicode_len ? std::optional<size_t>(off) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kesu

namespace kesu {

// ---- RichtextLeaf ---------------------------------------------------------------

void RichtextLeaf::relocate(void* to, void* from, size_t n) noexcept {
  auto* d = static_cast<unsigned char*>(to);
  auto* s = static_cast<unsigned char*>(from);
  constexpr size_t k = sizeof(RichtextStateChunk);
  // A moved-from element owns nothing (its counted pointer is null), so its
  // destructor would do nothing: its storage is simply reused, which ends
  // its life as well.
  auto one = [&](size_t j) {
    auto* e = std::launder(reinterpret_cast<RichtextStateChunk*>(s + j * k));
    ::new (static_cast<void*>(d + j * k)) RichtextStateChunk(std::move(*e));
  };
  // Moving elements 1 to 3 up by one slot must start with 3: writing 1 into slot 2 first would
  // construct over a live element. Moving down is the mirror case, and equal addresses need no
  // work.
  if (d < s) {
    for (size_t j = 0; j < n; ++j) one(j);
  } else if (d > s) {
    for (size_t j = n; j-- > 0;) one(j);
  }
}

void RichtextLeaf::insert(size_t i, RichtextStateChunk e) {
  if (i > len_ || full()) invariant_failed(kMsgUnwrapErr);
  // Slot i is raw storage after this shift, so the new element is constructed there and not
  // assigned.
  relocate(slot(i + 1), slot(i), len_ - i);
  ::new (slot(i)) RichtextStateChunk(std::move(e));
  ++len_;
}

void RichtextLeaf::erase(size_t from, size_t to) {
  if (from > to || to > len_) invariant_failed(kMsgUnwrapNone);
  if (from == to) return;
  // The removed elements must be destroyed before the tail is constructed over them. With 5
  // elements, erasing [1, 3) destroys 1 and 2, moves 3 and 4 into their slots and leaves a count
  // of 3.
  for (size_t j = from; j < to; ++j) (*this)[j].~RichtextStateChunk();
  relocate(slot(from), slot(to), len_ - to);
  len_ = uint8_t(len_ - (to - from));
}

RichtextLeaf RichtextLeaf::split_off(size_t from) {
  if (from > len_) invariant_failed(kMsgUnwrapNone);
  RichtextLeaf r;
  r.len_ = uint8_t(len_ - from);
  relocate(r.buf_, slot(from), r.len_);
  // Lowering the count gives up the moved slots; otherwise both leaves would destroy them. With
  // from equal to the length, the new leaf is empty.
  len_ = uint8_t(from);
  return r;
}

void RichtextLeaf::move_front_to(RichtextLeaf& dst, size_t n) {
  if (n > len_ || dst.len_ + n > kLeafElems) invariant_failed(kMsgUnwrapErr);
  relocate(dst.slot(dst.len_), slot(0), n);
  dst.len_ = uint8_t(dst.len_ + n);
  // Closes the gap at the front, since live elements must always start at slot 0.
  relocate(slot(0), slot(n), len_ - n);
  len_ = uint8_t(len_ - n);
}

void RichtextLeaf::move_back_to(RichtextLeaf& dst, size_t n) {
  if (n > len_ || dst.len_ + n > kLeafElems) invariant_failed(kMsgUnwrapErr);
  // The elements of dst shift up by n first, which opens slots 0 to n - 1 for the ones that come
  // before them.
  relocate(dst.slot(n), dst.slot(0), dst.len_);
  relocate(dst.slot(0), slot(len_ - n), n);
  dst.len_ = uint8_t(dst.len_ + n);
  len_ = uint8_t(len_ - n);
}

size_t RichtextLeaf::entity_len() const {
  size_t n = 0;
  for (size_t i = 0; i < len_; ++i) n += (*this)[i].entity_len();
  return n;
}

PosCache RichtextLeaf::cache() const {
  return cache_before(len_);
}

PosCache RichtextLeaf::cache_before(size_t i) const {
  PosCache c;
  for (size_t j = 0; j < i; ++j) c += elem_pos_cache((*this)[j]);
  return c;
}

// An offset on a boundary belongs to the start of the following element. With entity lengths 3, 1
// and 2, offset 3 gives {1, 0} and offset 6 gives {2, 2}. The last element takes the remainder
// unclamped, so an offset past the end shows up as one larger than that element.
std::pair<size_t, size_t> RichtextLeaf::locate(size_t k) const {
  if (len_ == 0) invariant_failed(kMsgUnwrapNone);
  for (size_t i = 0; i + 1 < len_; ++i) {
    const size_t n = (*this)[i].entity_len();
    if (k < n) return {i, k};
    k -= n;
  }
  return {size_t(len_) - 1, k};
}

size_t RichtextLeaf::entity_start(size_t i) const {
  size_t n = 0;
  for (size_t j = 0; j < i; ++j) n += (*this)[j].entity_len();
  return n;
}

RichtextLeaf RichtextLeafTrait::split_at(RichtextLeaf& e, size_t offset) {
  auto [i, off] = e.locate(offset);
  if (off == 0) return e.split_off(i);
  // Only the last element can get here, because locate moves on from the others at their full
  // length. The right leaf is then empty.
  if (off >= e[i].entity_len()) return e.split_off(i + 1);
  if (!e[i].is_text()) invariant_failed(kMsgUnreachable);
  // The run keeps its first off code points in place, and the rest becomes a new element at the
  // head of the right leaf. That leaf has room, as it receives at most kLeafElems - 1 elements
  // from split_off.
  RichtextStateChunk right = RichtextStateChunk::text(e[i].as_text().split(off));
  RichtextLeaf r = e.split_off(i + 1);
  r.insert(0, std::move(right));
  return r;
}

std::string RichtextLeafTrait::debug(const RichtextLeaf& e) {
  std::string out = "Leaf[";
  for (size_t i = 0; i < e.len(); ++i) {
    const RichtextStateChunk& c = e[i];
    if (i) out += ", ";
    if (c.is_text()) {
      out += "Text(" + std::string(c.as_text().as_str()) + ")";
    } else {
      out += std::string(c.as_anchor().anchor_type == AnchorType::Start ? "Start(" : "End(") +
             std::string(c.as_anchor().style->key.as_str()) + ")";
    }
  }
  return out + "]";
}

// ---- RichtextTree -----------------------------------------------------------------

RichtextTree RichtextTree::build_from_elems(std::vector<RichtextStateChunk> elems) {
  // Room for a few insertions in every leaf before it splits.
  constexpr size_t kFill = kLeafElems - 2;
  std::vector<RichtextLeaf> leaves;
  leaves.reserve(elems.size() / kFill + 1);
  for (auto& e : elems) {
    if (e.entity_len() == 0) invariant_failed("inserting an empty element");
    // A leaf is opened only when an element is about to enter it, so no empty leaf reaches the
    // tree; no elements means no leaves.
    if (leaves.empty() || leaves.back().len() >= kFill) leaves.emplace_back();
    leaves.back().push_back(std::move(e));
  }
  RichtextTree t;
  t.leaves_ = RichtextLeaves::build_from_elems(std::move(leaves));
  return t;
}

std::string RichtextTree::check_invariants() const {
  std::string err = leaves_.check_invariants();
  if (!err.empty()) return err;
  auto it = leaves_.iter();
  while (const RichtextLeaf* l = it.next()) {
    // The finder and prev_elem subtract 1 from a leaf's length, which would wrap around on an
    // empty leaf.
    if (l->empty()) return "empty rich-text leaf";
    for (size_t i = 0; i < l->len(); ++i)
      if ((*l)[i].entity_len() == 0) return "empty rich-text element";
  }
  return "";
}

std::optional<ElemRef> RichtextTree::first_leaf() const {
  auto l = leaves_.first_leaf();
  if (!l) return std::nullopt;
  return ElemRef{*l, 0};
}

// Null covers both a missing leaf and an index past its elements. A reference kept across a change
// of its leaf may still resolve, but to a different element.
const RichtextStateChunk* RichtextTree::try_get_elem(ElemRef e) const {
  const RichtextLeaf* l = leaves_.try_get_elem(e.leaf);
  if (!l || e.idx >= l->len()) return nullptr;
  return &(*l)[e.idx];
}

const RichtextStateChunk& RichtextTree::get_elem(ElemRef e) const {
  const RichtextStateChunk* p = try_get_elem(e);
  if (!p) invariant_failed(kMsgUnwrapNone);
  return *p;
}

std::optional<ElemRef> RichtextTree::next_elem(ElemRef e) const {
  const RichtextLeaf& l = leaves_.get_elem(e.leaf);
  if (size_t(e.idx) + 1 < l.len()) return ElemRef{e.leaf, e.idx + 1};
  auto n = leaves_.next_sibling(e.leaf);
  if (!n) return std::nullopt;
  return ElemRef{n->unwrap_leaf(), 0};
}

std::optional<ElemRef> RichtextTree::prev_elem(ElemRef e) const {
  if (e.idx > 0) return ElemRef{e.leaf, e.idx - 1};
  auto p = leaves_.prev_sibling(e.leaf);
  if (!p) return std::nullopt;
  const LeafIndex pl = p->unwrap_leaf();
  return ElemRef{pl, uint32_t(leaves_.get_elem(pl).len() - 1)};
}

// ---- RichtextFinder -----------------------------------------------------------------

FindResult RichtextFinder::confirm_in(const RichtextStateChunk& e) const {
  // left_ must already be reduced to this element by confirm_elem. The flag tells whether the
  // position lies strictly inside, so it is false at the element's end.
  size_t len = e.len_in(type_);
  size_t off = size_t(left_);
  if (!e.is_text()) {
    // An anchor counts only in entities.
    return {type_ == PosType::Entity ? std::min<size_t>(off, 1) : 0, off < len};
  }
  const TextChunk& t = e.as_text();
  switch (type_) {
    case PosType::Bytes:
      // Only the index is used, not whether the offset sits on a character boundary, where
      // offset_to_entity would return none. Byte 1 of "é" gives index 0 and counts as found, since
      // 1 < 2. The clamp keeps a position past the end at the run's length.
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

}  // namespace kesu
