/*
 * Gives peers, keys, containers and positions small indexes in order of first appearance, and
 * encodes or decodes the resulting lists. The peer, key and container tables search their list in
 * place while it is short and then switch to a hash or map index, which is either empty or covers
 * the whole list. Encoding containers registers names and peers in the other two tables, so those
 * must be encoded after the containers. Decoding goes the other way: keys and peers come first,
 * since container rows refer to them by index.
 */
#include "kesu/block_columns/intern_tables.h"

#include "kesu/columnar/column_set.h"
#include "kesu/common/compact.h"

namespace kesu {

size_t PeerTable::register_peer(PeerID p) {
  // Consecutive ops mostly name the same peer.
  if (last_ < peers_.size() && peers_[last_] == p) return last_;
  // An empty index means the table is still in its short form; once built, the index is kept in
  // step with peers_ until clear.
  if (index_.empty()) {
    // A block names a few peers: they are searched in place, and the index
    // is built only when the table grows past that.
    for (size_t i = 0; i < peers_.size(); ++i)
      if (peers_[i] == p) return last_ = i;
    if (peers_.size() < kSearchedInPlace) {
      peers_.push_back(p);
      return last_ = peers_.size() - 1;
    }
    // Reached by the first new peer after the list is full at kSearchedInPlace entries. The
    // entries so far are indexed here, and the new peer is added below.
    for (size_t i = 0; i < peers_.size(); ++i) index_.emplace(peers_[i], i);
  }
  auto it = index_.find(p);
  if (it == index_.end()) {
    // The size before push_back is the index the new peer is about to get.
    it = index_.emplace(p, peers_.size()).first;
    peers_.push_back(p);
  }
  last_ = it->second;
  return last_;
}

void PeerTable::clear() {
  peers_.clear();
  // Indexes are built only for large blocks (positions only for tree ops):
  // most clears of the tables skip them.
  if (!index_.empty()) index_.clear();
  // With peers_ empty, the bounds test in register_peer keeps this 0 from being used as a hit.
  last_ = 0;
}

// Returns the key's index or kNoKey. Once the index is in use, a miss also enters the key under
// the next free position, so the caller must append that key to keys_ straight away, as both
// register_key overloads do. Otherwise a later lookup would return a position that holds no key or
// a different one.
size_t KeyTable::find_key(std::string_view key) {
  if (index_.empty()) {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i].as_str() == key) return i;
    if (keys_.size() < kSearchedInPlace) return kNoKey;
    for (size_t i = 0; i < keys_.size(); ++i) index_.emplace(std::string(keys_[i].as_str()), i);
  }
  auto it = index_.find(key);
  if (it != index_.end()) return it->second;
  // Reserves the position that the caller's append will fill.
  index_.emplace(std::string(key), keys_.size());
  return kNoKey;
}

size_t KeyTable::register_key(const InternalString& key) {
  if (size_t i = find_key(key.as_str()); i != kNoKey) return i;
  keys_.push_back(key);
  return keys_.size() - 1;
}

size_t KeyTable::register_key(std::string_view key) {
  if (size_t i = find_key(key); i != kNoKey) return i;
  keys_.emplace_back(key);
  return keys_.size() - 1;
}

void KeyTable::clear() {
  keys_.clear();
  if (!index_.empty()) index_.clear();
}

size_t ContainerTable::register_container(const ContainerID& id) {
  if (index_.empty()) {
    for (size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == id) return i;
    if (ids_.size() < kSearchedInPlace) {
      ids_.push_back(id);
      return ids_.size() - 1;
    }
    for (size_t i = 0; i < ids_.size(); ++i) index_.emplace(ids_[i], i);
  }
  // emplace leaves an existing entry untouched, so one lookup both finds a known id and claims the
  // next position for a new one.
  auto [it, inserted] = index_.emplace(id, ids_.size());
  if (inserted) ids_.push_back(id);
  return it->second;
}

void ContainerTable::clear() {
  ids_.clear();
  if (!index_.empty()) index_.clear();
}

// Positions are indexed from the first entry on, with no in-place search; the index keeps its own
// copy of the bytes.
size_t PositionTable::register_position(ByteView pos) {
  auto [it, inserted] = index_.emplace(std::string(brenvik::as_chars(pos)), positions_.size());
  if (inserted) positions_.emplace_back(pos.begin(), pos.end());
  return it->second;
}

void PositionTable::clear() {
  positions_.clear();
  if (!index_.empty()) index_.clear();
}

