#include "kesu/change_store/block_encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <type_traits>

#include "kesu/block_columns/intern_tables.h"
#include "kesu/block_columns/op_value.h"
#include "kesu/change_store/block_meta_encode.h"
#include "kesu/change_store/encoded_block.h"
#include "kesu/change_store/small_block_columns.h"
#include "kesu/columnar/column_set.h"
#include "kesu/common/compact.h"
#include "kesu/common/internal_error.h"
#include "kesu/common/small_vector.h"
#include "kesu/kv_store/shared_bytes.h"
#include "util/log.h"

namespace kesu {

namespace {

constexpr std::string_view kTarget = "kesu_internal::oplog::change_store::block_encode";
// The parent that stands for "deleted" in a tree op's row.
constexpr PeerID kDeletedRootPeer = UINT64_MAX;
constexpr Counter kDeletedRootCounter = INT32_MAX;

// One op row: container index, prop, value kind, length.
struct OpRow {
  uint32_t container = 0;
  int32_t prop = 0;
  uint32_t len = 0;
  uint8_t kind = 0;
};
// What writing an op gave: a row, a row with a deletion row, or nothing new
// (the op continued the row before it, which took it in).
enum class RowOut : uint8_t { Op, Delete, Folded };
// One deletion row: the first deleted id's peer index and counter, and the
// signed length.
struct DeleteRow {
  uint64_t peer = 0;
  int32_t counter = 0;
  int64_t len = 0;
};

// A block's tables, columns and sections while it is written. One writer
// per thread is kept and reused (see with_writer), so that encoding the small
// blocks an exchange of a few changes makes allocates nothing but the output.
//
// Two ways to the same bytes: encode() streams rows into column encoders
// and suits any block; encode_small() keeps the few rows of a small block in
// arrays and writes the whole record in one pass, without the encoders'
// per-column state, buffers and copies.
class BlockWriter {
 public:
  // Encodes the run into the writer's sections; the returned record views
  // them and lives until the writer's next use.
  EncodedBlock encode(const ChangeRun& changes, const SharedArena& arena);
  // The record of a run of at most kSmallBlockChanges changes and
  // kSmallBlockRows rows, the bytes encode() gives, in `record` (valid until
  // the writer's next use). False for a larger run; `record` is then unset.
  bool encode_small(const ChangeRun& changes, const SharedArena& arena, ByteView& record);
  // Bytes the writer holds on to; a writer grown past kKeptBytes by one
  // large block is replaced by a fresh one afterwards.
  size_t held_bytes() const { return held_; }
  static constexpr size_t kKeptBytes = 64 * 1024;

  // Gives back a record buffer grown past kKeptRecordBytes by a block of
  // much text: the writer lives as long as its thread, and the room of the
  // usual small block is a few hundred bytes.
  void trim_record() {
    if (record_room_ <= kKeptRecordBytes) return;
    record_.reset();
    record_room_ = 0;
  }
  static constexpr size_t kKeptRecordBytes = 4096;

  bool busy = false;

 private:
  void clear();
  // Positions first, in byte order, so that their indices follow that order.
  void register_positions(const ChangeRun& changes);
  void encode_op(const Op& op, const SharedArena& arena);
  // The row of `op`, its value appended to values_; a deletion also fills
  // `del`. Its container, peers and keys join the tables. An insertion that
  // continues `last`, the change's previous row, is folded into it instead
  // (RowOut::Folded, `row` untouched): see the note on `open_`.
  RowOut op_row(const Op& op, const SharedArena& arena, OpRow& row, DeleteRow& del, OpRow* last);
  // The row of atoms [a, b) of `op`, as op_row of op.slice(a, b).
  RowOut op_piece_row(const Op& op, uint32_t a, uint32_t b, const SharedArena& arena, OpRow& row,
                      DeleteRow& del, OpRow* last);
  // Whether text [counter, pos, bytes) continues the open text row; if so
  // its bytes join that row's value and `last` grows by `len` atoms.
  bool fold_text(uint32_t container_raw, Counter counter, int64_t pos, uint32_t len, ByteView bytes,
                 OpRow* last);
  void open_text(uint32_t container_raw, Counter counter, int64_t pos, uint32_t len);
  // The same for list values [start, end) of the arena.
  bool fold_list(const Op& op, const ListInsertOp& l, const SharedArena& arena, OpRow* last);
  // Rows of different changes never fold.
  void close_open_row() { open_.kind = OpenRow::None; }
  // The row of `op`'s container: its index in the table, registered at its
  // first op. Sets last_kind_.
  uint32_t container_row(const Op& op, const SharedArena& arena);
  void general_row(const Op& op, const SharedArena& arena, ContainerType::Kind ck, OpRow& row);
  // The container, key and position tables, once every op has been
  // registered (positions into positions_bytes_).
  void write_tables(ByteView& cids, ByteView& keys);
  void count_held();

  PeerTable peers_;
  KeyTable keys_;
  ContainerTable containers_;
  PositionTable positions_;
  // Runs of ops on one container are the rule: the last container's row
  // index and kind spare a lookup in the shared arena (a lock and a copy of
  // the identifier) per op.
  uint32_t last_raw_ = 0;
  bool have_last_ = false;
  uint32_t last_row_ = 0;
  ContainerType::Kind last_kind_{};

  // The parsed form of a change may hold side by side two insertions that
  // are one in its encoded form: ops fold only when their text or values
  // lie side by side in the shared arena, and text typed or imported at
  // different times seldom does, while decoding a block allocates a row's
  // text right after the previous row's. The writer folds such ops as the
  // decoder would, so that a block's bytes depend on its history alone,
  // never on where the arena happened to put its text. `open_` is the
  // change's last row while an insertion may still continue it; its value
  // is the last one in values_.
  struct OpenRow {
    enum Kind : uint8_t { None, Text, List } kind = None;
    uint32_t container_raw = 0;
    Counter counter_end = 0;
    int64_t pos_end = 0;
    size_t value_off = 0;   // where the row's value starts in values_
    size_t text_bytes = 0;  // Text: length of its text in bytes
  };
  OpenRow open_;
  // List: the arena ranges of the row's values, in order.
  std::vector<std::pair<uint32_t, uint32_t>> open_ranges_;
  // The general path holds each row back until the next one is known not to
  // continue it.
  OpRow pending_;
  bool has_pending_ = false;
  void flush_pending();

  // Op rows: container index, prop, value kind, length.
  DeltaRleEncoder<uint32_t> col_container_;
  DeltaRleEncoder<int32_t> col_prop_;
  AnyRleEncoder<uint8_t> col_kind_;
  AnyRleEncoder<uint32_t> col_len_;
  // Deletion rows: first deleted id's peer index and counter, signed length.
  DeltaRleEncoder<uint64_t> del_peer_;
  DeltaRleEncoder<int32_t> del_counter_;
  DeltaRleEncoder<int64_t> del_len_;
  size_t deletes_ = 0;
  BlockMetaWriter meta_writer_;

