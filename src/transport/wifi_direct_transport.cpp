/*
 * Carries whole messages between the protocol and a host that owns the Wi-Fi Direct links.
 * Outgoing messages pass the status, peer and capacity checks in queue_for, wait unencoded in a
 * queue, and are encoded when the host pulls them. Incoming bytes go through the inbound queue to
 * receive. A send succeeds only after the status is Available and peer_connected has entered its
 * target. Peers, queue, metrics and callback each have their own lock; where two are held
 * together, outbound_ is taken before metrics_.
 */
#include "transport/wifi_direct_transport.h"

#include <algorithm>
#include <utility>

#include "transport/message_codec.h"
#include "util/log.h"

namespace brenvik {

namespace {
constexpr std::string_view kWifiDirectLogTarget = "brenvik_protocol_transport::wifi_direct";
}  // namespace

// The clock is kept by reference and must outlive the transport.
WifiDirectTransport::WifiDirectTransport(const Clock& clock, size_t outbound_capacity,
                                         WifiDirectSettings settings)
    : clock_(clock), outbound_capacity_(outbound_capacity), settings_(std::move(settings)) {}

TransportStatus WifiDirectTransport::status() const {
  TransportStatus s = status_.get();
  if (s == TransportStatus::Available && lock_or_recover(peers_)->empty()) {
    return TransportStatus::Connecting;
  }
  return s;
}

TransportMetrics WifiDirectTransport::metrics() const {
  return *lock_or_recover(metrics_);
}

// Forgets peers and waiting messages in both directions. Peers must be reported again through
// peer_connected before a send can succeed. Messages discarded here are not added to
// outbound_dropped_, and the delivery counters stay.
void WifiDirectTransport::clear_tables() {
  // Each of these locks ends with its statement, so none is held when metrics_ is locked below.
  lock_or_recover(peers_)->clear();
  lock_or_recover(outbound_)->clear();
  (void)inbound_.drain();
  auto m = lock_or_recover(metrics_);
  m->queue_depth = 0;
  m->queue_utilization = 0.0f;
}

Result<void, TransportError> WifiDirectTransport::stop() {
  status_.stop([this] { clear_tables(); });
  return {};
}

void WifiDirectTransport::set_status(TransportStatus next) {
  status_.set(next, [this] { clear_tables(); });
}

Result<void, TransportError> WifiDirectTransport::send(const Message& message) {
  // The recipient doubles as the link peer. The flag only selects the wording of the refusal.
  return queue_for(message.recipient, message, false);
}

Result<void, TransportError> WifiDirectTransport::send_to_peer(const std::string& peer_id,
                                                               const Message& message) {
  return queue_for(peer_id, message, true);
}

Result<void, TransportError> WifiDirectTransport::queue_for(const std::string& target,
                                                            const Message& message,
                                                            bool named_peer) {
  // Reads the stored status, not status(), which reports Connecting when no peer is present. An
  // empty peer table therefore yields peer_not_reachable below instead of not_available.
  if (status_.get() != TransportStatus::Available) {
    return Err(TransportError::not_available("Wi-Fi Direct transport is not available"));
  }
  if (!lock_or_recover(peers_)->contains(target)) {
    return Err(TransportError::peer_not_reachable(
        named_peer ? "Wi-Fi Direct: " + target + " is not a connected peer"
                   : "peer stream: no stream has proved " + target));
  }
  {
    // The size check and the push share one lock, so concurrent sends cannot exceed the capacity.
    auto q = lock_or_recover(outbound_);
    if (q->size() >= outbound_capacity_) {
      // fetch_add returns the previous count; adding 1 makes the logged total include this
      // refusal.
      uint64_t dropped = outbound_dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
      BRENVIK_LOG(LogLevel::Warn, kWifiDirectLogTarget,
                  {"message", "wifi_direct: outbound queue full; send refused"},
                  {"capacity", uint64_t(outbound_capacity_)}, {"dropped_total", dropped});
      return Err(TransportError::send_failed("Wi-Fi Direct outbound queue full (" +
                                             std::to_string(outbound_capacity_) + " messages)"));
    }
    q->push_back(Queued{target, message});
    // Updated while the queue is still locked, so another send cannot change the size before it is
    // recorded.
    auto m = lock_or_recover(metrics_);
    m->queue_depth = q->size();
    // Measured against 20, not the capacity: 5 waiting messages read 0.25, and 20 or more read
    // 1.0.
    m->queue_utilization = std::min(float(q->size()) / float(kUtilizationReference), 1.0f);
  }
  // The callback is copied and its lock released before the call. It runs on the sending thread
  // with no transport lock held, so it may pull messages or replace itself without deadlock.
  OutboundAvailableCallback cb = *lock_or_recover(on_available_);
  if (cb) cb();
  return {};
}

bool WifiDirectTransport::is_connected_peer(const std::string& peer_id) const {
  if (status_.get() != TransportStatus::Available) return false;
  return lock_or_recover(peers_)->contains(peer_id);
}

std::vector<ConnectedPeer> WifiDirectTransport::connected_peers() const {
  if (status_.get() != TransportStatus::Available) return {};
  std::vector<ConnectedPeer> out;
  auto peers = lock_or_recover(peers_);
  // The table holds no signal strength, so none is reported. Peers come out in id order.
  for (const auto& [id, at] : *peers) out.push_back(ConnectedPeer{id, std::nullopt});
  return out;
}

Result<std::optional<Message>, TransportError> WifiDirectTransport::receive() {
  return inbound_.pop();
}

Result<void, TransportError> WifiDirectTransport::on_data_received(Bytes data) {
  return enqueue_received_bytes(inbound_, std::move(data));
}

Result<void, TransportError> WifiDirectTransport::on_data_received_from(const std::string& peer_id,
                                                                        Bytes data) {
  return enqueue_received_bytes_from_peer(inbound_, std::move(data), peer_id);
}

// An empty queue gives no frame, while a failed encoding gives a frame carrying the error, so the
// host can tell the two apart.
Result<std::optional<OutboundFrame>, TransportError> WifiDirectTransport::get_next_message() {
  std::optional<Queued> next;
  {
    // The lock covers only the removal, so encoding a large message does not hold up senders.
    auto q = lock_or_recover(outbound_);
    if (q->empty()) return std::optional<OutboundFrame>();
    next = std::move(q->front());
    q->pop_front();
  }
  OutboundFrame f;
  f.target = std::move(next->target);
  auto bytes = encoder_(next->message);
  if (!bytes.ok()) {
    outbound_dropped_.fetch_add(1, std::memory_order_relaxed);
    f.unproduced = std::move(bytes).error();
  } else {
    f.bytes = std::move(bytes).value();
  }
  // Moved only now because the encoder above still had to read it.
  f.message = std::move(next->message);
  return std::optional<OutboundFrame>(std::move(f));
}

// An empty callback turns notification off. Messages already waiting are not announced to a new
// one.
void WifiDirectTransport::set_on_messages_available(OutboundAvailableCallback callback) {
  *lock_or_recover(on_available_) = std::move(callback);
}

// The figures are read one after another, so they may not describe a single instant when other
// threads are active.
TransportQueueStats WifiDirectTransport::queue_stats() const {
  TransportQueueStats s;
  s.outbound_queued = lock_or_recover(outbound_)->size();
  s.outbound_capacity = outbound_capacity_;
  s.outbound_dropped = outbound_dropped_.load();
  s.inbound_queued = inbound_.size();
  s.inbound_malformed = inbound_.dropped_malformed();
  return s;
}

// Repeated reports keep one entry with the latest time, so a single disconnect removes the peer.
void WifiDirectTransport::peer_connected(const std::string& peer_id) {
  if (peer_id.empty()) return;
  (*lock_or_recover(peers_))[peer_id] = clock_.monotonic();
}

// Messages already queued for this peer stay queued and are still handed out on later pulls.
bool WifiDirectTransport::peer_disconnected(const std::string& peer_id) {
  return lock_or_recover(peers_)->erase(peer_id) > 0;
}

}  // namespace brenvik
