// LamportClock: the core's logical clock. Every message the core builds
// carries the value after a send step; every message received from an
// unblocked sender moves it past the sender's value.
//
// It stores nothing itself: the core hands the value to the persistence
// component, which checkpoints it and restores it at launch.
#pragma once

#include <cstdint>

#include "message_model/message.h"
#include "protocol/common/savepoint.h"

namespace brenvik {

class LamportClock : public Savepoint {
 public:
  uint64_t value() const { return value_; }
  // One step for a message we build; the top value stays where it is.
  void advance_for_send() {
    if (value_ != UINT64_MAX) ++value_;
  }
  // A received message's value (not 0): the clock moves past it.
  void observe(uint64_t observed) { advance_lamport_clock(value_, observed); }
  // The value restored from storage, or put back by a failed restore.
  void set(uint64_t value) { value_ = value; }

  void snapshot() override { saved_ = value_; }
  void rollback() override { value_ = saved_; }
  void discard_snapshot() override {}

 private:
  uint64_t value_ = 0;
  uint64_t saved_ = 0;
};

}  // namespace brenvik
