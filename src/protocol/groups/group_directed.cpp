// Directed replication frames: data-layer frames for one member, sent while
// the members left out stay within reach of the sender's MLS ratchet.
#include <algorithm>

#include "protocol/groups/group_mesh.h"
#include "protocol/groups/group_relay.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik {

namespace {
constexpr std::string_view kDirectedLog = GroupMesh::kLogTarget;
constexpr std::string_view kDirectedSessionPrefix = "session:";
}  // namespace

// Counts directed sends in a row within one epoch, the number `budget_spent` tests. A whole-roster
// send sets it to zero, since every member then gets a frame to move its copy of the sender's
// ratchet forward. For example, two directed sends at epoch 5 give 2, a whole-roster send gives 0,
// and a first directed send at epoch 6 gives 1.
void GroupRelay::record_group_send(const std::string& group_id, uint64_t epoch, bool whole_roster) {
  // An existing entry is left as it was, possibly with an older epoch, hence the comparison below.
  auto [it, fresh] = group_send_counters_.try_emplace(group_id, GroupSendCounter{epoch, 0});
  GroupSendCounter& c = it->second;
  if (c.epoch != epoch) c = GroupSendCounter{epoch, 0};
  c.directed = whole_roster ? 0 : saturating_increment(c.directed);
}

bool GroupRelay::budget_spent(const std::string& group_id, uint64_t epoch) const {
  auto it = group_send_counters_.find(group_id);
  // Without a count nobody knows how far behind the others are.
  if (it == group_send_counters_.end()) return true;
  // A count from another epoch says nothing here: MLS derives new sender ratchets for each epoch,
  // so the gap starts again from zero.
  return it->second.epoch == epoch && it->second.directed >= kDirectedBudget;
}

// One member not known to be data capable closes the gate for the whole group. This device is
// exempt from the test.
bool GroupRelay::replication_gate_open(const std::vector<std::string>& roster) const {
  if (!link_.replication_gate_enabled()) return false;
  return std::ranges::all_of(roster, [&](const std::string& m) {
    return m == env_.local_user_id() || link_.peer_data_capable(m);
  });
}

// The roster the mesh already holds is preferred; without one, the identities in the group's
// leaves are checked, and a failure there goes to the caller.
Result<std::vector<std::string>, ProtocolError> GroupRelay::group_roster(
    const std::string& group_id) {
  if (auto* entry = mesh_.roster_entry(group_id)) return *entry;
  return mesh_.check_group_leaf_identities(group_id);
}

// Gives nullopt for a session, an invalid group id or a roster that can't be proven, so callers
// can't tell these apart.
std::optional<std::vector<std::string>> GroupRelay::sync_peers_of_conversation(
    const std::string& conversation_id) {
  if (conversation_id.starts_with(kDirectedSessionPrefix)) return std::nullopt;
  if (auto* entry = mesh_.roster_entry(conversation_id)) return *entry;
  if (!validate_group_id(conversation_id).ok()) return std::nullopt;
  auto proven = mesh_.check_group_leaf_identities(conversation_id);
  if (!proven.ok()) return std::nullopt;
  return std::move(proven).value();
}

// Success doesn't mean that a frame went out: a group with no other member, a withheld frame and a
// lack of room all return success too. Errors come from the roster, the MLS state or sealing.
Result<void, ProtocolError> GroupRelay::send_directed_replication_frame(
    const std::string& group_id, const std::optional<std::string>& target,
    const std::string& frame) {
  BRENVIK_TRY(std::vector<std::string> roster, group_roster(group_id));
  const std::string& me = env_.local_user_id();
  if (std::ranges::none_of(roster, [&](const std::string& m) { return m != me; })) return {};
  const bool gate_open = replication_gate_open(roster);

  bool spent = false;
  if (target) {
    // The lease ends with this block, so the epoch may move before sealing; the send is therefore
    // recorded under the sealed message's own epoch.
    uint64_t epoch = 0;
    {
      BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
      BRENVIK_TRY_VOID(validate_group_id(group_id));
      auto info = mls->group_info(group_id);
      if (!info.ok()) return Err(group_mls_error(info.error()));
      if (!info.value()) return Err(ProtocolError::group_not_found(group_id));
      epoch = info.value()->epoch;
    }
    spent = budget_spent(group_id, epoch);
    if (spent && !gate_open) {
      BRENVIK_LOG(LogLevel::Debug, kDirectedLog,
                  {"message",
                   "Withholding a directed replication frame: its ratchet budget is spent and the "
                   "group's replication gate is held closed, so the promotion that would close "
                   "the gap may not be sent"},
                  {"group_id", group_id});
      return {};
    }
  }

  // With roster a, b, c, sender a and target b, there is one recipient and one copy; once the
  // budget is spent, the roster is used and the copies are two.
  const bool whole = !target || spent;
  const std::vector<std::string> recipients = whole ? roster : std::vector<std::string>{*target};
  const size_t copies =
      size_t(std::ranges::count_if(recipients, [&](const std::string& m) { return m != me; }));
  if (!mesh_.replication_copies_fit(copies)) {
    // Not sealed: nothing carries the copies now and their full room would
    // only push out older ones whose generations were spent. The documents'
    // state offers them again at the next exchange.
    BRENVIK_LOG(
        LogLevel::Debug, kDirectedLog,
        {"message", "Replication frame not sealed: nothing carries it and its room is full"},
        {"group_id", group_id});
    return {};
  }

  BRENVIK_TRY(GroupCiphertext sealed, mesh_.seal_group_text(group_id, frame));
  // Recorded before the fan-out because sealing has already used a ratchet generation, whether or
  // not the copies get through.
  record_group_send(group_id, sealed.epoch, whole);
  if (target && spent)
    BRENVIK_LOG(LogLevel::Debug, kDirectedLog,
                {"message",
                 "Promoting a directed replication frame to the whole roster to keep every "
                 "member's sender ratchet within reach"},
                {"group_id", group_id});
  GroupFanOut out = mesh_.send_group_member_copy(
      group_id, recipients, std::nullopt, base64_encode(sealed.mls_message), sealed.epoch,
      std::nullopt, std::nullopt, MessagePriority::Low, /*replication=*/true);
  if (sealed.position)
    mesh_.note_resealable_copies(out, group_id, *sealed.position, frame, std::nullopt,
                                 std::nullopt);
  // Refused copies are only logged, and the call still succeeds.
  if (!out.failed.empty())
    BRENVIK_LOG(LogLevel::Debug, kDirectedLog,
                {"message", "Some members could not be handed a replication frame"},
                {"group_id", group_id}, {"failed", uint64_t(out.failed.size())});
  return {};
}

}  // namespace brenvik
