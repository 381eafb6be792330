// What a sealed 1:1 frame binds of its outer message to its seal. The outer
// fields travel in the clear, and the receiver acts on them (the message id
// is what it de-duplicates and acknowledges by, the content type picks the
// road, the app id and a chunk's timestamp reach the host and the transfer
// records), so a carrier could change them while the sealed content stays
// authentic. The sender writes them into the MLS message's
// authenticated_data (RFC 9420 §6.3: in the clear, covered by the content's
// AEAD); the receiver reads them from the clear header before it opens the
// message, so a frame whose outer fields were altered is refused without
// spending the key its true resend needs.
//
// A peer that writes no authenticated data is read as before (unbound);
// a peer that does not know the binding still opens the message, since the
// authenticated data is part of every PrivateMessage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "message_model/message.h"
#include "message_model/message_id.h"
#include "message_model/types.h"
#include "util/bytes.h"

namespace brenvik {

struct SealBinding {
  MessageId id;
  ContentType content_type = ContentType::Text;
  std::string app_id;
  // Bound when the message is built before it is sealed (file chunks).
  std::optional<int64_t> timestamp_ms;

  // "SB", version 1, the 16-byte id, the content type byte, a flags byte
  // (bit 0: a timestamp follows), the timestamp (i64 LE), the app id (u16 LE
  // length and its bytes).
  Bytes encode() const;
  // The binding of `m` in the form encode() writes, its timestamp included
  // only when `with_timestamp`.
  static SealBinding of(const Message& m, bool with_timestamp);
};

enum class SealBindingCheck : uint8_t {
  Unbound,   // no binding this reader knows: a peer that does not bind
  Matches,   // the outer fields are those the sender sealed
  Mismatch,  // altered outer fields, or a binding cut short
};

// Compares the binding in `authenticated_data` (a PrivateMessage's clear
// header) with the outer fields of `m`.
SealBindingCheck check_seal_binding(ByteView authenticated_data, const Message& m);

}  // namespace brenvik
