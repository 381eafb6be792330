/*
 * Holds the parts of the compact serializer that the header leaves out of line: error texts, wide
 * varints, doubles and the slower read paths. Writers append to the caller's buffer. Readers
 * advance the shared cursor pos_ over data_, and the header's inline readers fall back to the slow
 * versions here when their short path does not apply. Failures come back as a SerdeError value, so
 * callers must test the result before using it.
 */
#include "kesu/columnar/varint.h"

namespace kesu {

namespace {
const char* kind_description(SerdeErrorKind k) {
  switch (k) {
    case SerdeErrorKind::UnexpectedEnd:
      return "unexpected end of input";
    case SerdeErrorKind::BadVarint:
      return "malformed or overflowing varint";
    case SerdeErrorKind::BadBool:
      return "invalid boolean byte";
    case SerdeErrorKind::BadOption:
      return "invalid option tag";
    case SerdeErrorKind::BadUtf8:
      return "invalid UTF-8";
    case SerdeErrorKind::CustomSerialize:
      return "serialization failed";
    case SerdeErrorKind::CustomDeserialize:
      return "deserialization failed";
  }
  // Reached only when the value matches no enumerator, for example after a cast from an integer.
  return "unknown error";
}
const char* kind_name(SerdeErrorKind k) {
  switch (k) {
    case SerdeErrorKind::UnexpectedEnd:
      return "UnexpectedEnd";
    case SerdeErrorKind::BadVarint:
      return "BadVarint";
    case SerdeErrorKind::BadBool:
      return "BadBool";
    case SerdeErrorKind::BadOption:
      return "BadOption";
    case SerdeErrorKind::BadUtf8:
      return "BadUtf8";
    case SerdeErrorKind::CustomSerialize:
      return "CustomSerialize";
    case SerdeErrorKind::CustomDeserialize:
      return "CustomDeserialize";
  }
  return "Unknown";
}
}  // namespace

std::string SerdeError::message() const {
  std::string s = kind_description(kind);
  if (!detail.empty()) s += ": " + detail;
  return s;
}

std::string SerdeError::debug() const {
  std::string s = kind_name(kind);
  if (!detail.empty()) s += "(\"" + detail + "\")";
  return s;
}

void write_uvarint128_wide(Bytes& out, u128 v) {
  // A 128-bit value needs at most 19 groups of seven bits: 18 groups cover 126 bits and the last
  // holds the other two.
  uint8_t buf[19];
  out.insert(out.end(), buf, brenvik::leb128_store_unsigned(buf, v));
}

void write_f64_le(Bytes& out, double v) {
  uint64_t bits;
  // Copying the bits avoids an aliasing violation and keeps the exact pattern: 1.0 becomes
  // 0x3FF0000000000000, written here as six 00 bytes, then F0 3F.
  std::memcpy(&bits, &v, 8);
  brenvik::put_u64_le(out, bits);
}

void write_f64_be(Bytes& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  brenvik::put_u64_be(out, bits);
}

// A 200-byte input is prefixed with C8 01. The view must not point into out, because appending the
// length may reallocate that buffer.
void write_bytes(Bytes& out, ByteView b) {
  write_uvarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

SerdeResult<uint64_t> ByteReader::read_uvarint_slow() {
  auto r = brenvik::leb128_get_u64(data_, pos_);
  if (r.ok()) return *r;
  return Err(SerdeError(r.error() == brenvik::CodecError::Truncated ? SerdeErrorKind::UnexpectedEnd
                                                                    : SerdeErrorKind::BadVarint));
}

SerdeResult<uint32_t> ByteReader::read_uvarint32_slow() {
  uint32_t result = 0;
  for (unsigned i = 0; i < 5; ++i) {
    if (pos_ >= data_.size()) return Err(SerdeError(SerdeErrorKind::UnexpectedEnd));
    uint8_t byte = data_[pos_++];
    // Four bytes have supplied 28 bits, so the fifth may add only four. The limit also rejects a
    // set bit 7, which would ask for a sixth byte.
    if (i == 4 && byte > 0x0F) return Err(SerdeError(SerdeErrorKind::BadVarint));
    // Groups arrive lowest first: AC 02 gives 0x2C + (2 << 7) = 300.
    result |= uint32_t(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return result;
  }
  return Err(SerdeError(SerdeErrorKind::BadVarint));  // unreachable: byte 4 is checked
}

SerdeResult<u128> ByteReader::read_uvarint128() {
  u128 result = 0;
  for (unsigned i = 0; i < 19; ++i) {
    if (pos_ >= data_.size()) return Err(SerdeError(SerdeErrorKind::UnexpectedEnd));
    uint8_t byte = data_[pos_++];
    if (i == 18 && byte > 0x03) return Err(SerdeError(SerdeErrorKind::BadVarint));
    // Widening before the shift matters, since the shift count reaches 126.
    result |= u128(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return result;
  }
  return Err(SerdeError(SerdeErrorKind::BadVarint));
}

SerdeResult<int32_t> ByteReader::read_ivarint32() {
  auto r = read_uvarint32();
  if (!r.ok()) return Err(std::move(r).error());
  // Zigzag keeps the sign in bit 0: 3 becomes 1 ^ -1 = -2, and 4 becomes 2.
  return unzigzag32(*r);
}

SerdeResult<i128> ByteReader::read_ivarint128_slow() {
  auto r = read_uvarint128();
  if (!r.ok()) return Err(std::move(r).error());
  return unzigzag128(*r);
}

SerdeResult<int64_t> ByteReader::read_sleb128_slow() {
  size_t start = pos_;
  auto r = brenvik::leb128_get_i64(data_, pos_);
  if (r.ok()) return *r;
  if (r.error() == brenvik::CodecError::Truncated)
    return Err(SerdeError(SerdeErrorKind::UnexpectedEnd));
  // Skip the bytes that still carry bit 7 and the one that ends them, so the
  // cursor sits after the malformed number.
  pos_ = start;
  while (pos_ < data_.size() && (data_[pos_] & 0x80)) ++pos_;
  // Steps over the byte that ended the scan; the check keeps the cursor from passing the end of
  // the input.
  if (pos_ < data_.size()) ++pos_;
  return Err(SerdeError(SerdeErrorKind::BadVarint,
                        "The number being read is larger than can be represented"));
}

SerdeResult<double> ByteReader::read_f64_le() {
  // Must come before the load, which takes eight bytes straight from the pointer.
  if (remaining() < 8) return Err(SerdeError(SerdeErrorKind::UnexpectedEnd));
  uint64_t bits = brenvik::load_u64_le(data_.data() + pos_);
  pos_ += 8;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

SerdeResult<double> ByteReader::read_f64_be() {
  if (remaining() < 8) return Err(SerdeError(SerdeErrorKind::UnexpectedEnd));
  uint64_t bits = brenvik::load_u64_be(data_.data() + pos_);
  pos_ += 8;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// Also handles a one-byte length that exceeds the input: 05 followed by three bytes is read again
// here and ends as UnexpectedEnd.
SerdeResult<ByteView> ByteReader::read_bytes_slow() {
  auto n = read_uvarint();
  if (!n.ok()) return Err(std::move(n).error());
  // Compared at full 64-bit width, before the cast to size_t could shorten a huge length.
  if (*n > remaining()) return Err(SerdeError(SerdeErrorKind::UnexpectedEnd));
  return read_raw(size_t(*n));
}

}  // namespace kesu
