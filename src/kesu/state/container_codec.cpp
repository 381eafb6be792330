/*
 * Turns container states into the bytes of a snapshot entry and back: a header, a value part, then
 * a state part with ids and order data. Writing goes from encode_entry through the header to
 * encode_state_sections, which picks a writer by the state's type. Reading takes three calls in
 * order: parse_entry_header yields the value's offset, decode_value_section yields a LazyValue and
 * its length, and decode_state_section joins that value with the remaining bytes. Each writer and
 * its reader share an implied row order, so a change to one needs the same change in the other.
 * Bad bytes come back as a KesuError, while a broken internal assumption goes through
 * invariant_failed.
 */
#include "kesu/state/container_codec.h"

#include <algorithm>
#include <array>
#include <map>

#include "kesu/block_columns/intern_tables.h"
#include "kesu/block_columns/op_value.h"
#include "kesu/slot_arena/invariant.h"
#include "kesu/state/snapshot_codec.h"

namespace kesu {

namespace {

const char* const kHeaderError = "Decode container state failed";
const char* const kMapValueError = "Decode map value failed";
const char* const kListValueError = "Decode list value failed";
const char* const kCounterValueError = "Decode counter value failed";
const char* const kMapStateError = "Decode map state failed";
const char* const kListStateError = "Decode list state failed";
const char* const kMovableError = "Decode movable list state failed";
const char* const kTreeError = "Decode tree state failed";

// The detail is appended with no separator, so a caller brings its own, as ": repeated id" does.
KesuError err(const char* base, const std::string& detail = {}) {
  return KesuError::decode(std::string(base) + detail);
}

// Map rows carry no keys, so this order has to agree with that of MapState::sorted_entries. It
// must also agree with the text order that LazyValue::map_get searches by, or lookups would miss
// keys that are there.
bool key_less(const InternalString& a, const InternalString& b) {
  return a < b;
}

// ---- per-kind writers -------------------------------------------------------------

void write_map(Bytes& out, const MapState& m) {
  // The value part is the count of present keys with their values. The state part is the list of
  // keys without a value, the peer table, then one (peer, Lamport) row per key of both lists. With
  // a and c set and b deleted it writes 2, a, c, then 1, b, then the rows of a, b, c.
  auto entries = m.sorted_entries();
  size_t present = 0;
  for (const auto& [k, v] : entries) present += v.value ? 1 : 0;
  write_uvarint(out, present);
  for (const auto& [k, v] : entries) {
    if (!v.value) continue;
    write_str(out, k.as_str());
    encode_compact_value(*v.value, out);
  }
  write_uvarint(out, entries.size() - present);
  for (const auto& [k, v] : entries)
    if (!v.value) write_str(out, k.as_str());
  // The rows go to a side buffer because peers.index collects the peers as the rows are made, and
  // the finished table must stand before them in the output.
  PeerIndex peers;
  Bytes rows;
  for (const auto& [k, v] : entries) {
    write_uvarint(rows, peers.index(v.peer));
    write_uvarint(rows, v.lamport);
  }
  write_peer_table(out, peers.peers());
  out.insert(out.end(), rows.begin(), rows.end());
}

// The value part is the count and the values. The state part is the peer table, a field count of 1
// and three id columns with one row per value, in list order.
void write_list(Bytes& out, const ListState& l) {
  write_uvarint(out, l.len());
  PeerIndex peers;
  std::vector<uint64_t> pc;
  std::vector<int32_t> cc, lc;
  l.for_each([&](const KesuValue& v, const IdFull& id) {
    encode_compact_value(v, out);
    pc.push_back(peers.index(id.peer));
    cc.push_back(id.counter);
    // Storing the Lamport minus the counter keeps a run of consecutive ids constant: counters 5,
    // 6, 7 with Lamports 9, 10, 11 give 4, 4, 4. The subtraction is unsigned, so a Lamport below
    // its counter wraps and lands on a negative difference, as 3 and 5 give -2.
    lc.push_back(int32_t(id.lamport - uint32_t(id.counter)));
  });
  write_peer_table(out, peers.peers());
  write_u8(out, 1);
  write_column_vector(out, {delta_rle_column(pc), delta_rle_column(cc), delta_rle_column(lc)});
}

void write_movable_list(Bytes& out, const MovableListState& m) {
  // The reader pairs these values one by one with the items that have an element, so get_value
  // must list them in the order in which m.tree() visits those items.
  KesuValue values = m.get_value();
  write_uvarint(out, values.as_list().size());
  for (const auto& v : values.as_list()) encode_compact_value(v, out);
  PeerIndex peers;
  // Row 0 is a sentinel without an item, there to count the invisible items that stand before the
  // first visible one. Each visible item opens a row, and invisible ones raise the count of the
  // last row. The sequence hidden, A, hidden, hidden, B gives the counts 1, 2, 0.
  std::vector<uint64_t> counts{0};
  std::vector<bool> same_pos{true}, same_set{true};
  std::vector<uint64_t> item_peer, elem_peer, set_peer;
  std::vector<int32_t> item_cnt, item_lamp;
  std::vector<uint32_t> elem_lamp, set_lamp;
  for (const auto& item : m.tree()) {
    uint64_t ip = peers.index(item.id.peer);
    if (item.pointed_by) {
      const MovableListElement* e = m.element(*item.pointed_by);
      // An item that points at an element the state does not hold means its two indexes disagree,
      // which is a fatal stop and not an encoding error.
      if (!e) invariant_failed("no entry found for key");
      IdLp eid = *item.pointed_by;
      // The flags say whether an id can be derived: f1 that the element id equals the item's, f2
      // that the last set id equals the element's. An id goes to its extra column just when its
      // flag is false, so those columns have fewer rows than the flags and are read on demand.
      bool f1 = item.id.idlp() == eid, f2 = eid == e->value_id;
      counts.push_back(0);
      same_pos.push_back(f1);
      same_set.push_back(f2);
      item_peer.push_back(ip);
      item_cnt.push_back(item.id.counter);
      item_lamp.push_back(int32_t(item.id.lamport - uint32_t(item.id.counter)));
      if (!f1) {
        elem_peer.push_back(peers.index(eid.peer));
        elem_lamp.push_back(eid.lamport);
      }
      if (!f2) {
        set_peer.push_back(peers.index(e->value_id.peer));
        set_lamp.push_back(e->value_id.lamport);
      }
    } else {
      counts.back() += 1;
      // Invisible items share the id columns with visible ones, in list order. The reader tells
      // them apart by the counts alone.
      item_peer.push_back(ip);
      item_cnt.push_back(item.id.counter);
      item_lamp.push_back(int32_t(item.id.lamport - uint32_t(item.id.counter)));
    }
  }
  write_peer_table(out, peers.peers());
  write_u8(out, 4);
  write_column_vector(
      out, {delta_rle_column(counts), encode_bool_rle(same_pos), encode_bool_rle(same_set)});
  write_column_vector(
      out, {delta_rle_column(item_peer), delta_rle_column(item_cnt), delta_rle_column(item_lamp)});
  write_column_vector(out, {delta_rle_column(elem_peer), delta_rle_column(elem_lamp)});
  write_column_vector(out, {delta_rle_column(set_peer), delta_rle_column(set_lamp)});
}

// A tree has no value part, so all of this is state. Rows follow snapshot_order, and parents are
// named by row number. The reader refuses a parent that does not come before its child, so that
// order must list parents first.
void write_tree(Bytes& out, const TreeState& t) {
  std::vector<TreeID> order = t.snapshot_order();
  std::unordered_map<TreeID, uint64_t> row;
  for (size_t i = 0; i < order.size(); ++i) row.emplace(order[i], i);
  PeerIndex peers;
  std::vector<uint64_t> id_peer, parent_col, mv_peer;
  std::vector<int32_t> id_cnt, mv_cnt, mv_lamp;
  for (TreeID id : order) {
    id_peer.push_back(peers.index(id.peer));
    id_cnt.push_back(id.counter);
  }
  std::vector<Bytes> positions;
  for (TreeID id : order) {
    const auto& rec = t.nodes().at(id);
    // A node without a position is written with the single byte 0x80. The search further down uses
    // the same substitute; if the two differed, it would yield the index of another position.
    positions.push_back(rec.position.value_or(Bytes{0x80}));
  }
  // Byte order, compared as text views: the same order as the vectors'
  // own comparison.
  std::sort(positions.begin(), positions.end(), [](const Bytes& a, const Bytes& b) {
    return std::string_view(reinterpret_cast<const char*>(a.data()), a.size()) <
           std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  });
  // Equal positions are adjacent after the sort, so this leaves each one once, and nodes that
  // share a position share its index.
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<uint64_t> pos_idx;
  for (TreeID id : order) {
    const auto& rec = t.nodes().at(id);
    // The parent column uses 0 for the root and 1 for deleted, so rows are shifted by 2: a parent
    // in row 3 is written as 5.
    switch (rec.parent.kind) {
      case TreeParentId::Kind::Root:
        parent_col.push_back(0);
        break;
      case TreeParentId::Kind::Deleted:
        parent_col.push_back(1);
        break;
      case TreeParentId::Kind::Node: {
        auto r = row.find(rec.parent.node);
        // A parent outside the listed nodes has no row number to write, so the encoder stops
        // rather than emit a wrong link.
        if (r == row.end()) invariant_failed("tree parent is not listed");
        parent_col.push_back(r->second + 2);
        break;
      }
    }
    mv_peer.push_back(peers.index(rec.last_move_op.peer));
    mv_cnt.push_back(rec.last_move_op.counter);
    mv_lamp.push_back(int32_t(rec.last_move_op.lamport - uint32_t(rec.last_move_op.counter)));
    Bytes p = rec.position.value_or(Bytes{0x80});
    // Each position was put in the list above, so lower_bound finds the exact entry and its offset
    // is the index. This relies on the vectors' own comparison matching the order of the sort.
    pos_idx.push_back(
        uint64_t(std::lower_bound(positions.begin(), positions.end(), p) - positions.begin()));
  }
  write_peer_table(out, peers.peers());
  write_u8(out, 4);
  write_column_vector(out, {delta_rle_column(id_peer), delta_rle_column(id_cnt)});
  // The position indexes form a plain column, a count followed by one varint each, where the
  // columns beside it are delta run-length encoded. PlainColumn reads it back.
  Bytes plain;
  write_uvarint(plain, pos_idx.size());
  for (uint64_t x : pos_idx) write_uvarint(plain, x);
  write_column_vector(out, {delta_rle_column(parent_col), delta_rle_column(mv_peer),
                            delta_rle_column(mv_cnt), delta_rle_column(mv_lamp), plain});
  write_bytes(out, encode_positions(positions));
  // This empty byte string is the last field of the layout. decode_tree_state fails if it cannot
  // read one here.
  write_bytes(out, {});
}

// ---- readers --------------------------------------------------------------------

// The field count of a counted row with `fields` fields: fewer is the
// serializer's CustomDeserialize; more are left unread.
SerdeResult<uint64_t> read_row_count(ByteReader& r, uint64_t fields) {
  auto n = r.read_uvarint();
  if (!n.ok()) return Err(std::move(n).error());
  // Only a short row is refused. A row that announces 5 fields where 4 are expected passes, and
  // the caller reads its 4.
  if (*n < fields)
    return Err(SerdeError(
        SerdeErrorKind::CustomDeserialize,
        "row holds " + std::to_string(*n) + " fields, expected " + std::to_string(fields)));
  return *n;
}

KesuResult<MapState> read_map_state(ContainerIdx idx, const LazyValue& v, ByteView state) {
  // The keys with a value are not repeated in the state part, so they have to come from the
  // LazyValue decoded before it.
  if (v.form != LazyValue::Form::MapEntries)
    return Err(KesuError::decode("Decode map state failed: value is not a map"));
  ByteReader r(state);
  // A count is backed by at least one byte per key before anything is kept.
  auto n = r.read_uvarint();
  if (!n.ok() || *n > r.remaining()) return Err(err("Decode map keys_with_none_value failed"));
  std::vector<InternalString> none_keys;
  for (uint64_t i = 0; i < *n; ++i) {
    auto k = read_interned_string(r);
    if (!k.ok()) return Err(err("Decode map keys_with_none_value failed"));
    none_keys.push_back(std::move(k).value());
  }
  auto peers = decode_peer_table(r, kMapStateError);
  if (!peers.ok()) return Err(std::move(peers).error());
  // One (peer, Lamport) pair per key of both lists, in key order; a key
  // named twice reads two pairs and the later one stands.
  std::vector<InternalString> keys;
  keys.reserve(v.entries.size() + none_keys.size());
  for (const auto& e : v.entries) keys.push_back(e.first);
  keys.insert(keys.end(), none_keys.begin(), none_keys.end());
  // This rebuilds the writer's row order from the two lists: value keys a, c and a deleted b give
  // a, b, c. Any other order would hand a key the peer and Lamport of another.
  std::stable_sort(keys.begin(), keys.end(), key_less);
  std::vector<InternalString> none_sorted = none_keys;
  std::sort(none_sorted.begin(), none_sorted.end(), key_less);
  MapState m(idx);
  for (const auto& k : keys) {
    auto pi = read_state_varint(r, kMapStateError);
    if (!pi.ok()) return Err(std::move(pi).error());
    auto lamp = read_state_varint(r, kMapStateError);
    if (!lamp.ok()) return Err(std::move(lamp).error());
    // The varint can hold 64 bits, so the range is checked before the cast to Lamport below.
    if (*lamp > UINT32_MAX)
      return Err(KesuError::decode("Decode map state failed: lamport overflow"));
    auto peer = resolve_peer(*peers, *pi, kMapStateError);
    if (!peer.ok()) return Err(std::move(peer).error());
    std::optional<KesuValue> val;
    // The list of keys without a value is asked first, so a key named in both lists ends up
    // without one. Every other key came from v.entries, which is why a failed lookup there is a
    // fatal stop and not a decode error.
    if (!std::binary_search(none_sorted.begin(), none_sorted.end(), k, key_less)) {
      const KesuValue* x = v.map_get(k.as_str());
      if (!x) invariant_failed("a map key is in neither of its lists");
      val = *x;
    }
    m.insert(k, MapValue{std::move(val), Lamport(*lamp), *peer});
  }
  // The rows must use up the state part exactly; leftover bytes mean that the key lists and the
  // rows disagree.
  if (r.remaining() != 0) return Err(err(kMapStateError));
  return m;
}

KesuResult<ListState> read_list_state(ContainerIdx idx, const LazyValue& v, ByteView state) {
  ByteReader r(state);
  auto peers = decode_peer_table(r, kListStateError);
  if (!peers.ok()) return Err(std::move(peers).error());
  auto bad = [](const SerdeError& e) {
    return Err(
        KesuError::decode("Decode list state failed: invalid id table: " + serde_display(e)));
  };
  auto nf = read_row_count(r, 1);
  if (!nf.ok()) return bad(nf.error());
  // One field was announced and holds the three id columns, in the writer's order: peer index,
  // counter, Lamport minus counter.
  auto cols = read_column_set(r, 3);
  if (!cols.ok()) return bad(cols.error());
  // The id columns hold one row per value: a run of regular ids takes a few
  // bytes for any number of values, so the bound is the value's length
  // where that is more than the bytes suggest.
  if (v.value.type() != ValueType::List)
    invariant_failed("list state given a value that is not a list");
  const size_t max = std::max(max_state_rows(state.size()), v.value.as_list().size());
  auto pc = read_delta_rle<uint64_t>((*cols)[0], max);
  if (!pc.ok()) return bad(pc.error());
  auto cc = read_delta_rle<int32_t>((*cols)[1], max);
  if (!cc.ok()) return bad(cc.error());
  auto lc = read_delta_rle<int32_t>((*cols)[2], max);
  if (!lc.ok()) return bad(lc.error());
  const auto& values = v.value.as_list();
  const size_t n = values.size();
  // A row exists while all three columns have a value, so the shortest one sets the row count.
  // Columns of 5, 4 and 4 rows fit 4 values, and the fifth peer is ignored.
  if (std::min({pc->size(), cc->size(), lc->size()}) != n)
    return Err(KesuError::decode("Decode list state failed: id/value length mismatch"));
  std::vector<IdFull> ids;
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto peer = resolve_peer(*peers, (*pc)[i], kListStateError);
    if (!peer.ok()) return Err(std::move(peer).error());
    // The column holds a difference, so check_id is given the counter as well and returns the
    // Lamport that goes into the full id.
    auto lamport = check_id((*cc)[i], (*lc)[i], kListStateError);
    if (!lamport.ok()) return Err(std::move(lamport).error());
    ids.push_back(IdFull{*peer, *lamport, (*cc)[i]});
  }
  ListState l(idx);
  // Consecutive ids of one run go in together.
  size_t i = 0;
  while (i < n) {
    const IdFull first = ids[i];
    size_t j = i + 1;
    // A run goes on while the peer stays the same and counter and Lamport both rise by one per
    // value. Counters 3, 4, 5, 9 with Lamports 8, 9, 10, 14 give a run of three, then one of one.
    // The sums are 64-bit, so a counter near INT32_MAX does not overflow.
    while (j < n && ids[j].peer == first.peer &&
           int64_t(ids[j].counter) == int64_t(first.counter) + int64_t(j - i) &&
           int64_t(ids[j].lamport) == int64_t(first.lamport) + int64_t(j - i))
      ++j;
    std::vector<KesuValue> run(values.begin() + i, values.begin() + j);
    // The runs before this one filled positions 0 to i - 1, so inserting at i appends. Just the
    // first id is passed, as the loop has shown that the others follow from it.
    l.insert(i, std::move(run), first);
    i = j;
  }
  return l;
}

// One identifier column set of a movable list read row by row: `Cols`
// decoders advanced together; a row exists while every column has a value.
struct MovableIdCursor {
  DeltaRleDecoder<uint64_t> peer;
  DeltaRleDecoder<int32_t> counter;  // list item ids only
  DeltaRleDecoder<int32_t> lamport_minus_counter;
  DeltaRleDecoder<uint32_t> lamport;  // element and last-set ids
  // Selects the columns that next() reads: counter and difference when true, the plain Lamport
  // when false. The decoders of the other form are built over empty views and never advanced.
  bool with_counter = false;
  // Counts over the life of the cursor, not per call, so max_rows limits the whole column set.
  size_t rows = 0;

