// What a session confirmation lets go, returned to whoever coordinates the
// replay: the ciphertexts that were parked until the peer's session was
// usable (their records already deleted, in arrival order), whether the
// confirmation changed the session's state, and what the encrypted road
// still does once the replay is over (finish_release).
//
// The messages that waited to be sent have already left when a release is
// returned: only inbound work is handed back, so that nothing below the
// receive road re-enters its dispatcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/decrypt_queue/decryption_queue.h"

namespace brenvik {

struct SessionRelease {
  // What the encrypted road does after the replay, in the order the
  // confirmation's own steps came.
  enum class Then : uint8_t {
    Nothing,
    // A decryption confirmed a new session: SecureSessionEstablished.
    AnnounceDecrypt,
    // A Welcome was joined: our key package and the encrypted confirmation
    // go to the inviter, then SecureSessionEstablished.
    WelcomeJoined,
    // A confirmation probe is answered with its acknowledgement.
    AnswerProbe,
  };

  std::string peer;
  // The confirmation trigger (trigger::k...), for data sync's notice.
  std::string trigger;
  // The confirmation moved the session to Confirmed: data sync is told.
  bool changed = false;
  // Parked ciphertexts to replay through the dispatcher, oldest first.
  std::vector<PendingDecryptEntry> drained;
  Then then = Then::Nothing;
  // For the announcement: the session's group and whether it is a 1:1
  // session group.
  std::string group_id;
  bool session_group = false;
};

}  // namespace brenvik
