/*
 * Joins, cuts, sizes and compares ops. push_op hands a new op to try_merge_op, which checks
 * counters and container before a per-kind pair of functions tests the contents and grows the last
 * op in place; each merge function relies on its test having passed. Slicing goes the other way,
 * giving atoms [from, to) as an op of their own with counter, position and ids shifted to match.
 * Inserted text and list values stay in the shared arena, so both directions only adjust ranges
 * over them.
 */
#include "kesu/change/op.h"
#include "util/overload.h"

#include <algorithm>
#include <cstdlib>

#include "kesu/common/internal_error.h"
#include "kesu/shared_arena/shared_arena.h"

namespace kesu {

namespace {

using brenvik::Overload;

// Byte offset of the k-th Unicode scalar value of UTF-8 text (its length
// when k is the count).
size_t utf8_offset(ByteView b, uint32_t k) {
  // Counts lead bytes only, as continuation bytes have the form 10xxxxxx. In "aéb" (four bytes) k
  // = 2 stops at offset 3, past both bytes of é; k = 3 meets no further lead byte and falls
  // through to the length, 4.
  size_t i = 0;
  for (uint32_t seen = 0; i < b.size(); ++i) {
    if ((b[i] & 0xC0) != 0x80) {
      if (seen == k) return i;
      ++seen;
    }
  }
  return b.size();
}

// Leaves out the peer index and the parent's peer index, which mean something only within one
// block; UnknownOp compares the resolved peers instead. Two NaN floats count as equal, so that an
// op holding one equals its copy.
bool opvalue_equal(const OpValue& a, const OpValue& b) {
  return a.kind == b.kind && a.i64 == b.i64 &&
         (a.f64 == b.f64 || (a.f64 != a.f64 && b.f64 != b.f64)) &&
         std::ranges::equal(a.bytes, b.bytes) && a.index == b.index && a.value == b.value &&
         a.info == b.info && a.len == b.len && a.key == b.key && a.target == b.target &&
         a.position == b.position && a.parent_index == b.parent_index && a.from == b.from &&
         a.lamport == b.lamport && a.subject_counter == b.subject_counter &&
         a.parent.has_value() == b.parent.has_value() &&
         (!a.parent || a.parent->second == b.parent->second) && a.future_kind == b.future_kind;
}

}  // namespace

bool UnknownOp::operator==(const UnknownOp& o) const {
  return prop == o.prop && kind_byte == o.kind_byte && peers == o.peers &&
         opvalue_equal(value, o.value);
}

uint32_t delete_atom_len(const DeleteOp& d) {
  // Subtracting in unsigned arithmetic gives the magnitude even of the lowest int64_t, which a
  // signed negation would overflow.
  uint64_t n = d.signed_len < 0 ? uint64_t(0) - uint64_t(d.signed_len) : uint64_t(d.signed_len);
  if (n > uint64_t(INT32_MAX)) throw InternalError("delete length out of range");
  return uint32_t(n);
}

namespace {

// Deletion runs continue each other: forward deletes repeat one position
// over consecutive ids; backward deletes (backspace) step the position down
// over the ids before the run. A one-element delete is either.
bool delete_can_merge(const DeleteOp& a, const DeleteOp& b) {
  if (a.id_start.peer != b.id_start.peer) return false;
  int64_t alen = std::llabs(a.signed_len), blen = std::llabs(b.signed_len);
  // A length of 0 fits neither direction, so an empty deletion never merges.
  bool a_fwd = a.signed_len > 0 || alen == 1, a_bwd = a.signed_len < 0 || alen == 1;
  bool b_fwd = b.signed_len > 0 || blen == 1, b_bwd = b.signed_len < 0 || blen == 1;
  // Later elements slide into the gap, hence the equal positions: ids 10 to 12 deleted at 4 are
  // continued by id 13 at 4.
  if (a_fwd && b_fwd && b.pos == a.pos &&
      int64_t(b.id_start.counter) == int64_t(a.id_start.counter) + alen)
    return true;
  // Backspacing id 12 at 6 and then id 11 at 5 passes: 5 is 6 - 1, and b's run ends at 11 + 1,
  // where a's begins.
  if (a_bwd && b_bwd && b.pos == a.pos - alen &&
      int64_t(b.id_start.counter) + blen == int64_t(a.id_start.counter))
    return true;
  return false;
}

// A range starting here stands for values that are not stored: its length
// is all it tells, so two such ranges at consecutive positions merge though
// their ranges are not adjacent.
constexpr uint32_t kPlaceholderStart = 2147483647;

bool list_can_merge(const ListInsertOp& x, const ListInsertOp& y) {
  // Stored values must be adjacent both in the arena and in the list: [5, 8) at position 2 is
  // continued by [8, 9) at 5.
  const bool placeholders = x.start == kPlaceholderStart && y.start == kPlaceholderStart;
  return (placeholders || x.end == y.start) &&
         uint64_t(y.pos) == uint64_t(x.pos) + (x.end - x.start);
}
bool text_can_merge(const TextInsertOp& x, const TextInsertOp& y) {
  // One op describes one unbroken stretch, so the bytes, the positions and the arena's scalar
  // counts must all run on from x.
  return x.slice.can_merge(y.slice) && uint64_t(y.pos) == uint64_t(x.pos) + x.unicode_len &&
         uint64_t(y.unicode_start) == uint64_t(x.unicode_start) + x.unicode_len;
}

void text_merge(TextInsertOp& x, const TextInsertOp& y) {
  x.slice.merge(y.slice);
  x.unicode_len += y.unicode_len;
}
void delete_merge(DeleteOp& x, const DeleteOp& y) {
  int64_t alen = std::llabs(x.signed_len), blen = std::llabs(y.signed_len);
  // Finds again which direction delete_can_merge accepted, since one-element deletions carry no
  // direction of their own; whatever is not forward is taken as backward.
  bool fwd = (x.signed_len > 0 || alen == 1) && (y.signed_len > 0 || blen == 1) && y.pos == x.pos &&
             int64_t(y.id_start.counter) == int64_t(x.id_start.counter) + alen;
  if (fwd) {
    x.signed_len = alen + blen;
  } else {
    // x.pos stays, being where the backward run begins, while the start id drops to y's. Id 12 at
    // 6 and id 11 at 5 give start id 11, position 6, length -2.
    x.signed_len = -(alen + blen);
    x.id_start = y.id_start;
  }
}

void list_merge(ListInsertOp& x, const ListInsertOp& y) {
  // Both ranges begin at the mark, so taking y.end would lose x's length. Lengths 2 and 3 must end
  // at the mark plus 5.
  if (x.start == kPlaceholderStart)
    x.end += y.end - y.start;
  else
    x.end = y.end;
}

// Folds `b` into `a` when both hold a T that `can` lets merge.
template <typename T>
bool fold_as(OpContent& a, const OpContent& b, bool (*can)(const T&, const T&),
             void (*merge)(T&, const T&)) {
  auto* x = std::get_if<T>(&a);
  const auto* y = std::get_if<T>(&b);
  if (!x || !y || !can(*x, *y)) return false;
  merge(*x, *y);
  return true;
}

}  // namespace

bool try_merge_op(Op& last, const Op& op) {
  // Typing, nearly every fold, is told first: its length is at hand.
  if (auto* x = std::get_if<TextInsertOp>(&last.content)) {
    const auto* y = std::get_if<TextInsertOp>(&op.content);
    if (!y || last.container != op.container ||
        int64_t(last.counter) + x->unicode_len != int64_t(op.counter) || !text_can_merge(*x, *y))
      return false;
    text_merge(*x, *y);
    return true;
  }
  // The sum is made in 64 bits so that an op ending near the counter limit cannot wrap round to a
  // false match.
  if (int64_t(last.counter) + last.atom_len() != int64_t(op.counter) ||
      last.container != op.container || last.content.index() != op.content.index())
    return false;
  // Only list-family contents merge; the kinds are known equal here.
  return fold_as<ListInsertOp>(last.content, op.content, list_can_merge, list_merge) ||
         fold_as<DeleteOp>(last.content, op.content, delete_can_merge, delete_merge);
}

OpContent content_slice(const OpContent& c, uint32_t from, uint32_t to) {
  uint32_t len = content_atom_len(c);
  // An empty range (from == to) passes here and gives an empty op for list, text and delete
  // contents; one-atom contents refuse it at the end.
  if (from > to || to > len) throw InternalError("assertion failed: to <= self.atom_len()");
  if (auto* l = std::get_if<ListInsertOp>(&c))
    // A placeholder range keeps its mark: only its length is sliced.
    return l->start == kPlaceholderStart
               ? ListInsertOp{kPlaceholderStart, kPlaceholderStart + (to - from), l->pos + from}
               : ListInsertOp{l->start + from, l->start + to, l->pos + from};
  if (auto* t = std::get_if<TextInsertOp>(&c)) {
    ByteView b = t->slice.bytes();
    // from and to count scalar values but the slice is cut in bytes, so each end is found by
    // scanning the text from its start.
    size_t bf = utf8_offset(b, from), bt = utf8_offset(b, to);
    return TextInsertOp{t->slice.slice(bf, bt), t->unicode_start + from, to - from, t->pos + from};
  }
  if (auto* d = std::get_if<DeleteOp>(&c)) {
    DeleteOp out = *d;
    int64_t n = int64_t(to) - int64_t(from);
    // Forward, the position stays and the ids advance: start id 10, length 5, atoms [1, 3) give
    // start id 11, length 2.
    if (d->signed_len > 0) {
      out.id_start.counter = Counter(d->id_start.counter + int32_t(from));
      out.signed_len = n;
    } else {
      // Backward, atom 0 is the highest position and id, so ids are counted from the far end.
      // Position 9, start id 10, length -5, atoms [1, 3) give position 8, start id 10 + (5 - 3) =
      // 12, length -2.
      out.pos = d->pos - int64_t(from);
      out.id_start.counter = Counter(d->id_start.counter + int32_t(len - to));
      out.signed_len = -n;
    }
    return out;
  }
  if (from != 0 || to != 1) throw InternalError("assertion failed: from == 0 && to == 1");
  return c;
}

Op Op::slice(uint32_t from, uint32_t to) const {
  return Op{Counter(counter + int32_t(from)), container, content_slice(content, from, to)};
}

size_t Op::estimate_other_storage_size() const {
  // The visitor must accept every alternative, so text inserts and deletions have arms here
  // although estimate_storage_size answers them itself.
  return std::visit(Overload{
                        [&](const ListInsertOp& l) -> size_t {
                          size_t n = l.end > l.start ? l.end - l.start : 0;
                          switch (container.type().kind()) {
                            case ContainerType::Kind::List:
                            case ContainerType::Kind::MovableList:
                              return 4 * n;
                            case ContainerType::Kind::Text:
                              return n;
                            case ContainerType::Kind::Map:
                            case ContainerType::Kind::Tree:
                            case ContainerType::Kind::Counter:
                            case ContainerType::Kind::Unknown:
                              break;
                          }
                          throw InternalError("list insert into a container that is not a list");
                        },
                        [](const TextInsertOp& t) -> size_t { return t.slice.size(); },
                        [](const DeleteOp&) -> size_t { return 8; },
                        [](const ListMoveOp&) -> size_t { return 8; },
                        [](const ListSetOp&) -> size_t { return 7; },
                        [](const StyleStartOp&) -> size_t { return 10; },
                        [](const StyleEndOp&) -> size_t { return 1; },
                        [](const MapSetOp&) -> size_t { return 3; },
                        [](const std::shared_ptr<const TreeOp>&) -> size_t { return 8; },
                        [](const CounterOp&) -> size_t { return 4; },
                        [](const std::shared_ptr<const UnknownOp>&) -> size_t { return 6; },
                    },
                    content);
}

bool Op::operator==(const Op& o) const {
  if (counter != o.counter || container != o.container || content.index() != o.content.index())
    return false;
  // The variant's own comparison would compare the handles' addresses. The equal indices checked
  // above let std::get succeed; the handles must not be null.
  if (auto* t = std::get_if<std::shared_ptr<const TreeOp>>(&content))
    return **t == *std::get<std::shared_ptr<const TreeOp>>(o.content);
  if (auto* u = std::get_if<std::shared_ptr<const UnknownOp>>(&content))
    return **u == *std::get<std::shared_ptr<const UnknownOp>>(o.content);
  // List inserts compare by arena range, not by the values in it, so the result is meaningful only
  // between ops of one arena.
  return content == o.content;
}

bool push_op(std::vector<Op>& ops, Op&& op) {
  if (!ops.empty() && try_merge_op(ops.back(), op)) return true;
  ops.push_back(std::move(op));
  return false;
}

void visit_created_containers(const Op& op, const SharedArena& arena,
                              const std::function<void(const ContainerID&)>& f) {
  // Looks at the value itself only: a container nested inside a list or map value is not reported.
  auto visit_value = [&](const KesuValue& v) {
    if (v.type() == ValueType::Container) f(v.as_container());
  };
  if (auto* l = std::get_if<ListInsertOp>(&op.content)) {
    if (l->end > l->start)
      for (const auto& v : arena.get_values(l->start, l->end)) visit_value(v);
  } else if (auto* m = std::get_if<MapSetOp>(&op.content)) {
    if (m->value) visit_value(*m->value);
  } else if (auto* s = std::get_if<ListSetOp>(&op.content)) {
    visit_value(s->value);
  } else if (auto* t = std::get_if<std::shared_ptr<const TreeOp>>(&op.content)) {
    // The metadata map's id is derived from the node's, so moving or deleting the node introduces
    // no new container.
    if ((*t)->kind == TreeOp::Kind::Create) f(ContainerID::tree_meta((*t)->target));
  }
}

}  // namespace kesu
