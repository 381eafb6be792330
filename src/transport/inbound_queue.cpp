#include "transport/inbound_queue.h"

#include <algorithm>

namespace brenvik {

void InboundQueue::push(Message&& message) {
  auto s = lock_or_recover(state_);
  if (s->count == s->ring.size()) {
    // Full ring: a larger one, with the queued messages in order from its
    // first slot.
    std::vector<Entry> grown;
    grown.reserve(std::max<size_t>(4, 2 * s->ring.size()));
    for (size_t i = 0; i < s->count; ++i)
      grown.push_back(std::move(s->ring[(s->head + i) % s->ring.size()]));
    grown.resize(grown.capacity());
    s->ring = std::move(grown);
    s->head = 0;
  }
  Entry& slot = s->ring[(s->head + s->count) % s->ring.size()];
  slot.message = std::move(message);
  ++s->count;
  queued_.store(s->count, std::memory_order_release);
}

void InboundQueue::release_if_large(State& s) {
  if (s.count == 0 && s.ring.size() > kKeptSlots) {
    s.ring = {};
    s.head = 0;
  }
}

std::optional<Message> InboundQueue::pop() {
  if (queued_.load(std::memory_order_acquire) == 0) return std::nullopt;
  auto s = lock_or_recover(state_);
  if (s->count == 0) return std::nullopt;
  Entry& front = s->ring[s->head];
  s->head = (s->head + 1) % s->ring.size();
  --s->count;
  queued_.store(s->count, std::memory_order_release);
  // Moved straight into the result; the slot keeps the moved-from message
  // (the ring is released only once the message has left it).
  std::optional<Message> out(std::move(front.message));
  release_if_large(*s);
  return out;
}

std::vector<Message> InboundQueue::drain() {
  auto s = lock_or_recover(state_);
  std::vector<Message> out;
  out.reserve(s->count);
  for (size_t i = 0; i < s->count; ++i)
    out.push_back(std::move(s->ring[(s->head + i) % s->ring.size()].message));
  s->head = 0;
  s->count = 0;
  queued_.store(0, std::memory_order_release);
  release_if_large(*s);
  return out;
}

size_t InboundQueue::size() const {
  return lock_or_recover(state_)->count;
}

uint64_t InboundQueue::dropped_malformed() const {
  return lock_or_recover(state_)->dropped_malformed;
}

void InboundQueue::count_malformed() {
  ++lock_or_recover(state_)->dropped_malformed;
}

}  // namespace brenvik
