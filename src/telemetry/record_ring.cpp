#include "telemetry/record_ring.h"

#include <utility>

namespace brenvik::telemetry {

void RecordRing::grow() {
  std::vector<QueuedRecord> bigger(slots_.empty() ? 64 : slots_.size() * 2);
  for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[slot(i)]);
  slots_ = std::move(bigger);
  head_ = 0;
}

void RecordRing::push_back(QueuedRecord r) {
  if (size_ == slots_.size()) grow();
  slots_[slot(size_)] = std::move(r);
  ++size_;
}

void RecordRing::push_front(QueuedRecord r) {
  if (size_ == slots_.size()) grow();
  head_ = (head_ + slots_.size() - 1) % slots_.size();
  slots_[head_] = std::move(r);
  ++size_;
}

void RecordRing::pop_front() {
  // The slot keeps its storage for the next record; only the body's own
  // heap parts (reason texts, score lists) go now.
  slots_[head_].body = RecordBody{};
  head_ = (head_ + 1) % slots_.size();
  --size_;
}

std::vector<QueuedRecord> RecordRing::take_all() {
  std::vector<QueuedRecord> out;
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) out.push_back(std::move(slots_[slot(i)]));
  head_ = 0;
  size_ = 0;
  return out;
}

}  // namespace brenvik::telemetry
