/*
 * Splits a message this device wrote into relay instruction and body by its leading marker, trying
 * the leave marker before the recipient test because a leave may be addressed to anyone.
 */
#include "protocol/send/relay_control_kind.h"

#include "protocol/reserved_markers.h"

namespace brenvik {

namespace {

constexpr std::string_view kRegisterMarker = "__GRP_RELAY_REG__";
constexpr std::string_view kBroadcastMarker = "__GRP_RELAY_BCAST__";

std::optional<RelayControlFrame> after(const std::string& content, std::string_view marker,
                                       std::string_view kind) {
  if (!content.starts_with(marker)) return std::nullopt;
  // The kind is a view and not a copy, so callers must pass text that outlives the frame, as the
  // literals below do. Content "__GRP_RELAY_REG__abc" gives the body "abc".
  return RelayControlFrame{kind, content.substr(marker.size())};
}

}  // namespace

std::optional<RelayControlFrame> classify_relay_control(const Message& m,
                                                        std::string_view local_user_id) {
  if (m.hop_count != 0 || m.sender != local_user_id) return std::nullopt;
  if (auto f = after(m.content, kGroupLeaveMarker, "group_mls_leave")) return f;
  if (m.recipient != local_user_id) return std::nullopt;
  if (auto f = after(m.content, kRegisterMarker, "group_relay_register")) return f;
  return after(m.content, kBroadcastMarker, "group_relay_broadcast");
}

}  // namespace brenvik