  Bytes header_, meta_, cids_, keys_bytes_, positions_bytes_, ops_, dels_, values_;
  // The container and key tables of the last block whose containers were
  // all roots and whose ops named no key: they depend on those containers
  // alone, and most blocks of a document name the same ones.
  std::vector<ContainerID> root_table_ids_;
  Bytes root_table_cids_, root_table_keys_;

  // The small-block path: its rows and header columns, and the record it
  // writes (grown, never shrunk, while the writer is kept).
  OpRow rows_[kSmallBlockRows];
  DeleteRow del_rows_[kSmallBlockRows];
  SmallBlockMeta small_meta_;
  std::unique_ptr<uint8_t[]> record_;
  size_t record_room_ = 0;
  size_t held_ = 0;
};

static_assert(kSmallBlockChanges <= SmallBlockMeta::kChanges);

[[noreturn]] void invariant(const char* what) {
  throw InternalError(what);
}

void BlockWriter::clear() {
  peers_.clear();
  keys_.clear();
  containers_.clear();
  positions_.clear();
  have_last_ = false;
  deletes_ = 0;
  open_ = {};
  open_ranges_.clear();
  has_pending_ = false;
  for (Bytes* b :
       {&header_, &meta_, &cids_, &keys_bytes_, &positions_bytes_, &ops_, &dels_, &values_})
    b->clear();
}

void BlockWriter::register_positions(const ChangeRun& changes) {
  // Only the ops of each piece are walked: an export of a change's last few
  // ops must not read the hundreds before them that the store folded into
  // the same change.
  std::vector<Bytes> positions;
  for (size_t i = 0; i < changes.size(); ++i)
    changes.for_each_unsliced_op(i, [&](const Op& op) {
      if (auto* tr = std::get_if<std::shared_ptr<const TreeOp>>(&op.content))
        if ((*tr)->kind != TreeOp::Kind::Delete) positions.push_back((*tr)->position);
    });
  if (!positions.empty()) {
    auto less = [](const Bytes& a, const Bytes& b) { return compare_bytes(a, b) < 0; };
    auto same = [](const Bytes& a, const Bytes& b) { return compare_bytes(a, b) == 0; };
    std::sort(positions.begin(), positions.end(), less);
    positions.erase(std::unique(positions.begin(), positions.end(), same), positions.end());
    for (const Bytes& p : positions) positions_.register_position(p);
  }
}

void BlockWriter::encode_op(const Op& op, const SharedArena& arena) {
  OpRow row;
  DeleteRow del;
  const RowOut out = op_row(op, arena, row, del, has_pending_ ? &pending_ : nullptr);
  if (out == RowOut::Folded) return;
  if (out == RowOut::Delete) {
    del_peer_.append(del.peer);
    del_counter_.append(del.counter);
    del_len_.append(del.len);
    ++deletes_;
  }
  flush_pending();
  pending_ = row;
  has_pending_ = true;
}

void BlockWriter::flush_pending() {
  if (!has_pending_) return;
  col_container_.append(pending_.container);
  col_prop_.append(pending_.prop);
  col_kind_.append(pending_.kind);
  col_len_.append(pending_.len);
  has_pending_ = false;
}

bool BlockWriter::fold_text(uint32_t container_raw, Counter counter, int64_t pos, uint32_t len,
                            ByteView bytes, OpRow* last) {
  if (open_.kind != OpenRow::Text || !last || open_.container_raw != container_raw ||
      open_.counter_end != counter || open_.pos_end != pos)
    return false;
  // The value is a LEB128 length and the text: the length is written anew,
  // the text moved only when the length takes another byte.
  const size_t old_n = open_.text_bytes, new_n = old_n + bytes.size();
  const size_t old_w = uvarint_size(old_n), new_w = uvarint_size(new_n);
  const size_t off = open_.value_off;
  if (new_w != old_w) values_.insert(values_.begin() + ptrdiff_t(off), new_w - old_w, 0);
  brenvik::leb128_store_unsigned(values_.data() + off, uint64_t(new_n));
  values_.insert(values_.end(), bytes.begin(), bytes.end());
  open_.text_bytes = new_n;
  open_.counter_end = Counter(counter + int32_t(len));
  open_.pos_end = pos + len;
  last->len += len;
  return true;
}

void BlockWriter::open_text(uint32_t container_raw, Counter counter, int64_t pos, uint32_t len) {
  open_.kind = OpenRow::Text;
  open_.container_raw = container_raw;
  open_.counter_end = Counter(counter + int32_t(len));
  open_.pos_end = pos + len;
  open_.value_off = values_.size();
}

bool BlockWriter::fold_list(const Op& op, const ListInsertOp& l, const SharedArena& arena,
                            OpRow* last) {
  if (open_.kind != OpenRow::List || !last || open_.container_raw != op.container.raw() ||
      open_.counter_end != op.counter || open_.pos_end != int64_t(l.pos) || l.end <= l.start ||
      l.start == uint32_t(INT32_MAX))
    return false;
  open_ranges_.emplace_back(l.start, l.end);
  KesuList items;
  for (auto [s, e] : open_ranges_)
    for (auto& x : arena.get_values(s, e)) items.push_back(std::move(x));
  OpValue v;
  v.kind = ValueKind::NestedValue;
  v.value = KesuValue::list(std::move(items));
  values_.resize(open_.value_off);
  write_op_value(v, values_, keys_);
  const uint32_t n = l.end - l.start;
  open_.counter_end = Counter(op.counter + int32_t(n));
  open_.pos_end += n;
  last->len += n;
  return true;
}

uint32_t BlockWriter::container_row(const Op& op, const SharedArena& arena) {
  if (!have_last_ || last_raw_ != op.container.raw()) {
    auto id = arena.idx_to_id(op.container);
    if (!id) invariant("op container is not in the arena");
    last_kind_ = id->container_type().kind();
    last_row_ = uint32_t(containers_.register_container(*id));
    last_raw_ = op.container.raw();
    have_last_ = true;
  }
  return last_row_;
}

RowOut BlockWriter::op_piece_row(const Op& op, uint32_t a, uint32_t b, const SharedArena& arena,
                                 OpRow& row, DeleteRow& del, OpRow* last) {
  // Text of one byte a character, the usual text cut by an exchange, is
  // cut here, its atoms being its bytes; any other piece is sliced.
  const auto* ins = std::get_if<TextInsertOp>(&op.content);
  if (!ins || ins->slice.size() != ins->unicode_len) {
    if (a == 0 && b == op.atom_len()) return op_row(op, arena, row, del, last);
    return op_row(op.slice(a, b), arena, row, del, last);
  }
  if (b < a || b > ins->unicode_len) invariant("assertion failed: to <= self.atom_len()");
  const uint32_t container = container_row(op, arena);
  const Counter counter = Counter(op.counter + int32_t(a));
  const int64_t pos = int64_t(ins->pos) + a;
  const ByteView text = ins->slice.bytes().subspan(a, b - a);
  if (fold_text(op.container.raw(), counter, pos, b - a, text, last)) return RowOut::Folded;
  row.container = container;
  row.prop = int32_t(pos);
  row.len = b - a;
  row.kind = uint8_t(ValueKind::Str);
  open_text(op.container.raw(), counter, pos, b - a);
  write_bytes(values_, text);
  open_.text_bytes = text.size();
  return RowOut::Op;
}

// Inlined into its callers: the general path runs it for every op of the
// store's large blocks, whose rows go straight on into column encoders.
[[gnu::always_inline]] inline RowOut BlockWriter::op_row(const Op& op, const SharedArena& arena,
                                                         OpRow& row, DeleteRow& del, OpRow* last) {
  const uint32_t container = container_row(op, arena);
  // Text edits are the bulk of most blocks: their two kinds are written
  // directly, with the bytes write_op_value gives them (the text's LEB128
  // length and bytes; nothing for a deletion).
  if (auto* ins = std::get_if<TextInsertOp>(&op.content)) {
    const ByteView text = ins->slice.bytes();
    if (fold_text(op.container.raw(), op.counter, ins->pos, ins->unicode_len, text, last))
      return RowOut::Folded;
    row.container = container;
    row.prop = int32_t(ins->pos);
    row.len = ins->unicode_len;
    row.kind = uint8_t(ValueKind::Str);
    open_text(op.container.raw(), op.counter, ins->pos, ins->unicode_len);
    write_bytes(values_, text);
    open_.text_bytes = text.size();
    return RowOut::Op;
  }
  if (auto* l = std::get_if<ListInsertOp>(&op.content)) {
    if (fold_list(op, *l, arena, last)) return RowOut::Folded;
    row.container = container;
    const size_t off = values_.size();
    general_row(op, arena, last_kind_, row);
    if (l->end > l->start && l->start != uint32_t(INT32_MAX)) {
      open_.kind = OpenRow::List;
      open_.container_raw = op.container.raw();
      open_.counter_end = Counter(op.counter + int32_t(l->end - l->start));
      open_.pos_end = int64_t(l->pos) + (l->end - l->start);
      open_.value_off = off;
      open_ranges_.assign(1, {l->start, l->end});
    } else {
      close_open_row();
    }
    return RowOut::Op;
  }
  close_open_row();
  row.container = container;
  if (auto* d = std::get_if<DeleteOp>(&op.content)) {
    row.prop = int32_t(d->pos);
    row.len = delete_atom_len(*d);
    row.kind = uint8_t(ValueKind::SeqDelete);
    del.peer = peers_.register_peer(d->id_start.peer);
    del.counter = d->id_start.counter;
    del.len = d->signed_len;
    return RowOut::Delete;
  }
  general_row(op, arena, last_kind_, row);
  return RowOut::Op;
}

void BlockWriter::general_row(const Op& op, const SharedArena& arena, ContainerType::Kind ck,
                              OpRow& row) {
  OpValue v;
  int32_t prop = 0;
  uint32_t len = op.atom_len();
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ListInsertOp>) {
          if (ck != ContainerType::Kind::List && ck != ContainerType::Kind::MovableList)
            invariant("list insert into a container that is not a list");
          KesuList items;
          if (c.end > c.start)
            for (auto& x : arena.get_values(c.start, c.end)) items.push_back(std::move(x));
          prop = int32_t(c.pos);
          v.kind = ValueKind::NestedValue;
          v.value = KesuValue::list(std::move(items));
        } else if constexpr (std::is_same_v<C, TextInsertOp> || std::is_same_v<C, DeleteOp>) {
          invariant("text inserts and deletions are written by op_row");
        } else if constexpr (std::is_same_v<C, ListMoveOp>) {
          prop = int32_t(c.to);
          v.kind = ValueKind::ElemMove;
          v.from = c.from;
          v.peer_idx = peers_.register_peer(c.elem_id.peer);
          v.lamport = c.elem_id.lamport;
        } else if constexpr (std::is_same_v<C, ListSetOp>) {
          v.kind = ValueKind::ElemSet;
          v.peer_idx = peers_.register_peer(c.elem_id.peer);
          v.lamport = c.elem_id.lamport;
          v.value = c.value;
        } else if constexpr (std::is_same_v<C, StyleStartOp>) {
          prop = int32_t(c.start);
          v.kind = ValueKind::StyleStart;
          v.info = c.info;
          v.len = c.end - c.start;
          v.key = c.key;
          v.value = c.value;
        } else if constexpr (std::is_same_v<C, StyleEndOp>) {
          v.kind = ValueKind::Null;
        } else if constexpr (std::is_same_v<C, MapSetOp>) {
          if (ck != ContainerType::Kind::Map) invariant("map op on a container that is not a map");
          prop = int32_t(keys_.register_key(c.key));
          if (c.value) {
            v.kind = ValueKind::NestedValue;
            v.value = *c.value;
          } else {
            v.kind = ValueKind::MapDelete;
          }
        } else if constexpr (std::is_same_v<C, std::shared_ptr<const TreeOp>>) {
          if (ck != ContainerType::Kind::Tree)
            invariant("tree op on a container that is not a tree");
          v.kind = ValueKind::TreeMove;
          v.peer_idx = peers_.register_peer(c->target.peer);
          v.subject_counter = c->target.counter;
          if (c->kind == TreeOp::Kind::Delete) {
            v.position = 0;
            v.parent = std::make_pair(uint64_t(peers_.register_peer(kDeletedRootPeer)),
                                      kDeletedRootCounter);
          } else {
            v.position = positions_.register_position(c->position);
            if (c->parent)
              v.parent = std::make_pair(uint64_t(peers_.register_peer(c->parent->peer)),
                                        c->parent->counter);
          }
        } else if constexpr (std::is_same_v<C, CounterOp>) {
          if (counter_delta_is_integer(c.delta)) {
            v.kind = ValueKind::I64;
            v.i64 = int64_t(c.delta);
          } else {
            v.kind = ValueKind::F64;
            v.f64 = c.delta;
          }
        } else if constexpr (std::is_same_v<C, std::shared_ptr<const UnknownOp>>) {
          prop = c->prop;
          v = c->value;
          size_t pi = 0;
          if (v.kind == ValueKind::ElemMove || v.kind == ValueKind::ElemSet ||
              v.kind == ValueKind::TreeMove)
            v.peer_idx = peers_.register_peer(c->peers.at(pi++));
          if (v.kind == ValueKind::TreeMove && v.parent)
            v.parent->first = peers_.register_peer(c->peers.at(pi++));
        }
      },
      op.content);
  row.prop = prop;
  row.len = len;
  row.kind = write_op_value(v, values_, keys_);
  if (auto* u = std::get_if<std::shared_ptr<const UnknownOp>>(&op.content))
    row.kind = (*u)->kind_byte;
}

