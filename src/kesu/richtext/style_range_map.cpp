/*
 * Stores styles as consecutive runs in a tree that sums run lengths, so a position is looked up by
 * length. The first annotate turns tracking on; from then on each text insert and delete must be
 * mirrored here in the same order, or runs drift away from the text. Code that changes a run's
 * length in place must also pass the difference up the tree, while changes to styles alone need no
 * such update.
 */
#include "kesu/richtext/style_range_map.h"

#include "kesu/btree/length_finder.h"

namespace kesu {

namespace {
using Trait = StyleRangeTrait<Styles>;
using Finder = LengthFinder<Trait>;
}  // namespace

StyleRangeMap::StyleRangeMap() {
  tree_.push(Trait::Elem{Styles{}, kInitialLen});
}

std::optional<QueryResult> StyleRangeMap::query(uint64_t pos) const {
  Finder f(pos);
  return tree_.query(f);
}

void StyleRangeMap::annotate(uint64_t start, uint64_t end, const StyleOpHandle& style,
                             AnnotateOutput* out) {
  if (tree_.is_empty()) invariant_failed(kMsgUnreachable);
  auto s = query(start);
  auto e = query(end);
  if (!s || !e) invariant_failed(kMsgUnwrapNone);
  has_style_ = true;
  tree_.update_range(s->cursor, e->cursor, [&](Trait::Elem& el) -> std::optional<int64_t> {
    el.styles.insert(style);
    if (out) {
      // Reported positions count on from out->pos, not from start: with pos 10, runs of 3 and 4
      // come out as 10 to 13 and 13 to 17. A run that already held the style is reported too.
      uint64_t p = out->pos;
      out->ranges.emplace_back(el.styles, p, p + el.len);
      out->pos = p + el.len;
    }
    // No length change to report, since only styles were touched.
    return std::nullopt;
  });
}

const Styles& StyleRangeMap::insert(uint64_t pos, uint64_t len) {
  if (!has_style_) return empty_styles();
  // At the very end there is no run to the right to compare with, so the new run is unstyled.
  if (pos == tree_.root_cache()) {
    tree_.push(Trait::Elem{Styles{}, len});
    return empty_styles();
  }
  // Nothing stands to the left of position 0, so the new text gets no style: an unstyled first run
  // grows, a styled one gets a new run in front.
  if (pos == 0) {
    LeafIndex first = *tree_.first_leaf();
    auto& el = tree_.get_elem_mut(first);
    if (el.styles.empty()) {
      el.len += len;
      tree_.recursive_update_cache(first, std::optional<int64_t>(int64_t(len)));
    } else {
      tree_.insert_by_path(Cursor{first, 0}, Trait::Elem{Styles{}, len});
    }
    return empty_styles();
  }
  // Position 0 has returned already, so pos - 1 cannot wrap.
  auto right = query(pos);
  auto left = query(pos - 1);
  if (!right || !left) invariant_failed(kMsgUnwrapNone);
  if (right->cursor.leaf == left->cursor.leaf) {
    LeafIndex l = right->cursor.leaf;
    tree_.get_elem_mut(l).len += len;
    tree_.recursive_update_cache(l, std::optional<int64_t>(int64_t(len)));
    return tree_.get_elem(l).styles;
  }
  // Between two runs, only operations on both sides carry over. With 1 and 2 on the left and 2 on
  // the right, the new run gets 2.
  Styles inter =
      tree_.get_elem(left->cursor.leaf).styles.intersect(tree_.get_elem(right->cursor.leaf).styles);
  auto [c, split] =
      tree_.insert_by_path(Cursor{right->cursor.leaf, 0}, Trait::Elem{std::move(inter), len});
  (void)split;
  return tree_.get_elem(c.leaf).styles;
}

void StyleRangeMap::remove(uint64_t start, uint64_t end) {
  if (!has_style_) return;
  auto s = query(start);
  auto e = query(end);
  if (!s || !e) invariant_failed(kMsgUnwrapNone);
  if (s->cursor.leaf == e->cursor.leaf) {
    LeafIndex l = s->cursor.leaf;
    // The clamp keeps a reversed range from wrapping to a huge unsigned length.
    uint64_t n = end > start ? end - start : 0;
    tree_.get_elem_mut(l).len -= n;
    tree_.recursive_update_cache(l, std::optional<int64_t>(-int64_t(n)));
    if (tree_.get_elem(l).len == 0) tree_.remove_leaf(l);
    return;
  }
  auto d = tree_.drain(s, e);
  while (d.next()) {
  }
}

// Predicts what insert would give at pos. It needs a run with positions after pos - 1, or the
// invariant fails.
Styles StyleRangeMap::styles_at(const StyleRangeMap* map, uint64_t pos) {
  if (!map || !map->has_style_ || pos == 0) return Styles{};
  auto left = map->query(pos - 1);
  if (!left) invariant_failed(kMsgUnwrapNone);
  const auto& le = map->tree_.get_elem(left->cursor.leaf);
  // True when pos lies in the same run as pos - 1. In a run of 5, offset 2 gives 3 < 5 and stays
  // inside; offset 4 gives 5 < 5, so the next run matters.
  if (left->cursor.offset + 1 < le.len) return le.styles;
  std::optional<ArenaIndex> next = map->tree_.next_sibling(left->cursor.leaf);
  while (next && map->tree_.get_elem(next->unwrap_leaf()).len == 0)
    next = map->tree_.next_sibling(*next);
  if (!next) invariant_failed(kMsgUnwrapNone);
  return le.styles.intersect(map->tree_.get_elem(next->unwrap_leaf()).styles);
}

void StyleRangeMap::for_each_in_range(uint64_t start, uint64_t end,
                                      const std::function<void(const Styles&, uint64_t)>& f) const {
  if (end <= start) return;
  auto s = query(start);
  auto e = query(end);
  if (!s || !e) invariant_failed(kMsgUnwrapNone);
  auto it = tree_.iter_range(s->cursor, e->cursor);
  while (auto sl = it.next()) {
    // A missing bound means the piece reaches that edge of its run.
    uint64_t a = sl->start.value_or(0);
    uint64_t b = sl->end ? *sl->end : sl->elem->len;
    if (b > a) f(sl->elem->styles, b - a);
  }
}

std::vector<std::tuple<uint64_t, uint64_t, Styles>> StyleRangeMap::styled_ranges() const {
  std::vector<std::tuple<uint64_t, uint64_t, Styles>> out;
  uint64_t pos = 0;
  for (const auto& el : tree_) {
    if (!el.styles.empty()) out.emplace_back(pos, pos + el.len, el.styles);
    pos += el.len;
  }
  return out;
}

std::optional<uint64_t> StyleRangeMap::remove_style_ending_at(uint64_t pos, const StyleOp& style) {
  auto q = query(pos);
  if (!q) return std::nullopt;
  std::optional<uint64_t> earliest;
  // With pos 12 at offset 2 the run starts at 10; if the run before it has length 4 and holds the
  // style too, the result is 6.
  uint64_t el_start = pos - q->cursor.offset;
  std::optional<ArenaIndex> cur = ArenaIndex(q->cursor.leaf);
  while (cur) {
    LeafIndex l = cur->unwrap_leaf();
    auto& el = tree_.get_elem_mut(l);
    if (!el.styles.remove(style)) break;
    earliest = el_start;
    cur = tree_.prev_sibling(l);
    if (cur) el_start -= tree_.get_elem(cur->unwrap_leaf()).len;
  }
  return earliest;
}

std::optional<uint64_t> StyleRangeMap::remove_style_starting_at(uint64_t pos,
                                                                const StyleOp& style) {
  auto q = query(pos);
  if (!q) return std::nullopt;
  std::optional<uint64_t> latest;
  uint64_t el_start = pos - q->cursor.offset;
  std::optional<ArenaIndex> cur = ArenaIndex(q->cursor.leaf);
  while (cur) {
    LeafIndex l = cur->unwrap_leaf();
    auto& el = tree_.get_elem_mut(l);
    if (!el.styles.remove(style)) break;
    // Moved past the run before it is stored, so the result is an exclusive end: a run from 10
    // with length 5 gives 15.
    el_start += el.len;
    latest = el_start;
    cur = tree_.next_sibling(l);
  }
  return latest;
}

}  // namespace kesu
