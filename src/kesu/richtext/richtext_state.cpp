#include "kesu/richtext/richtext_state.h"

#include <algorithm>
#include <limits>

namespace kesu {

namespace {

Counter saturating_add(Counter c, size_t k) {
  int64_t v = int64_t(c) + int64_t(k);
  if (v > INT32_MAX) return INT32_MAX;
  return Counter(v);
}

bool anchor_stops(const StyleAnchor& a) {
  const StyleOp& s = *a.style;
  if (a.anchor_type == AnchorType::Start) return s.is_removal() || !s.info.expand_before();
  return s.info.expand_after();
}

}  // namespace

void DrainStyleTracker::visit(const RichtextStateChunk& chunk) {
  if (chunk.is_text()) {
    pos += chunk.as_text().unicode_len;
    return;
  }
  const StyleAnchor& a = chunk.as_anchor();
  if (a.anchor_type == AnchorType::End) {
    max_end = std::max(max_end, pos);
    if (map) {
      if (auto start = map->remove_style_ending_at(pos, *a.style))
        min_start = std::min(min_start, *start);
    }
  } else if (map) {
    if (auto end = map->remove_style_starting_at(pos, *a.style))
      max_after = std::max(max_after, *end);
  }
  pos += 1;
}

RichtextState RichtextState::from_elems(std::vector<RichtextStateChunk> elems) {
  RichtextState s;
  elems.erase(std::remove_if(elems.begin(), elems.end(),
                             [](const RichtextStateChunk& c) { return c.entity_len() == 0; }),
              elems.end());
  s.tree_ = RichtextTree::build_from_elems(std::move(elems));
  s.packed_leaves_ = s.tree_.size();
  return s;
}

void RichtextState::replace_elems(std::vector<RichtextStateChunk> elems) {
  const uint8_t* lo = packed_lo_;
  const uint8_t* hi = packed_hi_;
  *this = from_elems(std::move(elems));
  packed_lo_ = lo;
  packed_hi_ = hi;
}

bool RichtextState::repack_if_loose() {
  const size_t n = tree_.size();
  // Growth is counted from the first diff on: a tree built by local edits
  // is not rebuilt on the first diff it takes.
  if (packed_leaves_ == kNeverPacked) packed_leaves_ = n;
  if (n < packed_leaves_ + std::max(kRepackMinLeaves, packed_leaves_ / 2)) return false;
  if (style_ranges_ && style_ranges_->has_style()) {
    packed_leaves_ = n;
    return false;
  }
  return repack();
}

bool RichtextState::repack() {
  auto in_packed = [&](const TextChunk& t) {
    const uint8_t* b = t.text.bytes().data();
    return b && !std::less<const uint8_t*>()(b, packed_lo_) &&
           std::less<const uint8_t*>()(b, packed_hi_);
  };
  // One walk over the tree; the groups are worked out on the list.
  std::vector<const RichtextStateChunk*> elems;
  elems.reserve(tree_.size());
  for (const auto& e : tree_) elems.push_back(&e);
  // A run joins the one before it when their ids continue each other: a
  // group [i, j) of runs is one run after the repack. A group of several
  // runs, or a run left in the last repack's buffer, has its bytes copied
  // into the new buffer; other runs keep their views.
  auto group_end = [&](size_t i) {
    size_t j = i + 1;
    if (elems[i]->is_text())
      while (j < elems.size() && elems[j]->is_text() &&
             elems[j - 1]->as_text().ids_continued_by(elems[j]->as_text().id))
        ++j;
    return j;
  };
  auto copied_group = [&](size_t i, size_t j) {
    return elems[i]->is_text() && (j - i > 1 || in_packed(elems[i]->as_text()));
  };
  size_t copied = 0, kept = 0;
  for (size_t i = 0; i < elems.size();) {
    const size_t j = group_end(i);
    if (copied_group(i, j))
      for (size_t k = i; k < j; ++k) copied += elems[k]->as_text().byte_len();
    ++kept;
    i = j;
  }
  // Joining less than an eighth of the leaves is not worth a rebuild.
  if (kept * 8 > elems.size() * 7) {
    packed_leaves_ = elems.size();
    return false;
  }
  auto buf = SharedBuffer::with_capacity(copied);
  std::vector<RichtextStateChunk> out;
  out.reserve(kept);
  for (size_t i = 0; i < elems.size();) {
    const size_t j = group_end(i);
    if (!copied_group(i, j)) {
      out.push_back(*elems[i]);
    } else {
      TextChunk joined;
      joined.id = elems[i]->as_text().id;
      const size_t from = buf->size();
      for (size_t k = i; k < j; ++k) {
        const TextChunk& t = elems[k]->as_text();
        auto b = t.text.bytes();
        buf->insert(buf->end(), b.begin(), b.end());
        joined.unicode_len += t.unicode_len;
        joined.utf16_len += t.utf16_len;
      }
      joined.text = BytesSlice::from_shared(buf, from, buf->size());
      out.push_back(RichtextStateChunk::text(std::move(joined)));
    }
    i = j;
  }
  if (buf->size() != copied) invariant_failed("repacked text length differs from its count");
  packed_lo_ = buf->data();
  packed_hi_ = buf->data() + buf->size();
  cursor_cache_.reset();
  elems.clear();
  tree_ = RichtextTree::build_from_elems(std::move(out));
  packed_leaves_ = tree_.size();
  return true;
}

std::string RichtextState::to_string() const {
  std::string out;
  out.reserve(len(PosType::Bytes));
  for (const auto& e : tree_)
    if (e.is_text()) out += e.as_text().as_str();
  return out;
}

void RichtextState::append_utf8(Bytes& out) const {
  out.reserve(out.size() + len(PosType::Bytes));
  for (const auto& e : tree_)
    if (e.is_text()) {
      std::string_view s = e.as_text().as_str();
      out.insert(out.end(), s.begin(), s.end());
    }
}

std::vector<RichtextStateChunk> RichtextState::chunks() const {
  std::vector<RichtextStateChunk> out;
  for (const auto& e : tree_) out.push_back(e);
  return out;
}

// ---- position conversion ------------------------------------------------------

std::optional<RichtextQuery> RichtextState::find(RichtextFinder& f, bool inserting) const {
  const RichtextLeaves& leaves = tree_.leaves();
  // The finder reads the chosen leaf's elements one after another: all its
  // lines are requested at once, so that they load together.
  constexpr size_t kLeafLines = (sizeof(RichtextLeaf) + 63) / 64 + 1;
  auto p = leaves.descend(f, nullptr, 0, kLeafLines);
  if (!p) return std::nullopt;
  // The bottom node counts the leaf's elements: a leaf that an insertion
  // (of up to two elements) fills up is known before any of it arrives.
  if (inserting && size_t(p->node->children[p->index].cache.elems) + 2 > kLeafElems) {
    if (auto t = share_target(*p->node, p->index)) {
      leaves.prefetch_child_leaf(*p->node, t->first, kLeafLines);
    } else {
      leaves.prefetch_new_leaf(kLeafLines);
    }
  }
  f.confirm_elem(leaves.elem_at(*p));
  return RichtextQuery{{ElemRef{p->leaf, uint32_t(f.elem_index())}, f.elem_offset()}};
}

std::optional<RichtextQuery> RichtextState::query(size_t pos, PosType t) const {
  RichtextFinder f(t, pos);
  return find(f);
}

PosCache RichtextState::leaf_starts(ElemRef l) const {
  const RichtextLeaves& leaves = tree_.leaves();
  Path p = leaves.get_path(l.leaf);
  PosCache sum;
  for (size_t d = 1; d < p.size(); ++d) {
    const auto& parent = leaves.node(p[d - 1].node.index);
    for (size_t i = 0; i < p[d].position; ++i) sum += parent.children[i].cache;
  }
  const RichtextLeaf& leaf = leaves.get_elem(l.leaf);
  if (l.idx >= leaf.len()) invariant_failed(kMsgUnwrapNone);
  return sum + leaf.cache_before(l.idx);
}

size_t RichtextState::leaf_start(ElemRef l, PosType t) const {
  return size_t(leaf_starts(l).get(t));
}

size_t RichtextState::index_of_cursor(RichtextCursor c, PosType t) const {
  size_t base = leaf_start(c.leaf, t);
  if (c.offset == 0) return base;
  return base + tree_.get_elem(c.leaf).prefix_len(t, c.offset);
}

size_t RichtextState::convert_by_descent(size_t pos, PosType from, PosType to) const {
  // The descent's sums are the found element's start in every unit, so the
  // answer needs no walk back up from the leaf.
  RichtextFinder f(from, pos);
  auto q = find(f);
  if (!q) invariant_failed(kMsgUnwrapNone);
  return size_t(f.before().get(to)) +
         tree_.get_elem(q->cursor.leaf).prefix_len(to, q->cursor.offset);
}

size_t RichtextState::event_index_of(size_t pos, PosType t) const {
  if (is_empty()) return 0;
  if (t == PosType::Event) return pos;
  return convert_by_descent(pos, t, PosType::Event);
}

size_t RichtextState::unicode_to_pos(size_t pos, PosType target) const {
  if (is_empty()) return 0;
  return convert_by_descent(pos, PosType::Unicode, target);
}

std::optional<size_t> RichtextState::convert_pos(size_t pos, PosType from, PosType to) const {
  if (pos > len(from)) return std::nullopt;
  if (is_empty()) return 0;
  if (from == to) return pos;
  return convert_by_descent(pos, from, to);
}

std::optional<size_t> RichtextState::convert_unicode_pos(size_t pos, PosType target) const {
  return convert_pos(pos, PosType::Unicode, target);
}

namespace {

// Calls f(element, start, end) for every element from cursor `s` to cursor
// `e` (both right-biased descents), with the entity offsets taken of it:
// the first from s's offset, the last up to e's (an element e starts on is
// not visited).
template <typename F>
void for_each_between(const RichtextTree& tree, RichtextCursor s, RichtextCursor e, F&& f) {
  std::optional<ElemRef> cur = s.leaf;
  size_t from = s.offset;
  while (cur) {
    const RichtextStateChunk& elem = tree.get_elem(*cur);
    const bool last = *cur == e.leaf;
    if (last && e.offset == 0) return;
    if (!f(elem, from, last ? e.offset : elem.entity_len())) return;
    if (last) return;
    cur = tree.next_elem(*cur);
    from = 0;
  }
}

}  // namespace

KesuResult<std::pair<size_t, size_t>> RichtextState::read_range_in_unit(std::string& out,
                                                                        PosType unit, size_t start,
                                                                        size_t end) const {
  size_t entity_start = 0, entity_len = 0;
  if (end < start) return brenvik::Err(KesuError::end_less_than_start(start, end));
  if (end > len(unit)) return brenvik::Err(KesuError::out_of_bound(end, len(unit), "read range"));
  if (unit == PosType::Unicode && (!style_ranges_ || !style_ranges_->has_style())) {
    entity_start = start;
    entity_len = end - start;
  } else {
    size_t s = *convert_pos(start, unit, PosType::Entity);
    size_t e = *convert_pos(end, unit, PosType::Entity);
    entity_start = s;
    entity_len = e - s;
  }
  if (entity_len == 0) return std::pair<size_t, size_t>{entity_start, 0};
  auto s = query(entity_start, PosType::Entity);
  auto e = query(entity_start + entity_len, PosType::Entity);
  if (!s || !e) invariant_failed(kMsgUnwrapNone);
  for_each_between(tree_, s->cursor, e->cursor,
                   [&](const RichtextStateChunk& el, size_t a, size_t b) {
                     if (el.is_text() && b > a) out += el.as_text().slice(a, b).as_str();
                     return true;
                   });
  return std::pair<size_t, size_t>{entity_start, entity_len};
}

std::vector<EntityRangeInfo> RichtextState::entity_ranges_for_delete(size_t pos, size_t len_,
                                                                     PosType t) const {
  EntityRanges out;
  entity_ranges_for_delete_into(pos, len_, t, out);
  return std::move(out).into_vector();
}

void RichtextState::entity_ranges_for_delete_into(size_t pos, size_t len_, PosType t,
                                                  EntityRanges& out) const {
  out.clear();
  if (is_empty() || len_ == 0) return;
  if (len(t) < pos + len_) return;
  if (t == PosType::Unicode || t == PosType::Entity) {
    // Deleting where the last edit was (a backspace after typing): the
    // cached run holds the range, no descent at all.
    if (auto hit = cached_text_range(pos, len_, t)) {
      const size_t i = hit->entity_start + hit->offset;
      out.push_back({{hit->text->id.peer, saturating_add(hit->text->id.counter, hit->offset)},
                     i,
                     i + len_,
                     len_});
      return;
    }
  }
  RichtextFinder fs(t, pos);
  auto s = find(fs);
  if (!s) invariant_failed(kMsgUnwrapNone);
  // Offsets inside an element count entities.
  size_t i = fs.entity_before() + s->cursor.offset;
  if (t == PosType::Unicode || t == PosType::Entity) {
    // A range inside the one text run the start falls in (a typed
    // character's deletion): no second descent, no walk.
    const RichtextStateChunk& first = tree_.get_elem(s->cursor.leaf);
    if (first.is_text() && s->cursor.offset + len_ <= first.as_text().unicode_len) {
      const TextChunk& c = first.as_text();
      out.push_back(
          {{c.id.peer, saturating_add(c.id.counter, s->cursor.offset)}, i, i + len_, len_});
      return;
    }
  }
  auto e = query(pos + len_, t);
  if (!e) invariant_failed(kMsgUnwrapNone);
  for_each_between(
      tree_, s->cursor, e->cursor, [&](const RichtextStateChunk& el, size_t a, size_t b) {
        if (!el.is_text()) {
          if (a == 0) i += 1;
          return true;
        }
        const TextChunk& c = el.as_text();
        if (b <= a) return true;
        EntityRangeInfo info{{c.id.peer, saturating_add(c.id.counter, a)}, i, i + (b - a), b - a};
        i += b - a;
        if (!out.empty()) {
          EntityRangeInfo& last = out.back();
          if (last.entity_end == info.entity_start && last.id_start.peer == info.id_start.peer &&
              saturating_add(last.id_start.counter, last.len) == info.id_start.counter) {
            last.entity_end += info.len;
            last.len += info.len;
            return true;
          }
        }
        out.push_back(info);
        return true;
      });
}

// ---- cursor cache --------------------------------------------------------------

std::optional<RichtextState::CachedRange> RichtextState::cached_text_range(size_t pos, size_t n,
                                                                           PosType t) const {
  if (!cursor_cache_) return std::nullopt;
  const auto& start = cursor_cache_->starts[size_t(t)];
  const auto& entity = cursor_cache_->starts[size_t(PosType::Entity)];
  if (!start || !entity || pos < *start) return std::nullopt;
  const RichtextStateChunk* e = tree_.try_get_elem(cursor_cache_->leaf);
  if (!e || !e->is_text()) return std::nullopt;
  const TextChunk& c = e->as_text();
  const size_t off = pos - *start;
  if (off > c.unicode_len || n > c.unicode_len - off) return std::nullopt;
  return CachedRange{cursor_cache_->leaf, &c, off, *entity};
}

void RichtextState::seed_cursor_cache(ElemRef leaf) {
  if (cursor_cache_ && cursor_cache_->leaf == leaf) {
    cursor_cache_->for_typing = true;
    return;
  }
  cursor_cache_ = CursorCache{leaf, {}, true};
}

void RichtextState::record_cached_starts(const PosCache& start) {
  if (!cursor_cache_) return;
  auto& st = cursor_cache_->starts;
  const PosType all[] = {PosType::Bytes, PosType::Unicode, PosType::Utf16, PosType::Event,
                         PosType::Entity};
  for (PosType t : all) {
    auto& slot = st[size_t(t)];
    if (!slot) slot = size_t(start.get(t));
  }
}

std::optional<PosCache> RichtextState::cached_starts() const {
  if (!cursor_cache_) return std::nullopt;
  const auto& st = cursor_cache_->starts;
  for (const auto& slot : st)
    if (!slot) return std::nullopt;
  PosCache c;
  c.bytes = int32_t(*st[size_t(PosType::Bytes)]);
  c.unicode_len = int32_t(*st[size_t(PosType::Unicode)]);
  c.utf16_len = int32_t(*st[size_t(PosType::Utf16)]);
  c.entity_len = int32_t(*st[size_t(PosType::Entity)]);
  return c;
}

std::optional<size_t> RichtextState::cached_leaf_start(PosType t) {
  if (!cursor_cache_) return std::nullopt;
  if (!cursor_cache_->starts[size_t(t)]) {
    if (!tree_.contains_leaf(cursor_cache_->leaf)) {
      cursor_cache_.reset();
      return std::nullopt;
    }
    // One walk up the path gives the start in every unit; keeping them all
    // spares the walk when the next edit asks in another unit.
    record_cached_starts(leaf_starts(cursor_cache_->leaf));
  }
  return cursor_cache_->starts[size_t(t)];
}

std::optional<RichtextCursor> RichtextState::cached_cursor(size_t pos, PosType t) {
  if (!cursor_cache_) return std::nullopt;
  auto& known = cursor_cache_->starts[size_t(t)];
  if (known && pos < *known) {
    cursor_cache_.reset();
    return std::nullopt;
  }
  auto start = cached_leaf_start(t);
  if (!start) return std::nullopt;
  ElemRef leaf = cursor_cache_->leaf;
  if (pos == *start) return RichtextCursor{leaf, 0};
  const RichtextStateChunk* e = tree_.try_get_elem(leaf);
  if (!e) {
    cursor_cache_.reset();
    return std::nullopt;
  }
  size_t v = *start + e->len_in(t);
  if (pos == v) return RichtextCursor{leaf, e->entity_len()};
  if (pos < v) {
    if (auto off = e->offset_to_entity(t, pos - *start)) return RichtextCursor{leaf, *off};
  }
  cursor_cache_.reset();
  return std::nullopt;
}

void RichtextState::note_leaf_insert(LeafIndex leaf, size_t at, size_t added) {
  if (cursor_cache_ && cursor_cache_->leaf.leaf == leaf && cursor_cache_->leaf.idx >= at)
    cursor_cache_->leaf.idx += uint32_t(added);
}

void RichtextState::note_leaf_erase(LeafIndex leaf, size_t from, size_t to) {
  if (!cursor_cache_ || cursor_cache_->leaf.leaf != leaf || cursor_cache_->leaf.idx < from) return;
  if (cursor_cache_->leaf.idx < to) {
    cursor_cache_.reset();
  } else {
    cursor_cache_->leaf.idx -= uint32_t(to - from);
  }
}

void RichtextState::note_leaf_split(LeafIndex leaf, size_t mid, LeafIndex right) {
  if (cursor_cache_ && cursor_cache_->leaf.leaf == leaf && cursor_cache_->leaf.idx >= mid) {
    cursor_cache_->leaf = ElemRef{right, uint32_t(cursor_cache_->leaf.idx - mid)};
    cursor_cache_->place_guess = 0;
  }
}

RichtextState::Inserted RichtextState::insert_in_leaf(LeafIndex leaf, size_t i, size_t o,
                                                      RichtextStateChunk elem,
                                                      const PosCache& host_start) {
  RichtextLeaves& leaves = tree_.leaves();
  {
    RichtextLeaf& lf = leaves.get_elem_mut(leaf);
    const RichtextStateChunk& host = lf[i];
    const bool joins_front = o == 0 && can_join(elem, host);
    const bool joins_end = !joins_front && o == host.entity_len() && can_join(host, elem);
    if (joins_front || joins_end) {
      // The element grows; its start stays where it was.
      PosCache d = elem_pos_cache(elem);
      d.elems = 0;
      leaves.change_leaf_in_place(leaf, [&](RichtextLeaf& l) {
        if (joins_front) {
          l[i].as_text().prepend(elem.as_text());
        } else {
          l[i].as_text().append(elem.as_text());
        }
        return d;
      });
      return {{ElemRef{leaf, uint32_t(i)}, o}, host_start};
    }
  }
  const RichtextLeaf& lf = leaves.get_elem(leaf);
  const RichtextStateChunk& host = lf[i];
  const bool inside = o > 0 && o < host.entity_len();
  const size_t added = inside ? 2 : 1;
  size_t at = o == 0 ? i : i + 1;
  const PosCache start = host_start + prefix_cache(host, o);
  if (lf.len() + added > kLeafElems && share_leaf(leaf, i, at)) {
  } else if (lf.len() + added > kLeafElems) {
    // A full leaf splits in even halves: insertions at scattered places then
    // leave leaves at least half full.
    const size_t mid = lf.len() / 2;
    const LeafIndex made =
        leaves.split_leaf_in_place(leaf, [&](RichtextLeaf& l) { return l.split_off(mid); });
    note_leaf_split(leaf, mid, made);
    if (i >= mid) {
      leaf = made;
      i -= mid;
      at -= mid;
    }
  }
  PosCache d = elem_pos_cache(elem);
  d.elems = int32_t(added);
  leaves.change_leaf_in_place(leaf, [&](RichtextLeaf& l) {
    if (inside) l.insert(i + 1, RichtextStateChunk::text(l[i].as_text().split(o)));
    l.insert(at, std::move(elem));
    return d;
  });
  note_leaf_insert(leaf, at, added);
  return {{ElemRef{leaf, uint32_t(at)}, 0}, start};
}

std::optional<std::pair<size_t, size_t>> RichtextState::share_target(
    const RichtextLeaves::Node& node, size_t index) {
  const size_t total = size_t(node.children[index].cache.elems);
  for (const bool left : {true, false}) {
    if (left ? index == 0 : index + 1 >= node.len) continue;
    const size_t sib = left ? index - 1 : index + 1;
    const size_t have = size_t(node.children[sib].cache.elems);
    const size_t moved = (total - std::min(have, total)) / 2;
    if (moved >= 2) return std::pair{sib, moved};
  }
  return std::nullopt;
}

bool RichtextState::share_leaf(LeafIndex& leaf, size_t& i, size_t& at) {
  RichtextLeaves& leaves = tree_.leaves();
  const auto place = leaves.place_of(leaf);
  const auto& node = *place.node;
  if (const auto target = share_target(node, place.index)) {
    const bool left = target->first < place.index;
    const size_t moved = target->second;
    const LeafIndex sib = leaves.child_index(node, target->first).unwrap_leaf();
    const size_t total = leaves.get_elem(leaf).len(), have = leaves.get_elem(sib).len();
    // The node's counts are the leaves' own.
    if (size_t(node.children[place.index].cache.elems) != total ||
        size_t(node.children[target->first].cache.elems) != have)
      invariant_failed(kMsgUnreachable);
    // The moved elements leave one leaf and enter the other: the bottom
    // node's sum stays, and so does every sum above it.
    RichtextLeaf& from_leaf = leaves.get_elem_mut(leaf);
    RichtextLeaf& to_leaf = leaves.get_elem_mut(sib);
    const size_t sib_len = have;
    const PosCache d = left ? from_leaf.cache_before(moved)
                            : from_leaf.cache() - from_leaf.cache_before(total - moved);
    if (left) {
      from_leaf.move_front_to(to_leaf, moved);
    } else {
      from_leaf.move_back_to(to_leaf, moved);
    }
    leaves.shift_cache_to_sibling(place, target->first, PosCache{} - d, d);
    // The cached element and the insertion point follow their elements.
    auto follow = [&](LeafIndex& l, size_t& k) {
      if (left && k < moved) {
        l = sib;
        k += sib_len;
      } else if (left) {
        k -= moved;
      } else if (k >= total - moved) {
        l = sib;
        k -= total - moved;
      }
    };
    if (cursor_cache_ && cursor_cache_->leaf.leaf == leaf) {
      LeafIndex cl = leaf;
      size_t ck = cursor_cache_->leaf.idx;
      follow(cl, ck);
      cursor_cache_->leaf = ElemRef{cl, uint32_t(ck)};
    } else if (cursor_cache_ && cursor_cache_->leaf.leaf == sib && !left) {
      cursor_cache_->leaf.idx += uint32_t(moved);
    }
    // The point stays with the element it is placed against: an insertion
    // at the end of the elements kept here stays here, one at the start of
    // the moved ones goes with them.
    const LeafIndex from = leaf;
    size_t k = i;
    follow(leaf, k);
    at = at - i + k;
    i = k;
    if (leaf != from && at > leaves.get_elem(leaf).len()) invariant_failed(kMsgUnreachable);
    return true;
  }
  return false;
}

void RichtextState::erase_in_leaf(LeafIndex leaf, size_t from, size_t to) {
  RichtextLeaves& leaves = tree_.leaves();
  note_leaf_erase(leaf, from, to);
  if (from == 0 && to == leaves.get_elem(leaf).len()) {
    leaves.update_leaf(leaf, [](RichtextLeaf& l) {
      l.clear();
      return std::pair<std::optional<RichtextLeaf>, std::optional<RichtextLeaf>>{};
    });
    return;
  }
  leaves.change_leaf_in_place(leaf, [&](RichtextLeaf& l) {
    PosCache d;
    for (size_t k = from; k < to; ++k) d = d - elem_pos_cache(l[k]);
    l.erase(from, to);
    return d;
  });
}

// ---- insertion -------------------------------------------------------------------

std::pair<size_t, RichtextCursor> RichtextState::anchor_walk(ElemRef first, size_t entity) const {
  ElemRef cur = first;
  while (true) {
    const RichtextStateChunk& e = tree_.get_elem(cur);
    if (e.is_text()) return {entity, RichtextCursor{cur, 0}};
    if (anchor_stops(e.as_anchor())) return {entity, RichtextCursor{cur, 0}};
    entity += 1;
    auto nx = tree_.next_elem(cur);
    if (!nx) return {entity, RichtextCursor{cur, 1}};
    cur = *nx;
  }
}

std::pair<size_t, std::optional<RichtextCursor>> RichtextState::entity_index_for_text_insert(
    size_t pos, PosType t) {
  if (is_empty()) return {0, std::nullopt};
  if (cursor_cache_ && cursor_cache_->for_typing) {
    if (auto c = cached_cursor(pos, t)) {
      auto es = cached_leaf_start(PosType::Entity);
      if (es) return {*es + c->offset, *c};
    }
  }
  std::pair<size_t, RichtextCursor> r;
  // Start of the result's element in the units other than entities: anchors
  // count in entities only, so passing them changes none of these.
  PosCache start;
  if (pos == 0) {
    ElemRef first = *tree_.first_leaf();
    // In entities position 0 is unambiguous: before everything, whatever
    // anchors stand there and whether or not a cursor is cached.
    if (t == PosType::Entity || tree_.get_elem(first).is_text()) {
      r = {0, RichtextCursor{first, 0}};
    } else {
      r = anchor_walk(first, 0);
    }
  } else {
    RichtextFinder f(t, pos - 1);
    auto q = find(f);
    if (!q) invariant_failed(kMsgUnwrapNone);
    ElemRef leaf = q->cursor.leaf;
    const RichtextStateChunk& e = tree_.get_elem(leaf);
    size_t o = q->cursor.offset;
    size_t entity = f.entity_before() + o + 1;
    start = f.before();
    if (e.is_text() && o + 1 < e.as_text().unicode_len) {
      r = {entity, RichtextCursor{leaf, o + 1}};
    } else {
      if (e.is_text() && o + 1 != e.as_text().unicode_len)
        invariant_failed("assertion `left == right` failed");
      auto nx = tree_.next_elem(leaf);
      if (!nx) {
        r = {entity, RichtextCursor{leaf, e.entity_len()}};
      } else if (tree_.get_elem(*nx).is_text()) {
        r = {entity, RichtextCursor{*nx, 0}};
      } else {
        r = anchor_walk(*nx, entity);
      }
      if (r.second.leaf != leaf) start += elem_pos_cache(e);
    }
  }
  start.entity_len = int32_t(r.first - r.second.offset);
  seed_cursor_cache(r.second.leaf);
  cursor_cache_->starts[size_t(PosType::Entity)] = r.first - r.second.offset;
  record_cached_starts(start);
  return {r.first, r.second};
}

bool RichtextState::type_on(size_t entity_index, const BytesSlice& bytes, IdFull id,
                            uint32_t unicode_len, uint32_t utf16_len) {
  if (!cursor_cache_) return false;
  const auto& es = cursor_cache_->starts[size_t(PosType::Entity)];
  if (!es || entity_index <= *es) return false;
  const size_t at = entity_index - *es;
  const size_t idx = cursor_cache_->leaf.idx;
  const bool grown = tree_.leaves().try_change_leaf_in_place(
      cursor_cache_->leaf.leaf,
      [&](RichtextLeaf& leaf) -> std::optional<PosCache> {
        if (idx >= leaf.len() || !leaf[idx].is_text()) return std::nullopt;
        TextChunk& t = leaf[idx].as_text();
        if (at != t.unicode_len || !t.continued_by(bytes, id)) return std::nullopt;
        t.text.merge(bytes);
        t.unicode_len += unicode_len;
        t.utf16_len += utf16_len;
        return PosCache{int32_t(unicode_len), int32_t(bytes.size()), int32_t(utf16_len),
                        int32_t(unicode_len), 0};
      },
      cursor_cache_->place_guess);
  if (!grown) return false;
  // The run still starts where it did: every cached start holds. The style
  // ranges count entities and never look at the tree.
  cursor_cache_->for_typing = true;
  if (style_ranges_) style_ranges_->insert(entity_index, unicode_len);
  return true;
}

KesuResult<RichtextCursor> RichtextState::insert_text_at_entity(size_t entity_index,
                                                                const BytesSlice& bytes,
                                                                IdFull id) {
  if (entity_index > len(PosType::Entity)) {
    return brenvik::Err(KesuError::out_of_bound(entity_index, len(PosType::Entity), "insert text"));
  }
  // A keystroke is mostly one ASCII byte: one code point, one UTF-16 unit.
  std::pair<uint32_t, uint32_t> lens{1, 1};
  if (const brenvik::ByteView b = bytes.bytes(); b.size() != 1 || b[0] >= 0x80) {
    BRENVIK_TRY(auto m, TextChunk::measure(b));
    lens = m;
  }
  if (lens.first == 0)
    return brenvik::Err(KesuError::with_text(KesuErrorKind::ArgErr, "empty text insert"));
  if (type_on(entity_index, bytes, id, lens.first, lens.second))
    return RichtextCursor{cursor_cache_->leaf,
                          entity_index - *cursor_cache_->starts[size_t(PosType::Entity)]};
  if (style_ranges_) style_ranges_->insert(entity_index, lens.first);
  TextChunk chunk;
  chunk.text = bytes;
  chunk.id = id;
  chunk.unicode_len = lens.first;
  chunk.utf16_len = lens.second;
  if (is_empty()) {
    RichtextLeaf leaf;
    leaf.push_back(RichtextStateChunk::text(std::move(chunk)));
    const Cursor c = tree_.leaves().push(std::move(leaf));
    const ElemRef at{c.leaf, 0};
    seed_cursor_cache(at);
    record_cached_starts(PosCache{});
    return RichtextCursor{at, 0};
  }
  // The text goes right after the entity before the insertion point, where
  // it may continue that entity's run. That entity is found in the cached
  // element when it covers the point, else by one descent, which also finds
  // its start in every unit.
  ElemRef host;
  size_t offset = 0;
  std::optional<PosCache> host_start;
  if (auto c = entity_index == 0 ? std::nullopt : cached_cursor(entity_index, PosType::Entity);
      c && c->offset > 0) {
    host = c->leaf;
    offset = c->offset;
    host_start = cached_starts();
    if (!host_start) {
      cached_leaf_start(PosType::Entity);
      host_start = cached_starts();
    }
  } else {
    RichtextFinder f(PosType::Entity, entity_index == 0 ? 0 : entity_index - 1);
    auto q = find(f, true);
    if (!q) invariant_failed(kMsgUnwrapNone);
    host = q->cursor.leaf;
    offset = entity_index == 0 ? 0 : q->cursor.offset + 1;
    host_start = f.before();
  }
  if (!host_start) invariant_failed(kMsgUnwrapNone);
  cursor_cache_.reset();
  const Inserted ins = insert_in_leaf(host.leaf, host.idx, offset,
                                      RichtextStateChunk::text(std::move(chunk)), *host_start);
  seed_cursor_cache(ins.at.leaf);
  record_cached_starts(ins.start);
  cursor_cache_->starts[size_t(PosType::Entity)] = entity_index - ins.at.offset;
  return ins.at;
}

size_t RichtextState::event_of_entity_by_descent(size_t entity) const {
  RichtextFinder f(PosType::Entity, entity);
  auto q = find(f);
  if (!q) invariant_failed(kMsgUnwrapNone);
  const RichtextStateChunk& e = tree_.get_elem(q->cursor.leaf);
  size_t ev = f.unicode_before();
  if (e.is_text()) ev += std::min<size_t>(q->cursor.offset, e.as_text().unicode_len);
  return ev;
}

size_t RichtextState::event_of_entity(size_t entity) const {
  if (entity == 0 || is_empty()) return 0;
  return event_of_entity_by_descent(entity);
}

void RichtextState::shift_cache_for_insert(size_t entity_index, const RichtextStateChunk& elem) {
  if (!cursor_cache_) return;
  const auto& es = cursor_cache_->starts[size_t(PosType::Entity)];
  // Text inserted at the cached element's first entity may join its front,
  // and an anchor changes where typed text goes among anchors: the cache
  // goes.
  if (!es || entity_index == *es || !elem.is_text()) {
    cursor_cache_.reset();
    return;
  }
  // Past the element's start the element keeps it (a split keeps its left
  // part in the element); before it every start moves by the inserted text.
  if (entity_index < *es) {
    const PosCache add = elem_pos_cache(elem);
    const PosType all[] = {PosType::Bytes, PosType::Unicode, PosType::Utf16, PosType::Event,
                           PosType::Entity};
    for (PosType t : all)
      if (auto& slot = cursor_cache_->starts[size_t(t)]) *slot += size_t(add.get(t));
  }
  // The element was not typed in last: its neighbours may have changed.
  cursor_cache_->for_typing = false;
}

std::pair<size_t, Styles> RichtextState::insert_elem_at_entity(size_t entity_index,
                                                               RichtextStateChunk elem) {
  shift_cache_for_insert(entity_index, elem);
  if (elem.entity_len() == 0) invariant_failed("inserting an empty element");
  if (entity_index > len(PosType::Entity)) invariant_failed(kMsgUnwrapNone);
  size_t n = elem.entity_len();
  if (is_empty()) {
    Styles st = style_ranges_ ? style_ranges_->insert(entity_index, n) : Styles{};
    RichtextLeaf leaf;
    leaf.push_back(std::move(elem));
    tree_.leaves().push(std::move(leaf));
    return {0, std::move(st)};
  }
  // One descent finds the place, its event position and its start.
  RichtextFinder f(PosType::Entity, entity_index);
  auto q = find(f, true);
  if (!q) invariant_failed(kMsgUnwrapNone);
  const RichtextStateChunk& host = tree_.get_elem(q->cursor.leaf);
  const size_t offset = q->cursor.offset;
  size_t ev = f.unicode_before();
  if (host.is_text()) ev += std::min<size_t>(offset, host.as_text().unicode_len);
  Styles st = style_ranges_ ? style_ranges_->insert(entity_index, n) : Styles{};
  insert_in_leaf(q->cursor.leaf.leaf, q->cursor.leaf.idx, offset, std::move(elem), f.before());
  return {ev, std::move(st)};
}

// ---- styles and removal -------------------------------------------------------------

StyleRangeMap& RichtextState::style_ranges_mut() {
  cursor_cache_.reset();
  if (!style_ranges_) style_ranges_ = std::make_unique<StyleRangeMap>();
  return *style_ranges_;
}

void RichtextState::mark_with_entity_index(size_t start, size_t end, const StyleOpHandle& style) {
  cursor_cache_.reset();
  if (is_empty()) invariant_failed("Cannot mark an empty tree");
  if (start > end || end > len(PosType::Entity)) invariant_failed("assertion failed: start <= end");
  insert_elem_at_entity(end, RichtextStateChunk::anchor(style, AnchorType::End));
  insert_elem_at_entity(start, RichtextStateChunk::anchor(style, AnchorType::Start));
  style_ranges_mut().annotate(start, end + 2, style);
}

void RichtextState::annotate_style_map(size_t start, size_t end, const StyleOpHandle& style) {
  cursor_cache_.reset();
  style_ranges_mut().annotate(start, end, style);
}

DrainResult RichtextState::drain_by_entity_index(size_t pos, size_t len_,
                                                 std::vector<RichtextStateChunk>* sink) {
  size_t total = len(PosType::Entity);
  if (pos + len_ > total) {
    invariant_failed("pos: " + std::to_string(pos) + ", len: " + std::to_string(len_) +
                     ", self.len(): " + std::to_string(total));
  }
  DrainResult res;
  if (len_ == 0) {
    cursor_cache_.reset();
    res.event_start = res.event_end = event_of_entity(pos);
    return res;
  }
  DrainStyleTracker tracker{style_ranges_.get(), pos, UINT64_MAX, 0};
  ElemRef leaf;
  size_t off = 0;
  // The start of the element in every unit, when a descent found it: a run
  // that survives the removal keeps that start and becomes the cached element.
  std::optional<PosCache> found_start;
  bool single = true;
  std::optional<CachedRange> hit;
  if (cursor_cache_ && cursor_cache_->starts[size_t(PosType::Unicode)])
    hit = cached_text_range(pos, len_, PosType::Entity);
  if (hit) {
    leaf = hit->leaf;
    off = hit->offset;
    res.event_start = *cursor_cache_->starts[size_t(PosType::Unicode)] + off;
  } else {
    cursor_cache_.reset();
    RichtextFinder f(PosType::Entity, pos);
    auto found = find(f);
    if (!found) invariant_failed(kMsgUnwrapNone);
    leaf = found->cursor.leaf;
    off = found->cursor.offset;
    const RichtextStateChunk& e = tree_.get_elem(leaf);
    res.event_start = f.unicode_before();
    if (e.is_text()) res.event_start += std::min<size_t>(off, e.as_text().unicode_len);
    single = e.is_text() ? off + len_ <= e.as_text().unicode_len : off + len_ <= 1;
    if (e.is_text()) found_start = f.before();
  }
  const size_t ev_start = res.event_start;
  if (single) {
    const RichtextStateChunk& first = tree_.get_elem(leaf);
    tracker.visit(first);
    size_t removed_chars = 0;
    if (first.is_text()) {
      if (sink) sink->push_back(RichtextStateChunk::text(first.as_text().slice(off, off + len_)));
      removed_chars = len_;
      const size_t n = first.as_text().unicode_len;
      const bool whole = off == 0 && len_ == n;
      if (whole) {
        erase_in_leaf(leaf.leaf, leaf.idx, leaf.idx + 1);
        // A run removed whole takes the cache with it.
        cursor_cache_.reset();
      } else {
        if (off == 0 || off + len_ == n) {
          // A piece off either end (a backspace, a forward delete): the run
          // shrinks in place and only the caches on its path change.
          tree_.leaves().change_leaf_in_place(leaf.leaf, [&](RichtextLeaf& l) {
            RichtextStateChunk& e = l[leaf.idx];
            const PosCache before = elem_pos_cache(e);
            if (off == 0) {
              e.as_text().narrow(len_, n);
            } else {
              e.as_text().narrow(0, off);
            }
            return elem_pos_cache(e) - before;
          });
        } else {
          // A piece from its middle: the rest after the piece becomes an
          // element of its own right after it.
          RichtextStateChunk right = RichtextStateChunk::text(first.as_text().slice(off + len_, n));
          tree_.leaves().change_leaf_in_place(leaf.leaf, [&](RichtextLeaf& l) {
            RichtextStateChunk& e = l[leaf.idx];
            const PosCache before = elem_pos_cache(e);
            e.as_text().narrow(0, off);
            return elem_pos_cache(e) - before;
          });
          // The left part starts where the run did.
          PosCache left_start;
          if (found_start) {
            left_start = *found_start;
          } else if (auto cs = cached_starts()) {
            left_start = *cs;
          } else {
            left_start = leaf_starts(leaf);
          }
          // The left part becomes the cached element before the insertion,
          // which keeps the cache naming it wherever the leaf's elements go.
          if (found_start) {
            seed_cursor_cache(leaf);
            record_cached_starts(*found_start);
          }
          insert_in_leaf(leaf.leaf, leaf.idx, off, std::move(right), left_start);
        }
        // The run left in the element starts where it did.
        if (found_start && (off == 0 || off + len_ == n)) {
          seed_cursor_cache(leaf);
          record_cached_starts(*found_start);
        }
      }
      if (cursor_cache_) cursor_cache_->for_typing = false;
    } else {
      RichtextStateChunk taken = first;
      erase_in_leaf(leaf.leaf, leaf.idx, leaf.idx + 1);
      if (sink) sink->push_back(std::move(taken));
    }
    res.event_end = ev_start + removed_chars;
  } else {
    res.event_end = event_of_entity_by_descent(pos + len_);
    // The leaves in between go whole; the two at the ends are split there.
    RichtextFinder fs(PosType::Entity, pos);
    RichtextFinder fe(PosType::Entity, pos + len_);
    auto qs = tree_.leaves().query(fs);
    auto qe = tree_.leaves().query(fe);
    auto d = tree_.leaves().drain(qs, qe);
    while (auto l = d.next()) {
      for (size_t k = 0; k < l->len(); ++k) {
        tracker.visit((*l)[k]);
        if (sink) sink->push_back(std::move((*l)[k]));
      }
    }
  }
  if (style_ranges_) style_ranges_->remove(pos, pos + len_);
  if (tracker.min_start != UINT64_MAX) {
    size_t s = std::min<uint64_t>(pos, tracker.min_start);
    size_t e = std::min<uint64_t>(pos, tracker.max_end);
    if (s != e)
      res.style_change = std::array<size_t, 4>{s, e, event_of_entity(s), event_of_entity(e)};
  }
  // A style a removed start anchor opened reached max_after (before the
  // removal): what of it lies after the removed range shifts down to pos.
  if (tracker.max_after > pos + len_) {
    const size_t s = pos, e = size_t(tracker.max_after - len_);
    res.style_change_after = std::array<size_t, 4>{s, e, event_of_entity(s), event_of_entity(e)};
  }
  return res;
}

std::vector<StyledRun> RichtextState::iter_with_styles() const {
  std::vector<StyledRun> out;
  const StyleRangeMap* map =
      style_ranges_ && style_ranges_->has_style() ? style_ranges_.get() : nullptr;
  uint64_t pos = 0;
  for (const auto& e : tree_) {
    if (!e.is_text()) {
      pos += 1;
      continue;
    }
    const TextChunk& t = e.as_text();
    if (!map) {
      out.push_back({t, Styles{}});
    } else {
      size_t at = 0;
      map->for_each_in_range(pos, pos + t.unicode_len, [&](const Styles& st, uint64_t n) {
        out.push_back({t.slice(at, at + n), st});
        at += n;
      });
    }
    pos += t.unicode_len;
  }
  return out;
}

}  // namespace kesu