void log_block(const EncodedBlock& b) {
  using brenvik::LogLevel;
  if (!brenvik::log_enabled(LogLevel::Info)) return;
  auto line = [](std::string text) { BRENVIK_LOG(LogLevel::Info, kTarget, {"message", text}); };
  line("Diagnosing EncodedBlock:");
  line("  header " + std::to_string(b.header.size()) + " bytes");
  line("  change_meta " + std::to_string(b.change_meta.size()) + " bytes");
  line("  cids: " + std::to_string(b.cids.size()) + " bytes");
  line("  keys: " + std::to_string(b.keys.size()) + " bytes");
  line("  positions: " + std::to_string(b.positions.size()) + " bytes");
  line("  ops: " + std::to_string(b.ops.size()) + " bytes");
  line("  delete_id_starts: " + std::to_string(b.delete_id_starts.size()) + " bytes");
  line("  values: " + std::to_string(b.values.size()) + " bytes");
}

void BlockWriter::write_tables(ByteView& cids, ByteView& keys) {
  // Root containers name no peer, so their tables are the same whatever the
  // block holds besides, when no op has put a key in the key table. An empty
  // list is left to the general path: it would match the kept table's
  // starting state before any table was written.
  const std::vector<ContainerID>& ids = containers_.ids();
  const bool roots_only =
      !ids.empty() && keys_.size() == 0 &&
      std::ranges::all_of(ids, [](const ContainerID& id) { return id.as_root() != nullptr; });
  if (roots_only) {
    if (ids != root_table_ids_) {
      root_table_ids_ = ids;
      root_table_cids_.clear();
      root_table_keys_.clear();
      encode_containers_into(root_table_cids_, ids, keys_, peers_);
      encode_keys_into(root_table_keys_, keys_.keys());
    }
    cids = root_table_cids_;
    keys = root_table_keys_;
  } else {
    encode_containers_into(cids_, ids, keys_, peers_);
    encode_keys_into(keys_bytes_, keys_.keys());
    cids = cids_;
    keys = keys_bytes_;
  }
  if (positions_.size() > 0) positions_bytes_ = encode_positions(positions_.positions());
}

