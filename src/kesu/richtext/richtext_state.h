// RichtextState: the current value of a text container. Text runs and style
// anchors live in one B-tree (entity order); beside it, an optional style
// range map answers which styles cover a position, and a one-element cursor
// cache lets consecutive edits at one place skip the descent from the root.
//
// Positions arrive in five units (PosType). The entity index is the state's
// own address: every code point and every style anchor counts 1. Callers check
// positions against the totals (len()) before calling; positions past the
// end are broken invariants here.
//
// Not thread-safe: used under the document state's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesu/common/small_vector.h"
#include "kesu/richtext/richtext_tree.h"
#include "kesu/richtext/style_range_map.h"

namespace kesu {

// One element remembered with its start position in each unit asked so far.
// Every change of the element's leaf keeps `leaf` naming the same element
// (or drops the cache).
struct CursorCache {
  ElemRef leaf;
  std::array<std::optional<size_t>, kPosTypeCount> starts{};
  // False when a removal left the leaf here: its place still serves lookups
  // of exact positions (entity indices, deletion ranges), but where text
  // typed at a code point goes among style anchors is decided afresh by the
  // expand rules, as it is with no cache at all. Only the typed-run rule
  // (text typed at the end of the run just typed joins that run) needs a
  // cache left by typing.
  bool for_typing = true;
  // Where the element's leaf was last found among its parent's children (a guess).
  uint8_t place_guess = 0;
};

// A piece of text to delete, as the operations that inserted it see it.
struct EntityRangeInfo {
  ID id_start;
  size_t entity_start = 0;
  size_t entity_end = 0;
  size_t len = 0;
  bool operator==(const EntityRangeInfo&) const = default;
};

struct DrainResult {
  // (entity start, entity end, event start, event end) of text before the
  // removed range whose styles changed because a removed end anchor no longer
  // closes its style.
  std::optional<std::array<size_t, 4>> style_change;
  // The same for text after the removed range, whose styles changed because a
  // removed start anchor no longer opens its style.
  std::optional<std::array<size_t, 4>> style_change_after;
  size_t event_start = 0;
  size_t event_end = 0;
};

// A run of text with the styles that cover all of it.
struct StyledRun {
  TextChunk text;
  Styles styles;
};

// Follows removed elements in order and takes the style of every removed end
// anchor out of the runs before it, and of every removed start anchor out of
// the runs after it, recording the ranges whose styles changed: a style with
// an anchor gone covers nothing, as in a text rebuilt from its elements.
struct DrainStyleTracker {
  StyleRangeMap* map = nullptr;
  uint64_t pos = 0;                 // entity position of the next removed element
  uint64_t min_start = UINT64_MAX;  // earliest position whose styles changed
  uint64_t max_end = 0;             // latest removed end anchor
  uint64_t max_after = 0;           // latest position a removed start anchor's style reached
  void visit(const RichtextStateChunk& chunk);
};

class RichtextState {
 public:
  RichtextState() = default;
  RichtextState(const RichtextState&) = delete;
  RichtextState& operator=(const RichtextState&) = delete;
  RichtextState(RichtextState&&) = default;
  RichtextState& operator=(RichtextState&&) = default;

  // Builds a state from elements in sequence order (the loader's path).
  static RichtextState from_elems(std::vector<RichtextStateChunk> elems);
  // Becomes from_elems(elems), keeping what it knows of its own buffers
  // (see repack_if_loose).
  void replace_elems(std::vector<RichtextStateChunk> elems);

  bool is_empty() const { return tree_.is_empty(); }
  // Total length in a unit.
  size_t len(PosType t) const { return size_t(tree_.root_cache().get(t)); }
  const RichtextTree& tree() const { return tree_; }
  // The visible text.
  std::string to_string() const;
  // Appends the text's UTF-8 bytes to `out` (what to_string returns).
  void append_utf8(Bytes& out) const;
  // The elements in order (copies share buffers and style operations).
  std::vector<RichtextStateChunk> chunks() const;

  // ---- position conversion ------------------------------------------------

