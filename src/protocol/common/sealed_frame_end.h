// SealedFrameEnd: where one frame of the library's own, sealed for a peer's
// 1:1 session, ended. The encrypted road answers it to the frame's owner
// (data sync), so that a lost frame is known where its repeat is decided.
#pragma once

#include <cstdint>

namespace brenvik {

enum class SealedFrameEnd : uint8_t {
  Sent,     // a transport took it; it awaits its acknowledgement
  Kept,     // no transport took it; the outbox keeps it for a retry
  Skipped,  // not sealed or not built (no session): nothing was spent on it
  Lost,     // sealed, but no transport took it and the outbox had no room for it
};

}  // namespace brenvik
