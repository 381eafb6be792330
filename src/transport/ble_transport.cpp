/*
 * Carries messages over BLE by queueing them encoded, cutting them into frames as the host pulls,
 * and rebuilding inbound messages from the frames the host hands in. Outbound, queue_for checks
 * status, peer and size, then queues the encoding; pull_next_fragment fixes a frame plan per
 * message and cut_next writes one frame per pull. Inbound, on_fragment_received_from feeds the
 * reassembler, decodes a completed message and pushes it to the queue receive() reads. Each shared
 * table has its own lock; where locks nest, the order is outbound queue, then peer sizes, then
 * peers. Callbacks to the host run after the lock that guards them is released.
 */
#include "transport/ble_transport.h"

#include <algorithm>

#include "transport/message_codec.h"
#include "util/log.h"

namespace brenvik {

namespace {

constexpr std::string_view kBleLogTarget = "brenvik_protocol_transport::ble";

}  // namespace

BleTransport::BleTransport(const Clock& clock, size_t outbound_capacity)
    : clock_(clock), outbound_capacity_(outbound_capacity), assemblies_(clock) {}

TransportStatus BleTransport::status() const {
  return status_.get();
}

// Depth counts waiting messages plus unpulled frames of the one being cut: 3 waiting and a
// 10-frame message with 4 frames out gives 9, and a utilization of 9 / 50 = 0.18. The two locks
// are taken one after the other, not together.
TransportMetrics BleTransport::metrics() const {
  // The queue figures are read when asked for, not written at every pull.
  const uint64_t depth = lock_or_recover(outbound_)->depth();
  TransportMetrics m = *lock_or_recover(metrics_);
  m.queue_depth = depth;
  m.queue_utilization = std::min(float(depth) / float(kUtilizationReference), 1.0f);
  return m;
}

Result<void, TransportError> BleTransport::start() {
  status_.set_available();
  return {};
}

Result<void, TransportError> BleTransport::stop() {
  status_.stop([this] { clear_tables(); });
  return {};
}

void BleTransport::set_status(TransportStatus next) {
  status_.set(next, [this] { clear_tables(); });
}

// Each lock is released before the next is taken, so the tables empty one by one rather than in a
// single step. The message in cut has to go too: a pull does not look at the status and would
// otherwise go on with its remaining frames.
void BleTransport::clear_tables() {
  lock_or_recover(peers_)->clear();
  lock_or_recover(peer_mtus_)->clear();
  lock_or_recover(assemblies_)->clear();
  {
    auto out = lock_or_recover(outbound_);
    out->messages.clear();
    out->cutting.reset();
  }
  (void)inbound_.drain();
}

// The callback is copied out and its lock released before the call, so it may install another
// callback. queue_for has left the outbound lock by then as well, so the host may pull frames from
// inside it.
void BleTransport::notify_outbound_available() {
  OutboundAvailableCallback cb = *lock_or_recover(on_available_);
  if (cb) cb();
}

void BleTransport::record_failures(uint64_t n) {
  // Runs for each received frame, usually with nothing expired, so zero returns before the metrics
  // lock is taken.
  if (n == 0) return;
  lock_or_recover(metrics_)->record_failures(n);
}

// Keeps a moving average in which a new sample weighs 0.3 and the old value 0.7, cut to whole
// milliseconds; the first sample is taken as it is. With 100 stored, a sample of 200 gives 60 + 70
// = 130.
void BleTransport::record_latency_sample(uint32_t ms) {
  auto m = lock_or_recover(metrics_);
  if (!m->latency_ms) {
    m->latency_ms = ms;
  } else {
    m->latency_ms = uint32_t(0.3f * float(ms) + 0.7f * float(*m->latency_ms));
  }
}

// Stored sizes lie between 185 and 512, since set_peer_mtu clamps larger reports and erases
// smaller ones; a peer without an entry gets 185.
size_t BleTransport::fragment_size_for(const std::string& target) const {
  auto mtus = lock_or_recover(peer_mtus_);
  auto it = mtus->find(target);
  return it == mtus->end() ? kDefaultFragmentSize : it->second;
}

std::optional<uint64_t> BleTransport::max_encoded_bytes(const std::string& recipient) const {
  return max_fragmentable_bytes(fragment_size_for(recipient));
}

// The recipient id doubles as the link peer id here, so it must equal the id under which the host
// reported the peer.
Result<void, TransportError> BleTransport::send(const Message& message) {
  return queue_for(message.recipient, message);
}

Result<void, TransportError> BleTransport::send_to_peer(const std::string& peer_id,
                                                        const Message& message) {
  TransportStatus st = status();
  if (st != TransportStatus::Available) {
    return Err(TransportError::not_available(
        "BLE transport is not available (status: " + std::string(transport_status_name(st)) + ")"));
  }
  // An unknown peer is refused here, before queue_for, so a direct send to a missing peer does not
  // raise the recipient mismatch counter.
  if (!lock_or_recover(peers_)->contains(peer_id)) {
    return Err(TransportError::peer_not_reachable("BLE: " + peer_id + " is not a connected peer"));
  }
  return queue_for(peer_id, message);
}

Result<void, TransportError> BleTransport::queue_for(const std::string& target,
                                                     const Message& message) {
  // send() arrives here with the recipient as target and checks it itself;
  // send_to_peer has checked status and peer already (checking twice is
  // harmless and keeps one road for both).
  TransportStatus st = status();
  if (st != TransportStatus::Available) {
    return Err(TransportError::not_available(
        "BLE transport is not available (status: " + std::string(transport_status_name(st)) + ")"));
  }
  // Stays 0 when the target is connected, otherwise holds the number of connected peers plus one.
  // So 1 means no peers at all, an ordinary refusal, while 3 means two other peers are connected,
  // which is counted and logged as a likely mismatch.
  size_t known_peers = 0;
  {
    auto peers = lock_or_recover(peers_);
    if (!peers->contains(target)) known_peers = peers->size() + 1;
  }
  if (known_peers != 0) {
    if (known_peers > 1) {
      recipient_not_among_peers_count_.fetch_add(1, std::memory_order_relaxed);
      BRENVIK_LOG(LogLevel::Warn, kBleLogTarget,
                  {"message",
                   "ble: send recipient is not among the connected BLE peers while other peers are "
                   "connected \xE2\x80\x94 likely a recipient\xE2\x86\x94"
                   "device-id keying mismatch; this send will fall back off BLE"},
                  {"recipient", target}, {"connected_peers", uint64_t(known_peers - 1)});
    }
    return Err(
        TransportError::peer_not_reachable("BLE: no connected peer for recipient " + target));
  }

  // Encode now: a message that cannot be carried in 512 frames is refused
  // while the registry can still try another transport.
  BRENVIK_TRY(Bytes encoded, encode_message_for_transport(message));
  // Uses the size known now: 512 frames of 139 bytes carry 71168 bytes at the default 185, and 512
  // of 466 carry 238592 at the maximum of 512. The size is looked up again when cutting starts.
  const uint64_t limit = max_fragmentable_bytes(fragment_size_for(target));
  if (encoded.size() > limit) {
    return Err(TransportError::message_too_large(encoded.size(), limit));
  }
  {
    auto out = lock_or_recover(outbound_);
    // Checked under the same lock as the push, so concurrent senders cannot overshoot the
    // capacity. The message being cut has left the deque and does not count against it.
    if (out->messages.size() >= outbound_capacity_) {
      uint64_t dropped = outbound_dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
      BRENVIK_LOG(LogLevel::Warn, kBleLogTarget,
                  {"message", "ble: outbound queue full; send refused"},
                  {"capacity", uint64_t(outbound_capacity_)}, {"dropped_total", dropped});
      return Err(TransportError::send_failed("BLE outbound queue full (" +
                                             std::to_string(outbound_capacity_) + " messages)"));
    }
    out->messages.push_back(
        QueuedMessage{target, display_message_id(message.id), std::move(encoded)});
  }
  notify_outbound_available();
  return {};
}

bool BleTransport::is_connected_peer(const std::string& peer_id) const {
  if (status() != TransportStatus::Available) return false;
  return lock_or_recover(peers_)->contains(peer_id);
}

// Comes out in order of peer id, as the map is sorted; empty unless the status is Available, even
// if peers are still recorded.
std::vector<ConnectedPeer> BleTransport::connected_peers() const {
  if (status() != TransportStatus::Available) return {};
  std::vector<ConnectedPeer> out;
  auto peers = lock_or_recover(peers_);
  out.reserve(peers->size());
  for (const auto& [id, p] : *peers) out.push_back(ConnectedPeer{id, p.rssi_dbm});
  return out;
}

Result<std::optional<Message>, TransportError> BleTransport::receive() {
  return inbound_.pop();
}

// The caller holds the outbound lock, which keeps the message in place while the room is filled.
// The id is a view into that message, so the reset must stay last. With a plan of 3 frames, `next`
// goes 0, 1, 2 and the third cut drops the message.
void BleTransport::cut_next(Outbound& out, FrameRoom& room) {
  MessageInCut& c = *out.cutting;
  const std::string_view id = c.message.message_id;
  const size_t size = cut_fragment_size(id, c.message.encoded, c.plan, c.next);
  cut_fragment_into(room.room_for(c.message.target, size), id, c.message.encoded, c.plan, c.next);
  if (++c.next == c.plan.count) out.cutting.reset();
}

// Returns true with one frame written, false when nothing waits, or an error when the next message
// no longer fits. That message is already off the queue, so the following pull moves on to the one
// behind it.
Result<bool, TransportError> BleTransport::pull_next_fragment(FrameRoom& room) {
  std::string peer;
  size_t size = kDefaultFragmentSize;
  Result<bool, TransportError> first = true;
  {
    auto out = lock_or_recover(outbound_);
    // A message being cut goes on first.
    if (out->cutting) {
      cut_next(*out, room);
      return true;
    }
    if (out->messages.empty()) return false;
    QueuedMessage next = std::move(out->messages.front());
    out->messages.pop_front();
    // The frame size is fixed here, by the size the peer reported last.
    {
      // Both locks are taken inside the outbound lock. Code that holds either of these must not go
      // on to take the outbound lock, or the two could deadlock.
      auto mtus = lock_or_recover(peer_mtus_);
      auto it = mtus->find(next.target);
      if (it != mtus->end()) {
        size = it->second;
      } else if (lock_or_recover(peers_)->contains(next.target)) {
        // Counts only a connected peer whose size was never reported or was dropped; a peer that
        // has left also gets the default size but is not counted.
        fragment_fallback_count_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // Copied before the message is moved into the cut, because the log line after the lock still
    // needs the name.
    peer = next.target;
    // Planned with the real id length. A 300-byte encoding with a 36-byte id at 185 gives payloads
    // of 139, 139 and 22 bytes, so frames of 185, 185 and 68.
    auto plan = plan_fragments(next.message_id.size(), next.encoded.size(), size);
    if (plan.ok()) {
      out->cutting.emplace(MessageInCut{std::move(next), plan.value(), 0});
      cut_next(*out, room);
    } else {
      // Possible only when the peer's size shrank after queueing.
      outbound_dropped_.fetch_add(1, std::memory_order_relaxed);
      first = Err(std::move(plan).error());
    }
  }
  // Reached only when a new message was taken up, so the size is logged once per message, not once
  // per frame.
  BRENVIK_LOG(LogLevel::Trace, kBleLogTarget, {"message", "ble: selected fragment payload size"},
              {"peer", peer}, {"mtu", uint64_t(size)});
  return first;
}

Result<std::optional<OutboundFrame>, TransportError> BleTransport::get_next_fragment() {
  // Filled member by member: a value-initialised frame would first zero its
  // whole (large, here unused) message slot.
  struct FrameOut final : FrameRoom {
    OutboundFrame frame;
    uint8_t* room_for(std::string_view peer, size_t size) override {
      frame.target.assign(peer);
      frame.bytes.resize(size);
      return frame.bytes.data();
    }
  } room;
  BRENVIK_TRY(bool pulled, pull_next_fragment(room));
  if (!pulled) return std::optional<OutboundFrame>();
  return std::optional<OutboundFrame>(std::move(room.frame));
}

Result<void, TransportError> BleTransport::on_fragment_received(Bytes data) {
  return on_fragment_received_from(std::string_view(), data);
}

Result<void, TransportError> BleTransport::on_fragment_received_from(std::string_view peer_id,
                                                                     ByteView data) {
  // The lock lasts only for accept(). The step owns its results, so the observer, the decoding and
  // the logging below run without blocking other frames.
  FragmentReassembler::Step step = lock_or_recover(assemblies_)->accept(peer_id, data);
  // Expired and evicted assemblies are counted before the error check, because a frame that is
  // itself refused may still have purged idle ones. Each lost assembly counts as one failed
  // message.
  record_failures(step.expired.size());
  if (step.evicted) {
    // Copied out so that its lock is free while the observer runs; the observer may replace
    // itself.
    std::optional<EvictionObserver> observer = *lock_or_recover(eviction_observer_);
    if (observer && *observer) (*observer)(*step.evicted);
    record_failures(1);
  }
  if (step.error) {
    BRENVIK_LOG(LogLevel::Warn, kBleLogTarget,
                {"message", "Error processing fragment, dropping bad fragment"},
                {"error", step.error->message()});
    return {};
  }
  if (!step.completed) {
    BRENVIK_LOG(LogLevel::Debug, kBleLogTarget,
                {"message", "Fragment received, more needed for complete message"});
    return {};
  }
  // Sampled before decoding, so a message that arrives whole but fails to decode still counts
  // towards latency. A single-fragment message carries no latency and leaves the average alone.
  if (step.latency_ms) record_latency_sample(*step.latency_ms);
  auto decoded = decode_message(*step.completed);
  if (!decoded.ok()) {
    inbound_.count_malformed();
    BRENVIK_LOG(LogLevel::Warn, kBleLogTarget,
                {"message", "Error processing fragment, dropping bad fragment"},
                {"error", decoded.error().message()});
    return {};
  }
  // Worked on where it was decoded and moved once, into the queue.
  Message& m = decoded.value();
  if (peer_id.empty()) {
    BRENVIK_LOG(LogLevel::Debug, kBleLogTarget,
                {"message", "Complete message assembled from fragments"},
                {"message_id", display_message_id(m.id)});
  } else {
    // The one failure passed back to the host: the message is not queued when the delivering peer
    // cannot be attached to it. Without a peer id this step is skipped.
    if (auto v = validate_transport_peer_id(m, std::string(peer_id)); !v.ok()) {
      return Err(TransportError(std::move(v).error()));
    }
    BRENVIK_LOG(LogLevel::Debug, kBleLogTarget,
                {"message", "Complete message assembled from fragments (with peer identity)"},
                {"message_id", display_message_id(m.id)});
  }
  inbound_.push(std::move(m));
  return {};
}

void BleTransport::set_on_messages_available(OutboundAvailableCallback callback) {
  *lock_or_recover(on_available_) = std::move(callback);
}

void BleTransport::set_peer_mtu(const std::string& peer_id, uint32_t max_payload) {
  // A report under 185 also erases an earlier good one: after 400 and then 100, the peer is back
  // at 185. A report of 1000 is stored as 512.
  if (max_payload < kDefaultFragmentSize) {
    undersized_mtu_reports_.fetch_add(1, std::memory_order_relaxed);
    BRENVIK_LOG(LogLevel::Warn, kBleLogTarget,
                {"message", "ble: undersized MTU report; dropping stored entry and falling back"},
                {"peer", peer_id}, {"max_payload", max_payload},
                {"floor", uint64_t(kDefaultFragmentSize)});
    lock_or_recover(peer_mtus_)->erase(peer_id);
    return;
  }
  uint32_t clamped = std::min<uint32_t>(max_payload, kMaxFragmentSize);
  (*lock_or_recover(peer_mtus_))[peer_id] = clamped;
  BRENVIK_LOG(LogLevel::Debug, kBleLogTarget, {"message", "ble: stored per-peer MTU"},
              {"peer", peer_id}, {"raw", max_payload}, {"clamped", clamped});
}

void BleTransport::clear_peer_mtu(const std::string& peer_id) {
  BRENVIK_LOG(LogLevel::Debug, kBleLogTarget, {"message", "ble: cleared per-peer MTU"},
              {"peer", peer_id});
  lock_or_recover(peer_mtus_)->erase(peer_id);
}

// Each figure is read on its own, so under traffic they need not belong to the same instant.
TransportQueueStats BleTransport::queue_stats() const {
  TransportQueueStats s;
  s.outbound_queued = lock_or_recover(outbound_)->depth();
  s.outbound_capacity = outbound_capacity_;
  s.outbound_dropped = outbound_dropped_.load();
  s.inbound_queued = inbound_.size();
  s.inbound_malformed = inbound_.dropped_malformed();
  return s;
}

void BleTransport::peer_discovered(BlePeer peer) {
  // The key is copied first because the record it comes from is moved into the map. A repeated
  // report replaces the whole record and leaves the stored size alone.
  std::string id = peer.peer_id;
  (*lock_or_recover(peers_))[std::move(id)] = std::move(peer);
}

// Messages already queued for the peer stay and are cut at 185 once the size is gone. One accepted
// at 512 with more than 71168 bytes then fails its plan when pulled.
void BleTransport::peer_lost(const std::string& peer_id) {
  lock_or_recover(peers_)->erase(peer_id);
  lock_or_recover(peer_mtus_)->erase(peer_id);
}

void BleTransport::set_eviction_observer(std::optional<EvictionObserver> observer) {
  *lock_or_recover(eviction_observer_) = std::move(observer);
}

size_t BleTransport::assembly_count() const {
  return lock_or_recover(assemblies_)->size();
}

}  // namespace brenvik
