/*
 * Makes and reshapes views by changing 32-bit offsets into a shared buffer; only from_bytes copies
 * the viewed bytes into a new one.
 */
#include "kesu/common/bytes_slice.h"

namespace kesu {

BytesSlice BytesSlice::from_bytes(brenvik::ByteView b) {
  return from_shared(SharedBuffer::copy_of(b));
}

BytesSlice BytesSlice::from_shared(SharedBuffer buf) {
  // Offsets are 32-bit, so the length must fit before the cast below.
  if (buf->size() > UINT32_MAX) throw InternalError("BytesSlice buffer longer than 2^32-1 bytes");
  BytesSlice s;
  s.end_ = uint32_t(buf->size());
  s.data_ = std::move(buf);
  return s;
}

BytesSlice BytesSlice::slice(size_t from, size_t to) const {
  if (from > to || to > size()) throw InternalError("BytesSlice::slice out of range");
  BytesSlice s = *this;
  // Bounds count from this view's start: slice(2, 5) of [10, 20) is [12, 15).
  s.start_ = uint32_t(start_ + from);
  s.end_ = uint32_t(start_ + to);
  return s;
}

void BytesSlice::narrow(size_t from, size_t to) {
  if (from > to || to > size()) throw InternalError("BytesSlice::slice out of range");
  // The end goes first because it needs the old start; in the other order narrow(2, 5) of [10, 20)
  // would end at 17.
  end_ = uint32_t(start_ + to);
  start_ = uint32_t(start_ + from);
}

void BytesSlice::merge(const BytesSlice& next) {
  if (!can_merge(next)) throw InternalError("MergeFailed");
  end_ = next.end_;
}

std::string BytesSlice::debug() const {
  std::string s = "BytesSlice { data: [";
  auto b = bytes();
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(b[i]);
  }
  return s + "], start: " + std::to_string(start_) + ", end: " + std::to_string(end_) + " }";
}

}  // namespace kesu