  struct Row {
    uint64_t peer = 0;
    int32_t counter = 0, diff = 0;
    uint32_t lamport = 0;
  };
  // A row, none at the end of a column, or the first column error.
  ColumnarResult<std::optional<Row>> next(size_t max_rows) {
    Row row;
    auto p = peer.next();
    if (!p.ok()) return Err(std::move(p).error());
    if (with_counter) {
      auto c = counter.next();
      if (!c.ok()) return Err(std::move(c).error());
      auto d = lamport_minus_counter.next();
      if (!d.ok()) return Err(std::move(d).error());
      // The first column to run out ends the cursor, even if the others still have values.
      if (!p->has_value() || !c->has_value() || !d->has_value()) return std::optional<Row>();
      row.counter = **c;
      row.diff = **d;
    } else {
      auto l = lamport.next();
      if (!l.ok()) return Err(std::move(l).error());
      if (!p->has_value() || !l->has_value()) return std::optional<Row>();
      row.lamport = **l;
    }
    row.peer = **p;
    // Run-length columns can name far more rows than the record has bytes:
    // a list never holds more items than the record could describe.
    if (++rows > max_rows) return Err(ColumnarError::rle_decode("too many rows"));
    return std::optional<Row>(row);
  }
};

KesuResult<MovableListState> read_movable_list(ContainerIdx idx, const LazyValue& v,
                                               ByteView state) {
  auto fail = [](const std::string& text) { return Err(KesuError::decode(text)); };
  ByteReader r(state);
  // The items columns drive the decoding. Each of their rows after the first takes one item id, an
  // element id and a last set id where its flags ask for them, and one value, then as many
  // invisible item ids as its count says. At the end every id column and the value list must be
  // used up.
  auto peers = decode_peer_table(r, kMovableError);
  if (!peers.ok()) return Err(std::move(peers).error());
  auto bad_meta = [&](const SerdeError& e) {
    return fail(std::string("Decode movable list state failed: invalid metadata: ") +
                serde_display(e));
  };
  auto nf = read_row_count(r, 4);
  if (!nf.ok()) return bad_meta(nf.error());
  std::array<ByteView, 3> items_cols, item_id_cols;
  std::array<ByteView, 2> elem_cols, set_cols;
  // The four sets lie one behind the other and must be read in the order in which
  // write_movable_list wrote them: items, item ids, element ids, last set ids.
  if (auto st = read_column_set_into(r, items_cols); !st.ok()) return bad_meta(st.error());
  if (auto st = read_column_set_into(r, item_id_cols); !st.ok()) return bad_meta(st.error());
  if (auto st = read_column_set_into(r, elem_cols); !st.ok()) return bad_meta(st.error());
  if (auto st = read_column_set_into(r, set_cols); !st.ok()) return bad_meta(st.error());
  if (v.value.type() != ValueType::List)
    return fail("Decode movable list state failed: value is not a list");
  const auto& values = v.value.as_list();
  // Regular ids run-length encode to a few bytes: every element has its
  // rows, however small the columns are.
  const size_t max = std::max(max_state_rows(state.size()), values.size());

  DeltaRleDecoder<uint64_t> counts(items_cols[0]);
  BoolRleDecoder pos_is_elem(items_cols[1]), elem_is_set(items_cols[2]);
  MovableIdCursor item_ids{
      DeltaRleDecoder<uint64_t>(item_id_cols[0]), DeltaRleDecoder<int32_t>(item_id_cols[1]),
      DeltaRleDecoder<int32_t>(item_id_cols[2]), DeltaRleDecoder<uint32_t>(ByteView{}), true};
  MovableIdCursor elem_ids{
      DeltaRleDecoder<uint64_t>(elem_cols[0]), DeltaRleDecoder<int32_t>(ByteView{}),
      DeltaRleDecoder<int32_t>(ByteView{}), DeltaRleDecoder<uint32_t>(elem_cols[1]), false};
  MovableIdCursor set_ids{
      DeltaRleDecoder<uint64_t>(set_cols[0]), DeltaRleDecoder<int32_t>(ByteView{}),
      DeltaRleDecoder<int32_t>(ByteView{}), DeltaRleDecoder<uint32_t>(set_cols[1]), false};

  MovableListState m(idx);
  // Both maps serve as sets: emplace reports whether the id is new, and the stored bool is never
  // read.
  std::unordered_map<IdLp, bool, IdLpHash> seen_items, seen_elems;
  // A list item id, resolved and checked.
  auto take_item = [&](const char* missing, const char* invalid) -> KesuResult<IdFull> {
    auto row = item_ids.next(max);
    if (!row.ok()) return Err(KesuError::decode(std::string(invalid) + row.error().message()));
    if (!row->has_value()) return Err(KesuError::decode(missing));
    auto peer = resolve_peer(*peers, (*row)->peer, kMovableError);
    if (!peer.ok()) return Err(std::move(peer).error());
    auto lamport = check_id((*row)->counter, (*row)->diff, kMovableError);
    if (!lamport.ok()) return Err(std::move(lamport).error());
    IdFull id{*peer, *lamport, (*row)->counter};
    // Two list items with one id would make the state's index ambiguous.
    if (!seen_items.emplace(id.idlp(), true).second)
      return Err(err(kMovableError, ": repeated id"));
    return id;
  };
  // Element and last set ids come with their Lamport as it is, so there is no counter to check.
  // Repeats are not looked for here; the caller checks element ids through seen_elems.
  auto take_lp = [&](MovableIdCursor& c, const char* missing,
                     const char* invalid) -> KesuResult<IdLp> {
    auto row = c.next(max);
    if (!row.ok()) return Err(KesuError::decode(std::string(invalid) + row.error().message()));
    if (!row->has_value()) return Err(KesuError::decode(missing));
    auto peer = resolve_peer(*peers, (*row)->peer, kMovableError);
    if (!peer.ok()) return Err(std::move(peer).error());
    return IdLp{Lamport((*row)->lamport), *peer};
  };
  auto push_invisible = [&](uint64_t count) -> KesuResult<void> {
    // The count comes straight from the column and may be huge. The loop still ends early, because
    // take_item fails once the ids run out or the cursor passes max rows.
    for (uint64_t k = 0; k < count; ++k) {
      auto id = take_item("Decode movable list state failed: missing invisible list item id",
                          "Decode movable list state failed: invalid invisible list item id: ");
      if (!id.ok()) return Err(std::move(id).error());
      m.push_decoded(*id, std::nullopt);
    }
    return {};
  };
  size_t at_v = 0;
  // Marks the first row, which stands for no item and adds just its count. The counts 1, 2, 0
  // decode as one hidden item, a visible one, two hidden ones and a visible one.
  bool sentinel = true;
  for (;;) {
    auto c = counts.next();
    if (!c.ok())
      return fail(std::string("Decode movable list state failed: invalid item: ") +
                  c.error().message());
    auto f1 = pos_is_elem.next();
    if (!f1.ok())
      return fail(std::string("Decode movable list state failed: invalid item: ") +
                  f1.error().message());
    auto f2 = elem_is_set.next();
    if (!f2.ok())
      return fail(std::string("Decode movable list state failed: invalid item: ") +
                  f2.error().message());
    if (!c->has_value() || !f1->has_value() || !f2->has_value()) break;
    if (!sentinel) {
      auto item = take_item("Decode movable list state failed: missing list item id",
                            "Decode movable list state failed: invalid list item id: ");
      if (!item.ok()) return Err(std::move(item).error());
      // The item's own id is the default for the element, and the element id is in turn the
      // default for the last set id. The two flags must be handled in this order: with f1 false
      // and f2 true, the last set id is the one just read from the element column.
      IdLp eid = item->idlp();
      if (!**f1) {
        auto e = take_lp(elem_ids, "Decode movable list state failed: missing element id",
                         "Decode movable list state failed: invalid element id: ");
        if (!e.ok()) return Err(std::move(e).error());
        eid = *e;
      }
      IdLp set = eid;
      if (!**f2) {
        auto s2 = take_lp(set_ids, "Decode movable list state failed: missing last set id",
                          "Decode movable list state failed: invalid last set id: ");
        if (!s2.ok()) return Err(std::move(s2).error());
        set = *s2;
      }
      // Checked before values[at_v++] below, since the flags may describe more visible items than
      // the value part holds.
      if (at_v >= values.size())
        return fail("Decode movable list state failed: missing list value");
      if (!seen_elems.emplace(eid, true).second)
        return fail("Decode movable list state failed: repeated id");
      m.push_decoded(*item,
                     std::make_pair(eid, MovableListElement{values[at_v++], set, item->idlp()}));
    }
    sentinel = false;
    // The count belongs to the invisible items that follow this row's item, so they are pushed
    // after it.
    if (auto d = push_invisible(**c); !d.ok()) return Err(std::move(d).error());
  }
  // The writer puts out the sentinel row even for an empty list, so columns without any row are an
  // error.
  if (sentinel) return fail("Decode movable list state failed: missing sentinel item");
  // Tries to read one row more. A row that is still there belongs to no item, so the flags and
  // counts do not match the id columns.
  auto extra = [&](MovableIdCursor& cur, const char* unused,
                   const char* invalid) -> KesuResult<void> {
    auto row = cur.next(max);
    if (!row.ok()) return Err(KesuError::decode(std::string(invalid) + row.error().message()));
    if (row->has_value()) return Err(KesuError::decode(unused));
    return {};
  };
  if (auto e = extra(elem_ids, "Decode movable list state failed: unused element id",
                     "Decode movable list state failed: invalid extra element id: ");
      !e.ok())
    return Err(std::move(e).error());
  if (auto e = extra(item_ids, "Decode movable list state failed: unused list item id",
                     "Decode movable list state failed: invalid extra list item id: ");
      !e.ok())
    return Err(std::move(e).error());
  if (auto e = extra(set_ids, "Decode movable list state failed: unused last set id",
                     "Decode movable list state failed: invalid extra last set id: ");
      !e.ok())
    return Err(std::move(e).error());
  if (at_v != values.size()) return fail("Decode movable list state failed: unused list value");
  return m;
}

}  // namespace

