// The diffs a container state takes (internal form, computed by the diff
// calculator or built by tests) and gives back (event form, what observers
// see), and the local operation a handler applies through the state.
//
// Text diffs are held behind a handle (`TextRawDiff`, text_raw_diff.h): the
// rich-text element types and the delta element types share names, so no
// header included here may pull in the rich-text tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kesu/common/container_id.h"
#include "kesu/common/id.h"
#include "kesu/common/value.h"
#include "kesu/dag/app_dag.h"
#include "kesu/delta/event_diff.h"
#include "kesu/shared_arena/container_idx.h"
#include "kesu/state/raw_op.h"

namespace kesu {

// ---- identifiers shared by the states ---------------------------------------

struct IdLpHash {
  size_t operator()(const IdLp& id) const {
    return hash_mix(std::hash<uint64_t>()(id.peer), id.lamport);
  }
};

// The parent of a tree node: another node, the top level, or the hidden
// parent of every deleted node.
struct TreeParentId {
  enum class Kind : uint8_t { Node, Root, Deleted };
  Kind kind = Kind::Root;
  TreeID node;
  static TreeParentId root() { return {}; }
  static TreeParentId deleted() { return {Kind::Deleted, {}}; }
  static TreeParentId of(TreeID t) { return {Kind::Node, t}; }
  // An operation names the deleted parent with the largest id.
  static TreeParentId from_op(const std::optional<TreeID>& p) {
    if (!p) return root();
    if (p->peer == UINT64_MAX && p->counter == INT32_MAX) return deleted();
    return of(*p);
  }
  bool is_node() const { return kind == Kind::Node; }
  bool operator==(const TreeParentId& o) const {
    return kind == o.kind && (kind != Kind::Node || node == o.node);
  }
};

struct TreeParentIdHash {
  size_t operator()(const TreeParentId& p) const {
    return hash_mix(std::hash<TreeID>()(p.node), uint64_t(p.kind));
  }
};

// ---- event form ----------------------------------------------------------------

// One change of the tree as observers see it.
struct TreeDiffItem {
  enum class Action : uint8_t { Create, Move, Delete };
  TreeID target;
  Action action = Action::Create;
  TreeParentId parent;      // Create, Move
  uint32_t index = 0;       // Create, Move
  Bytes position;           // Create, Move
  TreeParentId old_parent;  // Move, Delete
  uint32_t old_index = 0;   // Move, Delete
  bool operator==(const TreeDiffItem&) const = default;
};

using StateEventDiff = EventDiff<TreeDiffItem>;

// ---- internal form ---------------------------------------------------------------

// A positional list diff: retain, insert (literal values or a range of the
// arena's value list, with the id of the first inserted element), delete.
struct ListRawItem {
  enum class Kind : uint8_t { Retain, Insert, Delete };
  Kind kind = Kind::Retain;
  size_t len = 0;                                      // Retain, Delete
  std::vector<KesuValue> values;                       // Insert (literal)
  std::optional<std::pair<uint32_t, uint32_t>> range;  // Insert (arena values)
  IdFull id;                                           // Insert

  static ListRawItem retain(size_t n) { return {Kind::Retain, n, {}, {}, {}}; }
  static ListRawItem del(size_t n) { return {Kind::Delete, n, {}, {}, {}}; }
  static ListRawItem insert(std::vector<KesuValue> v, IdFull id) {
    return {Kind::Insert, 0, std::move(v), {}, id};
  }
  // Number of inserted values (an inverted arena range counts 0).
  size_t insert_count() const {
    if (range) return range->second > range->first ? range->second - range->first : 0;
    return values.size();
  }
};

struct ListRawDiff {
  std::vector<ListRawItem> items;
};

// Key -> the entry to store; none removes the key outright (a checkout
// going back before the key was first written).
struct InternalMapDelta {
  std::unordered_map<InternalString, std::optional<MapValue>> updated;
};

struct TreeDeltaItem {
  enum class Action : uint8_t { Create, UnCreate, Move, Delete, MoveInDelete };
  TreeID target;
  Action action = Action::Create;
  TreeParentId parent;
  std::optional<Bytes> position;
  IdFull last_effective_move_op_id;
};

struct TreeDelta {
  std::vector<TreeDeltaItem> items;
};

struct MovableListListItem {
  enum class Kind : uint8_t { Retain, Insert, Delete };
  Kind kind = Kind::Retain;
  size_t len = 0;           // Retain, Delete
  std::vector<IdFull> ids;  // Insert: the new positions, in order
};

struct ElementDelta {
  std::optional<IdLp> pos;
  KesuValue value;
  bool value_updated = false;
  std::optional<IdLp> value_id;
};

struct MovableListInnerDelta {
  std::vector<MovableListListItem> list;
  // Element id -> what the element must become. Ordered so that every replica
  // builds the same event.
  std::map<IdLp, ElementDelta> elements;
};

struct TextRawDiff;  // text_raw_diff.h

using InternalDiff = std::variant<ListRawDiff, std::shared_ptr<const TextRawDiff>, InternalMapDelta,
                                  TreeDelta, MovableListInnerDelta, double, UnknownDiff>;

}  // namespace kesu