  // Cursor of a position (right-biased descent); none for an empty state.
  std::optional<RichtextQuery> query(size_t pos, PosType t) const;
  // Position of a cursor in a unit, from the caches on its path.
  size_t index_of_cursor(RichtextCursor c, PosType t) const;
  // Position of an element's first unit.
  size_t leaf_start(ElemRef l, PosType t) const;
  // Position of an element's first unit in every unit, from one walk up its
  // leaf's path.
  PosCache leaf_starts(ElemRef l) const;
  size_t event_index_of(size_t pos, PosType t) const;
  size_t unicode_to_pos(size_t pos, PosType target) const;
  // A position in one unit as a position in another; none when pos is past
  // the end. A bytes or UTF-16 position inside a character maps to the start
  // of that character.
  std::optional<size_t> convert_pos(size_t pos, PosType from, PosType to) const;
  // Code-point position -> position in `target`; none past the end.
  std::optional<size_t> convert_unicode_pos(size_t pos, PosType target) const;
  // Converts [start, end) in `unit` to entities, appends the text of that
  // entity range to `out` and returns (entity start, entity length).
  // Positions past the end are an OutOfBound error, end < start an
  // EndIndexLessThanStartIndex error.
  KesuResult<std::pair<size_t, size_t>> read_range_in_unit(std::string& out, PosType unit,
                                                           size_t start, size_t end) const;
  // The text pieces of a range, with the operation ids that inserted them.
  std::vector<EntityRangeInfo> entity_ranges_for_delete(size_t pos, size_t len, PosType t) const;
  // The same into `out` (cleared first): a range inside one run, the usual
  // deletion, allocates nothing.
  using EntityRanges = SmallVector<EntityRangeInfo, 1>;
  void entity_ranges_for_delete_into(size_t pos, size_t len, PosType t, EntityRanges& out) const;

  // ---- cursor cache --------------------------------------------------------

  // A cursor at pos when the cached element covers it (from its start to
  // its end inclusive); a miss drops the cache.
  std::optional<RichtextCursor> cached_cursor(size_t pos, PosType t);
  // Start of the cached element, computed once per unit.
  std::optional<size_t> cached_leaf_start(PosType t);
  const std::optional<CursorCache>& cursor_cache() const { return cursor_cache_; }
  void clear_cursor_cache() { cursor_cache_.reset(); }
  // Remembers the element `leaf` (for typing too); another element than the
  // cached one forgets the starts.
  void seed_cursor_cache(ElemRef leaf);

  // ---- insertion -------------------------------------------------------------

  // Where text typed at `pos` goes: (entity index, cursor). (0, none) when empty.
  std::pair<size_t, std::optional<RichtextCursor>> entity_index_for_text_insert(size_t pos,
                                                                                PosType t);
  // Inserts text at an entity index. Invalid UTF-8 is refused with ArgErr and
  // changes nothing. Returns the cursor at the start of the inserted text.
  KesuResult<RichtextCursor> insert_text_at_entity(size_t entity_index, const BytesSlice& bytes,
                                                   IdFull id);
  // The keystroke of insert_text_at_entity: text that continues the run typed
  // last and lands at its end (TextChunk::continued_by) joins that run in
  // place. False, with nothing changed, for any other insertion. The lengths
  // (code points, UTF-16 units) are those of `bytes`, already checked.
  bool type_on(size_t entity_index, const BytesSlice& bytes, IdFull id, uint32_t unicode_len,
               uint32_t utf16_len);
  // Inserts a run or an anchor at an entity index; returns the event index of
  // the insertion point and the styles in force there. Text inserted away
  // from the cached element's start keeps the cache (its starts moved on
  // when the text lands before it), so that typing goes on there after an
  // import without a descent.
  std::pair<size_t, Styles> insert_elem_at_entity(size_t entity_index, RichtextStateChunk elem);

  // ---- styles and removal ----------------------------------------------------

  const StyleRangeMap* style_ranges() const { return style_ranges_.get(); }
  // The map, created on first use.
  StyleRangeMap& style_ranges_mut();
  // Inserts the end anchor at `end` and the start anchor at `start`, then
  // covers [start, end + 2) in the map. An empty state is a broken invariant
  // ("Cannot mark an empty tree").
  void mark_with_entity_index(size_t start, size_t end, const StyleOpHandle& style);
  // Covers [start, end) in the map without touching the sequence.
  void annotate_style_map(size_t start, size_t end, const StyleOpHandle& style);
  // Removes [pos, pos + len) entities; removed elements go to `sink` in order.
  // A range inside one text run keeps (or makes) that run the cached
  // element while it survives, so that the next keystroke there skips the
  // descent.
  DrainResult drain_by_entity_index(size_t pos, size_t len,
                                    std::vector<RichtextStateChunk>* sink = nullptr);
  // The text split at style boundaries, each run with its styles (anchors
  // are skipped).
  std::vector<StyledRun> iter_with_styles() const;

  // ---- memory ------------------------------------------------------------------

  // Rebuilds the tree packed when it has grown by half of its leaves
  // (and by kRepackMinLeaves) since it was last built or packed, or since
  // its first diff, as edits that arrive one import at a time leave it:
  // runs whose ids continue each other, split over imports, become one run
  // again (their bytes copied into one new buffer) and the nodes are
  // filled. A rebuild that would join less than an eighth of the leaves is
  // skipped. The amortised cost is a few element moves per leaf added.
  // Nothing any reader sees changes; the cursor cache is dropped. A text
  // with styles is left as it is (its range map would have to follow the
  // rebuild). Returns whether it rebuilt the tree.
  bool repack_if_loose();
  static constexpr size_t kRepackMinLeaves = 128;

