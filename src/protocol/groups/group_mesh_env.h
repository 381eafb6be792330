// What the group mesh needs of the rest of the protocol core: the local
// user, the clock, the configuration switches it reads, the internal send,
// the event path, the key-package backfill and the data layer. The core
// hands in one implementation (core_group_env.cpp); tests hand in a fake
// that records sends and events and fails on demand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "core/types.h"
#include "protocol/common/protocol_error.h"
#include "protocol/events/protocol_event.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class GroupMeshEnv {
 public:
  virtual ~GroupMeshEnv() = default;

  virtual const std::string& local_user_id() const = 0;
  virtual const Clock& clock() const = 0;
  // The rich payload switch of the configuration: off means no member
  // counts as rich-capable and none is reported as unknown.
  virtual bool rich_payloads_enabled() const = 0;

  // A signed internal message to one member; a copy the transports refused
  // is kept in the outbox and still counts as sent (its id comes back).
  virtual Result<MessageId, ProtocolError> send_internal(const std::string& recipient,
                                                         std::string content,
                                                         MessagePriority priority) = 0;
  virtual void emit(ProtocolEvent event) = 0;

  // Whether the peer's last key package announced rich payloads.
  virtual bool peer_announced_rich(const std::string& /*peer*/) const { return false; }

  // Sends each listed user a key package so that its capabilities become
  // known; failures are logged there.
  virtual void backfill_rich_key_package(const std::vector<std::string>& users) = 0;

  // A data-sync frame carried inside a group message ("__DATA_V1__"
  // stripped). Without a data layer it is logged and dropped.
  virtual void receive_sync_frame(const std::string& group_id, const std::string& sender,
                                  ByteView frame) = 0;
};

}  // namespace brenvik