KesuValue LazyValue::whole() const {
  // Map entries are gathered into one map value on each call unless map_built says that `value`
  // already holds it. The other forms return `value` directly.
  if (form != Form::MapEntries || map_built) return value;
  std::vector<std::pair<std::string, KesuValue>> pairs;
  pairs.reserve(entries.size());
  for (const auto& [k, v] : entries) pairs.emplace_back(std::string(k.as_str()), v);
  return KesuValue::map_from_pairs(std::move(pairs));
}

// Binary search over `entries`, which decode_value_section leaves sorted and free of duplicates.
// The pointer leads into `entries` and lasts until that vector changes. It is null when the key is
// absent or the value is not in map form.
const KesuValue* LazyValue::map_get(std::string_view key) const {
  if (form != Form::MapEntries) return nullptr;
  auto it =
      std::lower_bound(entries.begin(), entries.end(), key,
                       [](const auto& e, std::string_view k) { return e.first.as_str() < k; });
  if (it == entries.end() || it->first.as_str() != key) return nullptr;
  return &it->second;
}

void encode_entry_header(Bytes& out, ContainerType kind, uint64_t depth,
                         const std::optional<ContainerID>& parent) {
  // Layout: kind, depth, then a byte that is 0 without a parent and 1 with one. A parent starts
  // with 0 for a root, followed by name and type, or 1 for a normal id, followed by peer, counter
  // and type. The entry's kind uses the wire code but the parent's type the compact code, and the
  // parser has to convert each with its own function.
  write_u8(out, kind.wire_code());
  write_uvarint(out, depth);
  if (!parent) {
    write_u8(out, 0);
    return;
  }
  write_u8(out, 1);
  if (const auto* r = parent->as_root()) {
    write_uvarint(out, 0);
    write_str(out, r->name.as_str());
    write_u8(out, r->type.compact_code());
  } else {
    const auto* n = parent->as_normal();
    write_uvarint(out, 1);
    write_uvarint(out, n->peer);
    write_ivarint32(out, n->counter);
    write_u8(out, n->type.compact_code());
  }
}

