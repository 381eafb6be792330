// The stored forms of the two queues of the encrypted message road.
//
// "pending_message_entries" (sealed), key = the message id text:
//   {"recipient":"…","message":{PendingMessage}}, or the array form
//   [recipient, message].
// "pending_messages" (sealed, legacy, key = recipient): an array of
//   PendingMessage objects; read only, for the migration.
// "pending_decrypt_entries" (sealed), key = the message id text:
//   {"version":1,"peer_id":"…","message":{Message},"first_received_at_ms":N,
//    "received_via":"ble"|null}; "version" and "received_via" may be left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "message_model/message.h"
#include "protocol/records/pending_message.h"
#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik::persist {

struct PendingMessageRecord {
  std::string recipient;
  PendingMessage message;
  bool operator==(const PendingMessageRecord&) const = default;
};
std::string pending_message_record_to_json(const PendingMessageRecord& r);
Result<PendingMessageRecord, JsonError> pending_message_record_from_json(ByteView bytes);
// The legacy per-recipient queue, messages in stored order.
Result<std::vector<PendingMessage>, JsonError> legacy_pending_queue_from_json(ByteView bytes);

struct PendingDecryptRecord {
  static constexpr uint8_t kVersion = 1;
  uint8_t version = kVersion;
  std::string peer_id;
  Message message;
  int64_t first_received_at_ms = 0;
  std::optional<TransportType> received_via;
  bool operator==(const PendingDecryptRecord&) const = default;
};
std::string pending_decrypt_record_to_json(const PendingDecryptRecord& r);
Result<PendingDecryptRecord, JsonError> pending_decrypt_record_from_json(ByteView bytes);

}  // namespace brenvik::persist
