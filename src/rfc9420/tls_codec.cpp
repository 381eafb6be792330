/*
 * Encodes and decodes the integers and length-prefixed vectors of the TLS wire format. The writer
 * emits a vector's body first and puts the length header in front once the size is known. The
 * reader moves pos_ towards end_, the limit of the innermost open vector. Its first failure
 * sticks: later reads return zero or empty without advancing, so a caller can decode several
 * fields and check for an error once.
 */
#include "rfc9420/tls_codec.h"

namespace brenvik::rfc9420 {

std::string_view tls_error_message(TlsError e) {
  switch (e) {
    case TlsError::Truncated:
      return "input ends inside a value";
    case TlsError::InvalidVarint:
      return "length header uses the reserved prefix";
    case TlsError::NonMinimalVarint:
      return "length header is not minimally encoded";
    case TlsError::InvalidOptional:
      return "optional presence octet is neither 0 nor 1";
    case TlsError::UnknownSelector:
      return "unknown or unsupported select value";
    case TlsError::InvalidConstant:
      return "fixed field has an unexpected value";
    case TlsError::EmptyElement:
      return "vector element occupies no bytes";
    case TlsError::TrailingBytes:
      return "trailing bytes after the value";
    case TlsError::VectorOverrun:
      return "vector length exceeds the remaining input";
  }
  return "unknown TLS codec error";
}

// The top two bits of the first byte hold the base-2 logarithm of the header size, the rest the
// value, big-endian. 300 (0x012C) becomes 0x41 0x2C.
size_t tls_varint_header(uint64_t v, uint8_t (&out)[4]) {
  if (v < 0x40) {
    out[0] = uint8_t(v);
    return 1;
  }
  if (v < 0x4000) {
    out[0] = uint8_t(0x40 | (v >> 8));
    out[1] = uint8_t(v);
    return 2;
  }
  if (v <= kTlsMaxVarint) {
    out[0] = uint8_t(0x80 | (v >> 24));
    out[1] = uint8_t(v >> 16);
    out[2] = uint8_t(v >> 8);
    out[3] = uint8_t(v);
    return 4;
  }
  throw std::logic_error("vector longer than a variable-size header can carry");
}

void tls_put_varint(Bytes& out, uint64_t v) {
  if (v < 0x40) {
    out.push_back(uint8_t(v));  // most lengths
    return;
  }
  uint8_t hdr[4];
  out.insert(out.end(), hdr, hdr + tls_varint_header(v, hdr));
}

// Finish nested vectors innermost first: the outer length must count the inner headers, and each
// insertion shifts every byte from start onwards.
void TlsWriter::end_vector(size_t start) {
  uint8_t hdr[4];
  const size_t n = tls_varint_header(out_.size() - start, hdr);
  out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), hdr, hdr + n);
}

uint8_t TlsReader::u8() {
  if (error_) return 0;
  // pos_ never passes end_, so the subtraction cannot wrap.
  if (end_ - pos_ < 1) {
    fail(TlsError::Truncated);
    return 0;
  }
  return in_[pos_++];
}

uint16_t TlsReader::u16() {
  if (error_) return 0;
  if (end_ - pos_ < 2) {
    fail(TlsError::Truncated);
    return 0;
  }
  uint16_t v = load_u16_be(in_.data() + pos_);
  pos_ += 2;
  return v;
}

uint32_t TlsReader::u32() {
  if (error_) return 0;
  if (end_ - pos_ < 4) {
    fail(TlsError::Truncated);
    return 0;
  }
  uint32_t v = load_u32_be(in_.data() + pos_);
  pos_ += 4;
  return v;
}

uint64_t TlsReader::u64() {
  if (error_) return 0;
  if (end_ - pos_ < 8) {
    fail(TlsError::Truncated);
    return 0;
  }
  uint64_t v = load_u64_be(in_.data() + pos_);
  pos_ += 8;
  return v;
}

// The result points into the input rather than copying it, so it must not outlive that buffer.
ByteView TlsReader::raw(size_t n) {
  if (error_) return {};
  if (end_ - pos_ < n) {
    fail(TlsError::Truncated);
    return {};
  }
  ByteView v = in_.subspan(pos_, n);
  pos_ += n;
  return v;
}

uint64_t TlsReader::varint() {
  uint8_t first = u8();
  if (error_) return 0;
  uint8_t prefix = first >> 6;
  if (prefix == 3) {
    fail(TlsError::InvalidVarint);
    return 0;
  }
  size_t len = size_t{1} << prefix;
  uint64_t v = first & 0x3f;
  ByteView rest = raw(len - 1);
  if (error_) return 0;
  for (uint8_t b : rest) v = (v << 8) | b;
  // Minimal encoding: the value must not fit the next shorter form.
  if (prefix >= 1 && v < (uint64_t{1} << (8 * (len / 2) - 2))) {
    // The bound is 64 for two bytes and 16384 for four: 0x40 0x05 decodes to 5, which fits one
    // byte, and is refused.
    fail(TlsError::NonMinimalVarint);
    return 0;
  }
  return v;
}

void TlsReader::opaque(Bytes& out) {
  uint64_t len = varint();
  if (error_) return;
  // Compared at 64 bits, before the narrowing cast. On failure out keeps its old contents.
  if (len > end_ - pos_) {
    fail(TlsError::VectorOverrun);
    return;
  }
  ByteView b = raw(static_cast<size_t>(len));
  out.assign(b.begin(), b.end());
}

// Narrows reading to the next n bytes and returns the previous end, which the caller needs to
// restore the outer limit afterwards.
std::optional<size_t> TlsReader::push_limit(uint64_t n) {
  if (error_) return std::nullopt;
  if (n > end_ - pos_) {
    fail(TlsError::VectorOverrun);
    return std::nullopt;
  }
  size_t outer = end_;
  end_ = pos_ + static_cast<size_t>(n);
  return outer;
}

}  // namespace brenvik::rfc9420