Bytes encode_keys(const std::vector<InternalString>& keys) {
  Bytes out;
  encode_keys_into(out, keys);
  return out;
}

void encode_keys_into(Bytes& out, const std::vector<InternalString>& keys) {
  for (const auto& k : keys) write_str(out, k.as_str());
}

KesuResult<std::vector<InternalString>> decode_keys(ByteView b) {
  ByteReader r(b);
  std::vector<InternalString> keys;
  // No count is stored: keys follow one another to the end of the input, and empty input is an
  // empty list.
  while (!r.at_end()) {
    auto s = r.read_str();
    if (!s.ok()) return Err(KesuError::data_corruption());
    keys.emplace_back(*s);
  }
  return keys;
}

Bytes encode_containers(const std::vector<ContainerID>& ids, KeyTable& keys, PeerTable& peers) {
  Bytes out;
  encode_containers_into(out, ids, keys, peers);
  return out;
}

void encode_containers_into(Bytes& out, const std::vector<ContainerID>& ids, KeyTable& keys,
                            PeerTable& peers) {
  write_uvarint(out, ids.size());
  for (const auto& id : ids) {
    // Each row opens with its field count, 4: root flag, type code, peer index, and a last number
    // that is a key index for a root and the counter otherwise.
    write_uvarint(out, 4);
    if (auto* root = id.as_root()) {
      write_bool(out, true);
      write_u8(out, root->type.wire_code());
      // A root has no peer; the 0 only fills the field, and the decoder reads it without using it.
      write_uvarint(out, 0);
      write_ivarint32(out, int32_t(keys.register_key(root->name)));
    } else {
      auto* n = id.as_normal();
      write_bool(out, false);
      write_u8(out, n->type.wire_code());
      write_uvarint(out, peers.register_peer(n->peer));
      write_ivarint32(out, n->counter);
    }
  }
}

KesuResult<std::vector<ContainerID>> decode_containers(ByteView b,
                                                       std::span<const InternalString> keys,
                                                       std::span<const PeerID> peers) {
  ByteReader r(b);
  auto fail = [](SerdeError e) {
    return Err(KesuError::from_columnar(ColumnarError::serialize(std::move(e))));
  };
  auto n = r.read_uvarint();
  if (!n.ok()) return fail(std::move(n).error());
  std::vector<ContainerID> ids;
  ids.reserve(bounded_reserve<ContainerID>(*n, r.remaining() / 5));  // a row takes >= 5 bytes
  // Each field is read before any is judged, so a truncated row reports the reader's error, while
  // a bad type code or index in a complete row is data corruption.
  for (uint64_t i = 0; i < *n; ++i) {
    auto fc = read_row_field_count(r, 4);
    if (!fc.ok()) return fail(std::move(fc).error());
    auto is_root = r.read_bool();
    if (!is_root.ok()) return fail(std::move(is_root).error());
    auto kind = r.read_u8();
    if (!kind.ok()) return fail(std::move(kind).error());
    auto peer_index = r.read_uvarint();
    if (!peer_index.ok()) return fail(std::move(peer_index).error());
    auto key_or_counter = r.read_ivarint32();
    if (!key_or_counter.ok()) return fail(std::move(key_or_counter).error());
    if (!ContainerType::is_writable_code(*kind)) return Err(KesuError::data_corruption());
    ContainerType t = ContainerType::from_wire_code(*kind);
    if (*is_root) {
      // A negative number wraps to a large one, -1 to 4294967295, so the single comparison below
      // refuses it too.
      uint32_t key_index = uint32_t(*key_or_counter);
      if (key_index >= keys.size()) return Err(KesuError::data_corruption());
      ids.push_back(ContainerID::root(keys[key_index], t));
    } else {
      // Compared at 64 bits before the cast to size_t, which could otherwise cut a large index
      // down to a valid one.
      if (*peer_index >= peers.size()) return Err(KesuError::data_corruption());
      ids.push_back(ContainerID::normal(peers[size_t(*peer_index)], *key_or_counter, t));
    }
  }
  return ids;
}

