// NostrTransport: construction, status, keys, filter, the inbound path and
// the interface operations. The outbound drain is in nostr_drain.cpp.
#include "nostr/nostr_transport.h"

#include <algorithm>

#include "nostr/nostr_nip44.h"
#include "transport/message_codec.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace brenvik::nostr {
namespace {

constexpr std::string_view kRefusalText =
    "Nostr has no unsealed message drain: get_next_message() would return the bare protocol "
    "envelope in cleartext. Poll NostrTransport::get_next_signed_event() instead, which returns "
    "a signed, sealed [\"EVENT\", \xe2\x80\xa6] relay message. The queued frame is untouched.";
// The size counts bytes, not characters: the escaped ellipsis is one character but three bytes. An
// edit that changes the text's length must change 255 with it, or the build stops here.
static_assert(kRefusalText.size() == 255);

bool is_hex_key_text(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Subtracts without passing below the int64 minimum, where plain signed subtraction would
// overflow. `b` must not be negative, or min + b would itself overflow; the callers pass positive
// constants. With a = min + 100 and b = 3900 the result is min.
int64_t saturating_sub(int64_t a, int64_t b) {
  if (a < std::numeric_limits<int64_t>::min() + b) return std::numeric_limits<int64_t>::min();
  return a - b;
}

// The relay frame of an event of `kind` to `p_tag` whose content (base64:
// nothing in it is escaped) has `content_size` bytes, at its longest: the
// id, keys and signature have fixed lengths, and no created_at is longer
// than the largest.
size_t relay_frame_size(uint32_t kind, const std::string& p_tag, size_t content_size) {
  NostrEvent e;
  e.id.assign(64, '0');
  e.pubkey.assign(64, '0');
  e.sig.assign(128, '0');
  e.created_at = std::numeric_limits<int64_t>::max();
  e.kind = kind;
  e.tags = {{"p", p_tag}};
  auto frame = nostr_event_relay_frame(e);
  return (frame.ok() ? frame->size() : 0) + content_size;
}

// Padded base64 turns each started group of three bytes into four characters: 0 bytes give 0, 1 to
// 3 give 4, and 4 give 8.
size_t base64_size(size_t n) {
  return (n + 2) / 3 * 4;
}

// The largest encoded message the drain fits in a relay frame of an event
// of `kind` (kKindSealedMessage: the message sealed with NIP-44;
// kKindPlainFrame: as it is), found over the frame's size, which never
// shrinks as the message grows.
uint64_t largest_encoding_in_frame(uint32_t kind, const std::string& p_tag) {
  auto fits = [&](size_t encoded) {
    const size_t content = kind == kKindSealedMessage ? nip44_payload_size(encoded) : encoded;
    return relay_frame_size(kind, p_tag, base64_size(content)) <= NostrTransport::kMaxFrameBytes;
  };
  // Binary search that keeps lo fitting and hi not fitting. lo = 0 is assumed to fit and is never
  // probed; hi = 65536 cannot fit, since its base64 alone takes 87384 characters. The gap halves
  // from 65536 to 1 in 16 probes, and lo is then the result.
  size_t lo = 0, hi = NostrTransport::kMaxFrameBytes;  // fits(lo); the content outgrows hi
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  return lo;
}

}  // namespace

std::string_view transport_error_code(const TransportError& e) {
  switch (e.kind) {
    case TransportError::Kind::NotAvailable:
      return "TRANSPORT_NOT_AVAILABLE";
    case TransportError::Kind::PeerNotReachable:
      return "PEER_NOT_REACHABLE";
    case TransportError::Kind::SendFailed:
      return "SEND_FAILED";
    case TransportError::Kind::ReceiveFailed:
      return "RECEIVE_FAILED";
    case TransportError::Kind::Configuration:
      return "CONFIGURATION_ERROR";
    case TransportError::Kind::Serialization:
      return "SERIALIZATION_ERROR";
    case TransportError::Kind::Core:
      return "CORE_ERROR";
    case TransportError::Kind::MessageTooLarge:
      return "MESSAGE_TOO_LARGE";
    case TransportError::Kind::Crypto:
      return "CRYPTO_ERROR";
    case TransportError::Kind::Other:
      return "OTHER";
  }
  return "OTHER";
}

// The first failing step returns its error, so no transport is built from a partial set of keys.
// The routing tag and seal pair follow from the address alone, while the signing pair is generated
// on each call and stays in use until install_signing_secret() replaces it.
Result<std::shared_ptr<NostrTransport>, TransportError> NostrTransport::create(
    const std::string& address_text, NostrEnv env) {
  auto address = parse_address(address_text);
  if (!address.ok())
    return Err(TransportError::configuration(
        "Nostr transport requires this device's derived address: " + address.error().message()));
  BRENVIK_TRY(std::string tag, nostr_routing_tag(*address));
  BRENVIK_TRY(NostrKeyPair seal, derive_record_seal_key(*address));
  BRENVIK_TRY(NostrKeyPair signing, generate_nostr_signing_key(env));
  return std::make_shared<NostrTransport>(address_text, *address, std::move(tag), std::move(seal),
                                          std::move(signing), std::move(env));
}

// The frame bounds are computed from the member routing_tag_, because the parameter has been moved
// from by then. Members are initialised in declaration order, so the header must keep routing_tag_
// ahead of both bounds.
NostrTransport::NostrTransport(std::string address_text, Address address, std::string routing_tag,
                               NostrKeyPair record_seal, NostrKeyPair signing, NostrEnv env)
    : address_text_(std::move(address_text)),
      address_(address),
      routing_tag_(std::move(routing_tag)),
      record_seal_(std::move(record_seal)),
      env_(std::move(env)),
      sealed_frame_bound_(largest_encoding_in_frame(kKindSealedMessage, routing_tag_)),
      plain_frame_bound_(largest_encoding_in_frame(kKindPlainFrame, routing_tag_)),
      keys_(std::move(signing)) {}

TransportStatus NostrTransport::status() const {
  return *lock_or_recover(status_);
}

TransportMetrics NostrTransport::metrics() const {
  return *lock_or_recover(metrics_);
}

void NostrTransport::notify_host() const {
  OutboundAvailableCallback cb = *lock_or_recover(on_available_);
  if (cb) cb();
}

// Takes the depth as an argument so that the queue's lock is not held along with the metrics lock.
// Utilisation is capped: 25 queued messages read 0.5 and 80 read 1.0, as send() does not stop at
// the reference depth.
void NostrTransport::refresh_queue_metrics(size_t depth) {
  auto m = lock_or_recover(metrics_);
  m->queue_depth = depth;
  m->queue_utilization = std::min(float(depth) / float(kUtilizationReference), 1.0f);
}

// Status, recipient and size are checked in that order, and a message that fails one is not
// queued. Success means queued, not sent: the host still has to pull the frame from
// get_next_signed_event().
Result<void, TransportError> NostrTransport::send(const Message& message) {
  const TransportStatus st = status();
  if (st != TransportStatus::Available)
    return Err(TransportError::not_available("Nostr transport is " +
                                             std::string(transport_status_name(st))));
  if (!parse_address(message.recipient).ok())
    return Err(TransportError::peer_not_reachable(
        "Nostr addresses peers by their derived address, and the recipient id is not one"));
  const uint64_t bound = *max_encoded_bytes(message.recipient);
  BRENVIK_TRY(Bytes encoded, encode_message_for_transport(message));
  if (encoded.size() > bound) return Err(TransportError::message_too_large(encoded.size(), bound));
  size_t depth;
  {
    auto q = lock_or_recover(outbound_);
    q->push_back(message);
    depth = q->size();
  }
  refresh_queue_metrics(depth);
  // Comes after the push and outside the queue's lock, as the host may poll from inside the
  // callback and has to find the message there.
  notify_host();
  return {};
}

std::optional<uint64_t> NostrTransport::max_encoded_bytes(const std::string& /*recipient*/) const {
  return sealing_.load() ? sealed_frame_bound_ : plain_frame_bound_;
}

Result<std::optional<Message>, TransportError> NostrTransport::receive() {
  return inbound_.pop();
}

// Disconnected is stored before anything is emptied, so a send() that starts afterwards is refused
// instead of adding to a queue being cleared. Unlike set_status(), which keeps waiting messages
// for a retry, this discards them.
Result<void, TransportError> NostrTransport::stop() {
  *lock_or_recover(status_) = TransportStatus::Disconnected;
  fail_all_pending();
  lock_or_recover(outbound_)->clear();
  (void)inbound_.drain();
  refresh_queue_metrics(0);
  return {};
}

void NostrTransport::set_status(TransportStatus next) {
  TransportStatus old;
  {
    auto s = lock_or_recover(status_);
    // The old value is read and the new one written under one lock, so of two racing calls that
    // leave Available just one sees it as the old status and fails the pending frames.
    old = *s;
    *s = next;
  }
  if (next == TransportStatus::Available) {
    const size_t queued = outbound_depth();
    if (queued > 0)
      BRENVIK_LOG(LogLevel::Info, kNostrLogTarget,
                  {"message", "Nostr transport available, " + std::to_string(queued) +
                                  " messages pending in queue"});
    return;
  }
  if (old != TransportStatus::Available) return;
  fail_all_pending();
  const size_t queued = outbound_depth();
  if (queued > 0)
    BRENVIK_LOG(LogLevel::Warn, kNostrLogTarget,
                {"message", "Nostr transport disconnected with " + std::to_string(queued) +
                                " messages in queue (will retry)"});
}

Result<void, TransportError> NostrTransport::on_data_received(Bytes data) {
  // The size test comes first and keeps data[0] from being read on an empty buffer. The edge is
  // exact: 98 bytes starting with the version byte pass on as a plain frame, 99 are dropped.
  if (data.size() > kMaxUnsealedSize && data[0] == crypto::nip44::kVersion) {
    BRENVIK_LOG(LogLevel::Warn, kNostrLogTarget,
                {"message",
                 "Sealed Nostr frame reached the unsealed receive path; dropping. Callers must "
                 "unseal via unseal_event_payload() first."},
                {"size", uint64_t(data.size())});
    // The drop is reported as success and returns before inbound_ is touched, so it shows in the
    // log but not in queue_stats().
    return {};
  }
  return enqueue_received_bytes(inbound_, std::move(data));
}

Result<void, TransportError> NostrTransport::on_data_received_from(const std::string& peer_id,
                                                                   Bytes data) {
  return enqueue_received_bytes_from_peer(inbound_, std::move(data), peer_id);
}

Result<std::optional<OutboundFrame>, TransportError> NostrTransport::get_next_message() {
  if (!refusal_logged_.exchange(true))
    BRENVIK_LOG(LogLevel::Error, kNostrLogTarget,
                {"message",
                 "Nostr get_next_message() refused: this transport has no unsealed whole-message "
                 "drain. Poll get_next_signed_event() instead. Outbound frames stay queued until "
                 "it is polled. Logged once per transport."});
  return Err(TransportError::configuration(std::string(kRefusalText)));
}

void NostrTransport::set_on_messages_available(OutboundAvailableCallback callback) {
  *lock_or_recover(on_available_) = std::move(callback);
}

TransportQueueStats NostrTransport::queue_stats() const {
  TransportQueueStats s;
  s.outbound_queued = outbound_depth();
  s.inbound_queued = inbound_.size();
  s.inbound_malformed = inbound_.dropped_malformed();
  return s;
}

std::string NostrTransport::public_key_hex() const {
  return read_or_recover(keys_)->public_key_hex();
}

Result<std::string, TransportError> NostrTransport::subscription_filter(
    const std::string& subscription_id) const {
  const int64_t now = env_.now_secs();
  const std::optional<int64_t> mark = receive_watermark();
  // The window reaches 3900 s behind the mark: with a mark of 1700000000 and a later clock, since
  // is 1699996100. min() matters when the mark lies ahead of the clock, which
  // advance_receive_watermark() allows by up to 900 s; the overlap is then counted from now.
  // Without a mark the filter goes back 86400 s.
  int64_t since = mark ? saturating_sub(std::min(now, *mark), kFilterOverlapSecs)
                       : saturating_sub(now, kFirstRunBackfillSecs);
  if (since < 0) since = 0;
  std::string out = "[\"REQ\",";
  json_append_string(out, subscription_id);
  out.append(",{\"#p\":[");
  json_append_string(out, routing_tag_);
  out.append("],\"kinds\":[4,1059],\"limit\":");
  json_append_u64(out, kFilterLimit);
  out.append(",\"since\":");
  json_append_i64(out, since);
  out.append("}]");
  return out;
}

Bytes NostrTransport::unseal_event_payload(std::string_view sender_hex, Bytes payload) const {
  if (payload.size() <= kMaxUnsealedSize || payload[0] != crypto::nip44::kVersion) return payload;
  if (payload.size() > kMaxSealedPayload) {
    BRENVIK_LOG(LogLevel::Warn, kNostrLogTarget,
                {"message", "Oversized sealed Nostr frame; not attempting to unseal"},
                {"size", uint64_t(payload.size())});
    return payload;
  }
  {
    // The read lock is held through the decryption, so install_signing_secret() cannot replace the
    // secret while it is in use. It is released before the second attempt, which needs no lock
    // because record_seal_ is const.
    auto k = read_or_recover(keys_);
    if (auto opened = nip44_decrypt(k->secret(), sender_hex, payload); opened.ok())
      return std::move(opened).value();
  }
  // A sender that did not know this device's Nostr key sealed to the key
  // anyone can derive from its address: the bootstrap leg of a first contact.
  auto opened = nip44_decrypt(record_seal_.secret(), sender_hex, payload);
  if (opened.ok()) {
    BRENVIK_LOG(LogLevel::Debug, kNostrLogTarget,
                {"message", "Unsealed a bootstrap-leg Nostr frame"});
    return std::move(opened).value();
  }
  BRENVIK_LOG(LogLevel::Debug, kNostrLogTarget,
              {"message", "Sealed Nostr frame did not unseal with either key"},
              {"error", opened.error().message()});
  // The caller gets the still sealed bytes and no error. If they go on to on_data_received(), its
  // version check drops them.
  return payload;
}

void NostrTransport::set_peer_pubkey(const std::string& address, const std::string& pubkey) {
  if (address.empty() || !is_hex_key_text(pubkey)) {
    BRENVIK_LOG(LogLevel::Debug, kNostrLogTarget,
                {"message", "Ignoring malformed peer Nostr pubkey"}, {"address", address});
    return;
  }
  std::string lower = pubkey;
  for (char& c : lower)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  auto map = write_or_recover(peer_keys_);
  // A full map is emptied whole instead of evicting one entry: the 1001st address leaves a map of
  // one, and the other peers' keys must be set again. Replacing the key of an address already
  // present does not trigger this.
  if (map->size() >= kPeerKeyCapacity && !map->contains(address)) {
    BRENVIK_LOG(LogLevel::Warn, kNostrLogTarget,
                {"message", "Nostr peer key map at capacity; clearing"});
    map->clear();
  }
  (*map)[address] = std::move(lower);
}

void NostrTransport::forget_peer_pubkey(const std::string& address) {
  write_or_recover(peer_keys_)->erase(address);
}

std::optional<std::string> NostrTransport::peer_pubkey(const std::string& address) const {
  auto map = read_or_recover(peer_keys_);
  auto it = map->find(address);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

Result<void, TransportError> NostrTransport::install_signing_secret(ByteView secret) {
  // If the derivation fails, this returns before keys_ is touched and the current pair stays.
  // After a successful swap the old pair is gone, and payloads sealed to its public key no longer
  // open.
  BRENVIK_TRY(NostrKeyPair pair, derive_nostr_signing_key(secret));
  *write_or_recover(keys_) = std::move(pair);
  BRENVIK_LOG(LogLevel::Debug, kNostrLogTarget,
              {"message", "Installed persisted Nostr signing key"});
  return {};
}

std::optional<int64_t> NostrTransport::receive_watermark() const {
  return *lock_or_recover(watermark_);
}

// Returns false for a time that is not positive, too far ahead, or not later than the mark. With a
// clock of 1000, 1900 can be accepted and 1901 is refused.
bool NostrTransport::advance_receive_watermark(int64_t created_at) {
  if (created_at <= 0) return false;
  const int64_t now = env_.now_secs();
  const int64_t limit = now > std::numeric_limits<int64_t>::max() - kWatermarkFutureSlackSecs
                            ? std::numeric_limits<int64_t>::max()
                            : now + kWatermarkFutureSlackSecs;
  if (created_at > limit) {
    BRENVIK_LOG(LogLevel::Debug, kNostrLogTarget,
                {"message", "Ignoring future-dated Nostr event for the receive watermark"},
                {"created_at", created_at});
    return false;
  }
  // Comparing and storing under one lock means that the mark can only rise, even with several
  // threads; an equal time changes nothing.
  auto w = lock_or_recover(watermark_);
  if (*w && **w >= created_at) return false;
  *w = created_at;
  return true;
}

size_t NostrTransport::outbound_depth() const {
  return lock_or_recover(outbound_)->size();
}

}  // namespace brenvik::nostr

namespace brenvik::nostr {
size_t NostrTransport::TEST_outbound_size() const {
  return outbound_depth();
}
}  // namespace brenvik::nostr
