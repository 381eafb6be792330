// What the encrypted road made of an inbound session frame: the plaintext it
// opened and where that belongs (text for the host, a data-sync frame, a
// file chunk), or that it consumed, deferred or rejected the frame; and the
// release a confirmation on the way produced. The receive road routes the
// plaintext and replays the release; the encrypted road routes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/decrypt_queue/session_release.h"

namespace brenvik {

struct OpenedFrame {
  enum class Kind : uint8_t {
    // Decrypted text for the host (`plaintext`).
    Text,
    // A replicated-data frame for data sync (`plaintext` after its marker);
    // acknowledged as consumed once routed.
    DataFrame,
    // The decrypted content of a file-chunk message (`plaintext`), behind
    // "__MLS_ENC__" or in a sealed media envelope.
    Chunk,
    // Handled here: acknowledge when the sender asked.
    Consumed,
    // Not processable now: the id is forgotten and no acknowledgement goes.
    Deferred,
    // Refused as a security matter: the id is forgotten, no acknowledgement.
    Rejected,
  };
  Kind kind = Kind::Consumed;
  std::string plaintext;
  // The MLS group of a decrypted message.
  std::string group_id;
  std::optional<SessionRelease> release;

  static OpenedFrame consumed() { return {Kind::Consumed, {}, {}, std::nullopt}; }
  static OpenedFrame deferred() { return {Kind::Deferred, {}, {}, std::nullopt}; }
  static OpenedFrame rejected() { return {Kind::Rejected, {}, {}, std::nullopt}; }
};

}  // namespace brenvik