// Stores each position as the length of the prefix it shares with the one before, plus the
// remaining bytes. "abc", "abd", "b" give prefixes 0, 2, 0 and rests "abc", "d", "b". Neighbours
// that share long prefixes pack best, but the order is kept as given. An empty list is written as
// no bytes at all, which decode_positions reads back as empty.
Bytes encode_positions(const std::vector<Bytes>& positions) {
  if (positions.empty()) return {};
  AnyRleEncoder<uint64_t> prefixes;
  Bytes rests;
  write_uvarint(rests, positions.size());
  const Bytes* prev = nullptr;
  for (const Bytes& q : positions) {
    size_t n = 0;
    if (prev) {
      size_t m = std::min(prev->size(), q.size());
      while (n < m && (*prev)[n] == q[n]) ++n;
    }
    prefixes.append(n);
    write_bytes(rests, ByteView(q).subspan(n));
    prev = &q;
  }
  // The leading 1 is the field count of the outer record, whose one field is the column set; the
  // decoder reads it back as fields.
  Bytes out{0x01};
  write_column_set(out, {prefixes.finish(), rests});
  return out;
}

KesuResult<std::vector<Bytes>> decode_positions(ByteView b) {
  std::vector<Bytes> out;
  if (b.empty()) return out;
  ByteReader r(b);
  auto col_err = [](SerdeError e) {
    return Err(KesuError::from_columnar(ColumnarError::serialize(std::move(e))));
  };
  auto fields = r.read_uvarint();
  if (!fields.ok()) return col_err(std::move(fields).error());
  if (*fields < 1)
    return col_err(SerdeError(SerdeErrorKind::CustomDeserialize, "position arena has no field"));
  auto cols = read_column_set(r, 2);
  if (!cols.ok()) return col_err(std::move(cols).error());
  // The rest column holds a count and byte strings; each row needs one byte
  // at least, which bounds the number of rows by the input.
  ByteReader rest_reader((*cols)[1]);
  auto rest_count = rest_reader.read_uvarint();
  if (!rest_count.ok())
    return Err(KesuError::from_columnar(ColumnarError::serialize(std::move(rest_count).error())));
  // The claimed count is cut to the bytes left, so a huge count can't make the prefix column
  // expand without bound.
  size_t max_rows = size_t(std::min<uint64_t>(*rest_count, rest_reader.remaining()));
  auto prefixes = AnyRleDecoder<uint64_t>((*cols)[0]).decode_all(max_rows);
  if (!prefixes.ok()) {
    // More prefixes than rest entries is allowed: rows are cut to the shorter column.
    if (!prefixes.error().over_limit()) return Err(KesuError::from_columnar(prefixes.error()));
    // The failed decode_all gives no values to keep, so a new decoder starts over and takes just
    // max_rows of them.
    AnyRleDecoder<uint64_t> d((*cols)[0]);
    auto cut = d.take(max_rows);
    if (!cut.ok()) return Err(KesuError::from_columnar(cut.error()));
    prefixes = std::move(cut);
  }
  size_t rows = std::min<size_t>(prefixes->size(), size_t(*rest_count));
  // Shared prefixes let a short input stand for much longer positions, so the total is capped at 1
  // MiB plus 256 times the input: 100 bytes may expand to 1,074,176.
  const uint64_t budget = (uint64_t(1) << 20) + 256 * uint64_t(b.size());
  uint64_t total = 0;
  out.reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    auto rest = rest_reader.read_bytes();
    if (!rest.ok())
      return Err(KesuError::from_columnar(ColumnarError::serialize(std::move(rest).error())));
    uint64_t n = (*prefixes)[i];
    // The first position has no predecessor to share bytes with, so its prefix must be 0.
    if (i == 0) {
      if (n != 0)
        return Err(
            KesuError::decode("Decode position arena failed: first common prefix is nonzero"));
      out.emplace_back(rest->begin(), rest->end());
    } else {
      const Bytes& prev = out.back();
      // A prefix longer than the previous position would copy past its end.
      if (n > prev.size())
        return Err(KesuError::decode("Decode position arena failed: common prefix out of range"));
      uint64_t len;
      if (__builtin_add_overflow(n, uint64_t(rest->size()), &len) || len == UINT64_MAX)
        return Err(KesuError::decode("Decode position arena failed: position length overflow"));
      Bytes pos;
      pos.reserve(size_t(len));
      pos.insert(pos.end(), prev.begin(), prev.begin() + ptrdiff_t(n));
      pos.insert(pos.end(), rest->begin(), rest->end());
      // prev refers to an element of out, so it must not be used after this push.
      out.push_back(std::move(pos));
    }
    total += out.back().size();
    // Checked after each row, so decoding stops at the first position that goes over the budget
    // instead of building them all.
    if (total > budget)
      return Err(KesuError::decode("Decode position arena failed: positions too large"));
  }
  return out;
}

}  // namespace kesu
