// AckTimeoutEstimator: the acknowledgement time-out each peer gets, learned
// from how long its acknowledgements take.
//
// A fixed time-out shorter than a peer's turn-around (a slow device, a busy
// link) makes every message a retry, and where capacity is the limit those
// retries lengthen the turn-around further: the retries feed themselves. So
// each peer keeps a smoothed turn-around and its variation (RFC 6298 §2),
// sampled only from acknowledgements of messages sent once (Karn's rule: the
// acknowledgement of a resent message may answer any of its copies), and a
// resend the peer turns out to have answered twice (spurious) counts its
// whole turn-around as a sample.
//
// The other way, a lost frame on a quick link costs the whole time-out
// before the resend: once a peer has answered kSamplesBeforeShortening
// messages sent once, its time-out follows the estimate (srtt + 4 rttvar)
// below the configured default too, never under kMinTimeoutMs (RFC 6298's
// one second). Before that, and for peers never heard from, the default
// applies. No time-out exceeds kMaxTimeoutMs.
//
// Requires: nothing; not thread-safe (the core's lock guards it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brenvik {

class AckTimeoutEstimator {
 public:
  static constexpr uint64_t kMaxTimeoutMs = 120'000;
  static constexpr uint64_t kMinTimeoutMs = 1'000;
  static constexpr uint32_t kSamplesBeforeShortening = 4;
  // Peers remembered at once; past it, the peer seen longest ago goes.
  static constexpr size_t kMaxPeers = 1024;

  // The time-out for a wait on `peer` (`default_ms` until it is known).
  uint64_t timeout_ms(std::string_view peer, uint64_t default_ms) const;
  // `peer` acknowledged a message sent once, `turnaround_ms` after the send.
  void on_sample(std::string_view peer, uint64_t turnaround_ms);
  size_t peers() const { return peers_.size(); }

 private:
  struct Estimate {
    double srtt_ms = 0;
    double rttvar_ms = 0;
    uint32_t samples = 0;
    uint64_t touched = 0;  // order of last use, for the bound on peers
  };
  Estimate& at(std::string_view peer);

  std::unordered_map<std::string, Estimate> peers_;
  uint64_t uses_ = 0;
};

}  // namespace brenvik
