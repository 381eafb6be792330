#include "kesu/columnar/delta_of_delta.h"

#include <algorithm>

#include "util/leb128.h"

namespace kesu {

void DeltaOfDeltaEncoder::write_bits(uint64_t w, unsigned k) {
  if (k == 0) return;
  if (k < 64) w &= (uint64_t(1) << k) - 1;
  if (used_ == 64) {
    words_.push_back(k == 64 ? w : w << (64 - k));
    used_ = k;
  } else if (used_ + k <= 64) {
    unsigned shift = 64 - used_ - k;
    words_.back() |= w << shift;
    used_ += k;
  } else {
    unsigned first = 64 - used_;  // bits that still fit in the last word
    unsigned rest = k - first;
    words_.back() |= w >> rest;
    words_.push_back(w << (64 - rest));
    used_ = rest;
  }
}

ColumnarResult<bool> DeltaOfDeltaEncoder::append(int64_t v) {
  if (!first_) {
    first_ = v;
    prev_ = v;
    return true;
  }
  int64_t delta, dod;
  if (__builtin_sub_overflow(v, prev_, &delta))
    return Err(ColumnarError::rle_encode("delta overflow 64 bits"));
  if (__builtin_sub_overflow(delta, prev_delta_, &dod))
    return Err(ColumnarError::rle_encode("delta of delta overflow 64 bits"));
  prev_ = v;
  prev_delta_ = delta;
  put_delta_of_delta_code(dod, [this](uint64_t w, unsigned k) { write_bits(w, k); });
  wrote_ = true;
  return true;
}

Bytes DeltaOfDeltaEncoder::finish() {
  Bytes out;
  // Tag, first value, last-bits byte, then the words.
  out.reserve(12 + 8 * words_.size());
  finish_into(out);
  return out;
}

void DeltaOfDeltaEncoder::finish_into(Bytes& out) {
  // Tag, first value, last-bits byte, then the words, written into room for
  // the longest form: the few bytes of a column of a small block on the
  // stack and then appended, a longer column in place and cut to size.
  uint8_t small[12 + 8 * 4];
  const size_t most = 12 + 8 * words_.size();
  const size_t at = out.size();
  if (most > sizeof small) out.resize(at + most);
  uint8_t* const start = most > sizeof small ? out.data() + at : small;
  uint8_t* p = start;
  if (first_) {
    *p++ = 1;
    p = brenvik::leb128_store_unsigned(p, brenvik::zigzag_encode(*first_));
  } else {
    *p++ = 0;
  }
  uint8_t last_bits = uint8_t(used_ % 8);
  if (last_bits == 0 && wrote_) last_bits = 8;
  if (!wrote_) last_bits = 0;
  *p++ = last_bits;
  for (size_t i = 0; i + 1 < words_.size(); ++i)
    for (int b = 56; b >= 0; b -= 8) *p++ = uint8_t(words_[i] >> b);
  uint64_t last = words_.back();
  for (unsigned b = 0; b < (used_ + 7) / 8; ++b) *p++ = uint8_t(last >> (56 - 8 * b));
  if (start == small)
    out.insert(out.end(), small, p);
  else
    out.resize(at + size_t(p - start));
  // Back to a new encoder, keeping the words' storage.
  first_.reset();
  prev_ = 0;
  prev_delta_ = 0;
  words_.assign(1, 0);
  used_ = 0;
  wrote_ = false;
}

ColumnarResult<Bytes> encode_delta_of_delta(const std::vector<int64_t>& values) {
  DeltaOfDeltaEncoder e;
  for (int64_t v : values) {
    auto r = e.append(v);
    if (!r.ok()) return Err(std::move(r).error());
  }
  return e.finish();
}

ColumnarResult<DeltaOfDeltaDecoder> DeltaOfDeltaDecoder::open(ByteView bytes) {
  DeltaOfDeltaDecoder d;
  // The usual column opens with a tag, a first value of at most nine bytes
  // (63 bits, which every reader takes alike) or none, and a valid
  // last-bits byte: taken straight from the bytes. Anything else is read
  // below, with its errors.
  size_t head = 0;
  uint64_t first = 0;
  if (bytes.size() >= 2 && bytes[0] == 0) {
    head = 2;
  } else if (bytes.size() >= 3 && bytes[0] == 1) {
    size_t pos = 1;
    if (auto v = brenvik::leb128_read_u64(bytes, pos); v.ok() && pos <= 10 && pos < bytes.size()) {
      first = v.value();
      head = pos + 1;
    }
  }
  if (head && bytes[head - 1] <= 8) {
    if (bytes[0] == 1) d.first_ = brenvik::zigzag_decode(first);
    d.data_ = bytes.subspan(head);
    d.total_bits_ = int64_t(d.data_.size()) * 8 + int64_t(bytes[head - 1]) - 8;
    return d;
  }
  ByteReader r(bytes);
  auto tag = r.read_option_tag();
  if (!tag.ok()) return Err(ColumnarError::serialize(std::move(tag).error()));
  if (*tag) {
    auto first = r.read_ivarint();
    if (!first.ok()) return Err(ColumnarError::serialize(std::move(first).error()));
    d.first_ = *first;
  }
  auto last_bits = r.read_u8();
  if (!last_bits.ok()) return Err(ColumnarError::rle_decode("Invalid DeltaOfDelta input"));
  if (*last_bits > 8)
    return Err(ColumnarError::rle_decode("Invalid DeltaOfDelta input: last bits " +
                                         std::to_string(unsigned(*last_bits)) + " above 8"));
  d.data_ = r.rest();
  d.total_bits_ = int64_t(d.data_.size()) * 8 + int64_t(*last_bits) - 8;
  return d;
}

ColumnarResult<std::optional<int64_t>> DeltaOfDeltaDecoder::next() {
  int64_t v;
  switch (next_raw(v)) {
    case Step::Value:
      return std::optional<int64_t>(v);
    case Step::End:
      return std::optional<int64_t>();
    case Step::Error:
      return Err(stream_error());
  }
  return Err(stream_error());
}

}  // namespace kesu
