// Registration with the internet relay, the broadcast tracker, delivery
// reports, and their timed steps.
#include "protocol/groups/group_relay.h"

#include <algorithm>

#include "message_model/message_id.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/records/group_message_payloads.h"
#include "protocol/records/relay_group_records.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik {

namespace {
// Registers groups with the relay, sends a message to a registered group as one broadcast frame,
// and falls back to per-member copies when the relay cannot account for everyone. A broadcast is
// tracked under its message id from its sending until a report, a timeout, a lost connection or a
// full tracker ends it. Each of these takes the entry out before copies are sent, so one broadcast
// is not settled twice. Registrations are tracked per group and sent again on a timer until they
// are answered or their sends run out. Losing the connection clears registrations, capabilities
// and tracked broadcasts together.
constexpr std::string_view kRelayLog = GroupMesh::kLogTarget;
}  // namespace

// Returns a copy of the ids, so a caller can walk them while its own calls change the rosters.
std::vector<std::string> GroupMesh::roster_group_ids() const {
  std::vector<std::string> out;
  out.reserve(group_rosters_.size());
  for (const auto& [id, members] : group_rosters_) out.push_back(id);
  return out;
}

void GroupRelay::sync_changed(const std::string& group_id, bool synced, std::string_view reason) {
  env_.emit(event::GroupRelaySyncChanged{group_id, synced, std::string(reason)});
}

// Prefers the roster proven from the MLS leaves and takes the stored entry only when that check
// fails. None means that neither source knows the group.
std::optional<std::vector<std::string>> GroupRelay::upkeep_roster(const std::string& group_id) {
  if (auto proven = mesh_.check_group_leaf_identities(group_id); proven.ok())
    return std::move(proven).value();
  if (auto* entry = mesh_.roster_entry(group_id)) return *entry;
  return std::nullopt;
}

// Asks in the opposite order to upkeep_roster, stored entry first. A group unknown to both gives
// an empty list, so nobody is sent a copy.
std::vector<std::string> GroupRelay::message_roster(const std::string& group_id) {
  // The entry is the proven roster as the last commit or Welcome left it;
  // reading the MLS state again for every report would cost more than the
  // copies it re-issues.
  if (auto* entry = mesh_.roster_entry(group_id)) return *entry;
  return upkeep_roster(group_id).value_or(std::vector<std::string>{});
}

// ------------------------------------------------------------- registration

void GroupRelay::internet_relay_capabilities(const std::vector<std::string>& names) {
  std::unordered_set<std::string> caps;
  // Counts accepted names, repeats included, so the set can end up smaller than the limit. Empty
  // and overlong names are skipped without using up a place.
  size_t put = 0;
  for (const std::string& name : names) {
    if (put == kMaxCapabilities) break;
    if (name.empty() || name.size() > kMaxCapabilityBytes) continue;
    caps.insert(name);
    ++put;
  }
  BRENVIK_LOG(LogLevel::Debug, kRelayLog, {"message", "Relay capabilities updated"},
              {"count", uint64_t(caps.size())});
  // Replaces the whole set: a capability absent from the newest list is gone, and without the
  // delivery capability try_relay_broadcast declines.
  relay_capabilities_ = std::move(caps);
}

