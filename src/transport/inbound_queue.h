// The inbound queue of one transport: decoded messages waiting for
// Transport::receive. It puts no bound on its length: every host entry that
// hands frames in drains the queue before it returns, so it never holds more
// than one call's frames.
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
  InboundQueue() = default;
  InboundQueue(const InboundQueue&) = delete;
  InboundQueue& operator=(const InboundQueue&) = delete;

  // Appends at the back. Taken by reference so that the message is moved
  // once, into its place in the queue.
  void push(Message&& message);
  // Takes the front message, if any.
  std::optional<Message> pop();
  // Takes everything, in arrival order.
  std::vector<Message> drain();

  size_t size() const;
  // False when pop() would find nothing now; answered without the lock, so
  // a poll of an idle queue costs one load.
  bool has_waiting() const { return queued_.load(std::memory_order_acquire) != 0; }
  // Frames dropped because they did not decode (counted by the receive step).
  uint64_t dropped_malformed() const;
  void count_malformed();

 private:
  struct Entry {
    Message message;
  };
  // A ring of slots, kept from message to message: a queue that is mostly
  // one message deep allocates nothing per message. The slots after the
  // queued ones hold moved-from messages.
  struct State {
    std::vector<Entry> ring;
    size_t head = 0;   // the slot of the front message
    size_t count = 0;  // queued messages, from `head` on, wrapping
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
};

}  // namespace brenvik
