// OwnMessageIds: the ids of messages this device composes for itself and
// never hands to the host (a session-confirmation probe, a sealed
// replication frame, group upkeep, service traffic, a file's chunks). The
// host learns of its messages by the ids its calls returned; a delivery
// event naming any other id would make it guess which reports are its own.
// Event delivery (event_delivery.h) drops the delivery events of these ids:
// message_sent, message_delivered, message_failed, message_deferred,
// message_retrying, message_undeliverable and ack_evicted (but for a
// message_undeliverable of a file's chunk, which names the file too).
//
// Bounded: the newest kCapacity ids are kept (an id older than that may
// still be reported). Held in memory only: a message of the library's own
// restored from the outbox after a restart is reported like the host's.
// Thread-safe: the send road adds, event delivery reads.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "message_model/message_id.h"
#include "protocol/events/protocol_event.h"
#include "protocol/outbox/outbox.h"

namespace brenvik {

class OwnMessageIds {
 public:
  static constexpr size_t kCapacity = 4096;

  OwnMessageIds() = default;
  OwnMessageIds(const OwnMessageIds&) = delete;
  OwnMessageIds& operator=(const OwnMessageIds&) = delete;

  // Marks `id` as the library's own; the oldest mark goes when full.
  void add(const MessageId& id);
  bool contains(const MessageId& id) const;
  // Whether `event` is a delivery event about one of these ids.
  bool reports_own_message(const ProtocolEvent& event) const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<MessageId, MessageIdHash> ids_;
  std::deque<MessageId> order_;
};

// The sent message a delivery event is about, as its text; none for every
// other kind of event.
std::optional<std::string_view> delivery_event_message_id(const ProtocolEvent& event);

}  // namespace brenvik
