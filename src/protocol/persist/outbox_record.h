// The stored form of one outbox entry (category "outbox", key = the message
// id text, sealed): {"message":{…},"attempt_count":N,"first_sent_at":"…",
// "last_sent_at":"…","last_transport":"ble"|null,"relay_pushed":false,
// "own_frame":false}. Reading also takes the array form of the values (the
// first four required); "last_transport", "relay_pushed" and "own_frame"
// may be left out.
#pragma once

#include <optional>
#include <string>

#include "message_model/message.h"
#include "protocol/outbox/outbox.h"
#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/result.h"
#include "util/rfc3339.h"

namespace brenvik::persist {

struct OutboxRecord {
  Message message;
  uint32_t attempt_count = 0;
  UnixTime first_sent_at;
  UnixTime last_sent_at;
  std::optional<TransportType> last_transport;
  bool relay_pushed = false;
  bool own_frame = false;  // a frame of the library's own (OutboxEntry::own_frame)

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
