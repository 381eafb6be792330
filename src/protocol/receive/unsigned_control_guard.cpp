// Where the control gate's verdict meets the handlers: a control frame that
// was admitted without a verified signature (only the relay server's own
// notices are) may report what it says to the host, but never delete or
// change MLS state; a removal notice, whose only effect would be such a
// change, is judged and logged and goes no further. The rule sits here,
// between the gate and every handler, so that no handler added later can
// skip it.
#include "protocol/groups/group_mesh.h"
#include "protocol/receive/receive_road.h"
#include "protocol/records/internal_kinds.h"
#include "util/log.h"

namespace brenvik {

std::optional<DispatchOutcome> ReceiveRoad::guard_unsigned_control(const Message& message,
                                                                   const InternalKindRow& row,
                                                                   std::string_view body) {
  if (!row.gated) return std::nullopt;
  if (row.kind == InternalKind::RelayGroupMemberRemoved) {
    // The admin judgement is made and logged as for a signed notice, but
    // an unsigned removal never leaves the group, changes the roster or
    // reaches the host.
    group_handlers_.groups().handle_group_member_removed(message.sender, body,
                                                         /*sender_proven=*/false);
    return DispatchOutcome::consumed();
  }
  // The relay server's other notices go on to the group relay, which
  // reports them to the host.
  if (row.relay_notice && row.route == KindRoute::GroupRelay) return std::nullopt;
  BRENVIK_LOG(
      LogLevel::Warn, kSecurityLogTarget,
      {"message", "SECURITY: unsigned control frame may not change protocol state; dropped"},
      {"kind", row.marker}, {"sender", message.sender},
      {"message_id", display_message_id(message.id)});
  return DispatchOutcome::consumed();
}

}  // namespace brenvik