KesuResult<EntryHeader> parse_entry_header(ByteView entry) {
  ByteReader r(entry);
  EntryHeader h;
  auto kind = r.read_u8();
  if (!kind.ok() || !ContainerType::is_writable_code(*kind)) return Err(err(kHeaderError));
  h.kind = ContainerType::from_wire_code(*kind);
  auto depth = r.read_uvarint();
  if (!depth.ok()) return Err(err(kHeaderError));
  h.depth = *depth;
  auto tag = r.read_u8();
  // The flag and the variant after it accept 0 and 1 alone, so an unknown layout fails here and is
  // not read as a parent.
  if (!tag.ok() || *tag > 1) return Err(err(kHeaderError));
  if (*tag == 1) {
    auto variant = r.read_uvarint();
    if (!variant.ok() || *variant > 1) return Err(err(kHeaderError));
    if (*variant == 0) {
      auto name = r.read_str();
      auto t = r.read_u8();
      if (!name.ok() || !t.ok() || !ContainerType::is_writable_code(*t))
        return Err(err(kHeaderError));
      h.parent = ContainerID::root(*name, ContainerType::from_compact_code(*t));
    } else {
      auto peer = r.read_uvarint();
      auto cnt = r.read_ivarint32();
      auto t = r.read_u8();
      if (!peer.ok() || !cnt.ok() || !t.ok() || !ContainerType::is_writable_code(*t))
        return Err(err(kHeaderError));
      h.parent = ContainerID::normal(*peer, *cnt, ContainerType::from_compact_code(*t));
    }
  }
  // The header's length varies with the depth and the parent, so the caller needs this offset to
  // find the value part.
  h.value_offset = r.position();
  return h;
}