void BlockWriter::count_held() {
  held_ = record_room_;
  for (const Bytes* x : {&header_, &meta_, &cids_, &keys_bytes_, &positions_bytes_, &ops_, &dels_,
                         &values_, &root_table_cids_, &root_table_keys_})
    held_ += x->capacity();
}

// The numbers in front of a block record.
struct BlockSpans {
  uint32_t counter_start, counter_span, lamport_start, lamport_span, change_count;
};
// `last_len` is the atom length of the run's last change.
BlockSpans block_spans(const ChangeRun& changes, uint32_t last_len) {
  const size_t last = changes.size() - 1;
  return {uint32_t(changes.counter(0)),
          uint32_t(changes.counter(last)) + last_len - uint32_t(changes.counter(0)),
          changes.lamport(0), changes.lamport(last) + last_len - changes.lamport(0),
          uint32_t(changes.size())};
}

EncodedBlock BlockWriter::encode(const ChangeRun& changes, const SharedArena& arena) {
  if (changes.empty()) invariant("Empty block");
  clear();
  peers_.register_peer(changes[0].id.peer);
  register_positions(changes);
  for (size_t i = 0; i < changes.size(); ++i) {
    close_open_row();
    changes.for_each_op(i, [&](const Op& op) { encode_op(op, arena); });
  }
  flush_pending();

  ByteView cids, keys;
  write_tables(cids, keys);
  // Framed column sets behind their row-field count (one field).
  ops_.push_back(0x01);
  write_uvarint(ops_, 4);
  col_container_.finish_counted_into(ops_);
  col_prop_.finish_counted_into(ops_);
  col_kind_.finish_counted_into(ops_);
  col_len_.finish_counted_into(ops_);
  if (deletes_ > 0) {
    dels_.push_back(0x01);
    write_uvarint(dels_, 3);
    del_peer_.finish_counted_into(dels_);
    del_counter_.finish_counted_into(dels_);
    del_len_.finish_counted_into(dels_);
  }
  meta_writer_.write(changes, peers_, header_, meta_);

  const BlockSpans spans = block_spans(changes, changes.atom_len(changes.size() - 1));
  EncodedBlock b;
  b.counter_start = spans.counter_start;
  b.counter_span = spans.counter_span;
  b.lamport_start = spans.lamport_start;
  b.lamport_span = spans.lamport_span;
  b.change_count = spans.change_count;
  b.header = header_;
  b.change_meta = meta_;
  b.cids = cids;
  b.keys = keys;
  b.positions = positions_bytes_;
  b.ops = ops_;
  b.delete_id_starts = dels_;
  b.values = values_;
  count_held();
  log_block(b);
  return b;
}

// A field of a block record: its LEB128 length, then what fill(p) writes
// at p (returning the end). One byte is set aside for the length, and the
// bytes are moved up for the rare field of 128 bytes or more; the caller
// leaves 9 bytes of room for that.
template <typename F>
uint8_t* put_field(uint8_t* p, F&& fill) {
  uint8_t* const body = p + 1;
  uint8_t* const end = fill(body);
  const size_t n = size_t(end - body);
  if (n < 0x80) {
    *p = uint8_t(n);
    return end;
  }
  const size_t k = uvarint_size(n);
  std::memmove(body + k - 1, body, n);
  brenvik::leb128_store_unsigned(p, uint64_t(n));
  return end + k - 1;
}

uint8_t* put_bytes(uint8_t* p, ByteView b) {
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p + b.size();
}

