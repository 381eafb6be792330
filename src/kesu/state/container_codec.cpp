#include "kesu/state/container_codec.h"

#include <algorithm>
#include <map>

#include "kesu/arena/invariant.h"
#include "kesu/internal/encoding/arena.h"
#include "kesu/internal/encoding/value.h"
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

KesuError err(const char* base, const std::string& detail = {}) {
  return KesuError::decode(std::string(base) + detail);
}

bool key_less(const InternalString& a, const InternalString& b) {
  return a < b;
}

// ---- per-kind writers -------------------------------------------------------------

void write_map(Bytes& out, const MapState& m) {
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
  PeerIndex peers;
  Bytes rows;
  for (const auto& [k, v] : entries) {
    write_uvarint(rows, peers.index(v.peer));
    write_uvarint(rows, v.lamport);
  }
  write_peer_table(out, peers.peers());
  out.insert(out.end(), rows.begin(), rows.end());
}

void write_list(Bytes& out, const ListState& l) {
  write_uvarint(out, l.len());
  PeerIndex peers;
  std::vector<uint64_t> pc;
  std::vector<int32_t> cc, lc;
  l.for_each([&](const KesuValue& v, const IdFull& id) {
    encode_compact_value(v, out);
    pc.push_back(peers.index(id.peer));
    cc.push_back(id.counter);
    lc.push_back(int32_t(id.lamport - uint32_t(id.counter)));
  });
  write_peer_table(out, peers.peers());
  write_u8(out, 1);
  write_column_vector(out, {delta_rle_column(pc), delta_rle_column(cc), delta_rle_column(lc)});
}