 private:
  // The cached element, when it is a live text run whose start is known in `t`
  // and in entities and which holds the code points [pos, pos + n) counted
  // in `t` (Unicode, Event or Entity: units that count a run's code points):
  // the run, pos's offset in it and the run's entity start. Reads only.
  struct CachedRange {
    ElemRef leaf;
    const TextChunk* text = nullptr;
    size_t offset = 0;
    size_t entity_start = 0;
  };
  std::optional<CachedRange> cached_text_range(size_t pos, size_t n, PosType t) const;
  // Before `elem` is inserted at `entity_index`: keeps the cached element's
  // starts true afterwards, or drops the cache.
  void shift_cache_for_insert(size_t entity_index, const RichtextStateChunk& elem);
  // One descent by `f`: the element it chose and the entity offset there.
  // `inserting`: an element is about to go in there, and when the chosen
  // leaf is full, the memory the insertion will then write (the neighbour
  // that takes a share, or the new leaf of a split) starts loading along
  // with the leaf itself.
  std::optional<RichtextQuery> find(RichtextFinder& f, bool inserting = false) const;
  // Code points before the entity `entity`.
  size_t event_of_entity_by_descent(size_t entity) const;

  // Where an insertion put the new text: the cursor at its start and the
  // start of the element holding it in every unit.
  struct Inserted {
    RichtextCursor at;
    PosCache start;
  };
  // Inserts `elem` into element `i` of `leaf` at entity offset `o`: joined
  // to that element when it continues it at that end, else as an element of
  // its own (splitting a run it falls inside). A full leaf is split in two
  // halves first. `host_start` is element i's start in every unit.
  Inserted insert_in_leaf(LeafIndex leaf, size_t i, size_t o, RichtextStateChunk elem,
                          const PosCache& host_start);
  // Makes room in a full leaf by handing elements to a neighbour under the
  // same bottom node that has room for at least two more than it holds,
  // until both hold half of their elements together: insertions at
  // scattered places then leave leaves fuller than splits alone. Element
  // `i` of `leaf`, and the insertion place `at` beside it, follow their
  // elements. False (nothing changed) when no neighbour has room.
  bool share_leaf(LeafIndex& leaf, size_t& i, size_t& at);
  // The neighbour share_leaf would hand elements to, for the leaf at child
  // position `index` of bottom node `node`: its child position and the
  // number of elements moved, or none when no neighbour has room. Read from
  // the element counts the node keeps, so no leaf is visited.
  static std::optional<std::pair<size_t, size_t>> share_target(const RichtextLeaves::Node& node,
                                                               size_t index);
  // Removes elements [from, to) of a leaf, and the leaf when that empties it.
  void erase_in_leaf(LeafIndex leaf, size_t from, size_t to);
  // Keep the cached element named after its leaf changed: `added` elements
  // went in at `at`, elements [from, to) went out, or the elements from
  // `mid` on moved to the new leaf `right`.
  void note_leaf_insert(LeafIndex leaf, size_t at, size_t added);
  void note_leaf_erase(LeafIndex leaf, size_t from, size_t to);
  void note_leaf_split(LeafIndex leaf, size_t mid, LeafIndex right);
  // One descent by `from` that also reads the position in `to`.
  size_t convert_by_descent(size_t pos, PosType from, PosType to) const;
  // Fills the cached element's missing starts from its start in every unit.
  void record_cached_starts(const PosCache& start);
  // The cached element's start in every unit, when all are known.
  std::optional<PosCache> cached_starts() const;
  size_t event_of_entity(size_t entity) const;
  std::pair<size_t, RichtextCursor> anchor_walk(ElemRef first, size_t entity) const;

  // Rebuilds the tree packed unless that joins too little
  // (repack_if_loose); returns whether it did.
  bool repack();

  RichtextTree tree_;
  std::unique_ptr<StyleRangeMap> style_ranges_;
  std::optional<CursorCache> cursor_cache_;
  // Leaves when the tree was last built or packed, or when it took its
  // first diff.
  static constexpr size_t kNeverPacked = SIZE_MAX;
  size_t packed_leaves_ = kNeverPacked;
  // The bytes of the buffer the last repack copied runs into: a run still
  // there is copied again by the next one, so that the buffer goes once
  // no run views it. Compared by address only, never read.
  const uint8_t* packed_lo_ = nullptr;
  const uint8_t* packed_hi_ = nullptr;
};

}  // namespace kesu
