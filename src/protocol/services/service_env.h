// What the mesh-services component needs of the rest of the protocol core:
// the local user id, the known peers and the event path. The core hands in
// one implementation; tests hand in their own.
#pragma once

#include <string>
#include <vector>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/protocol_error.h"
#include "protocol/events/protocol_event.h"
#include "util/result.h"

namespace brenvik {

class ServiceEnv {
 public:
  virtual ~ServiceEnv() = default;

  virtual const std::string& local_user_id() const = 0;
  // The ids of the known-peer table, in the table's order.
  virtual std::vector<std::string> known_peer_ids() const = 0;
  // Raises an event under the shared-state lock (dropped when it is poisoned).
  virtual void emit(ProtocolEvent event) = 0;
};

}  // namespace brenvik
