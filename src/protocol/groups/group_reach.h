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
//
// Every commit a member still owed them needs is kept, however many, for
// as long as the outbox keeps copies: a member away while the sender
// started many epochs needs each of them, in order, to reach the current
// one. What is kept is stored beside the
// group's MLS state (persist/kept_reach_record.h) and lands in the same
// operation as the commit that adds to it, so that neither a restart nor a
// kill between the commit and its copies loses the way back.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "message_model/message.h"
#include "mls/kept_epochs.h"
#include "protocol/persist/kept_reach_record.h"
#include "util/clock.h"

namespace brenvik {

struct GroupReach {
  // A sender seals with a new epoch once the next generation would fall
  // this far past a member's acknowledged one. Below the receivers' 1000:
  // the margin leaves room for copies sealed again for one member, which
  // the check does not see.
  static constexpr uint32_t kSealReach = 900;
  // A member with none of the commits' copies on its way is sent them
  // again when this device next seals for the group, no sooner than this
  // after the last time: a member that applied them acknowledges that
  // copy, and a commit it already applied would only wait in its buffer.
  static constexpr int64_t kResendPauseSecs = 30;

  // A commit kept this long (the outbox lifetime, after which its copies
  // and those of everything sealed in the epoch it leaves are given up)
  // goes, and a member that still needed it comes back another way: the
  // group's first admin adds it again once its frames no longer open.
  static constexpr int64_t kKeptForMs = mls::kKeptEpochLifetimeMs;

  struct Commit {
    std::array<uint8_t, 8> from_epoch_tag{};  // the epoch the commit leaves
    std::string content;                      // the commit frame as sent
    int64_t kept_at_ms = 0;                   // wall clock; 0 when not known
  };
  struct CatchUp {
    std::vector<MessageId> copies;  // the commit frames sent to the member last
    // None when this run has sent it nothing yet (read back at launch):
    // it is sent the commits at the next seal.
    std::optional<MonoTime> sent_at{};
  };

  // Oldest first: no member still owed them needs one before the first.
  std::deque<Commit> commits;
  // The members that have not acknowledged a copy sealed after the newest
  // commit, by user id.
  std::unordered_map<std::string, CatchUp> members;

  // The stored form (members sorted, so that one state has one record).
  persist::KeptReach record() const;
  // What a stored record keeps; none when a commit's epoch tag does not
  // decode.
  static std::optional<GroupReach> from_record(const persist::KeptReach& r);
};

}  // namespace brenvik