bool BlockWriter::encode_small(const ChangeRun& changes, const SharedArena& arena,
                               ByteView& record) {
  using namespace small_column;
  if (changes.empty()) invariant("Empty block");
  if (changes.size() > kSmallBlockChanges) return false;
  // A whole change brings all its ops: a run of too many is known before
  // anything is written. A cut change is measured as its ops are walked.
  size_t whole_ops = 0;
  bool cut[kSmallBlockChanges];
  for (size_t i = 0; i < changes.size(); ++i) {
    cut[i] = changes.is_cut(i);
    if (!cut[i]) whole_ops += changes[i].ops.size();
  }
  if (whole_ops > kSmallBlockRows) return false;

  clear();
  peers_.register_peer(changes[0].id.peer);
  register_positions(changes);
  if (!small_meta_.read(changes)) return false;
  size_t rows = 0, dels = 0;
  bool fits = true;
  for (size_t i = 0; i < changes.size() && fits; ++i) {
    const Change& c = changes[i];
    close_open_row();
    const size_t first_row = rows;
    auto last = [&]() { return rows > first_row ? &rows_[rows - 1] : nullptr; };
    auto count = [&](RowOut out) {
      if (out == RowOut::Folded) return;
      if (out == RowOut::Delete) ++dels;
      ++rows;
    };
    if (!cut[i]) {
      if (rows + c.ops.size() > kSmallBlockRows) return false;
      for (const Op& op : c.ops) count(op_row(op, arena, rows_[rows], del_rows_[dels], last()));
      continue;
    }
    c.for_each_op_in(changes.from(i), changes.to(i), [&](const Op& op, uint32_t a, uint32_t b) {
      if (rows == kSmallBlockRows) fits = false;
      if (!fits) return;
      count(op_piece_row(op, a, b, arena, rows_[rows], del_rows_[dels], last()));
    });
  }
  if (!fits) return false;

  ByteView cids, keys;
  write_tables(cids, keys);
  // Peers of dependencies come last in the peer table, as in encode().
  if (!small_meta_.gather_deps(changes, peers_)) return false;

  // Room for the longest form of every part: five numbers, eight field
  // lengths, the header fields, the tables, and the columns of the rows.
  const size_t room = 5 * 5 + 8 * 10 + small_meta_.max_size(peers_.size()) + cids.size() +
                      keys.size() + positions_bytes_.size() + 2 + 4 * kMaxRleCellBytes * rows + 2 +
                      3 * kMaxRleCellBytes * dels + values_.size();
  if (room > record_room_) {
    record_room_ = room;
    record_ = std::make_unique_for_overwrite<uint8_t[]>(record_room_);
  }
  uint8_t* const start = record_.get();
  uint8_t* p = start;
  const BlockSpans spans = block_spans(changes, small_meta_.atom_len(changes.size() - 1));
  for (uint32_t v : {spans.counter_start, spans.counter_span, spans.lamport_start,
                     spans.lamport_span, spans.change_count})
    p = leb128_store_unsigned(p, v);
  p = put_field(p, [&](uint8_t* q) { return small_meta_.put_header(q, peers_); });
  p = put_field(p, [&](uint8_t* q) { return small_meta_.put_change_meta(q); });
  p = put_field(p, [&](uint8_t* q) { return put_bytes(q, cids); });
  p = put_field(p, [&](uint8_t* q) { return put_bytes(q, keys); });
  p = put_field(p, [&](uint8_t* q) { return put_bytes(q, positions_bytes_); });
  // Framed column sets behind their row-field count (one field).
  p = put_field(p, [&](uint8_t* q) {
    *q++ = 0x01;
    *q++ = 4;
    q = put_field(q, [&](uint8_t* c) {
      return put_delta_rle<uint32_t>(c, rows, [&](size_t i) { return rows_[i].container; });
    });
    q = put_field(q, [&](uint8_t* c) {
      return put_delta_rle<int32_t>(c, rows, [&](size_t i) { return rows_[i].prop; });
    });
    q = put_field(q, [&](uint8_t* c) {
      return put_any_rle<uint8_t>(c, rows, [&](size_t i) { return rows_[i].kind; });
    });
    return put_field(q, [&](uint8_t* c) {
      return put_any_rle<uint32_t>(c, rows, [&](size_t i) { return rows_[i].len; });
    });
  });
  p = put_field(p, [&](uint8_t* q) {
    if (dels == 0) return q;
    *q++ = 0x01;
    *q++ = 3;
    q = put_field(q, [&](uint8_t* c) {
      return put_delta_rle<uint64_t>(c, dels, [&](size_t i) { return del_rows_[i].peer; });
    });
    q = put_field(q, [&](uint8_t* c) {
      return put_delta_rle<int32_t>(c, dels, [&](size_t i) { return del_rows_[i].counter; });
    });
    return put_field(q, [&](uint8_t* c) {
      return put_delta_rle<int64_t>(c, dels, [&](size_t i) { return del_rows_[i].len; });
    });
  });
  p = put_field(p, [&](uint8_t* q) { return put_bytes(q, values_); });
  if (size_t(p - start) > room) invariant("small block written past its room");
  record = ByteView(start, size_t(p - start));
  count_held();
  return true;
}

BlockWriter& thread_writer() {
  thread_local BlockWriter writer;
  return writer;
}

// Runs f with this thread's writer, or with a fresh one when the thread's
// writer is in use further up the stack.
template <typename F>
void with_writer(F&& f) {
  BlockWriter& kept = thread_writer();
  if (kept.busy) {
    BlockWriter own;
    f(own);
    return;
  }
  kept.busy = true;
  try {
    f(kept);
  } catch (...) {
    // A block given up halfway leaves its columns open: the next block
    // starts with a fresh writer.
    kept = BlockWriter();
    throw;
  }
  kept.busy = false;
  if (kept.held_bytes() > BlockWriter::kKeptBytes) kept = BlockWriter();
  kept.trim_record();
}

}  // namespace

bool counter_delta_is_integer(double x) {
  double a = std::fabs(x);
  if (!std::isfinite(a)) return false;
  double t = std::trunc(a);
  return t <= 134217727.0 && a - t < std::numeric_limits<double>::epsilon();
}

Bytes encode_change_block(const ChangeRun& changes, const SharedArena& arena) {
  Bytes out;
  with_writer([&](BlockWriter& w) {
    if (ByteView small; w.encode_small(changes, arena, small)) {
      out.assign(small.begin(), small.end());
      return;
    }
    const EncodedBlock b = w.encode(changes, arena);
    out.reserve(encoded_block_size(b));
    write_encoded_block(b, out);
  });
  return out;
}

void write_change_block_record(Bytes& out, const ChangeRun& changes, const SharedArena& arena) {
  with_writer([&](BlockWriter& w) {
    if (ByteView small; w.encode_small(changes, arena, small)) {
      uint8_t len[10];
      out.insert(out.end(), len, brenvik::leb128_store_unsigned(len, uint64_t(small.size())));
      out.insert(out.end(), small.begin(), small.end());
      return;
    }
    write_encoded_block_record(w.encode(changes, arena), out);
  });
}

Bytes TEST_encode_change_block_general(const ChangeRun& changes, const SharedArena& arena) {
  Bytes out;
  with_writer([&](BlockWriter& w) { write_encoded_block(w.encode(changes, arena), out); });
  return out;
}

std::optional<Bytes> TEST_encode_change_block_small(const ChangeRun& changes,
                                                    const SharedArena& arena) {
  std::optional<Bytes> out;
  with_writer([&](BlockWriter& w) {
    if (ByteView small; w.encode_small(changes, arena, small))
      out.emplace(small.begin(), small.end());
  });
  return out;
}

KesuResult<std::shared_ptr<const ChangeBlockHeader>> read_block_header(ByteView bytes) {
  auto b = parse_encoded_block(bytes);
  if (!b.ok()) return brenvik::Err(std::move(b).error());
  return decode_block_meta(*b);
}

namespace {

KesuError columnar(const SerdeError& e) {
  return KesuError::from_columnar(ColumnarError::serialize(e));
}

// The header columns decode_change_block reads, from a shared header or
// from one on its stack.
struct HeaderCols {
  PeerID peer = 0;
  size_t change_count = 0;
  std::span<const PeerID> peers;
  std::span<const Counter> counters;
  std::span<const Lamport> lamports;
  std::span<const Frontiers> deps;
};

// A scratch header's dependencies are in the changes already: its `deps`
// stays empty.
template <typename H>
HeaderCols header_cols(const H& h) {
  HeaderCols c{h.peer,
               h.change_count,
               {h.peers.data(), h.peers.size()},
               {h.counters.data(), h.counters.size()},
               {h.lamports.data(), h.lamports.size()},
               {}};
  if constexpr (std::is_same_v<H, ChangeBlockHeader>) c.deps = {h.deps.data(), h.deps.size()};
  return c;
}

// Opens the counted record of one framed column set with out.size() columns.
KesuResult<void> open_counted_columns(ByteView field, std::span<ByteView> out) {
  ByteReader r(field);
  auto fc = read_row_field_count(r, 1);
  if (!fc.ok()) return brenvik::Err(columnar(fc.error()));
  auto views = read_column_set_into(r, out);
  if (!views.ok()) return brenvik::Err(columnar(views.error()));
  return {};
}

}  // namespace

