// MlsSessionList: the peers of every 1:1 session the MLS manager holds, as
// the probe scan reads them every 2 s. Listing reads every group marker and
// checks every group id, so the list is kept until the manager writes or
// deletes a marker (or another manager is installed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/common/protocol_error.h"
#include "protocol/sessions/session_env.h"
#include "util/result.h"

namespace brenvik {

class MlsState;

class MlsSessionList {
 public:
  // REQUIRES: `mls` outlives the list.
  explicit MlsSessionList(const MlsState& mls) : mls_(mls) {}
  MlsSessionList(const MlsSessionList&) = delete;
  MlsSessionList& operator=(const MlsSessionList&) = delete;

  // Never null: empty without a manager; "MLS lock poisoned" when its lock
  // is; the MLS layer's error when listing fails.
  Result<SessionPeerList, ProtocolError> peers();

 private:
  const MlsState& mls_;
  const SessionPeerList none_ = std::make_shared<const std::vector<std::string>>();
  SessionPeerList listed_;          // the last listing
  uint64_t listed_generation_ = 0;  // the marker generation it was taken at
};

}  // namespace brenvik
