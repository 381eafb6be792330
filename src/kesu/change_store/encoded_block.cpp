#include "kesu/change_store/encoded_block.h"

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

void write_encoded_block(const EncodedBlock& b, Bytes& out) {
  for (uint32_t v :
       {b.counter_start, b.counter_span, b.lamport_start, b.lamport_span, b.change_count})
    write_uvarint32(out, v);
  for (ByteView v :
       {b.header, b.change_meta, b.cids, b.keys, b.positions, b.ops, b.delete_id_starts, b.values})
    write_bytes(out, v);
}

}  // namespace kesu