KesuResult<std::vector<ContainerID>> decode_block_containers(
    ByteView bytes, const std::shared_ptr<const ChangeBlockHeader>& given) {
  using brenvik::Err;
  std::shared_ptr<const ChangeBlockHeader> header = given;
  if (!header) {
    auto h = read_block_header(bytes);
    if (!h.ok()) return Err(std::move(h).error());
    header = std::move(h).value();
  }
  if (auto cached = header->cached_arenas()) return cached->containers;
  auto b = parse_encoded_block(bytes);
  if (!b.ok()) return Err(std::move(b).error());
  auto keys = decode_keys(b->keys);
  if (!keys.ok()) return Err(std::move(keys).error());
  return decode_containers(b->cids, *keys, header->peers);
}

KesuResult<std::vector<Change>> decode_change_block(
    ByteView bytes, const std::shared_ptr<const ChangeBlockHeader>& given, SharedArena& arena) {
  std::vector<Change> changes;
  if (auto r = decode_change_block_into(bytes, given, arena, changes); !r.ok())
    return brenvik::Err(std::move(r).error());
  return changes;
}

std::optional<IdSpan> block_id_span(ByteView bytes) {
  auto eb = parse_encoded_block(bytes);
  if (!eb.ok()) return std::nullopt;
  return block_id_span(*eb);
}

std::optional<IdSpan> block_id_span(const EncodedBlock& b) {
  if (b.change_count == 0 || b.counter_span == 0) return std::nullopt;
  ByteReader r(b.header);
  auto pc = r.read_uvarint();
  if (!pc.ok() || *pc == 0 || r.remaining() < 8) return std::nullopt;
  const PeerID peer = brenvik::load_u64_le(r.read_raw(8)->data());
  int32_t end;
  if (__builtin_add_overflow(int32_t(b.counter_start), int32_t(b.counter_span), &end) ||
      end <= int32_t(b.counter_start))
    return std::nullopt;
  return IdSpan{peer, CounterSpan{Counter(b.counter_start), Counter(end)}};
}

namespace {

// push_op on a list whose ops from `from` on are the change's: an op is
// never folded into one of an earlier change.
bool push_op_after(std::vector<Op>& ops, size_t from, Op&& op) {
  if (ops.size() > from && try_merge_op(ops.back(), op)) return true;
  ops.push_back(std::move(op));
  return false;
}

}  // namespace

