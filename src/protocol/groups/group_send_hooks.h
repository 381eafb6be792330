// What the group mesh asks of the relay side when it sends and when a group
// leaves this device: the per-epoch send count of directed frames, the one
// relay broadcast that may replace the per-member copies, and the relay
// state of a group that is gone. GroupRelay implements it; without hooks the
// mesh counts nothing and always fans out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_model/message.h"

namespace brenvik {

class GroupSendHooks {
 public:
  virtual ~GroupSendHooks() = default;
  // Every encryption for the group: a whole-roster send resets the count
  // of directed frames, a directed one raises it.
  virtual void record_group_send(const std::string& group_id, uint64_t epoch,
                                 bool whole_roster) = 0;
  // The broadcast's message id when the message left as one relay
  // broadcast; none when the relay path is not usable or its send failed,
  // and the caller fans out instead.
  virtual std::optional<MessageId> try_relay_broadcast(const std::string& group_id,
                                                       const std::string& ciphertext,
                                                       uint64_t epoch,
                                                       const std::optional<std::string>& reply_to,
                                                       const std::optional<ForwardInfo>& forward,
                                                       MessagePriority priority) = 0;
  // The group was created, renamed or its roster changed here: the relay
  // learns the group's name (none: the stored one) and members, when its
  // registration is switched on and the relay is reachable. Best effort.
  virtual void refresh_relay_registration(const std::string& group_id,
                                          const std::optional<std::string>& name,
                                          const std::vector<std::string>& members) = 0;
  // The local user left the group or was removed from it ("left",
  // "removed"): its send counter and relay state go.
  virtual void group_gone(const std::string& group_id, std::string_view reason) = 0;
};

}  // namespace brenvik
