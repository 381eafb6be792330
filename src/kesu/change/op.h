// Op: one operation of a change, and the contents an operation can carry.
//
// An op covers `atom_len()` consecutive counters starting at `counter`: a
// list insertion one per value, a text insertion one per Unicode scalar
// value, a deletion one per deleted element, every other content one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kesu/block_columns/op_value.h"
#include "kesu/common/bytes_slice.h"
#include "kesu/common/id.h"
#include "kesu/common/internal_string.h"
#include "kesu/common/value.h"
#include "kesu/shared_arena/container_idx.h"

namespace kesu {

class SharedArena;

// Values [start, end) of the arena's value list inserted at `pos`.
struct ListInsertOp {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t pos = 0;
  bool operator==(const ListInsertOp&) const = default;
};

// Text held in the arena's text bytes, inserted at `pos` (in Unicode scalar
// values); `unicode_start` is its place in the arena's running count.
struct TextInsertOp {
  BytesSlice slice;
  uint32_t unicode_start = 0;
  uint32_t unicode_len = 0;
  uint32_t pos = 0;
  bool operator==(const TextInsertOp& o) const {
    return unicode_len == o.unicode_len && pos == o.pos &&
           std::ranges::equal(slice.bytes(), o.slice.bytes());
  }
};

// |signed_len| elements deleted from `pos`: forward (positive) deletes pos,
// pos, ...; backward (negative) deletes pos, pos-1, .... `id_start` is the
// lowest id of the deleted elements' run.
struct DeleteOp {
  ID id_start;
  int64_t pos = 0;
  int64_t signed_len = 0;
  bool operator==(const DeleteOp&) const = default;
  // The first position covered (a negative length deletes backwards, ending
  // at `pos`) and how many positions are covered.
  int64_t start() const { return signed_len > 0 ? pos : pos + signed_len + 1; }
  int64_t abs_len() const { return signed_len > 0 ? signed_len : -signed_len; }
};

struct ListMoveOp {
  uint32_t from = 0;
  IdLp elem_id;
  uint32_t to = 0;
  bool operator==(const ListMoveOp&) const = default;
};

struct ListSetOp {
  IdLp elem_id;
  KesuValue value;
  bool operator==(const ListSetOp&) const = default;
};

struct StyleStartOp {
  uint32_t start = 0;
  uint32_t end = 0;
  InternalString key;
  KesuValue value;
  uint8_t info = 0;
  bool operator==(const StyleStartOp&) const = default;
};

struct StyleEndOp {
  bool operator==(const StyleEndOp&) const = default;
};

// A map write; no value is a deletion.
struct MapSetOp {
  InternalString key;
  std::optional<KesuValue> value;
  bool operator==(const MapSetOp&) const = default;
};

struct TreeOp {
  enum class Kind : uint8_t { Create, Move, Delete };
  Kind kind = Kind::Create;
  TreeID target;
  std::optional<TreeID> parent;  // none: the root (Create, Move)
  Bytes position;                // fractional index (Create, Move)
  bool operator==(const TreeOp&) const = default;
};

struct CounterOp {
  double delta = 0;
  bool operator==(const CounterOp& o) const {
    return delta == o.delta || (delta != delta && o.delta != o.delta);
  }
};

// An op of a container kind this version does not know: its prop and value
// kept so that it can be written back. Held behind a shared handle: it is
// rare and large, and every op would otherwise carry its size. Peer indices of the value are
// resolved into `peers` on reading (so that the value survives re-encoding
// into another block); byte payloads are owned by `owned`.
struct UnknownOp {
  int32_t prop = 0;
  uint8_t kind_byte = 0;
  OpValue value;
  std::vector<PeerID> peers;  // peer of value.peer_idx, then of value.parent
  std::shared_ptr<const Bytes> owned;
  bool operator==(const UnknownOp& o) const;
};

using OpContent = std::variant<ListInsertOp, TextInsertOp, DeleteOp, ListMoveOp, ListSetOp,
                               StyleStartOp, StyleEndOp, MapSetOp, std::shared_ptr<const TreeOp>,
                               CounterOp, std::shared_ptr<const UnknownOp>>;

// A deletion's atom length; out of the i32 range is an internal error.
uint32_t delete_atom_len(const DeleteOp& d);
// Atom length of a content (see the file comment). Inline: every change
// length and every op merge asks for it.
inline uint32_t content_atom_len(const OpContent& c) {
  if (const auto* t = std::get_if<TextInsertOp>(&c)) return t->unicode_len;
  if (const auto* l = std::get_if<ListInsertOp>(&c))
    return l->end > l->start ? l->end - l->start : 0u;
  if (const auto* d = std::get_if<DeleteOp>(&c)) return delete_atom_len(*d);
  return 1u;
}
// Atoms [from, to) of the content; non-splittable contents allow only (0, 1).
OpContent content_slice(const OpContent& c, uint32_t from, uint32_t to);

struct Op {
  Counter counter = 0;
  ContainerIdx container;
  OpContent content;

  uint32_t atom_len() const { return content_atom_len(content); }
  // Atoms [from, to) as an op whose counter is advanced by `from`.
  Op slice(uint32_t from, uint32_t to) const;
  // The bytes this op adds to a block, as the block size rule counts them.
  size_t estimate_storage_size() const {
    // Text edits, nearly every op, are told inline.
    if (const auto* t = std::get_if<TextInsertOp>(&content)) return t->slice.size();
    if (std::holds_alternative<DeleteOp>(content)) return 8;
    return estimate_other_storage_size();
  }
  // Tree contents compare by value, not by their shared handle.
  bool operator==(const Op& o) const;

 private:
  size_t estimate_other_storage_size() const;
};

// Folds `op` into `last` when it continues it (contiguous counters, same
// container, list-family contents that can merge); true when folded. `op`
// is left as it was.
bool try_merge_op(Op& last, const Op& op);
// Appends `op` to a change's run of ops, merging it into the last op when it
// continues it (contiguous counters, same container, list-family contents
// that can merge). Returns true when merged; `op` is moved from only when
// it was appended.
bool push_op(std::vector<Op>& ops, Op&& op);

// Only inserts and writes of values can bring a child container into being
// (visit_created_containers finds which); text edits, deletions, moves,
// marks and counter increments never do.
inline bool may_create_container(const Op& op) {
  return std::holds_alternative<ListInsertOp>(op.content) ||
         std::holds_alternative<MapSetOp>(op.content) ||
         std::holds_alternative<ListSetOp>(op.content) ||
         std::holds_alternative<std::shared_ptr<const TreeOp>>(op.content);
}

// Calls f(child) for each container the op creates: containers among
// inserted list values, a map or list set's container value, a created tree
// node's metadata map.
void visit_created_containers(const Op& op, const SharedArena& arena,
                              const std::function<void(const ContainerID&)>& f);

}  // namespace kesu
