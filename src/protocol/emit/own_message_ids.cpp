/*
 * Remembers a bounded number of message ids and tells whether a delivery event refers to one of
 * them. The set answers lookups, the queue keeps the order of arrival, and both change together
 * under the mutex.
 */
#include "protocol/emit/own_message_ids.h"

namespace brenvik {

void OwnMessageIds::add(const MessageId& id) {
  std::lock_guard lock(mu_);
  // A repeated id keeps its old place. Queued twice, it would lose its mark when the first entry
  // left, with the second still waiting.
  if (!ids_.insert(id).second) return;
  order_.push_back(id);
  if (order_.size() > kCapacity) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

bool OwnMessageIds::contains(const MessageId& id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

// Takes no lock itself, because contains locks the same non-recursive mutex. Text that does not
// parse as a UUID gives false.
bool OwnMessageIds::reports_own_message(const ProtocolEvent& event) const {
  // A chunk the relay could not deliver is reported with its file's id,
  // which the host holds: that report stays.
  if (const auto* u = event.get_if<event::MessageUndeliverable>(); u && u->file_id) return false;
  std::optional<std::string_view> text = delivery_event_message_id(event);
  if (!text) return false;
  auto id = parse_uuid_text(*text);
  return id.ok() && contains(id.value());
}

// The view points into `event` and must not outlive it.
std::optional<std::string_view> delivery_event_message_id(const ProtocolEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::MessageSent> ||
                      std::is_same_v<T, event::MessageDelivered> ||
                      std::is_same_v<T, event::MessageFailed> ||
                      std::is_same_v<T, event::MessageDeferred> ||
                      std::is_same_v<T, event::MessageRetrying> ||
                      std::is_same_v<T, event::MessageUndeliverable> ||
                      std::is_same_v<T, event::AckEvicted>)
          return std::string_view(e.message_id);
        else
          return std::nullopt;
      },
      event.variant());
}

}  // namespace brenvik
