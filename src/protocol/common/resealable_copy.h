// ResealableCopy: a copy of a message sealed in a group's ratchet, as the
// outbox keeps it beside the copy's entry (in memory only). A member opens a
// message at most 32 of the sender's generations behind the newest it
// opened, so a copy retried while the group went on sealing can fall out of
// reach: its resend then seals the plaintext again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "mls/seal_position.h"

namespace brenvik {

struct ResealableCopy {
  mls::SealPosition seal;  // where the copy now in the outbox sits
  std::string group_id;    // the ratchet it was sealed in
  // Where the group would seal next; none once it is gone.
  std::function<std::optional<mls::SealPosition>()> position;
  // The content of a copy sealed now, and where it sits; none when it
  // cannot be sealed (the copy is then sent as it is).
  std::function<std::optional<std::pair<std::string, mls::SealPosition>>()> reseal;
};

}  // namespace brenvik
