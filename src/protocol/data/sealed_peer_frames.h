// SealedPeerFrames: what data sync asks when a frame goes to a 1:1 peer. The
// frame text is sealed inside the peer's confirmed 1:1 session and carried
// with its plaintext beside it; without a session the frame is skipped (the
// peer catches up through a later offer), never sent in the clear. The
// encrypted road answers it; tests hand in their own.
#pragma once

#include <string>

#include "protocol/common/sealed_frame_end.h"

namespace brenvik {

class SealedPeerFrames {
 public:
  virtual ~SealedPeerFrames() = default;
  // Logs every failure; the result says where the frame ended, so that a
  // lost frame's sender can open the gates that would hold back its repeat.
  virtual SealedFrameEnd send_sealed_frame(const std::string& peer, const std::string& frame) = 0;
};

}  // namespace brenvik
