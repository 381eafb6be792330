// The reserved content markers: a message whose content begins with one of
// them is a protocol control message (or protocol-encrypted content), never
// user text. The send path refuses user content that begins with one; the
// receive path dispatches on the same table.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace brenvik {

// The markers the code composes content with. The full table, with what
// each marker means to the dispatcher, is internal_kind_table()
// (receive/internal_kinds.h), which checks these against its rows.
inline constexpr std::string_view kMlsEncMarker = "__MLS_ENC__";
inline constexpr std::string_view kPresenceMarker = "__PRESENCE__";
inline constexpr std::string_view kTypingMarker = "__TYPING__";
inline constexpr std::string_view kReadReceiptMarker = "__READ_RECEIPT__";
inline constexpr std::string_view kConfirmProbeMarker = "__MLS_CONFIRM_PROBE__";
inline constexpr std::string_view kDataMarker = "__DATA_V1__";
inline constexpr std::string_view kConnRequestMarker = "__CONN_REQ__";
inline constexpr std::string_view kConnAcceptedMarker = "__CONN_ACC__";
inline constexpr std::string_view kConnRejectedMarker = "__CONN_REJ__";
inline constexpr std::string_view kConnCancelledMarker = "__CONN_CAN__";
inline constexpr std::string_view kGroupLeaveMarker = "__GRP_MLS_LEAVE__";
inline constexpr std::string_view kGroupMemberRemovedMarker = "__GROUP_MEMBER_REMOVED__";

// Presence and typing signals report a momentary state that the next
// signal supersedes: worth carrying only while fresh, never stored, and the
// first to give way when the library's own frames run out of room.
inline bool is_ephemeral_signal(std::string_view content) {
  return content.starts_with(kPresenceMarker) || content.starts_with(kTypingMarker);
}

// The signals a host sends itself: presence, typing, read receipts and the
// connection-request family. A host may be refused one at its call, so
// they wait in room of their own and never take the room of the frames the
// library makes on the host's behalf (commits, welcomes, confirmations),
// which a refusal could not undo.
inline bool is_host_signal(std::string_view content) {
  for (std::string_view marker :
       {kPresenceMarker, kTypingMarker, kReadReceiptMarker, kConnRequestMarker, kConnAcceptedMarker,
        kConnRejectedMarker, kConnCancelledMarker})
    if (content.starts_with(marker)) return true;
  return false;
}

// Byte-wise, case-sensitive prefix test against the whole table (defined
// with the table in receive/internal_kinds.cpp).
bool is_reserved_content_marker(std::string_view content);

// A read receipt names at most this many message ids: the send road refuses
// a longer list and the receive road drops a receipt that names more.
inline constexpr size_t kMaxReadReceiptIds = 256;

}  // namespace brenvik
