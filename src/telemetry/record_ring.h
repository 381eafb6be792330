// The pipe's record buffer: a ring of queued records that reuses its slots,
// so that recording an event under the buffer mutex never allocates once the
// ring has grown to its working size (a deque of records allocated and freed
// a block every few records at the bound). Grows by doubling; never shrinks.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <vector>

#include "telemetry/record.h"

namespace brenvik::telemetry {

class RecordRing {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push_back(QueuedRecord r);
  void push_front(QueuedRecord r);
  // REQUIRES: !empty().
  void pop_front();
  // Every record, oldest first; the ring is empty afterwards and keeps its
  // slots.
  std::vector<QueuedRecord> take_all();

 private:
  size_t slot(size_t i) const { return (head_ + i) % slots_.size(); }
  void grow();

  std::vector<QueuedRecord> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace brenvik::telemetry
