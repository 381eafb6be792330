// Where the control gate's verdict meets the handlers: a control frame that
// was admitted without a verified signature (only the relay server's own
// notices are) may report what it says to the host, but never delete or
// change MLS state. The rule sits here, between the gate and every handler,
// so that no handler added later can skip it.
#include "protocol/core/protocol_core.h"
#include "protocol/receive/internal_kinds.h"
#include "protocol/records/group_payloads.h"
#include "util/log.h"

namespace brenvik {

namespace {

// Relay notices whose handling only reports to the host.
bool reports_only(InternalKind kind) {
  switch (kind) {
    case InternalKind::RelayGroupCreated:
    case InternalKind::RelayGroupMemberAdded:
    case InternalKind::RelayGroupInfo:
    case InternalKind::RelayUserGroups:
    case InternalKind::RelayGroupError:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<DispatchOutcome> ProtocolCore::guard_unsigned_control(const Message& message,
                                                                    const InternalKindRow& row,
                                                                    std::string_view body) {
  if (!row.gated) return std::nullopt;
  if (row.kind == InternalKind::RelayGroupMemberRemoved) {
    // Anyone who reaches the relay can write an unsigned removal: it is
    // reported, never acted on (no leave, no roster change), and the admin
    // judgement that a signed notice gets is not made for it.
    auto p = GroupMemberRemovedPayload::from_json(body);
    if (!p.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                  {"message", "Failed to parse GroupMemberRemoved payload"},
                  {"sender", message.sender}, {"error", p.error().message});
      return DispatchOutcome::consumed();
    }
    BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                {"message",
                 "SECURITY: unsigned group removal notice reported only; it does not change the "
                 "group"},
                {"group_id", p->group_id}, {"user_id", p->user_id}, {"removed_by", p->removed_by},
                {"sender", message.sender});
    emit_event(event::GroupMemberRemoved{p->group_id, p->user_id, p->removed_by, std::nullopt});
    return DispatchOutcome::consumed();
  }
  if (reports_only(row.kind)) return std::nullopt;
  BRENVIK_LOG(
      LogLevel::Warn, kSecurityLogTarget,
      {"message", "SECURITY: unsigned control frame may not change protocol state; dropped"},
      {"kind", row.marker}, {"sender", message.sender},
      {"message_id", display_message_id(message.id)});
  return DispatchOutcome::consumed();
}

}  // namespace brenvik