namespace {

// decode_change_block_into, compiled once with a side list (kSide) and once
// without, so that neither pays for the other's steps in its row loop.
template <bool kSide>
KesuResult<void> decode_block_rows(ByteView bytes,
                                   const std::shared_ptr<const ChangeBlockHeader>& given,
                                   SharedArena& arena, std::vector<Change>& out, DecodedOps* side) {
  using brenvik::Err;
  auto corrupt = [] { return Err(KesuError::data_corruption()); };
  auto eb = parse_encoded_block(bytes);
  if (!eb.ok()) return Err(std::move(eb).error());
  const EncodedBlock& b = *eb;
  // The block's changes are appended after what `out` holds: `changes` is
  // the block's part of the list, indexed from 0.
  const size_t base = out.size();
  struct BlockPart {
    std::vector<Change>& all;
    size_t base;
    Change& operator[](size_t i) { return all[base + i]; }
    size_t size() const { return all.size() - base; }
    auto begin() { return all.begin() + ptrdiff_t(base); }
    auto end() { return all.end(); }
    Change& emplace_back() { return all.emplace_back(); }
    void reserve(size_t n) {
      if (all.size() + n > all.capacity())
        all.reserve(std::max(all.size() + n, 2 * all.capacity()));
    }
  } changes{out, base};
  // Without a header of the caller's (the blocks of an import), the header
  // is decoded from the record just parsed onto this stack: nobody shares
  // it, so it needs neither a shared handle nor the arena cache, and its
  // dependencies are built in the changes it appends.
  BlockMetaScratch own(out);
  HeaderCols hc;
  if (given) {
    hc = header_cols(*given);
  } else {
    if (auto h = decode_block_meta_into(b, own); !h.ok()) return Err(std::move(h).error());
    hc = header_cols(own);
  }
  const HeaderCols* header = &hc;
  const size_t n = b.change_count;
  if (header->change_count != n || header->counters.size() < n + 1 || header->lamports.size() < n ||
      (given ? header->deps.size() < n : changes.size() != n))
    return corrupt();

  if (given) changes.reserve(n);  // n is backed by the header's bytes
  for (size_t i = 0; i < n; ++i) {
    Change& c = given ? changes.emplace_back() : changes[i];
    c.id = {header->peer, header->counters[i]};
    c.lamport = header->lamports[i];
    if (given) c.deps = header->deps[i];
  }
  // With a side list every change of the block starts where the list ends;
  // the starts move on as the rows reach each change.
  if constexpr (kSide) side->starts.resize(base + n, side->ops.size());
  if (auto meta = decode_change_meta(b.change_meta, std::span<Change>(out).subspan(base));
      !meta.ok())
    return Err(std::move(meta).error());

  // Keys and containers: a shared header caches them for its next reader;
  // an import's block takes the arena's table of the last block when its
  // bytes are the same (its containers are registered already), else
  // decodes them and leaves them there for the next block.
  std::shared_ptr<const ChangeBlockHeader::Arenas> cached;
  std::shared_ptr<const DecodedBlockTable> table;
  std::shared_ptr<DecodedBlockTable> fresh;
  if (given) cached = given->cached_arenas();
  if (!given) table = arena.find_block_table(b.keys, b.cids, header->peers);
  if (!cached && !table) {
    auto keys = decode_keys(b.keys);
    if (!keys.ok()) return Err(std::move(keys).error());
    auto cids = decode_containers(b.cids, *keys, header->peers);
    if (!cids.ok()) return Err(std::move(cids).error());
    if (given) {
      auto t = std::make_shared<ChangeBlockHeader::Arenas>();
      t->keys = std::move(keys).value();
      t->containers = std::move(cids).value();
      given->cache_arenas(std::move(t));
      cached = given->cached_arenas();
    } else {
      fresh = std::make_shared<DecodedBlockTable>();
      fresh->key_bytes.assign(b.keys.begin(), b.keys.end());
      fresh->cid_bytes.assign(b.cids.begin(), b.cids.end());
      fresh->keys = std::move(keys).value();
      fresh->ids = std::move(cids).value();
      fresh->uses_peers = std::ranges::any_of(fresh->ids, &ContainerID::is_normal);
      if (fresh->uses_peers) fresh->peers.assign(header->peers.begin(), header->peers.end());
      table = fresh;
    }
  }
  const auto& keys = cached ? cached->keys : table->keys;
  const auto& cids = cached ? cached->containers : table->ids;
  const auto& peers = header->peers;
  auto positions = decode_positions(b.positions);
  if (!positions.ok()) return Err(std::move(positions).error());

  ByteView op_views[4];
  if (auto r = open_counted_columns(b.ops, op_views); !r.ok()) return Err(std::move(r).error());
  DeltaRleDecoder<uint32_t> col_container(op_views[0]);
  DeltaRleDecoder<int32_t> col_prop(op_views[1]);
  AnyRleDecoder<uint8_t> col_kind(op_views[2]);
  AnyRleDecoder<uint32_t> col_len(op_views[3]);
  std::optional<DeltaRleDecoder<uint64_t>> del_peer;
  std::optional<DeltaRleDecoder<int32_t>> del_counter;
  std::optional<DeltaRleDecoder<int64_t>> del_len;
  if (!b.delete_id_starts.empty()) {
    ByteView dv[3];
    if (auto r = open_counted_columns(b.delete_id_starts, dv); !r.ok())
      return Err(std::move(r).error());
    del_peer.emplace(dv[0]);
    del_counter.emplace(dv[1]);
    del_len.emplace(dv[2]);
  }

  // Each container of the block is registered once, at its first row.
  SmallVector<std::optional<ContainerIdx>, 8> registered;
  for (size_t i = 0; i < cids.size(); ++i)
    registered.push_back(table && !fresh ? table->idx[i] : std::nullopt);
  const size_t max_ops = kMaxOpsBase + kMaxOpsPerByte * bytes.size();
  size_t ops_made = 0, rows_read = 0;
  ByteReader values(b.values);
  size_t k = 0;
  int32_t running = header->counters[0];
  const int32_t block_end = header->counters[n];
  // The first error of a row, when one of its steps fails.
  std::optional<KesuError> failed;
  // One cell of a column: its value, or the column's clean end (`ended`
  // set); false when the column is broken. Cells inside a run or a
  // one-byte literal, and the end of a column read to its last byte, are
  // read without a result object.
  auto cell = [&failed](auto& col, auto& out, bool& ended) {
    if (col.next_fast(out)) return true;
    if (col.at_clean_end()) {
      ended = true;
      return true;
    }
    auto v = col.next();
    if (!v.ok()) {
      failed.emplace(KesuError::from_columnar(v.error()));
      return false;
    }
    if (v->has_value())
      out = **v;
    else
      ended = true;
    return true;
  };
  // The block's text goes into the arena under one lock, given back before
  // any other arena call.
  SharedArena::TextAppender text(arena);
  // The ops of the change being read gather in `run`, which hands them to
  // the change in one allocation of their exact size once the rows reach
  // the next change: a change of many ops is not regrown (and its ops
  // moved) again and again, nor left with spare room.
  // With a side list the rows go straight into it, and the change whose
  // rows end marks where the next one's begin.
  std::vector<Op> run;
  size_t run_of = 0;  // the change `run` belongs to
  auto hand_over_run = [&](size_t next) {
    if constexpr (kSide) {
      for (size_t j = run_of + 1; j < next; ++j) side->starts[base + j] = side->ops.size();
      return;
    }
    if (run.empty()) return;
    changes[run_of].ops.assign(std::make_move_iterator(run.begin()),
                               std::make_move_iterator(run.end()));
    run.clear();
  };

  // The end of every row: its op, whose length the caller has checked to be
  // the row's `len`, joins change k. False when the op would cross into the
  // next change or the block has made too many ops.
  auto place = [&](uint32_t cidx, uint32_t len, auto&& content) {
    int32_t next;
    if (__builtin_add_overflow(running, int32_t(len), &next) || int32_t(len) < 0) return false;
    if (k >= n || next > header->counters[k + 1]) return false;  // an op across changes
    if (!registered[cidx]) {
      text.release();
      registered[cidx] = arena.register_container(cids[cidx]);
    }
    bool merged;
    if constexpr (kSide) {
      if (k != run_of) {
        // The next change, mostly: its ops start here.
        if (k == run_of + 1)
          side->starts[base + k] = side->ops.size();
        else
          hand_over_run(k + 1);
        run_of = k;
      }
      merged = push_op_after(
          side->ops, side->starts[base + run_of],
          Op{running, *registered[cidx], OpContent(std::forward<decltype(content)>(content))});
    } else {
      if (k != run_of) {
        hand_over_run(k + 1);
        run_of = k;
      }
      merged = push_op(
          run, Op{running, *registered[cidx], OpContent(std::forward<decltype(content)>(content))});
    }
    if (!merged && ++ops_made > max_ops) return false;
    running = next;
    return true;
  };
  for (;;) {
    uint32_t cidx = 0, len = 0;
    int32_t prop = 0;
    uint8_t kind_byte = 0;
    bool ended = false;
    if (!cell(col_container, cidx, ended) || !cell(col_prop, prop, ended) ||
        !cell(col_kind, kind_byte, ended) || !cell(col_len, len, ended))
      return Err(std::move(*failed));
    if (ended) break;  // the shortest column ends the rows
    if (++rows_read > max_ops) return corrupt();

    while (k < n && running >= header->counters[k + 1] && header->counters[k + 1] < block_end) ++k;
    if (running >= block_end && len > 0) return corrupt();  // more rows than the changes cover

    // Text and deletions, most rows, are read in place (the reads and the
    // errors of read_op_value); the other kinds make a value object.
    const ValueKind vk = value_kind_from_byte(kind_byte);
    ByteView str;
    if (vk == ValueKind::Str) {
      auto s = values.read_str();
      if (!s.ok() || cidx >= cids.size()) return corrupt();
      // Text typed into a text container, most rows of an exchange, becomes
      // its op here; a string of another container goes the general way.
      if (cids[cidx].container_type().kind() == ContainerType::Kind::Text) {
        auto t = text.alloc_str(*s);
        if (t.unicode_len != len ||
            !place(cidx, len,
                   TextInsertOp{t.bytes, t.unicode_start, t.unicode_len, uint32_t(prop)}))
          return corrupt();
        continue;
      }
      str = brenvik::as_bytes(*s);
    }
    std::optional<OpValue> v;
    if (vk != ValueKind::Str && vk != ValueKind::SeqDelete) {
      auto r = read_op_value(kind_byte, values, keys, header->peer, running);
      if (!r.ok()) return Err(std::move(r).error());
      v.emplace(std::move(r).value());
    }
    if (cidx >= cids.size()) return corrupt();
    const ContainerID& cid = cids[cidx];
    auto peer_at = [&](uint64_t i) -> std::optional<PeerID> {
      if (i >= peers.size()) return std::nullopt;
      return peers[size_t(i)];
    };
    // Stays unset when the value kind does not fit the container's kind.
    OpContent content;
    bool made = false;
    auto take_delete = [&]() {
      if (!del_peer) {
        failed.emplace(KesuError::data_corruption());
        return false;
      }
      uint64_t dp = 0;
      int32_t dc = 0;
      int64_t dl = 0;
      bool dend = false;
      if (!cell(*del_peer, dp, dend) || !cell(*del_counter, dc, dend) || !cell(*del_len, dl, dend))
        return false;
      auto peer = dend ? std::nullopt : peer_at(dp);
      if (!peer || dl < -int64_t(INT32_MAX) || dl > int64_t(INT32_MAX)) {
        failed.emplace(KesuError::data_corruption());
        return false;
      }
      content = DeleteOp{ID{*peer, dc}, int64_t(prop), dl};
      made = true;
      return true;
    };
    auto list_insert = [&]() {
      if (v->value.type() != ValueType::List) {
        failed.emplace(KesuError::data_corruption());
        return false;
      }
      std::vector<KesuValue> items(v->value.as_list().begin(), v->value.as_list().end());
      text.release();
      auto [s, e] = arena.alloc_values(std::move(items));
      content = ListInsertOp{s, e, uint32_t(prop)};
      made = true;
      return true;
    };

    switch (cid.container_type().kind()) {
      case ContainerType::Kind::Text:
        if (vk == ValueKind::Null) {
          content = StyleEndOp{};
          made = true;
        } else if (vk == ValueKind::SeqDelete) {
          if (!take_delete()) return Err(std::move(*failed));
        } else if (vk == ValueKind::StyleStart) {
          uint32_t end;
          if (__builtin_add_overflow(uint32_t(prop), v->len, &end)) return corrupt();
          content = StyleStartOp{uint32_t(prop), end, v->key, std::move(v->value), v->info};
          made = true;
        }
        break;
      case ContainerType::Kind::Map:
        if (vk == ValueKind::MapDelete || vk == ValueKind::NestedValue) {
          if (prop < 0 || size_t(prop) >= keys.size()) return corrupt();
          MapSetOp m{keys[size_t(prop)], std::nullopt};
          if (vk == ValueKind::NestedValue) m.value = std::move(v->value);
          content = std::move(m);
          made = true;
        }
        break;
      case ContainerType::Kind::List:
        if (vk == ValueKind::SeqDelete && !take_delete()) return Err(std::move(*failed));
        if (vk == ValueKind::NestedValue && !list_insert()) return Err(std::move(*failed));
        break;
      case ContainerType::Kind::MovableList:
        if (vk == ValueKind::SeqDelete && !take_delete()) return Err(std::move(*failed));
        if (vk == ValueKind::NestedValue && !list_insert()) return Err(std::move(*failed));
        if (vk == ValueKind::ElemMove || vk == ValueKind::ElemSet) {
          auto peer = peer_at(v->peer_idx);
          if (!peer) return corrupt();
          IdLp elem{v->lamport, *peer};
          if (vk == ValueKind::ElemMove)
            content = ListMoveOp{v->from, elem, uint32_t(prop)};
          else
            content = ListSetOp{elem, std::move(v->value)};
          made = true;
        }
        break;
      case ContainerType::Kind::Tree:
        if (vk == ValueKind::TreeMove) {
          auto subject_peer = peer_at(v->peer_idx);
          if (!subject_peer) return corrupt();
          auto op = std::make_shared<TreeOp>();
          op->target = TreeID{*subject_peer, v->subject_counter};
          std::optional<TreeID> parent;
          if (v->parent) {
            auto pp = peer_at(v->parent->first);
            if (!pp) return corrupt();
            parent = TreeID{*pp, v->parent->second};
          }
          if (parent && parent->peer == kDeletedRootPeer &&
              parent->counter == kDeletedRootCounter) {
            op->kind = TreeOp::Kind::Delete;
          } else {
            if (v->position >= positions->size()) return corrupt();
            op->position = (*positions)[size_t(v->position)];
            op->parent = parent;
            op->kind = (op->target.peer == header->peer && op->target.counter == running)
                           ? TreeOp::Kind::Create
                           : TreeOp::Kind::Move;
          }
          content = std::shared_ptr<const TreeOp>(std::move(op));
          made = true;
        }
        break;
      case ContainerType::Kind::Counter:
        if (vk == ValueKind::I64) content = CounterOp{double(v->i64)};
        if (vk == ValueKind::F64) content = CounterOp{v->f64};
        made = vk == ValueKind::I64 || vk == ValueKind::F64;
        break;
      case ContainerType::Kind::Unknown: {
        UnknownOp u;
        u.prop = prop;
        u.kind_byte = kind_byte;
        if (v) {
          u.value = std::move(*v);
        } else {
          u.value.kind = vk;
          u.value.bytes = str;
        }
        if (vk == ValueKind::ElemMove || vk == ValueKind::ElemSet || vk == ValueKind::TreeMove) {
          auto p = peer_at(u.value.peer_idx);
          if (!p) return corrupt();
          u.peers.push_back(*p);
        }
        if (vk == ValueKind::TreeMove && u.value.parent) {
          auto p = peer_at(u.value.parent->first);
          if (!p) return corrupt();
          u.peers.push_back(*p);
        }
        if (!u.value.bytes.empty()) {
          auto owned = std::make_shared<const Bytes>(u.value.bytes.begin(), u.value.bytes.end());
          u.value.bytes = ByteView(*owned);
          u.owned = std::move(owned);
        }
        content = std::make_shared<const UnknownOp>(std::move(u));
        made = true;
        break;
      }
    }
    if (!made) return corrupt();
    // A row's length must be its op's: otherwise the counters of the ops
    // that follow would not be the ones the block announces.
    if (content_atom_len(content) != len || !place(cidx, len, std::move(content))) return corrupt();
  }
  // The rows must cover every counter the header announces: a block whose
  // ops stop short would hand out changes shorter than their ids say.
  if (running != block_end) return corrupt();
  hand_over_run(n);
  text.release();
  // Ops in different changes may create containers: let the arena know
  // their parents.
  auto note_created = [&](const Op& op) {
    visit_created_containers(op, arena, [&](const ContainerID& child) {
      arena.set_parent(arena.register_container(child), op.container);
    });
  };
  if constexpr (kSide) {
    if (n > 0)
      for (size_t i = side->starts[base]; i < side->ops.size(); ++i)
        if (may_create_container(side->ops[i])) note_created(side->ops[i]);
  } else {
    for (const Change& c : changes)
      for (const Op& op : c.ops)
        if (may_create_container(op)) note_created(op);
  }
  if (fresh) {
    fresh->idx.assign(registered.begin(), registered.end());
    arena.keep_block_table(std::move(fresh));
  }
  return {};
}

}  // namespace

KesuResult<void> decode_change_block_into(ByteView bytes,
                                          const std::shared_ptr<const ChangeBlockHeader>& given,
                                          SharedArena& arena, std::vector<Change>& out,
                                          DecodedOps* side) {
  return side ? decode_block_rows<true>(bytes, given, arena, out, side)
              : decode_block_rows<false>(bytes, given, arena, out, nullptr);
}

}  // namespace kesu