void write_movable_list(Bytes& out, const MovableListState& m) {
  KesuValue values = m.get_value();
  write_uvarint(out, values.as_list().size());
  for (const auto& v : values.as_list()) encode_compact_value(v, out);
  PeerIndex peers;
  std::vector<uint64_t> counts{0};
  std::vector<bool> same_pos{true}, same_set{true};
  std::vector<uint64_t> item_peer, elem_peer, set_peer;
  std::vector<int32_t> item_cnt, item_lamp;
  std::vector<uint32_t> elem_lamp, set_lamp;
  for (const auto& item : m.tree()) {
    uint64_t ip = peers.index(item.id.peer);
    if (item.pointed_by) {
      const MovableListElement* e = m.element(*item.pointed_by);
      if (!e) invariant_failed("no entry found for key");
      IdLp eid = *item.pointed_by;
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
    positions.push_back(rec.position.value_or(Bytes{0x80}));
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<uint64_t> pos_idx;
  for (TreeID id : order) {
    const auto& rec = t.nodes().at(id);
    switch (rec.parent.kind) {
      case TreeParentId::Kind::Root:
        parent_col.push_back(0);
        break;
      case TreeParentId::Kind::Deleted:
        parent_col.push_back(1);
        break;
      case TreeParentId::Kind::Node: {
        auto r = row.find(rec.parent.node);
        if (r == row.end()) invariant_failed("tree parent is not listed");
        parent_col.push_back(r->second + 2);
        break;
      }
    }
    mv_peer.push_back(peers.index(rec.last_move_op.peer));
    mv_cnt.push_back(rec.last_move_op.counter);
    mv_lamp.push_back(int32_t(rec.last_move_op.lamport - uint32_t(rec.last_move_op.counter)));
    Bytes p = rec.position.value_or(Bytes{0x80});
    pos_idx.push_back(
        uint64_t(std::lower_bound(positions.begin(), positions.end(), p) - positions.begin()));
  }
  write_peer_table(out, peers.peers());
  write_u8(out, 4);
  write_column_vector(out, {delta_rle_column(id_peer), delta_rle_column(id_cnt)});
  Bytes plain;
  write_uvarint(plain, pos_idx.size());
  for (uint64_t x : pos_idx) write_uvarint(plain, x);
  write_column_vector(out, {delta_rle_column(parent_col), delta_rle_column(mv_peer),
                            delta_rle_column(mv_cnt), delta_rle_column(mv_lamp), plain});
  write_bytes(out, encode_positions(positions));
  write_bytes(out, {});
}

// ---- readers --------------------------------------------------------------------

template <typename T>
KesuResult<std::vector<T>> col(ByteView c, size_t max, const char* what) {
  return read_delta_rle<T>(c, max, what);
}

KesuResult<MapState> read_map_state(ContainerIdx idx, const LazyValue& v, ByteView state) {
  ByteReader r(state);
  // A count is backed by at least one byte per key before anything is kept.
  auto n = r.read_uvarint();
  if (!n.ok() || *n > r.remaining()) return Err(err("Decode map keys_with_none_value failed"));
  std::vector<std::pair<InternalString, std::optional<KesuValue>>> keys;
  for (const auto& [k, val] : v.entries) keys.emplace_back(k, val);
  for (uint64_t i = 0; i < *n; ++i) {
    auto k = read_interned_string(r);
    if (!k.ok()) return Err(err("Decode map keys_with_none_value failed"));
    keys.emplace_back(std::move(k).value(), std::nullopt);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
  for (size_t i = 1; i < keys.size(); ++i)
    if (keys[i].first == keys[i - 1].first) return Err(err(kMapStateError, ": repeated key"));
  auto peers = read_peer_table(r);
  if (!peers.ok()) return Err(err(kMapStateError));
  MapState m(idx);
  for (auto& [k, val] : keys) {
    auto pi = r.read_uvarint();
    if (!pi.ok()) return Err(err(kMapStateError, ": invalid integer"));
    auto lamp = r.read_uvarint();
    if (!lamp.ok()) return Err(err(kMapStateError, ": invalid integer"));
    if (*lamp > UINT32_MAX) return Err(err(kMapStateError, ": lamport overflow"));
    if (*pi >= peers->size()) return Err(err(kMapStateError, ": peer index out of range"));
    m.insert(k, MapValue{std::move(val), Lamport(*lamp), (*peers)[*pi]});
  }
  if (r.remaining() != 0) return Err(err(kMapStateError));
  return m;
}

KesuResult<ListState> read_list_state(ContainerIdx idx, const LazyValue& v, ByteView state) {
  ByteReader r(state);
  auto peers = read_peer_table(r);
  if (!peers.ok()) return Err(err(kListStateError));
  auto nf = r.read_u8();
  if (!nf.ok() || *nf < 1) return Err(err(kListStateError));
  auto cols = read_column_set(r, 3);
  if (!cols.ok()) return Err(err(kListStateError));
  const auto& values = v.value.as_list();
  size_t n = values.size();
  auto pc = col<uint64_t>((*cols)[0], n, kListStateError);
  auto cc = col<int32_t>((*cols)[1], n, kListStateError);
  auto lc = col<int32_t>((*cols)[2], n, kListStateError);
  if (!pc.ok()) return Err(std::move(pc).error());
  if (!cc.ok()) return Err(std::move(cc).error());
  if (!lc.ok()) return Err(std::move(lc).error());
  if (pc->size() != n || cc->size() != n || lc->size() != n)
    return Err(err(kListStateError, ": id/value length mismatch"));
  ListState l(idx);
  // Consecutive ids of one run go in together.
  size_t i = 0;
  while (i < n) {
    if ((*pc)[i] >= peers->size()) return Err(err(kListStateError, ": peer index out of range"));
    PeerID peer = (*peers)[(*pc)[i]];
    IdFull first{peer, Lamport(uint32_t((*lc)[i]) + uint32_t((*cc)[i])), (*cc)[i]};
    size_t j = i + 1;
    while (j < n && (*pc)[j] == (*pc)[i] &&
           int64_t((*cc)[j]) == int64_t(first.counter) + int64_t(j - i) && (*lc)[j] == (*lc)[i])
      ++j;
    std::vector<KesuValue> run(values.begin() + i, values.begin() + j);
    l.insert(i, std::move(run), first);
    i = j;
  }
  return l;
}

KesuResult<MovableListState> read_movable_list(ContainerIdx idx, const LazyValue& v,
                                               ByteView state) {
  auto fail = [](const char* d) { return Err(err(kMovableError, d)); };
  if (v.value.type() != ValueType::List) return fail(": value is not a list");
  ByteReader r(state);
  auto peers = read_peer_table(r);
  if (!peers.ok()) return fail("");
  auto nf = r.read_u8();
  if (!nf.ok() || *nf < 4) return fail("");
  size_t max = max_state_rows(state.size());
  auto items = read_column_set(r, 3);
  if (!items.ok()) return fail("");
  auto counts = col<uint64_t>((*items)[0], max, kMovableError);
  if (!counts.ok()) return Err(std::move(counts).error());
  auto f1 = BoolRleDecoder((*items)[1]).decode_all(max);
  auto f2 = BoolRleDecoder((*items)[2]).decode_all(max);
  if (!f1.ok() || !f2.ok()) return fail(": invalid metadata: flags");
  auto ids = read_column_set(r, 3);
  if (!ids.ok()) return fail("");
  auto ip = col<uint64_t>((*ids)[0], max, kMovableError);
  auto ic = col<int32_t>((*ids)[1], max, kMovableError);
  auto il = col<int32_t>((*ids)[2], max, kMovableError);
  if (!ip.ok()) return Err(std::move(ip).error());
  if (!ic.ok()) return Err(std::move(ic).error());
  if (!il.ok()) return Err(std::move(il).error());
  auto es = read_column_set(r, 2);
  if (!es.ok()) return fail("");
  auto ep = col<uint64_t>((*es)[0], max, kMovableError);
  auto el = col<uint32_t>((*es)[1], max, kMovableError);
  if (!ep.ok()) return Err(std::move(ep).error());
  if (!el.ok()) return Err(std::move(el).error());
  auto ss = read_column_set(r, 2);
  if (!ss.ok()) return fail("");
  auto sp = col<uint64_t>((*ss)[0], max, kMovableError);
  auto sl = col<uint32_t>((*ss)[1], max, kMovableError);
  if (!sp.ok()) return Err(std::move(sp).error());
  if (!sl.ok()) return Err(std::move(sl).error());
  size_t rows = std::min({counts->size(), f1->size(), f2->size()});
  if (rows == 0) return fail(": missing sentinel item");
  const auto& values = v.value.as_list();
  size_t nid = std::min({ip->size(), ic->size(), il->size()});
  size_t ne = std::min(ep->size(), el->size()), ns = std::min(sp->size(), sl->size());
  size_t at_id = 0, at_e = 0, at_s = 0, at_v = 0;
  MovableListState m(idx);
  std::unordered_map<IdLp, bool, IdLpHash> seen_items, seen_elems;
  auto peer_of = [&](uint64_t i) -> std::optional<PeerID> {
    if (i >= peers->size()) return std::nullopt;
    return (*peers)[i];
  };
  auto next_item = [&]() -> std::optional<IdFull> {
    if (at_id >= nid) return std::nullopt;
    auto p = peer_of((*ip)[at_id]);
    if (!p) return std::nullopt;
    IdFull id{*p, Lamport(uint32_t((*il)[at_id]) + uint32_t((*ic)[at_id])), (*ic)[at_id]};
    ++at_id;
    return id;
  };
  auto push_dead = [&](uint64_t count) -> KesuResult<void> {
    for (uint64_t k = 0; k < count; ++k) {
      auto id = next_item();
      if (!id) return fail(": missing invisible list item id");
      if (!seen_items.emplace(id->idlp(), true).second) return fail(": repeated list item id");
      m.push_decoded(*id, std::nullopt);
    }
    return {};
  };
  if (auto d = push_dead((*counts)[0]); !d.ok()) return Err(std::move(d).error());
  for (size_t row = 1; row < rows; ++row) {
    if (at_v >= values.size()) return fail(": missing list value");
    auto item = next_item();
    if (!item) return fail(": missing list item id");
    IdLp eid = item->idlp();
    if (!(*f1)[row]) {
      if (at_e >= ne) return fail(": missing element id");
      auto p = peer_of((*ep)[at_e]);
      if (!p) return fail(": missing element id");
      eid = IdLp{(*el)[at_e], *p};
      ++at_e;
    }
    IdLp set = eid;
    if (!(*f2)[row]) {
      if (at_s >= ns) return fail(": missing last set id");
      auto p = peer_of((*sp)[at_s]);
      if (!p) return fail(": missing last set id");
      set = IdLp{(*sl)[at_s], *p};
      ++at_s;
    }
    if (!seen_items.emplace(item->idlp(), true).second || !seen_elems.emplace(eid, true).second)
      return fail(": repeated id");
    m.push_decoded(*item,
                   std::make_pair(eid, MovableListElement{values[at_v++], set, item->idlp()}));
    if (auto d = push_dead((*counts)[row]); !d.ok()) return Err(std::move(d).error());
  }
  if (at_v != values.size()) return fail(": unused list value");
  if (at_id != nid) return fail(": unused list item id");
  if (at_e != ne) return fail(": unused element id");
  if (at_s != ns) return fail(": unused last set id");
  return m;
}

}  // namespace

KesuValue LazyValue::whole() const {
  if (form != Form::MapEntries || map_built) return value;
  std::vector<std::pair<std::string, KesuValue>> pairs;
  pairs.reserve(entries.size());
  for (const auto& [k, v] : entries) pairs.emplace_back(std::string(k.as_str()), v);
  return KesuValue::map_from_pairs(std::move(pairs));
}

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
  if (!kind.ok()) return Err(err(kHeaderError));
  h.kind = ContainerType::from_wire_code(*kind);
  auto depth = r.read_uvarint();
  if (!depth.ok()) return Err(err(kHeaderError));
  h.depth = *depth;
  auto tag = r.read_u8();
  if (!tag.ok() || *tag > 1) return Err(err(kHeaderError));
  if (*tag == 1) {
    auto variant = r.read_uvarint();
    if (!variant.ok() || *variant > 1) return Err(err(kHeaderError));
    if (*variant == 0) {
      auto name = r.read_str();
      auto t = r.read_u8();
      if (!name.ok() || !t.ok()) return Err(err(kHeaderError));
      h.parent = ContainerID::root(*name, ContainerType::from_compact_code(*t));
    } else {
      auto peer = r.read_uvarint();
      auto cnt = r.read_ivarint32();
      auto t = r.read_u8();
      if (!peer.ok() || !cnt.ok() || !t.ok()) return Err(err(kHeaderError));
      h.parent = ContainerID::normal(*peer, *cnt, ContainerType::from_compact_code(*t));
    }
  }
  h.value_offset = r.position();
  return h;
}

void encode_state_sections(Bytes& out, const ContainerState& s) {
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
          write_f64_le(out, x.value);
        }
      },
      s);
}

