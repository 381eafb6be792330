// The stored form of one outbox entry (category "outbox", key = the message
// id text, sealed): {"message":{…},"attempt_count":N,"first_sent_at":"…",
// "last_sent_at":"…","last_transport":"ble"|null,"relay_pushed":false,
// "own_frame":false,"replication":false,"left":true}, then, only when the
// entry has one, "sent" (the plaintext request of a sealed 1:1 message, in
// the pending-message form) or "group_resend" (what a group copy seals
// again), and "copy_out_until" (until when a copy that left may still
// arrive). Reading also takes the
// array form of the values (the first four required); every key after
// "last_sent_at" may be left out.
//
// The plaintext keys let a copy sealed before a restart be sealed again
// after it: without them a stale copy could only be resent as it was, and a
// peer that opened newer messages can never open it. Readers skip keys they
// do not know, so earlier builds read these records as before.
#pragma once

#include <optional>
#include <string>

#include "message_model/message.h"
#include "protocol/outbox/outbox.h"
#include "protocol/records/pending_message.h"
#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/result.h"
#include "util/rfc3339.h"

namespace brenvik::persist {

// What a group copy is sealed again from: the group's plaintext and the
// outer fields of the payload that carried it.
struct GroupResend {
  std::string group_id;
  std::string plaintext;
  std::optional<std::string> reply_to;
  std::optional<ForwardInfo> forward;
  bool operator==(const GroupResend&) const = default;
};

struct OutboxRecord {
  Message message;
  uint32_t attempt_count = 0;
  UnixTime first_sent_at;
  UnixTime last_sent_at;
  std::optional<TransportType> last_transport;
  bool relay_pushed = false;
  bool own_frame = false;    // a frame of the library's own (OutboxEntry::own_frame)
  bool replication = false;  // a replication frame (OutboxEntry::replication)
  // Whether a copy may have left (OutboxEntry::may_have_left); a record
  // written before this was kept reads as left, since nothing says it did
  // not.
  bool may_have_left = true;
  std::optional<PendingMessage> sent;
  std::optional<GroupResend> group_resend;
  // OutboxEntry::copy_out_until_ns, when a copy is known to be out.
  std::optional<UnixTime> copy_out_until;

  static OutboxRecord from_entry(const OutboxEntry& e);
  // The entry without a sent record (never stored); the second form moves
  // the message out.
  OutboxEntry to_entry() const&;
  OutboxEntry to_entry() &&;
  bool operator==(const OutboxRecord&) const = default;
};

std::string outbox_record_to_json(const OutboxRecord& r);
// The same text as outbox_record_to_json(OutboxRecord::from_entry(e)),
// written from the entry itself (no copy of the message).
std::string outbox_entry_to_json(const OutboxEntry& e);
// The whole bytes: one record, then only whitespace.
Result<OutboxRecord, JsonError> outbox_record_from_json(ByteView bytes);

}  // namespace brenvik::persist
