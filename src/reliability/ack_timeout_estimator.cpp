/*
 * Learns from each peer's measured turnarounds how long to wait for its acknowledgement: a
 * smoothed mean plus four times the smoothed deviation, kept within bounds. A peer without samples
 * gets the caller's default.
 */
#include "reliability/ack_timeout_estimator.h"

#include <algorithm>
#include <cmath>

namespace brenvik {

uint64_t AckTimeoutEstimator::timeout_ms(std::string_view peer, uint64_t default_ms) const {
  auto it = peers_.find(std::string(peer));
  if (it == peers_.end() || it->second.samples == 0) return default_ms;
  const Estimate& e = it->second;
  const double rto = e.srtt_ms + 4.0 * e.rttvar_ms;
  const uint64_t learned = rto >= double(kMaxTimeoutMs)
                               ? kMaxTimeoutMs
                               : std::max(kMinTimeoutMs, uint64_t(std::ceil(rto)));
  // Until the peer is known well enough, the estimate may only lengthen the
  // default.
  if (e.samples < kSamplesBeforeShortening) return std::max(default_ms, learned);
  return learned;
}

AckTimeoutEstimator::Estimate& AckTimeoutEstimator::at(std::string_view peer) {
  auto it = peers_.find(std::string(peer));
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxPeers) {
      // Reading a time-out does not refresh touched, so the peer that goes is the one sampled
      // longest ago.
      auto oldest = std::min_element(
          peers_.begin(), peers_.end(),
          [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
      peers_.erase(oldest);
    }
    it = peers_.emplace(std::string(peer), Estimate{}).first;
  }
  it->second.touched = ++uses_;
  return it->second;
}

void AckTimeoutEstimator::on_sample(std::string_view peer, uint64_t turnaround_ms) {
  Estimate& e = at(peer);
  const double r = double(std::min<uint64_t>(turnaround_ms, kMaxTimeoutMs));
  if (e.samples == 0) {
    e.srtt_ms = r;
    e.rttvar_ms = r / 2.0;
  } else {
    // Needs the mean from before this sample, so it must precede the next line: samples of 100 and
    // then 200 give 62.5 here and a mean of 112.5, hence 363 ms before the bounds apply.
    e.rttvar_ms = 0.75 * e.rttvar_ms + 0.25 * std::fabs(e.srtt_ms - r);
    e.srtt_ms = 0.875 * e.srtt_ms + 0.125 * r;
  }
  if (e.samples < UINT32_MAX) ++e.samples;
}

}  // namespace brenvik
