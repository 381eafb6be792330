#include "kesu/encoding/fast_body.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "kesu/change_store/block_encode.h"
#include "kesu/change_store/change_store.h"

namespace kesu {

namespace {

void put_u32_le(Bytes& out, size_t n) {
  const uint32_t v = uint32_t(n);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t get_u32_le(ByteView b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(b[at + i]) << (8 * i);
  return v;
}

// The fewest changes per block, on average, for which an import's ops are
// kept beside its changes.
constexpr size_t kSideOpsChangesPerBlock = 8;

void sort_by_lamport(std::vector<Change>& changes) {
  auto by_lamport = [](const Change& a, const Change& b) { return a.lamport < b.lamport; };
  // One peer's block comes in order already: nothing to move.
  if (std::is_sorted(changes.begin(), changes.end(), by_lamport)) return;
  std::stable_sort(changes.begin(), changes.end(), by_lamport);
}

}  // namespace

bool cut_to_unknown_in_place(Change& c, const VersionVector& vv) {
  const Counter v = vv.get(c.id.peer);
  if (c.id.counter >= v) return true;
  if (c.ctr_end() <= v) return false;
  c = c.slice(uint32_t(int64_t(v) - c.id.counter), c.atom_len());
  return true;
}

std::optional<Change> cut_to_unknown(Change c, const VersionVector& vv) {
  if (!cut_to_unknown_in_place(c, vv)) return std::nullopt;
  return c;
}

void write_fast_snapshot_body(Bytes& out, ByteView history, const std::optional<ByteView>& state,
                              ByteView shallow_root) {
  put_u32_le(out, history.size());
  out.insert(out.end(), history.begin(), history.end());
  if (state) {
    put_u32_le(out, state->size());
    out.insert(out.end(), state->begin(), state->end());
  } else {
    put_u32_le(out, 1);
    out.push_back('E');
  }
  put_u32_le(out, shallow_root.size());
  out.insert(out.end(), shallow_root.begin(), shallow_root.end());
}

KesuResult<SnapshotParts> split_fast_snapshot(EncodeMode mode, ByteView body) {
  if (mode == EncodeMode::OutdatedSnapshot)
    return Err(KesuError::of(KesuErrorKind::ImportUnsupportedEncodingMode));
  if (mode != EncodeMode::FastSnapshot)
    return Err(KesuError::decode(std::string("Invalid snapshot encoding mode: ") +
                                 encode_mode_name(mode)));
  // Lengths are checked against the bytes that remain before anything is
  // copied or reserved.
  static const char* const kLengthErrors[3] = {
      "decode_snapshot: invalid oplog bytes length", "decode_snapshot: invalid state bytes length",
      "decode_snapshot: invalid shallow root bytes length"};
  size_t at = 0;
  std::pair<size_t, size_t> parts[3];
  for (int i = 0; i < 3; ++i) {
    if (body.size() - at < 4)
      return Err(KesuError::decode("decode_snapshot: unexpected end of snapshot bytes"));
    const uint32_t n = get_u32_le(body, at);
    at += 4;
    if (n > body.size() - at) return Err(KesuError::decode(kLengthErrors[i]));
    parts[i] = {at, n};
    at += n;
  }
  if (at != body.size())
    return Err(KesuError::decode("decode_snapshot: trailing bytes after snapshot"));
  const SharedBytes whole = SharedBytes::copy_of(body);
  SnapshotParts out;
  out.history = whole.slice(parts[0].first, parts[0].second);
  if (!(parts[1].second == 1 && body[parts[1].first] == 'E'))
    out.state = whole.slice(parts[1].first, parts[1].second);
  out.shallow_root = whole.slice(parts[2].first, parts[2].second);
  return out;
}

void write_updates_block(Bytes& out, ByteView block) {
  uint64_t v = block.size();
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
  out.insert(out.end(), block.begin(), block.end());
}

KesuResult<std::vector<Change>> decode_updates(ByteView body, const VersionVector& vv,
                                               SharedArena& arena, bool* one_peer,
                                               DecodedOps* side) {
  // The records are split first: the blocks to decode, and room for every
  // change they declare, so that the list of changes is sized once instead
  // of moving every change it holds each time it grows. A broken record
  // ends the split; its error comes after the errors of the blocks before
  // it, as when each record is decoded as soon as it is read.
  // Each block, and whether vv holds it whole.
  std::vector<std::pair<ByteView, bool>> blocks;
  size_t declared = 0, new_blocks = 0;
  std::optional<KesuError> framing;
  size_t at = 0;
  while (at < body.size()) {
    // Unsigned LEB128 of at most 64 bits: ten bytes, the tenth at most 1.
    uint64_t len = 0;
    bool done = false;
    for (int i = 0; i < 10; ++i) {
      if (at >= body.size()) break;
      const uint8_t c = body[at++];
      if (i == 9 && c > 1) break;
      len |= uint64_t(c & 0x7F) << (7 * i);
      if (!(c & 0x80)) {
        done = true;
        break;
      }
    }
    if (!done) {
      framing.emplace(KesuError::decode("decode_updates: invalid block length"));
      break;
    }
    if (len > std::numeric_limits<uint64_t>::max() - at) {
      framing.emplace(KesuError::decode("decode_updates: block length overflow"));
      break;
    }
    if (at + len > body.size()) {
      framing.emplace(KesuError::decode("decode_updates: truncated block payload"));
      break;
    }
    const ByteView block = body.subspan(at, size_t(len));
    at += size_t(len);
    // A record that does not split is left to the decoder, which reports it.
    if (auto eb = parse_encoded_block(block); eb.ok()) {
      // A block of history vv holds whole adds nothing: it is decoded on
      // its own, so that damage in it is still refused (a peer that sends
      // broken blocks is told), and its changes are dropped at once rather
      // than cut away below with the others.
      if (vv.size() != 0)
        if (auto span = block_id_span(*eb); span && span->counter.end <= vv.get(span->peer)) {
          blocks.push_back({block, true});
          continue;
        }
      // The header holds a length of at least a byte for every change but
      // the last: a count its bytes cannot back gets no room.
      declared += std::min<size_t>(eb->change_count, eb->header.size() + 1);
    }
    blocks.push_back({block, false});
    ++new_blocks;
  }
  std::vector<Change> out;
  std::vector<Change> known;  // the changes of a block vv holds whole, dropped
  out.reserve(declared);
  if (side) {
    side->ops.clear();
    side->starts.clear();
    // The side list pays off for many small changes (a block holds a
    // bounded size, so its changes are small when they are many); a few
    // large ones gain nothing by it, and their ops would move once more.
    if (declared < kSideOpsChangesPerBlock * new_blocks) side = nullptr;
  }
  if (side) {
    side->ops.reserve(declared);
    side->starts.reserve(declared);
  }
  // Whether the list is in Lamport order so far, told while each block's
  // changes are at hand: a list of one peer's blocks mostly is, and is then
  // not walked again.
  bool in_order = true;
  bool single = true;  // every change so far of the first one's peer
  for (const auto& [block, held] : blocks) {
    if (held) {
      known.clear();
      if (auto r = decode_change_block_into(block, nullptr, arena, known, nullptr); !r.ok())
        return Err(std::move(r).error());
      continue;
    }
    // Every block's changes are decoded straight into the one list.
    const size_t first = out.size();
    if (auto r = decode_change_block_into(block, nullptr, arena, out, side); !r.ok())
      return Err(std::move(r).error());
    // What vv lacks is kept in place: a change moves only when one before
    // it was dropped. A block's changes are all of its peer, in counter
    // order: vv is asked once, and a block that starts at or after what vv
    // holds keeps every change.
    if (out.size() == first) continue;
    const Counter known = vv.get(out[first].id.peer);
    if (out[first].id.counter < known) {
      // Cutting needs the ops in their changes: this block's go back there.
      if (side) {
        for (size_t i = first; i < out.size(); ++i) side->move_into(i, out[i].ops);
        side->ops.erase(side->ops.begin() + ptrdiff_t(side->starts[first]), side->ops.end());
        std::fill(side->starts.begin() + ptrdiff_t(first), side->starts.end(), side->ops.size());
      }
      size_t kept = first;
      for (size_t i = first; i < out.size(); ++i) {
        Change& c = out[i];
        if (c.id.counter < known && !trim_known_prefix(c, known)) continue;
        if (kept != i) out[kept] = std::move(c);
        ++kept;
      }
      out.erase(out.begin() + ptrdiff_t(kept), out.end());
      // And what is left of them goes back beside them.
      if (side) {
        side->starts.resize(out.size());
        for (size_t i = first; i < out.size(); ++i) {
          side->starts[i] = side->ops.size();
          for (Op& op : out[i].ops) side->ops.push_back(std::move(op));
          out[i].ops = {};
        }
      }
    }
    if (out.size() > first && out[first].id.peer != out.front().id.peer) single = false;
    if (in_order)
      for (size_t i = first == 0 ? 1 : first; i < out.size(); ++i)
        if (out[i].lamport < out[i - 1].lamport) {
          in_order = false;
          break;
        }
  }
  if (framing) return Err(std::move(*framing));
  if (!in_order) {
    // The ops follow their changes through the sort.
    if (side) side->move_all_into(out);
    sort_by_lamport(out);
  }
  if (one_peer) *one_peer = single;
  return out;
}

KesuResult<std::vector<Change>> decode_oplog(const ExportHeader& header, const VersionVector& vv,
                                             SharedArena& arena, bool* one_peer, DecodedOps* side) {
  if (one_peer) *one_peer = false;
  if (side) {
    side->ops.clear();
    side->starts.clear();
  }
  switch (header.mode) {
    case EncodeMode::OutdatedRle:
    case EncodeMode::OutdatedSnapshot:
      return Err(KesuError::of(KesuErrorKind::ImportUnsupportedEncodingMode));
    case EncodeMode::FastUpdates:
      return decode_updates(header.body, vv, arena, one_peer, side);
    case EncodeMode::FastSnapshot:
      break;
    case EncodeMode::Auto:
      return Err(KesuError::decode("Invalid import mode `Auto` in encoded blob"));
  }
  ByteView body = header.body;
  if (body.size() < 4) return Err(KesuError::decode("decode_oplog: missing length prefix"));
  const uint32_t n = get_u32_le(body, 0);
  if (n > body.size() - 4) return Err(KesuError::decode("decode_oplog: invalid oplog length"));
  ChangeStore store(arena, std::make_shared<std::atomic<int64_t>>(0));
  if (auto r = store.import_all(SharedBytes::copy_of(body.subspan(4, n))); !r.ok())
    return Err(std::move(r).error());
  std::vector<Change> out;
  store.visit_all_changes([&](const Change& c) {
    if (auto kept = cut_to_unknown(c, vv)) out.push_back(std::move(*kept));
  });
  sort_by_lamport(out);
  return out;
}

}  // namespace kesu
