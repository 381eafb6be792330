#include "transport/inbound_queue.h"

#include <algorithm>

#include "util/log.h"

namespace brenvik {

namespace {

constexpr std::string_view kInboundLogTarget = "brenvik_protocol_transport::common";

// A flooding peer must not flood the log as well.
LogRateLimiter& full_queue_limiter() {
  static LogRateLimiter limiter(system_clock(), std::chrono::seconds(10), 1);
  return limiter;
}

}  // namespace

InboundQueue::InboundQueue(size_t max_messages, size_t max_bytes)
    : max_messages_(max_messages), max_bytes_(max_bytes) {}

bool InboundQueue::push(Message&& message, size_t frame_bytes) {
  uint64_t dropped = 0;
  {
    auto s = lock_or_recover(state_);
    if (s->count < max_messages_ && frame_bytes <= max_bytes_ - s->bytes) {
      if (s->count == s->ring.size()) {
        // Full ring: a larger one, with the queued messages in order from
        // its first slot.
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
      slot.bytes = frame_bytes;
      s->bytes += frame_bytes;
      ++s->count;
      queued_.store(s->count, std::memory_order_release);
      return true;
    }
    dropped = ++s->dropped_full;
  }
  if (log_enabled(LogLevel::Warn) && full_queue_limiter().check("inbound-full").allowed) {
    BRENVIK_LOG(LogLevel::Warn, kInboundLogTarget,
                {"message", "Inbound queue full, dropping message"}, {"dropped_total", dropped});
  }
  return false;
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
  s->bytes -= front.bytes;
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
  s->bytes = 0;
  queued_.store(0, std::memory_order_release);
  release_if_large(*s);
  return out;
}

size_t InboundQueue::size() const {
  return lock_or_recover(state_)->count;
}

uint64_t InboundQueue::dropped_full() const {
  return lock_or_recover(state_)->dropped_full;
}

uint64_t InboundQueue::dropped_malformed() const {
  return lock_or_recover(state_)->dropped_malformed;
}

void InboundQueue::count_malformed() {
  ++lock_or_recover(state_)->dropped_malformed;
}

}  // namespace brenvik
