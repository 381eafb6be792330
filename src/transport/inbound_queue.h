// The inbound queue of one transport: decoded messages waiting for
// Transport::receive. Peers decide how much arrives, so the queue is bounded
// both in messages and in the received bytes they came from; what does not
// fit is dropped and counted instead of growing memory without limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "message_model/message.h"
#include "util/sync.h"

namespace brenvik {

class InboundQueue {
 public:
  static constexpr size_t kDefaultMaxMessages = 1024;
  static constexpr size_t kDefaultMaxBytes = 64u << 20;  // sum of the frames' sizes

  explicit InboundQueue(size_t max_messages = kDefaultMaxMessages,
                        size_t max_bytes = kDefaultMaxBytes);
  InboundQueue(const InboundQueue&) = delete;
  InboundQueue& operator=(const InboundQueue&) = delete;

  // Appends at the back. When the queue already holds max_messages, or the
  // frame would take it past max_bytes, the new message is dropped (what is
  // queued stays), counted, and false is returned. Taken by reference so that
  // the message is moved once, into its place in the queue.
  bool push(Message&& message, size_t frame_bytes);
  // Takes the front message, if any.
  std::optional<Message> pop();
  // Takes everything, in arrival order.
  std::vector<Message> drain();

  size_t size() const;
  // False when pop() would find nothing now; answered without the lock, so
  // a poll of an idle queue costs one load.
  bool has_waiting() const { return queued_.load(std::memory_order_acquire) != 0; }
  // Messages dropped because the queue was full.
  uint64_t dropped_full() const;
  // Frames dropped because they did not decode (counted by the receive step).
  uint64_t dropped_malformed() const;
  void count_malformed();

 private:
  struct Entry {
    Message message;
    size_t bytes;
  };
  // A ring of slots, kept from message to message: a queue that is mostly
  // one message deep allocates nothing per message. The slots after the
  // queued ones hold moved-from messages.
  struct State {
    std::vector<Entry> ring;
    size_t head = 0;   // the slot of the front message
    size_t count = 0;  // queued messages, from `head` on, wrapping
    size_t bytes = 0;
    uint64_t dropped_full = 0;
    uint64_t dropped_malformed = 0;
  };
  // A drained ring larger than this gives its memory back (a burst does not
  // pin it).
  static constexpr size_t kKeptSlots = 16;
  static void release_if_large(State& s);

  // Taken with lock_or_recover: a holder that failed leaves the queue usable.
  mutable Mutex<State> state_;
  // The number of queued messages, written under `state_`: pop() on an empty
  // queue (every poll between messages) answers without taking the lock.
  std::atomic<size_t> queued_{0};
  const size_t max_messages_;
  const size_t max_bytes_;
};

}  // namespace brenvik
