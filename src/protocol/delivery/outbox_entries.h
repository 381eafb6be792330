// OutboxEntries: what a component below the roads asks of the send path
// about frames it sent that still wait for their acknowledgement: settle
// one that must not be sent again, settle a peer's by the start of their
// content, or offer a peer's to the transports again. The core implements
// it over its carriage; tests hand in their own.
#pragma once

#include <string>
#include <string_view>

#include "message_model/message.h"
#include "message_model/types.h"

namespace brenvik {

class OutboxEntries {
 public:
  virtual ~OutboxEntries() = default;
  // Ends the wait, the retry slot and the entry of `id` (nothing when none).
  virtual void settle(const MessageId& id) = 0;
  // The same for every entry to `peer` whose content begins with `prefix`
  // and is longer than it.
  virtual void settle(const std::string& peer, std::string_view prefix) = 0;
  // Offers the entries to `peer` again, over `transport`.
  virtual void flush(const std::string& peer, TransportType transport) = 0;
};

}  // namespace brenvik