void encode_state_sections(Bytes& out, const ContainerState& s) {
  // Each writer puts out the value part directly followed by the state part, with no length
  // between them; the reader learns the border from `consumed`. UnknownState matches no branch and
  // adds nothing.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, MapState>) {
          write_map(out, x);
        } else if constexpr (std::is_same_v<T, ListState>) {
          write_list(out, x);
        } else if constexpr (std::is_same_v<T, MovableListState>) {
          write_movable_list(out, x);
        } else if constexpr (std::is_same_v<T, TreeState>) {
          write_tree(out, x);
        } else if constexpr (std::is_same_v<T, TextState>) {
          x.encode_value(out);
          x.encode_state(out);
        } else if constexpr (std::is_same_v<T, CounterState>) {
          // A counter has just these 8 bytes as its value part and an empty state part, which
          // decode_state_section insists on.
          write_f64_le(out, x.value);
        }
      },
      s);
}

Bytes encode_entry(const ContainerState& s, uint64_t depth,
                   const std::optional<ContainerID>& parent) {
  Bytes out;
  // Codes 0-5 name known kinds: an unknown state without its own code is
  // written under the index's.
  const auto* unknown = std::get_if<UnknownState>(&s);
  encode_entry_header(
      out,
      unknown && unknown->code > 5 ? ContainerType::unknown(unknown->code) : state_idx(s).type(),
      depth, parent);
  encode_state_sections(out, s);
  return out;
}

