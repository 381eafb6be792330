// SharedBuffer: a handle on a reference-counted byte buffer, one pointer wide.
//
// Every run of text the document state holds views its bytes through a
// handle, and after edits at scattered places there is one run per
// character; a std::shared_ptr would take two pointers in each of them. The
// count lives beside the bytes instead, and copies of a handle across
// threads are safe as with std::shared_ptr.
//
// The bytes are reached mutably: the text arena appends to the buffer it
// owns, within a capacity reserved up front, so bytes already viewed never
// move. Everyone else only reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "util/bytes.h"

namespace kesu {

class SharedBuffer {
 public:
  SharedBuffer() = default;
  // A new empty buffer with room for `capacity` bytes.
  static SharedBuffer with_capacity(size_t capacity) {
    SharedBuffer s(new Block);
    s.block_->bytes.reserve(capacity);
    return s;
  }
  // A new buffer holding a copy of `b`.
  static SharedBuffer copy_of(brenvik::ByteView b) {
    SharedBuffer s(new Block);
    s.block_->bytes.assign(b.begin(), b.end());
    return s;
  }

  SharedBuffer(const SharedBuffer& o) noexcept : block_(o.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedBuffer(SharedBuffer&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  SharedBuffer& operator=(const SharedBuffer& o) noexcept {
    SharedBuffer copy(o);
    std::swap(block_, copy.block_);
    return *this;
  }
  SharedBuffer& operator=(SharedBuffer&& o) noexcept {
    SharedBuffer taken(std::move(o));
    std::swap(block_, taken.block_);
    return *this;
  }
  ~SharedBuffer() {
    // The last holder frees the buffer; acquire/release orders every write
    // to the bytes before the deletion, as std::shared_ptr does.
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
  }

  explicit operator bool() const { return block_ != nullptr; }
  brenvik::Bytes& operator*() const { return block_->bytes; }
  brenvik::Bytes* operator->() const { return &block_->bytes; }
  // Same buffer (or both none).
  friend bool operator==(const SharedBuffer& a, const SharedBuffer& b) {
    return a.block_ == b.block_;
  }

 private:
  struct Block {
    std::atomic<size_t> refs{1};
    brenvik::Bytes bytes;
  };
  explicit SharedBuffer(Block* b) : block_(b) {}

  Block* block_ = nullptr;
};

}  // namespace kesu
