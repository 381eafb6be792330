/*
 * Recognizes protocol traffic by the marker at the start of a message's content and tells how to
 * treat it. One constant table holds marker, kind, gate flag and route; find_internal_kind
 * searches it, and the two yes-or-no questions are answered from the row it returns. Compile-time
 * checks tie the marker constants used elsewhere to their rows. The table never changes, so
 * pointers and spans into it stay valid for the whole run.
 */
#include "protocol/records/internal_kinds.h"

#include <array>

#include "protocol/records/group_payloads.h"
#include "protocol/reserved_markers.h"

namespace brenvik {

namespace {

using K = InternalKind;
using R = KindRoute;

// The size must equal the number of rows. Too small does not compile, but too large would add rows
// with an empty marker, and every content starts with an empty marker. The last column may be left
// out and is then false. "__MLS_ENC__" and "__MLS_ENC_CONFIRM__" do not collide, since they differ
// at the character after "__MLS_ENC_".
constexpr std::array<InternalKindRow, 36> kRows{{
    {"__MLS_KEY_PKG__", K::KeyPackage, true, R::Session},
    {"__MLS_WELCOME__", K::Welcome, true, R::Session},
    {"__MLS_ENC__", K::Encrypted, false, R::Encrypted},
    {"__MLS_CONFIRM_PROBE__", K::ConfirmProbe, true, R::Session},
    {"__MLS_CONFIRM_ACK__", K::ConfirmAck, true, R::Session},
    {"__MLS_ENC_CONFIRM__", K::EncryptedConfirm, true, R::NotRouted},
    {"__RICH_V1__", K::RichPayload, true, R::NotRouted},
    {"__DATA_V1__", K::DataSync, true, R::NotRouted},
    {"__CONN_REQ__", K::ConnectionRequest, true, R::Connection},
    {"__CONN_ACC__", K::ConnectionAccepted, true, R::Connection},
    {"__CONN_REJ__", K::ConnectionRejected, true, R::Connection},
    {"__CONN_CAN__", K::ConnectionCancelled, true, R::Connection},
    {"__GROUP_CREATED__", K::RelayGroupCreated, true, R::GroupRelay, true},
    {"__GROUP_MSG__", K::RelayGroupMessage, false, R::GroupRelay},
    {"__GROUP_MEMBER_ADDED__", K::RelayGroupMemberAdded, true, R::GroupRelay, true},
    {"__GROUP_MEMBER_REMOVED__", K::RelayGroupMemberRemoved, true, R::GroupControl, true},
    {"__GROUP_INFO__", K::RelayGroupInfo, true, R::GroupRelay, true},
    {"__USER_GROUPS__", K::RelayUserGroups, true, R::GroupRelay, true},
    {"__GROUP_ERROR__", K::RelayGroupError, true, R::GroupRelay, true},
    {"__GRP_MLS_MSG__", K::GroupMlsMessage, true, R::Group},
    {"__GRP_MLS_WELCOME__", K::GroupMlsWelcome, true, R::GroupControl},
    {"__GRP_MLS_COMMIT__", K::GroupMlsCommit, true, R::GroupControl},
    {"__GRP_MLS_LEAVE__", K::GroupMlsLeave, true, R::GroupControl},
    {"__GRP_RELAY_REG__", K::GroupRelayRegistration, true, R::NotRouted},
    {"__GRP_RELAY_BCAST__", K::GroupRelayBroadcast, true, R::NotRouted},
    {"__GRP_ROLE_CHG__", K::GroupRoleChange, true, R::GroupControl},
    {"__GRP_RENAME__", K::GroupRename, true, R::GroupControl},
    {"__PRESENCE__", K::Presence, true, R::Signal},
    {"__TYPING__", K::Typing, true, R::Signal},
    {"__READ_RECEIPT__", K::ReadReceipt, true, R::Signal},
    {"__CUSTODY_RECEIPT__", K::CustodyReceipt, true, R::Signal},
    {"__SVC_", K::Service, true, R::Service},
    {"__SVC_DISC_Q__", K::ServiceDiscoveryQuery, true, R::Service},
    {"__SVC_DISC_R__", K::ServiceDiscoveryResponse, true, R::Service},
    {"__SVC_REQ__", K::ServiceRequest, true, R::Service},
    {"__SVC_RESP__", K::ServiceResponse, true, R::Service},
}};

// The named markers the code composes content with are rows of this table.
constexpr bool has_row(std::string_view marker, InternalKind kind) {
  // Compares the first row of the kind only, which is enough while each kind has one row. A kind
  // without a row gives false and so fails the assertion below.
  for (const InternalKindRow& row : kRows)
    if (row.kind == kind) return row.marker == marker;
  return false;
}
// If a constant and its table row drift apart, the build stops here; otherwise content composed
// with the constant would no longer be recognized on arrival.
static_assert(has_row(kMlsEncMarker, K::Encrypted));
static_assert(has_row(kPresenceMarker, K::Presence));
static_assert(has_row(kTypingMarker, K::Typing));
static_assert(has_row(kReadReceiptMarker, K::ReadReceipt));
static_assert(has_row(kConfirmProbeMarker, K::ConfirmProbe));
static_assert(has_row(kDataMarker, K::DataSync));
static_assert(has_row(kConnRequestMarker, K::ConnectionRequest));
static_assert(has_row(kConnAcceptedMarker, K::ConnectionAccepted));
static_assert(has_row(kConnRejectedMarker, K::ConnectionRejected));
static_assert(has_row(kConnCancelledMarker, K::ConnectionCancelled));
static_assert(has_row(kGroupLeaveMarker, K::GroupMlsLeave));
static_assert(has_row(kGroupMemberRemovedMarker, K::RelayGroupMemberRemoved));
static_assert(has_row(kGroupCommitMarker, K::GroupMlsCommit));

}  // namespace

std::span<const InternalKindRow> internal_kind_table() {
  return kRows;
}

const InternalKindRow* find_internal_kind(std::string_view content) {
  // Ordinary text leaves here without a table search. This relies on every marker beginning with
  // two underscores; a marker without them would never be found.
  if (content.size() < 2 || content[0] != '_' || content[1] != '_') return nullptr;
  const InternalKindRow* family = nullptr;
  for (const InternalKindRow& row : kRows) {
    if (!content.starts_with(row.marker)) continue;
    // The family row stands before the specific service rows, so returning it at once would hide
    // them. "__SVC_REQ__" first matches "__SVC_", which is only remembered, and then its own row,
    // which is returned. An unlisted "__SVC_X" ends the loop with the family row.
    if (row.kind != InternalKind::Service) return &row;
    family = &row;
  }
  return family;
}

bool is_reserved_content_marker(std::string_view content) {
  return find_internal_kind(content) != nullptr;
}

// False does not mean ordinary content: an encrypted message has a row too, but its gate flag is
// off. Use is_reserved_content_marker to ask whether a marker is present at all.
bool is_control_content(std::string_view content) {
  const InternalKindRow* row = find_internal_kind(content);
  return row != nullptr && row->gated;
}

std::string_view kind_route_name(KindRoute route) {
  switch (route) {
    case KindRoute::Signal:
      return "Signal";
    case KindRoute::Encrypted:
      return "Encrypted";
    case KindRoute::NotRouted:
      return "NotRouted";
    case KindRoute::Group:
      return "Group";
    case KindRoute::GroupControl:
      return "GroupControl";
    case KindRoute::GroupRelay:
      return "GroupRelay";
    case KindRoute::Connection:
      return "Connection";
    case KindRoute::Session:
      return "Session";
    case KindRoute::Service:
      return "Service";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new route lacks a name.
  return "NotRouted";
}

}  // namespace brenvik