// A given name that is blank after trimming counts as not given, and the name in the group's
// metadata is tried next. The result is either none or a non-empty trimmed name.
std::optional<std::string> GroupRelay::registration_name(const std::string& group_id,
                                                         const std::optional<std::string>& given) {
  if (given) {
    std::string_view t = trim_unicode_space(*given);
    if (!t.empty()) return std::string(t);
  }
  auto lease = mls_.lock();
  if (!lease.ok() || !validate_group_id(group_id).ok()) return std::nullopt;
  auto md = lease.value()->group_metadata(group_id);
  if (!md.ok() || !md.value() || !md.value()->name) return std::nullopt;
  // A view into md, which is why the result is copied into a string before returning.
  std::string_view t = trim_unicode_space(*md.value()->name);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Has three answers: admin, not admin, and none when it cannot be told. Once the metadata has an
// admin, roles alone decide; without one the creator stands in, so a group created by another user
// gives false and one with no recorded creator gives none.
std::optional<bool> GroupRelay::registration_admin_flag(const std::string& group_id) {
  auto lease = mls_.lock();
  if (!lease.ok() || !validate_group_id(group_id).ok()) return std::nullopt;
  auto md = lease.value()->group_metadata(group_id);
  if (!md.ok() || !md.value()) return std::nullopt;
  const mls::GroupMetadata& m = *md.value();
  const std::string& me = env_.local_user_id();
  if (m.has_admin()) return m.role_of(me) == mls::GroupRole::Admin;
  if (!m.created_by) return std::nullopt;
  return *m.created_by == me;
}

// True means the frame was handed over, not that the relay has answered. False covers both a relay
// that is off or unreachable and a send that failed, and neither touches the pending entry.
Result<bool, ProtocolError> GroupRelay::register_group_with_relay(
    const std::string& group_id, const std::optional<std::string>& name,
    const std::vector<std::string>& members) {
  if (!link_.registration_enabled() || !link_.internet_relay_available()) return false;
  GroupRelayRegistrationPayload payload{group_id, registration_name(group_id, name), members,
                                        registration_admin_flag(group_id)};
  auto sent =
      frames_.send_relay_frame(std::string(kGroupRelayRegistrationMarker) + payload.to_json());
  if (!sent.ok()) {
    BRENVIK_LOG(LogLevel::Debug, kRelayLog, {"message", "Failed to register group with relay"},
                {"group_id", group_id}, {"error", sent.error().message()});
    return false;
  }
  // Creates the entry on the first send and finds the same one on a renewal, so attempts adds up
  // over all sends and expire_relay_registrations can stop at its limit.
  PendingRelayRegistration& p = pending_relay_registrations_[group_id];
  p.sent_at = env_.clock().monotonic();
  p.attempts = saturating_increment(p.attempts);
  BRENVIK_LOG(LogLevel::Debug, kRelayLog, {"message", "Sent group registration to relay server"},
              {"group_id", group_id}, {"attempts", p.attempts});
  return true;
}

// True means either already registered, with nothing sent, or a registration now on its way. The
// one error made here is for a group without a roster.
Result<bool, ProtocolError> GroupRelay::request_group_relay_registration(
    const std::string& group_id) {
  if (relay_registered_groups_.contains(group_id)) return true;
  std::optional<std::vector<std::string>> roster = upkeep_roster(group_id);
  if (!roster) return Err(ProtocolError::group_not_found(group_id));
  return register_group_with_relay(group_id, std::nullopt, *roster);
}

// Registered is tested first, so a group that is registered and also has a pending entry reads as
// Synced.
GroupRelaySyncState GroupRelay::group_relay_sync_state(const std::string& group_id) const {
  if (relay_registered_groups_.contains(group_id)) return GroupRelaySyncState::Synced;
  if (pending_relay_registrations_.contains(group_id)) return GroupRelaySyncState::Pending;
  return GroupRelaySyncState::Unregistered;
}

// ---------------------------------------------------------------- broadcast

Result<MessageId, ProtocolError> GroupRelay::send_relay_group_broadcast(
    const InFlightRelayBroadcast& b, const std::string& msg_id) {
  // msg_id travels inside the payload and is what a delivery report is matched by. The id returned
  // belongs to the relay frame and is not used for tracking.
  GroupMlsMessagePayload payload{b.group_id, b.ciphertext,   b.epoch,
                                 b.reply_to, b.forward_info, msg_id};
  return frames_.send_relay_frame(std::string(kGroupRelayBroadcastMarker) +
                                  payload.to_relay_json());
}

// Tracks the broadcast only after the frame has been sent, so an error leaves no entry behind and
// the caller is free to send another way.
Result<MessageId, ProtocolError> GroupRelay::send_via_relay_broadcast(
    const std::string& group_id, const std::string& ciphertext, uint64_t epoch,
    const std::optional<std::string>& reply_to, const std::optional<ForwardInfo>& forward,
    MessagePriority priority) {
  const MessageId id = new_message_id();
  const std::string id_text = display_message_id(id);
  // The 1 counts the send on the next line. The empty time is a placeholder, filled in just before
  // the entry is stored.
  InFlightRelayBroadcast b{group_id, ciphertext, reply_to, forward, epoch, MonoTime{}, 1, priority};
  // Sent before room is made, so a failed send does not push an older broadcast out of the
  // tracker.
  BRENVIK_TRY_VOID(send_relay_group_broadcast(b, id_text));
  // Makes room for one: a tracker holding kMaxBroadcasts gives up one entry and is full again
  // after the emplace. Oldest goes by the last send, so a broadcast that was sent again counts as
  // young.
  while (relay_broadcasts_.size() >= kMaxBroadcasts) {
    auto oldest = std::ranges::min_element(relay_broadcasts_, [](const auto& a, const auto& c) {
      return a.second.sent_at < c.second.sent_at;
    });
    BRENVIK_LOG(
        LogLevel::Warn, kRelayLog,
        {"message", "Relay broadcast tracker full, downgrading oldest to per-member fan-out"},
        {"msg_id", oldest->first});
    // The extracted node owns key and value, which keeps both valid during the downgrade although
    // the entry has left the map.
    auto node = relay_broadcasts_.extract(oldest);
    downgrade_relay_broadcast(node.key(), node.mapped());
  }
  // Stamped after the downgrades above, so the time they took is not charged to this broadcast's
  // wait for a report.
  b.sent_at = env_.clock().monotonic();
  relay_broadcasts_.emplace(id_text, std::move(b));
  BRENVIK_LOG(LogLevel::Debug, kRelayLog,
              {"message", "Sent group message via relay broadcast, awaiting delivery report"},
              {"group_id", group_id}, {"msg_id", id_text});
  return id;
}

// None means that no broadcast is in flight and the caller has to reach the members itself. The
// group must be registered and the relay must have announced the delivery capability, since
// tracking depends on its reports.
std::optional<MessageId> GroupRelay::try_relay_broadcast(const std::string& group_id,
                                                         const std::string& ciphertext,
                                                         uint64_t epoch,
                                                         const std::optional<std::string>& reply_to,
                                                         const std::optional<ForwardInfo>& forward,
                                                         MessagePriority priority) {
  if (!link_.broadcast_enabled() || !relay_registered_groups_.contains(group_id) ||
      !relay_capabilities_.contains(std::string(kDeliveryCapability)) ||
      !link_.internet_relay_available())
    return std::nullopt;
  auto sent = send_via_relay_broadcast(group_id, ciphertext, epoch, reply_to, forward, priority);
  if (!sent.ok()) return std::nullopt;
  return sent.value();
}

// Sends the same ciphertext and epoch to the members, without sealing again. It does not touch the
// tracker, so the caller must have taken the entry out first.
void GroupRelay::downgrade_relay_broadcast(const std::string& msg_id,
                                           const InFlightRelayBroadcast& b) {
  std::vector<std::string> roster = message_roster(b.group_id);
  BRENVIK_LOG(LogLevel::Info, kRelayLog,
              {"message", "Downgrading relay group broadcast to per-member fan-out"},
              {"group_id", b.group_id}, {"msg_id", msg_id}, {"members", uint64_t(roster.size())});
  // Every copy carries the broadcast's id, so a member that also gets the
  // relay's copy drops the second one as a duplicate.
  (void)mesh_.send_group_member_copy(b.group_id, roster, msg_id, b.ciphertext, b.epoch, b.reply_to,
                                     b.forward_info, b.priority);
}

Result<void, ProtocolError> GroupRelay::internet_group_report_received(std::string_view json) {
  auto parsed = RelayGroupDeliveryReport::from_json(json);
  if (!parsed.ok())
    return Err(
        ProtocolError::serialization("Parse group delivery report: " + parsed.error().to_string()));
  RelayGroupDeliveryReport report = std::move(parsed).value();
  auto it = relay_broadcasts_.find(report.message_id);
  // Nothing is tracked under this id after an earlier report or a downgrade, so a repeated or late
  // report ends here without sending more copies.
  if (it == relay_broadcasts_.end()) {
    BRENVIK_LOG(
        LogLevel::Debug, kRelayLog,
        {"message", "Group delivery report correlates with no in-flight broadcast, ignoring"},
        {"group_id", report.group_id}, {"msg_id", report.message_id});
    return {};
  }
  // The entry stays tracked, so a matching report or the timeout can still settle it.
  if (it->second.group_id != report.group_id) {
    BRENVIK_LOG(
        LogLevel::Warn, kRelayLog,
        {"message",
         "Group delivery report names a different group than the armed broadcast, ignoring"},
        {"report_group", report.group_id}, {"armed_group", it->second.group_id},
        {"msg_id", report.message_id});
    return {};
  }
  // Taken out before any copy is sent; from here on a second report for the same id finds nothing.
  const InFlightRelayBroadcast b = std::move(relay_broadcasts_.extract(it).mapped());
  // The missed list is only logged. Who gets a copy is worked out from the roster, so a member the
  // report does not mention at all is covered too.
  for (const RelayGroupDeliveryMiss& miss : report.missed)
    BRENVIK_LOG(LogLevel::Debug, kRelayLog, {"message", "Relay reports group member missed"},
                {"group_id", b.group_id}, {"member", miss.username}, {"reason", miss.reason});

  std::vector<std::string> roster = message_roster(b.group_id);
  // Holds views into report.delivered and report.pushed, so those lists may be moved into the
  // event only after the lookups below.
  std::unordered_set<std::string_view> reached;
  for (const std::string& u : report.delivered) reached.insert(u);
  for (const std::string& u : report.pushed) reached.insert(u);
  std::vector<std::string> unreached;
  // Pushed counts as reached. With a roster of me, u1, u2 and u3, delivered u1 and pushed u2, only
  // u3 is left to be sent a copy.
  for (const std::string& m : roster)
    if (m != env_.local_user_id() && !reached.contains(m)) unreached.push_back(m);

  std::vector<std::string> reissued;
  if (!unreached.empty()) {
    BRENVIK_LOG(
        LogLevel::Info, kRelayLog,
        {"message", "Re-sending group message per-member to members the relay did not reach"},
        {"group_id", b.group_id}, {"msg_id", report.message_id},
        {"count", uint64_t(unreached.size())});
    GroupFanOut out =
        mesh_.send_group_member_copy(b.group_id, unreached, report.message_id, b.ciphertext,
                                     b.epoch, b.reply_to, b.forward_info, b.priority);
    reissued = std::move(out.succeeded);
  }
  // Emitted even when everyone was reached, with reissued empty. Otherwise reissued names the
  // members whose copy succeeded, not everyone who needed one.
  env_.emit(event::GroupMessageDeliveryReport{b.group_id, report.message_id,
                                              std::move(report.delivered), std::move(report.pushed),
                                              std::move(reissued)});
  return {};
}

// -------------------------------------------------------------- timed steps

void GroupRelay::expire_relay_registrations() {
  if (!link_.registration_enabled() || pending_relay_registrations_.empty() ||
      !link_.internet_relay_available())
    return;
  const MonoTime now = env_.clock().monotonic();
  const auto renew_after = std::chrono::seconds(kRegistrationRenewSecs);
  // Collected first, because the loop below updates and erases entries of the map being walked
  // here.
  std::vector<std::pair<std::string, uint32_t>> due;
  for (const auto& [group_id, p] : pending_relay_registrations_)
    if (now - p.sent_at >= renew_after) due.emplace_back(group_id, p.attempts);

  for (const auto& [group_id, attempts] : due) {
    const bool held = mesh_.roster_entry(group_id) != nullptr;
    const bool synced = relay_registered_groups_.contains(group_id);
    // Sends again while sends are left and the group is still held and not yet registered. If that
    // send fails, the entry keeps its old time and count, so the next pass finds it due again.
    if (attempts < kMaxRegistrationSends && held && !synced) {
      if (auto roster = upkeep_roster(group_id))
        (void)register_group_with_relay(group_id, std::nullopt, *roster);
      else
        pending_relay_registrations_.erase(group_id);
      continue;
    }
    pending_relay_registrations_.erase(group_id);
    BRENVIK_LOG(LogLevel::Debug, kRelayLog,
                {"message", "Expired unanswered relay group registration"}, {"group_id", group_id},
                {"attempts", attempts});
    // The host hears of it only when the sends ran out for a group still held and unregistered. An
    // entry for a group that has left or is registered by now goes silently.
    if (attempts >= kMaxRegistrationSends && held && !synced)
      sync_changed(group_id, false, "ack_timeout");
  }
}

void GroupRelay::expire_relay_broadcasts() {
  if (relay_broadcasts_.empty()) return;
  const MonoTime now = env_.clock().monotonic();
  const auto report_within = std::chrono::seconds(kBroadcastReportSecs);
  // Ids are collected first, since the loop below takes entries out of the map and puts some back.
  std::vector<std::string> due;
  for (const auto& [id, b] : relay_broadcasts_)
    if (now - b.sent_at >= report_within) due.push_back(id);

  for (const std::string& id : due) {
    auto node = relay_broadcasts_.extract(id);
    if (node.empty()) continue;
    InFlightRelayBroadcast& b = node.mapped();
    // Checks what try_relay_broadcast checks, as any of it may have changed since the first send,
    // and adds the limit on sends.
    const bool resend = link_.broadcast_enabled() &&
                        relay_registered_groups_.contains(b.group_id) &&
                        relay_capabilities_.contains(std::string(kDeliveryCapability)) &&
                        b.attempts < kMaxBroadcastSends && link_.internet_relay_available();
    // Goes out again under the same id and ciphertext. If sending is not allowed or fails, control
    // falls through to the per-member copies.
    if (resend && send_relay_group_broadcast(b, id).ok()) {
      b.attempts = saturating_increment(b.attempts);
      BRENVIK_LOG(LogLevel::Warn, kRelayLog,
                  {"message", "Group broadcast delivery report lost, re-sent broadcast"},
                  {"group_id", b.group_id}, {"msg_id", id}, {"attempts", b.attempts});
      b.sent_at = env_.clock().monotonic();
      // Puts the same node back with its new time and count, which starts a fresh wait for the
      // report.
      relay_broadcasts_.insert(std::move(node));
      continue;
    }
    downgrade_relay_broadcast(id, b);
  }
}

// Acts on a change of state only: the last state is remembered, and a call that finds it unchanged
// does nothing.
void GroupRelay::relay_connectivity_changed() {
  if (!link_.registration_enabled()) return;
  const bool now = link_.internet_relay_available();
  const bool before = internet_was_available_;
  internet_was_available_ = now;
  if (now && !before) {
    for (const std::string& group_id : mesh_.roster_group_ids()) {
      if (relay_registered_groups_.contains(group_id)) continue;
      if (auto roster = upkeep_roster(group_id))
        (void)register_group_with_relay(group_id, std::nullopt, *roster);
    }
    return;
  }
  if (!now && before) {
    // Both the synced set and the pending registrations go: a registration
    // sent over the link that dropped cannot be answered any more.
    std::vector<std::string> dropped(relay_registered_groups_.begin(),
                                     relay_registered_groups_.end());
    // Skips groups already listed as registered, so each group is reported once.
    for (const auto& [group_id, p] : pending_relay_registrations_)
      if (!relay_registered_groups_.contains(group_id)) dropped.push_back(group_id);
    // Cleared before the events go out, so a query for a dropped group's state answers
    // Unregistered by then.
    relay_registered_groups_.clear();
    pending_relay_registrations_.clear();
    for (const std::string& group_id : dropped) sync_changed(group_id, false, "internet_dropped");
    // Broadcasts stay off after a reconnect until the relay has announced its capabilities again.
    relay_capabilities_.clear();
    // Moved aside so that the tracker is already empty while the copies are sent. The clear is
    // needed because a moved-from map has no guaranteed content.
    auto tracked = std::move(relay_broadcasts_);
    relay_broadcasts_.clear();
    for (const auto& [id, b] : tracked) downgrade_relay_broadcast(id, b);
  }
}

// -------------------------------------------------------------- departures

void GroupRelay::group_gone(const std::string& group_id, std::string_view reason) {
  group_send_counters_.erase(group_id);
  // Both erases run before the test, so neither is skipped when the other finds something. A group
  // in both sets gives one event, a group in neither gives none.
  const bool synced = relay_registered_groups_.erase(group_id) > 0;
  const bool pending = pending_relay_registrations_.erase(group_id) > 0;
  if (synced || pending) sync_changed(group_id, false, reason);
}

}  // namespace brenvik
