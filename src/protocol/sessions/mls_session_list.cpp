/*
 * Answers from one shared list, which is rebuilt within the MLS call when the marker generation
 * differs from the remembered one.
 */
#include "protocol/sessions/mls_session_list.h"

#include "mls/mls_manager.h"
#include "protocol/mls_state/mls_call.h"

namespace brenvik {

Result<SessionPeerList, ProtocolError> MlsSessionList::peers() {
  return mls_operation<SessionPeerList>(
      mls_, value_when_absent(none_),
      [&](const mls::MlsManager& m) -> Result<SessionPeerList, mls::MlsError> {
        const uint64_t generation = m.groups().marker_generation();
        // A null listed_ means that no listing has succeeded yet, so the initial generation 0
        // cannot pass for a match.
        if (listed_ && listed_generation_ == generation) return listed_;
        BRENVIK_TRY(std::vector<std::string> peers, m.list_sessions());
        listed_ = std::make_shared<const std::vector<std::string>>(std::move(peers));
        listed_generation_ = generation;
        return listed_;
      });
}

}  // namespace brenvik