Bytes encode_entry(const ContainerState& s, uint64_t depth,
                   const std::optional<ContainerID>& parent) {
  Bytes out;
  encode_entry_header(out, state_idx(s).type(), depth, parent);
  encode_state_sections(out, s);
  return out;
}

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
      if (!n.ok() || *n > r.remaining()) return Err(err(kMapValueError));
      v.form = LazyValue::Form::MapEntries;
      for (uint64_t i = 0; i < *n; ++i) {
        auto k = read_interned_string(r);
        if (!k.ok()) return Err(err(kMapValueError));
        auto val = decode_compact_value(r);
        if (!val.ok()) return Err(err(kMapValueError));
        v.entries.emplace_back(std::move(k).value(), std::move(val).value());
      }
      std::stable_sort(v.entries.begin(), v.entries.end(),
                       [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
      for (size_t i = 1; i < v.entries.size(); ++i)
        if (v.entries[i].first == v.entries[i - 1].first) return Err(err(kMapValueError));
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
      if (rest.size() == 0) {
        v.value = KesuValue(0.0);
      } else if (rest.size() == 8) {
        double d;
        std::memcpy(&d, rest.data(), 8);
        v.value = KesuValue(d);
        r.skip_to(8);
      } else {
        return Err(err(kCounterValueError));
      }
      break;
    }
    case ContainerType::Kind::Unknown:
    case ContainerType::Kind::Tree:
      break;
  }
  consumed = r.position();
  return v;
}

