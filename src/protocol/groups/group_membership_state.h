// The group mesh's membership state: commits waiting for an earlier epoch,
// the rate-limit table of unauthorized-change reports, the leave elections
// this device watches, and Welcomes whose send failed. All in memory, but
// for what this device owes a group while the outbox has no room
// (OwedGroupChange), which is written too.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "message_model/message.h"
#include "message_model/types.h"
#include "util/clock.h"

namespace brenvik {

// What applying one commit payload came to.
struct CommitOutcome {
  enum class Kind : uint8_t { Applied, Retry, Dropped };
  Kind kind = Kind::Dropped;
  std::string group_id;  // Applied and Retry
};

// One commit that could not be applied yet.
struct PendingCommit {
  std::string sender;
  std::string message_id;
  std::string body;  // the payload as received; its size counts against the budgets
  MonoTime received_at;
  uint32_t retry_count = 0;
  // The carrying message (content dropped) and its arrival, when its
  // delivery acknowledgement is withheld until the commit applies or is
  // dropped for good.
  std::optional<Message> ack_message;
  std::optional<TransportType> ack_transport;
};

// A member announced its leave and another device was elected to remove it.
struct PendingLeaveElection {
  std::string group_id;
  std::string leaving_member;
  MonoTime started_at;
  std::optional<MonoTime> last_attempt;
  // This device was elected and its removal was refused for room in the
  // outbox: the removal is owed until the room lets it go (or the leaver is
  // gone from the roster), whatever the election's age.
  bool awaiting_room = false;
  // Wall clock, Unix ms, when the notice was read (what an owed removal's
  // record keeps).
  int64_t noticed_at_ms = 0;
};

// A change this device owes a group and makes once the outbox has room for
// its frames: the removal of a member that left (this device was elected to
// remove it), or the key update that closes an epoch fork (this device
// leads the repair). The mesh hands it to GroupMeshEnv::keep_owed_change
// when it starts waiting, so that a restart or a kill does not drop it.
struct OwedGroupChange {
  enum class Kind : uint8_t { Removal, KeyUpdate };
  Kind kind = Kind::Removal;
  std::string group_id;
  std::string leaving_member;           // Removal
  std::optional<uint64_t> local_epoch;  // KeyUpdate: the epoch here when the fork was suspected
  // Wall clock, Unix ms: when the leave notice was read, or the fork
  // suspected.
  int64_t since_ms = 0;
  bool operator==(const OwedGroupChange&) const = default;
};

// A Welcome the invitee has not been handed yet: resent on later ticks
// until a send succeeds or the invitee's key package would have expired.
struct UndeliveredWelcome {
  std::string group_id;
  std::string invitee;
  std::string content;  // marker + payload
  int64_t expires_at_ms = 0;
};

// Epoch-fork suspicion is its own piece: the commit intake only asks it
// whether a group is suspected and hands it a group whose retried commit
// expired; a key-update commit clears a suspicion.
class EpochForkHooks {
 public:
  virtual ~EpochForkHooks() = default;
  virtual bool has_suspect(const std::string& group_id) const = 0;
  virtual void detect_epoch_fork(const std::string& group_id) = 0;
  virtual void clear_suspect(const std::string& group_id) = 0;
};

struct GroupMembershipState {
  std::unordered_map<std::string, std::deque<PendingCommit>> pending_commits;
  // (group, committer, enforced) -> time of the last report.
  std::map<std::tuple<std::string, std::string, bool>, MonoTime> unauthorized_change_reports;
  std::map<std::pair<std::string, std::string>, PendingLeaveElection> pending_leave_elections;
  std::vector<UndeliveredWelcome> undelivered_welcomes;
};

}  // namespace brenvik
