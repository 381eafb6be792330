#include "kesu/change_store/encoded_block.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "kesu/columnar/varint.h"

namespace kesu {

namespace {

// A block of up to a few kilobytes (what an import mostly carries) writes
// every integer and every length in at most three bytes: split without a
// reader. Nothing when a field needs more; the general reader below takes
// those, and every error.
std::optional<EncodedBlock> split_small_block(ByteView bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t at = 0;
  // Three LEB128 bytes hold 21 bits: no limit of the reader applies.
  auto number = [&](uint32_t& v) {
    uint32_t x = 0;
    for (unsigned i = 0; i < 3 && at < n; ++i) {
      const uint8_t c = p[at++];
      x |= uint32_t(c & 0x7F) << (7 * i);
      if (!(c & 0x80)) {
        v = x;
        return true;
      }
    }
    return false;
  };
  EncodedBlock b;
  for (uint32_t* f :
       {&b.counter_start, &b.counter_span, &b.lamport_start, &b.lamport_span, &b.change_count})
    if (!number(*f)) return std::nullopt;
  for (ByteView* f : {&b.header, &b.change_meta, &b.cids, &b.keys, &b.positions, &b.ops,
                      &b.delete_id_starts, &b.values}) {
    uint32_t len;
    if (!number(len) || len > n - at) return std::nullopt;
    *f = bytes.subspan(at, len);
    at += len;
  }
  return b;
}

}  // namespace

KesuResult<EncodedBlock> parse_encoded_block(ByteView bytes) {
  if (auto small = split_small_block(bytes)) return *small;
  ByteReader r(bytes);
  EncodedBlock b;
  auto fail = [](const SerdeError& e) {
    return brenvik::Err(KesuError::decode("Decode block error " + e.message()));
  };
  for (uint32_t* f :
       {&b.counter_start, &b.counter_span, &b.lamport_start, &b.lamport_span, &b.change_count}) {
    auto v = r.read_uvarint32();
    if (!v.ok()) return fail(v.error());
    *f = *v;
  }
  for (ByteView* f : {&b.header, &b.change_meta, &b.cids, &b.keys, &b.positions, &b.ops,
                      &b.delete_id_starts, &b.values}) {
    auto v = r.read_bytes();
    if (!v.ok()) return fail(v.error());
    *f = *v;
  }
  return b;
}

size_t encoded_block_size(const EncodedBlock& b) {
  // Most fields of a block are shorter than 128 bytes: one byte of length.
  auto number = [](uint64_t v) { return v < 0x80 ? 1 : uvarint_size(v); };
  auto counted = [&](ByteView v) { return number(v.size()) + v.size(); };
  return number(b.counter_start) + number(b.counter_span) + number(b.lamport_start) +
         number(b.lamport_span) + number(b.change_count) + counted(b.header) +
         counted(b.change_meta) + counted(b.cids) + counted(b.keys) + counted(b.positions) +
         counted(b.ops) + counted(b.delete_id_starts) + counted(b.values);
}

namespace {

// Fills the `size` bytes at p with the record (size: encoded_block_size).
void store_encoded_block(const EncodedBlock& b, uint8_t* p) {
  auto number = [&p](uint32_t v) { p = brenvik::leb128_store_unsigned(p, v); };
  auto counted = [&p](ByteView v) {
    p = brenvik::leb128_store_unsigned(p, uint64_t(v.size()));
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    p += v.size();
  };
  number(b.counter_start);
  number(b.counter_span);
  number(b.lamport_start);
  number(b.lamport_span);
  number(b.change_count);
  counted(b.header);
  counted(b.change_meta);
  counted(b.cids);
  counted(b.keys);
  counted(b.positions);
  counted(b.ops);
  counted(b.delete_id_starts);
  counted(b.values);
}

}  // namespace

void write_encoded_block(const EncodedBlock& b, Bytes& out) {
  // Sized once and filled in place: the record is written for every block
  // an exchange sends, most of them a few hundred bytes.
  const size_t at = out.size();
  out.resize(at + encoded_block_size(b));
  store_encoded_block(b, out.data() + at);
}

void write_encoded_block_record(const EncodedBlock& b, Bytes& out) {
  const size_t size = encoded_block_size(b);
  const size_t at = out.size(), need = at + uvarint_size(size) + size;
  // Many records go into one body: it grows by doubling, not record by record.
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  out.resize(need);
  store_encoded_block(b, brenvik::leb128_store_unsigned(out.data() + at, uint64_t(size)));
}

}  // namespace kesu