// Decodes the value at the start of `rest` and sets `consumed` to its length, so the state part
// begins at that offset. On an error `consumed` keeps its old value.
KesuResult<LazyValue> decode_value_section(ContainerType kind, ByteView rest, size_t& consumed) {
  ByteReader r(rest);
  LazyValue v;
  switch (kind.kind()) {
    case ContainerType::Kind::Text: {
      auto s = r.read_str();
      // The text's value part is read like a list's and fails with its text.
      if (!s.ok()) return Err(KesuError::decode("Decode list value failed"));
      v.form = LazyValue::Form::Text;
      for (size_t i = 0; i < s->size(); ++i) {
        uint8_t b = uint8_t((*s)[i]);
        // Bytes of the form 10xxxxxx continue a character, so each other byte starts one. A lead
        // byte from 0xF0 up means four bytes and a surrogate pair in UTF-16: F0 9F 98 80 adds 1 to
        // unicode_len and 2 to utf16_len, while C3 A9 adds 1 to each.
        if ((b & 0xC0) != 0x80) {
          ++v.unicode_len;
          v.utf16_len += b >= 0xF0 ? 2 : 1;
        }
      }
      v.value = KesuValue::string(*s);
      break;
    }
    case ContainerType::Kind::Map: {
      auto n = r.read_uvarint();
      // Each entry takes at least one byte, so a count above the bytes left is refused before the
      // loop starts.
      if (!n.ok() || *n > r.remaining()) return Err(err(kMapValueError));
      v.form = LazyValue::Form::MapEntries;
      for (uint64_t i = 0; i < *n; ++i) {
        auto k = read_interned_string(r);
        if (!k.ok()) return Err(err(kMapValueError));
        auto val = decode_compact_value(r);
        if (!val.ok()) return Err(err(kMapValueError));
        v.entries.emplace_back(std::move(k).value(), std::move(val).value());
      }
      // The sort must be stable: equal keys keep the order they were written in, which lets the
      // pass below make the later value win.
      std::stable_sort(v.entries.begin(), v.entries.end(),
                       [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
      // A key written twice keeps its later value.
      size_t kept = 0;
      // Compacts in place, with `kept` as the end of the finished part. From a=1, a=2, b=3 the
      // second entry overwrites the value of the first, b moves to slot 1 and kept ends at 2. The
      // `kept != i` test avoids moving an entry onto itself.
      for (size_t i = 0; i < v.entries.size(); ++i) {
        if (kept > 0 && v.entries[kept - 1].first == v.entries[i].first)
          v.entries[kept - 1].second = std::move(v.entries[i].second);
        else if (kept != i)
          v.entries[kept++] = std::move(v.entries[i]);
        else
          ++kept;
      }
      v.entries.resize(kept);
      break;
    }
    case ContainerType::Kind::List:
    case ContainerType::Kind::MovableList: {
      auto l = read_value_list(r);
      if (!l.ok()) return Err(err(kListValueError));
      KesuValue lv = KesuValue::list_with_room(l->size());
      for (auto& x : *l) lv.list_mut().push_back(std::move(x));
      v.value = std::move(lv);
      break;
    }
    case ContainerType::Kind::Counter: {
      // A counter is told by the size of the whole rest, 0 or 8 bytes, so the caller must not pass
      // any bytes that belong to something else. An empty rest reads as 0.0.
      if (rest.size() == 0) {
        v.value = KesuValue(0.0);
      } else if (rest.size() == 8) {
        double d;
        std::memcpy(&d, rest.data(), 8);
        v.value = KesuValue(d);
        // The bytes were copied around the reader, so it is moved on by hand; otherwise `consumed`
        // would be 0 and the value would be taken for state.
        r.skip_to(8);
      } else {
        return Err(err(kCounterValueError));
      }
      break;
    }
    // These kinds have no value part: `consumed` becomes 0 and all the bytes are left for the
    // state part.
    case ContainerType::Kind::Unknown:
    case ContainerType::Kind::Tree:
      break;
  }
  consumed = r.position();
  return v;
}

KesuResult<TreeState> decode_tree_state(ContainerIdx idx, ByteView state) {
  auto fail = [](const std::string& text) { return Err(KesuError::decode(text)); };
  ByteReader r(state);
  auto peers = decode_peer_table(r, kTreeError);
  if (!peers.ok()) return Err(std::move(peers).error());
  TreeState t(idx);
  auto bad = [&](const SerdeError& e) {
    return fail(std::string("Decode tree state failed: invalid metadata: ") + serde_display(e));
  };
  auto nf = read_row_count(r, 4);
  if (!nf.ok()) return bad(nf.error());
  // Unlike a list, a tree has no decoded value whose length could raise this limit, so the size of
  // the state part alone bounds the rows.
  const size_t max = max_state_rows(state.size());
  std::array<ByteView, 2> id_cols;
  if (auto st = read_column_set_into(r, id_cols); !st.ok()) return bad(st.error());
  auto ip = read_delta_rle<uint64_t>(id_cols[0], max);
  if (!ip.ok()) return bad(ip.error());
  auto ic = read_delta_rle<int32_t>(id_cols[1], max);
  if (!ic.ok()) return bad(ic.error());
  std::array<ByteView, 5> node_cols;
  if (auto st = read_column_set_into(r, node_cols); !st.ok()) return bad(st.error());
  auto pa = read_delta_rle<uint64_t>(node_cols[0], max);
  if (!pa.ok()) return bad(pa.error());
  auto mp = read_delta_rle<uint64_t>(node_cols[1], max);
  if (!mp.ok()) return bad(mp.error());
  auto mc = read_delta_rle<int32_t>(node_cols[2], max);
  if (!mc.ok()) return bad(mc.error());
  auto ml = read_delta_rle<int32_t>(node_cols[3], max);
  if (!ml.ok()) return bad(ml.error());
  auto pi = PlainColumn<uint64_t>::decode(node_cols[4], max);
  // A plain column reports a column error, which is converted so that it can go through the same
  // `bad` path as the others.
  if (!pi.ok()) return bad(column_deserialize_error(pi.error()));
  auto pos_bytes = r.read_bytes();
  if (!pos_bytes.ok()) return bad(pos_bytes.error());
  // The reserved field: read and ignored.
  if (auto reserved = r.read_bytes(); !reserved.ok()) return bad(reserved.error());
  auto positions = decode_positions(*pos_bytes);
  if (!positions.ok()) return Err(std::move(positions).error());
  // The shorter id column sets the number of nodes, and the shortest of the five node columns must
  // match it. Surplus rows in a longer column are ignored.
  const size_t n = std::min(ip->size(), ic->size());
  if (std::min({pa->size(), mp->size(), mc->size(), ml->size(), pi->size()}) != n)
    return fail("Decode tree state failed: node id/node length mismatch");
  std::vector<TreeID> row_ids(n);
  std::unordered_map<TreeID, bool> seen;
  for (size_t i = 0; i < n; ++i) {
    auto peer = resolve_peer(*peers, (*ip)[i], kTreeError);
    if (!peer.ok()) return Err(std::move(peer).error());
    // Node ids have no Lamport and do not pass through check_id, so the sign of the counter is
    // tested here.
    if ((*ic)[i] < 0) return fail("Decode tree state failed: negative counter");
    row_ids[i] = TreeID{*peer, (*ic)[i]};
    if (!seen.emplace(row_ids[i], true).second)
      return fail("Decode tree state failed: repeated node id");
  }
  // t.mov raises InvariantViolation when it cannot place a node. The catch below turns that into a
  // decode error and returns, so the half-built tree is dropped and not used again.
  try {
    for (size_t i = 0; i < n; ++i) {
      TreeParentId parent;
      // Reverses the shift of write_tree: 0 is the root, 1 is deleted, and p names row p - 2. For
      // row 4, p = 5 gives row 3 and is accepted, while p = 6 gives row 4, the node itself, and is
      // refused.
      const uint64_t p = (*pa)[i];
      if (p == 0) {
        parent = TreeParentId::root();
      } else if (p == 1) {
        parent = TreeParentId::deleted();
      } else {
        // A parent is listed before its children (which also rules out
        // cycles): one named later is as unusable as one past the end.
        if (p - 2 >= n || p - 2 >= i)
          return fail("Decode tree state failed: parent index out of range");
        const TreeID& of = row_ids[p - 2];
        // The id with the largest peer and the largest counter stands for the deleted root, so
        // children of such a row are placed under deleted and not under a node.
        const bool deleted_root = of.peer == UINT64_MAX && of.counter == INT32_MAX;
        parent = deleted_root ? TreeParentId::deleted() : TreeParentId::of(of);
      }
      auto mpeer = resolve_peer(*peers, (*mp)[i], kTreeError);
      if (!mpeer.ok()) return Err(std::move(mpeer).error());
      auto lamport = check_id((*mc)[i], (*ml)[i], kTreeError);
      if (!lamport.ok()) return Err(std::move(lamport).error());
      // The index is checked against the decoded table before it is used in the call to mov below.
      if ((*pi)[i] >= positions->size())
        return fail("Decode tree state failed: fractional index out of range");
      IdFull op{*mpeer, *lamport, (*mc)[i]};
      (void)t.mov(row_ids[i], parent, op, (*positions)[(*pi)[i]], false);
    }
  } catch (const InvariantViolation&) {
    // Two siblings with one order key: the state would not be well formed.
    return fail("Decode tree state failed: repeated node position");
  }
  return t;
}

KesuResult<ContainerState> decode_state_section(ContainerIdx idx, const LazyValue& value,
                                                ByteView state) {
  // The kind comes from `idx`, so `value` must have been decoded for that same kind. It is read
  // and not changed, and the container's state gets its own copy of what it needs.
  switch (idx.type().kind()) {
    case ContainerType::Kind::Map: {
      auto m = read_map_state(idx, value, state);
      if (!m.ok()) return Err(std::move(m).error());
      return ContainerState(std::move(m).value());
    }
    case ContainerType::Kind::List: {
      auto l = read_list_state(idx, value, state);
      if (!l.ok()) return Err(std::move(l).error());
      return ContainerState(std::move(l).value());
    }
    case ContainerType::Kind::MovableList: {
      auto l = read_movable_list(idx, value, state);
      if (!l.ok()) return Err(std::move(l).error());
      return ContainerState(std::move(l).value());
    }
    case ContainerType::Kind::Text: {
      // TextState::decode needs the text itself beside the state bytes, so a value of another type
      // is refused before as_string is called.
      if (value.value.type() != ValueType::String)
        return Err(KesuError::decode("Decode richtext state failed: value is not a string"));
      auto t = TextState::decode(idx, value.value.as_string(), state);
      if (!t.ok()) return Err(std::move(t).error());
      return ContainerState(std::move(t).value());
    }
    case ContainerType::Kind::Tree: {
      auto t = decode_tree_state(idx, state);
      if (!t.ok()) return Err(std::move(t).error());
      return ContainerState(std::move(t).value());
    }
    case ContainerType::Kind::Counter:
      // The value part holds all a counter has: anything after it is damage.
      if (state.size() != 0) return Err(KesuError::decode("Decode counter state failed"));
      // The number comes from the value part; a value that is not a double counts as 0.0.
      return ContainerState(CounterState{
          idx, value.value.type() == ValueType::Double ? value.value.as_double() : 0.0});
    case ContainerType::Kind::Unknown:
      // The state bytes of an unknown kind are not looked at. The result holds just the index and
      // its code.
      return ContainerState(UnknownState{idx, idx.type().unknown_code()});
  }
  // Each case above returns, so this is reached just for a kind outside the listed ones. The call
  // does not return, which is why no result follows it.
  invariant_failed(kMsgUnreachable);
}

}  // namespace kesu