KesuResult<TreeState> decode_tree_state(ContainerIdx idx, ByteView state) {
  auto fail = [](const char* d) { return Err(err(kTreeError, d)); };
  ByteReader r(state);
  auto peers = read_peer_table(r);
  if (!peers.ok()) return fail("");
  auto nf = r.read_u8();
  if (!nf.ok() || *nf < 4) return fail("");
  size_t max = max_state_rows(state.size());
  auto ids = read_column_set(r, 2);
  if (!ids.ok()) return fail("");
  auto ip = col<uint64_t>((*ids)[0], max, kTreeError);
  auto ic = col<int32_t>((*ids)[1], max, kTreeError);
  if (!ip.ok()) return Err(std::move(ip).error());
  if (!ic.ok()) return Err(std::move(ic).error());
  auto nodes = read_column_set(r, 5);
  if (!nodes.ok()) return fail("");
  auto pa = col<uint64_t>((*nodes)[0], max, kTreeError);
  auto mp = col<uint64_t>((*nodes)[1], max, kTreeError);
  auto mc = col<int32_t>((*nodes)[2], max, kTreeError);
  auto ml = col<int32_t>((*nodes)[3], max, kTreeError);
  if (!pa.ok()) return Err(std::move(pa).error());
  if (!mp.ok()) return Err(std::move(mp).error());
  if (!mc.ok()) return Err(std::move(mc).error());
  if (!ml.ok()) return Err(std::move(ml).error());
  auto pi = PlainColumn<uint64_t>::decode((*nodes)[4], max);
  if (!pi.ok()) return fail(": invalid metadata: position index");
  auto pos_bytes = r.read_bytes();
  if (!pos_bytes.ok()) return fail("");
  auto positions = decode_positions(*pos_bytes);
  if (!positions.ok()) return Err(std::move(positions).error());
  size_t n = ip->size();
  if (ic->size() != n || pa->size() != n || mp->size() != n || mc->size() != n || ml->size() != n ||
      pi->size() != n)
    return fail(": node id/node length mismatch");
  std::vector<TreeID> row_ids(n);
  std::unordered_map<TreeID, bool> seen;
  for (size_t i = 0; i < n; ++i) {
    if ((*ip)[i] >= peers->size() || (*mp)[i] >= peers->size())
      return fail(": peer index out of range");
    row_ids[i] = TreeID{(*peers)[(*ip)[i]], (*ic)[i]};
    if (!seen.emplace(row_ids[i], true).second) return fail(": repeated node id");
  }
  TreeState t(idx);
  try {
    for (size_t i = 0; i < n; ++i) {
      TreeParentId parent;
      uint64_t p = (*pa)[i];
      if (p == 0) {
        parent = TreeParentId::root();
      } else if (p == 1) {
        parent = TreeParentId::deleted();
      } else {
        // A parent is listed before its children, which also rules out cycles.
        if (p - 2 >= i) return fail(": parent index out of range");
        parent = TreeParentId::of(row_ids[p - 2]);
      }
      if ((*pi)[i] >= positions->size()) return fail(": fractional index out of range");
      PeerID mpeer = (*peers)[(*mp)[i]];
      IdFull op{mpeer, Lamport(uint32_t((*ml)[i]) + uint32_t((*mc)[i])), (*mc)[i]};
      (void)t.mov(row_ids[i], parent, op, (*positions)[(*pi)[i]], false);
    }
  } catch (const InvariantViolation&) {
    // Two siblings with one order key: the state would not be well formed.
    return fail(": repeated node position");
  }
  return t;
}

KesuResult<ContainerState> decode_state_section(ContainerIdx idx, const LazyValue& value,
                                                ByteView state) {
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
      return ContainerState(CounterState{
          idx, value.value.type() == ValueType::Double ? value.value.as_double() : 0.0});
    case ContainerType::Kind::Unknown:
      return ContainerState(UnknownState{idx});
  }
  invariant_failed(kMsgUnreachable);
}

}  // namespace kesu
