// The budgets that bound how much this device sends for the mesh: a global
// token bucket shared by its own hand-offs to neighbours and by relaying, a
// relay-only bucket, and one intake bucket per neighbour. The relay queue
// and the forwarding decision that also use them belong to the receive side.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "protocol/config/protocol_config.h"
#include "reliability/deduplicator.h"
#include "util/clock.h"

namespace brenvik {

struct TokenBucket {
  MonoTime last_refill;
  float tokens = 0;
  float capacity = 0;
  float rate = 0;  // tokens per second

  // tokens = min(tokens + elapsed * rate, capacity) when time moved forward.
  void refill(MonoTime now);
};

class MeshRelayBudget {
 public:
  static constexpr size_t kNeighborBucketCapacity = 256;

  MeshRelayBudget(const MeshRelayConfig& config, MonoTime now, const Clock& clock);

  // Whether one more frame may be relayed now: the shared bucket must hold
  // more than the reserve kept for own traffic, the relay bucket one token.
  // Takes no token.
  bool relay_budget_available(MonoTime now);
  // What a neighbour hands in for relaying. Delivery acknowledgements have
  // an intake of their own, the same size as the frames': an acknowledgement
  // is the one frame nothing sends again by itself (only a resend of the
  // message it answers brings another), so a neighbour's own burst of
  // messages must not crowd out the acknowledgements it carries back. One
  // neighbour still hands in at most twice its frame rate.
  enum class Intake { kFrame, kAck };
  // Takes one token from the neighbour's intake bucket of that kind when it
  // holds one.
  bool neighbor_is_eligible(const std::string& peer_id, MonoTime now,
                            Intake intake = Intake::kFrame);
  // The hand-off's spend: refills the shared bucket, then takes one token
  // (true) or counts a refusal (false).
  bool take_handoff_token(MonoTime now);

  TokenBucket& shared_bucket() { return shared_; }
  TokenBucket& relay_bucket() { return relay_; }
  float reserve_tokens() const { return reserve_; }
  size_t neighbor_bucket_count() const { return neighbors_.size(); }
  bool has_neighbor_bucket(const std::string& peer_id) const {
    return neighbors_.contains(peer_id);
  }
  // Drops the neighbour's intake bucket (it is gone; a returning neighbour
  // starts with a full one).
  void forget_neighbor(const std::string& peer_id) { neighbors_.erase(peer_id); }
  uint64_t budget_sends() const { return budget_sends_; }
  uint64_t budget_refused() const { return budget_refused_; }
  // Ids of frames taken for relaying or handed off, so a copy coming back
  // through the mesh is not taken again.
  SeenWindow& seen_window() { return seen_; }
  uint64_t seen_window_evictions() const { return seen_.capacity_evictions(); }

 private:
  TokenBucket shared_;
  TokenBucket relay_;
  float reserve_;
  float peer_rate_;
  float peer_burst_;
  struct NeighborIntake {
    TokenBucket frames;
    TokenBucket acks;
  };
  std::unordered_map<std::string, NeighborIntake> neighbors_;
  uint64_t budget_sends_ = 0;
  uint64_t budget_refused_ = 0;
  SeenWindow seen_;
};

}  // namespace brenvik
