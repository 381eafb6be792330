// ResealableCopy: a copy of a message sealed in a group's ratchet, as the
// outbox keeps it beside the copy's entry. A member opens a message at most
// 32 of the sender's generations behind the newest it opened, so a copy
// retried while the group went on sealing can fall out of reach: its resend
// then seals the plaintext again.
//
// The plaintext is stored with the entry's record, so that a copy restored
// after a restart can be sealed again too; the two functions are bound by
// the group mesh, when the copy is sealed or once it is restored.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "message_model/message.h"
#include "mls/seal_position.h"

namespace brenvik {

// What a group copy is sealed from, shared by the copies to every member.
struct GroupPlaintext {
  std::string text;
  std::optional<std::string> reply_to;
  std::optional<ForwardInfo> forward;
  bool operator==(const GroupPlaintext&) const = default;
};

struct ResealableCopy {
  // Where the copy now in the outbox sits; none for a copy restored from
  // storage (where it sits is not kept), which its first resend seals again.
  std::optional<mls::SealPosition> seal;
  std::string group_id;  // the ratchet it was sealed in
  std::shared_ptr<const GroupPlaintext> plain;
  // Where the group would seal next; none once it is gone.
  std::function<std::optional<mls::SealPosition>()> position;
  // The content of a copy sealed now, and where it sits; none when it
  // cannot be sealed (the copy is then sent as it is).
  std::function<std::optional<std::pair<std::string, mls::SealPosition>>()> reseal;
};

}  // namespace brenvik
