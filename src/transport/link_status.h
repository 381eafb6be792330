// The status of a link the host drives (BLE, Wi-Fi Direct) and the rule both
// links follow: stopping, or leaving Available, forgets the link's tables
// (peers, queues, partial messages), since none of it survives the radio
// going away.
#pragma once

#include <atomic>
#include <utility>

#include "message_model/types.h"

namespace brenvik {

class LinkStatus {
 public:
  // The stored status (Unavailable until started). A plain load: every pull
  // of the radio asks it.
  TransportStatus get() const { return status_.load(std::memory_order_acquire); }
  void set_available() { status_.store(TransportStatus::Available, std::memory_order_release); }

  // Sets Disconnected, then calls `clear_tables`.
  template <typename Clear>
  void stop(Clear&& clear_tables) {
    status_.store(TransportStatus::Disconnected, std::memory_order_release);
    std::forward<Clear>(clear_tables)();
  }

  // Stores `next`; calls `clear_tables` when the link leaves Available.
  template <typename Clear>
  void set(TransportStatus next, Clear&& clear_tables) {
    const TransportStatus old = status_.exchange(next, std::memory_order_acq_rel);
    if (old == TransportStatus::Available && next != TransportStatus::Available)
      std::forward<Clear>(clear_tables)();
  }

 private:
  std::atomic<TransportStatus> status_{TransportStatus::Unavailable};
};

}  // namespace brenvik
