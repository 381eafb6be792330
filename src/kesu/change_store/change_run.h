// ChangeRun: a read-only view of consecutive changes handed to the block
// encoder, either as an array of changes or as an array of pointers to
// changes kept elsewhere (so that an exporter need not copy the changes it
// takes from the store).
#pragma once

#include <cstddef>
#include <vector>

#include "kesu/change/change.h"

namespace kesu {

class ChangeRun {
 public:
  // The views live as long as the vector and its changes are unchanged.
  ChangeRun(const std::vector<Change>& v)  // NOLINT: implicit by design
      : items_(v.data()), size_(v.size()) {}
  ChangeRun(const std::vector<const Change*>& v)  // NOLINT: implicit by design
      : ptrs_(v.data()), size_(v.size()) {}
  ChangeRun(const ChangeRun&) = default;
  ChangeRun& operator=(const ChangeRun&) = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Change& operator[](size_t i) const { return items_ ? items_[i] : *ptrs_[i]; }
  // REQUIRES: !empty().
  const Change& front() const { return (*this)[0]; }
  const Change& back() const { return (*this)[size_ - 1]; }
  // The changes [from, to). REQUIRES: from <= to <= size().
  ChangeRun part(size_t from, size_t to) const {
    ChangeRun r = *this;
    if (items_) r.items_ = items_ + from;
    if (ptrs_) r.ptrs_ = ptrs_ + from;
    r.size_ = to - from;
    return r;
  }

 private:
  const Change* items_ = nullptr;
  const Change* const* ptrs_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kesu
