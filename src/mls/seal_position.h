// SealPosition: where one application message of a 1:1 session sits in the
// sender's ratchet. A receiver opens a message only within its window (at
// most 32 generations behind the newest it opened, at most 1000 ahead of
// the next it expects), so a sender that keeps a sealed copy for a resend
// needs to know whether the copy still falls inside it.
#pragma once

#include <array>
#include <cstdint>

namespace brenvik::mls {

struct SealPosition {
  // The epoch the message was sealed in, told by the first bytes of its
  // epoch authenticator: a new session with the same peer has the same
  // group id and starts again at the same epoch number.
  std::array<uint8_t, 8> epoch_tag{};
  uint32_t generation = 0;

  bool same_epoch(const SealPosition& o) const { return epoch_tag == o.epoch_tag; }
  bool operator==(const SealPosition&) const = default;
};

}  // namespace brenvik::mls
