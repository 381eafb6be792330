// BytesSlice: a view [start, end) into a reference-counted byte buffer whose
// viewed bytes never change. Slicing and joining never copy bytes; the
// buffer lives as long as its last view.
#pragma once

#include <cstdint>
#include <string>

#include "kesu/common/internal_error.h"
#include "kesu/common/shared_buffer.h"
#include "util/bytes.h"

namespace kesu {

class BytesSlice {
 public:
  // An empty view of no buffer: made on every edit, so it allocates nothing.
  BytesSlice() = default;
  // Copies the bytes into a new buffer and views all of it.
  static BytesSlice from_bytes(brenvik::ByteView b);
  // Views the whole of an existing shared buffer (lengths above 2^32-1 throw).
  static BytesSlice from_shared(SharedBuffer buf);
  // Views [from, to) of a shared buffer (checked as slice() checks). Inline:
  // every typed character's text is viewed through here.
  static BytesSlice from_shared(SharedBuffer buf, size_t from, size_t to) {
    if (buf->size() > UINT32_MAX) throw InternalError("BytesSlice buffer longer than 2^32-1 bytes");
    if (from > to || to > buf->size()) throw InternalError("BytesSlice::slice out of range");
    BytesSlice s;
    s.data_ = std::move(buf);
    s.start_ = uint32_t(from);
    s.end_ = uint32_t(to);
    return s;
  }

  uint32_t start() const { return start_; }
  uint32_t end() const { return end_; }
  size_t size() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }
  // Reads the buffer's start only, never its length: the text arena may be
  // appending to the same buffer meanwhile, past every byte already viewed.
  brenvik::ByteView bytes() const {
    if (!data_) return {};
    return brenvik::ByteView(data_->data() + start_, end_ - start_);
  }
  bool same_buffer(const BytesSlice& o) const { return data_ == o.data_; }

  // [start + from, start + to); requires from <= to <= size(), else throws
  // InternalError.
  BytesSlice slice(size_t from, size_t to) const;
  // slice(from, to) in place: the view keeps its buffer reference, so no
  // count changes. Same checks as slice().
  void narrow(size_t from, size_t to);
  // True when both share one buffer and this one ends where `next` starts.
  bool can_merge(const BytesSlice& next) const { return same_buffer(next) && end_ == next.start_; }
  // Takes next's end; throws InternalError("MergeFailed") when !can_merge.
  void merge(const BytesSlice& next);

  // BytesSlice { data: [..], start: s, end: e }
  std::string debug() const;

 private:
  SharedBuffer data_;
  uint32_t start_ = 0;
  uint32_t end_ = 0;
};

}  // namespace kesu
