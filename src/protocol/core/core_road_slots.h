// The answers of a road the core builds after the road that asks. The asker
// is handed the slot's adapter, which reaches the answering road through the
// core's slot of it (filled by the end of the core's constructor, and no
// asker calls through it before then); each method is one call on the road,
// which implements the same interface itself.
#pragma once

#include <memory>

#include "protocol/receive/encryption_policy.h"

namespace brenvik {

class ReceiveRoad;

// The core's slot of the answering road. REQUIRES: the slot outlives the
// adapter and is filled before the first call.
template <class Road>
class RoadSlot {
 protected:
  explicit RoadSlot(const std::unique_ptr<Road>& road) : road_(road) {}
  Road& road() const { return *road_; }

 private:
  const std::unique_ptr<Road>& road_;
};

// The plaintext policy, for the encrypted and media roads (built before the
// receive road).
class EncryptionPolicySlot final : public EncryptionPolicy, RoadSlot<ReceiveRoad> {
 public:
  explicit EncryptionPolicySlot(const std::unique_ptr<ReceiveRoad>& road) : RoadSlot(road) {}
  void warn_plaintext_send(const std::string& recipient) override;
  bool mark_encryption_capable(const std::string& peer) override;
  bool plaintext_acceptable_from(const std::string& sender) override;
  void check_inbound_encryption_policy(const std::string& sender, std::string_view detail) override;
};

}  // namespace brenvik
