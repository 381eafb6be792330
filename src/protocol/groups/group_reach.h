// GroupReach: what a sender keeps of the commits it made to keep every
// member within reach of what it seals next. A member opens a message at
// most 1000 of the sender's generations past the next one it expects; a
// member away while the sender wrote more than that could read nothing the
// sender writes after its return, so the sender commits first (an empty
// commit: every sender's generations start again at 0 in the new epoch).
// A member away for longer than the commit's copy is retried would miss it,
// so the commits stay here until every member acknowledged a copy sealed
// after them, and a member that has none of their copies on its way any
// more is sent them again.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "message_model/message.h"
#include "util/clock.h"

namespace brenvik {

struct GroupReach {
  // A sender seals with a new epoch once the next generation would fall
  // this far past a member's acknowledged one. Below the receivers' 1000:
  // the margin leaves room for copies sealed again for one member, which
  // the check does not see.
  static constexpr uint32_t kSealReach = 900;
  // Commits kept per group, oldest first; a member behind all of them is
  // sent every one kept.
  static constexpr size_t kKeptCommits = 8;
  // A member with none of the commits' copies on its way is sent them
  // again when this device next seals for the group, no sooner than this
  // after the last time: a member that applied them acknowledges that
  // copy, and a commit it already applied would only wait in its buffer.
  static constexpr int64_t kResendPauseSecs = 30;

  struct Commit {
    std::array<uint8_t, 8> from_epoch_tag{};  // the epoch the commit leaves
    std::string content;                      // the commit frame as sent
  };
  struct CatchUp {
    std::vector<MessageId> copies;  // the commit frames sent to the member last
    MonoTime sent_at{};
  };

  std::deque<Commit> commits;
  // The members that have not acknowledged a copy sealed after the newest
  // commit, by user id.
  std::unordered_map<std::string, CatchUp> members;
};

}  // namespace brenvik
