// NostrTransport: the Nostr member of the transports. The host holds the
// relay connections; this object keeps the device's Nostr keys and switches,
// gives the host the subscription filter, opens received payloads, and
// queues messages and publications that the host pulls as signed relay
// frames (get_next_signed_event) and reports back on.
//
// Every piece of state has its own lock and no operation holds two at once;
// the host's callback is copied under its lock and called after release, so
// the host may call back into the library from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "crypto/secret.h"
#include "crypto/sha256.h"
#include "message_model/address.h"
#include "nostr/bounded_cache.h"
#include "nostr/confirmation_key.h"
#include "nostr/nostr_env.h"
#include "nostr/nostr_event.h"
#include "nostr/nostr_keys.h"
#include "nostr/received_event.h"
#include "transport/inbound_queue.h"
#include "transport/transport.h"
#include "util/sync.h"

namespace brenvik::nostr {

inline constexpr std::string_view kNostrLogTarget = "brenvik_protocol_transport::nostr";

// What the drain hands the host: the key to report back, the event id and
// the relay frame.
struct SignedEventFrame {
  std::string confirmation_key;
  std::string event_id;
  std::string frame;
};

// A resolution query handed to the host: its id (the relay subscription id),
// the REQ frame, and for a username lookup the username it serves.
struct MintedQuery {
  std::string query_id;
  std::string request;
  std::optional<std::string> username;
};

// What a query's returned event turned out to be once checked and opened.
struct KeyPackageRecordHit {
  std::string author;
  Bytes plaintext;
};
struct DiscoveryRecordHit {
  std::string username;
  std::string author;
  Bytes plaintext;
};
// monostate: ignored.
using QueryEventOutcome = std::variant<std::monostate, KeyPackageRecordHit, DiscoveryRecordHit>;

// The answer of queue_username_lookup.
enum class UsernameLookupQueued : uint8_t { Queued = 0, AlreadyQueued = 1, Disabled = 2, Full = 3 };

// "TRANSPORT_NOT_AVAILABLE", "PEER_NOT_REACHABLE", ... "CRYPTO_ERROR", "OTHER".
std::string_view transport_error_code(const TransportError& e);

class NostrTransport final : public Transport {
 public:
  static constexpr size_t kPeerKeyCapacity = 1000;
  static constexpr int64_t kWatermarkFutureSlackSecs = 900;
  static constexpr int64_t kFilterOverlapSecs = 3900;
  static constexpr int64_t kFirstRunBackfillSecs = 86400;
  static constexpr uint32_t kFilterLimit = 500;
  static constexpr size_t kMaxFrameBytes = 65536;
  static constexpr size_t kMaxSealedPayload = 1048576;
  // Smallest NIP-44 payload is 99 bytes; anything shorter is a plain frame.
  static constexpr size_t kMaxUnsealedSize = 98;
  static constexpr std::chrono::seconds kConfirmationExpiry{30};
  static constexpr size_t kLookupQueueCapacity = 64;
  static constexpr size_t kRecentLookupCapacity = 1000;
  static constexpr std::chrono::seconds kLookupInterval{300};
  // The third failed build of one message drops it.
  static constexpr uint8_t kMaxBuildRetries = 2;
  // Depth at which queue_utilization reads 1.0.
  static constexpr size_t kUtilizationReference = 50;
  // Bounds against hostile relays: queued names, open queries, events
  // examined per query, bytes per event.
  static constexpr size_t kUsernameLookupCapacity = 64;
  static constexpr size_t kPendingQueryCapacity = 64;
  static constexpr uint64_t kQueryEventCeiling = 64;
  static constexpr size_t kMaxQueryEventBytes = 65536;
  static constexpr uint32_t kKeyPackageQueryLimit = 5;
  static constexpr uint32_t kUsernameQueryLimit = 16;
  // Query events that verified, and conversation keys with record authors,
  // remembered so that a record every relay returns (and returns again for
  // a later query of the same name) is verified and agreed on once. Sized
  // for several full answers: 64 queries of 16 records would not fit, a
  // miss only costs the work again.
  static constexpr size_t kVerifiedEventCacheCapacity = 512;
  static constexpr size_t kConversationKeyCacheCapacity = 256;
  // The query id used while the random source fails: every new query then
  // replaces the previous one in the pending table.
  static constexpr std::string_view kFallbackQueryId = "brenvik-protocol-kp-query";

  // Derives the routing tag and record-seal key of the device's address and
  // an ephemeral signing key. Errors: "Nostr transport requires this
  // device's derived address: " (configuration) or the derivation's own.
  static Result<std::shared_ptr<NostrTransport>, TransportError> create(
      const std::string& address_text, NostrEnv env = {});

  NostrTransport(std::string address_text, Address address, std::string routing_tag,
                 NostrKeyPair record_seal, NostrKeyPair signing, NostrEnv env);

  // --- Transport ---
  TransportType transport_type() const override { return TransportType::Nostr; }
  TransportStatus status() const override;
  TransportMetrics metrics() const override;
  // Refuses, besides an unavailable transport and a recipient that is no
  // derived address, a message whose encoding is over max_encoded_bytes
  // (MessageTooLarge): the drain could never fit it in a relay frame, and
  // the sender hears of it here instead of the drain dropping it unseen.
  Result<void, TransportError> send(const Message& message) override;
  // The largest encoded message whose relay frame fits kMaxFrameBytes as
  // the drain builds it under the present sealing switch: sealed, the
  // NIP-44 padding step, MAC, nonce and base64 of the gift wrap; plain, the
  // base64 of the kind-4 content; then the event's fixed fields, its
  // longest created_at and the recipient's routing tag. The same for every
  // recipient (every routing tag has one length).
  std::optional<uint64_t> max_encoded_bytes(const std::string& recipient) const override;
  Result<std::optional<Message>, TransportError> receive() override;
  Result<void, TransportError> stop() override;
  void set_status(TransportStatus status) override;
  // Sealed bytes (> 98 bytes, first byte 2) are dropped with a WARN: they
  // must go through unseal_event_payload first.
  Result<void, TransportError> on_data_received(Bytes data) override;
  Result<void, TransportError> on_data_received_from(const std::string& peer_id,
                                                     Bytes data) override;
  // Always refused (configuration error); the first call logs ERROR.
  Result<std::optional<OutboundFrame>, TransportError> get_next_message() override;
  void set_on_messages_available(OutboundAvailableCallback callback) override;
  void confirm_sent(const std::string& key) override;
  void report_send_failure(const std::string& key) override;
  TransportQueueStats queue_stats() const override;

  // --- keys, filter, inbound ---
  std::string public_key_hex() const;
  const std::string& routing_tag() const { return routing_tag_; }
  const std::string& record_seal_public_hex() const { return record_seal_.public_key_hex(); }
  // ["REQ",<id>,{"#p":[tag],"kinds":[4,1059],"limit":500,"since":S}].
  Result<std::string, TransportError> subscription_filter(const std::string& subscription_id) const;
  // The payload opened with the own key, else the record-seal key, else
  // unchanged (short, wrong version, oversized or not opening).
  Bytes unseal_event_payload(std::string_view sender_hex, Bytes payload) const;
  void set_peer_pubkey(const std::string& address, const std::string& pubkey);
  void forget_peer_pubkey(const std::string& address);
  std::optional<std::string> peer_pubkey(const std::string& address) const;
  Result<void, TransportError> install_signing_secret(ByteView secret);
  std::optional<int64_t> receive_watermark() const;
  // True when `created_at` moved the mark (not future-dated beyond 900 s).
  bool advance_receive_watermark(int64_t created_at);

  // --- switches (set by the core's start) ---
  void set_start_option(bool sealing) { sealing_.store(sealing); }
  void set_cold_contact_enabled(bool on) { cold_contact_.store(on); }
  void set_username_discovery_enabled(bool on) { username_discovery_.store(on); }
  bool cold_contact_enabled() const { return cold_contact_.load(); }
  // Both the username-discovery and the cold-contact switch (read in that
  // order): a claim or lookup is useless to a device nobody can cold-contact.
  bool username_discovery_enabled() const {
    return username_discovery_.load() && cold_contact_.load();
  }

  // --- resolution queries (the host runs them against its relays) ---
  // Checked in this order: the switches, a duplicate, the 64-name ceiling.
  UsernameLookupQueued queue_username_lookup(const std::string& normalized_username);
  // Removes every queued entry of the name; true when the queue shrank.
  bool cancel_username_lookup(const std::string& username);
  // Key-package lookups first, then usernames; nothing when both are empty.
  // A tag that cannot be derived drops the lookup and is returned.
  Result<std::optional<MintedQuery>, TransportError> next_query();
  // Closes the query; its username when it was a username lookup.
  std::optional<std::string> query_completed(const std::string& query_id);
  // One event the relays returned for `query_id`: size, query, ceiling,
  // shape, signature (username lookups only), "id" dedup, then opened under
  // the record-seal or discovery-seal key. Bad events are ignored; only a
  // key derivation failure is an error.
  Result<QueryEventOutcome, TransportError> accept_query_event(const std::string& query_id,
                                                               std::string_view event_json);

  // --- outbound drain ---
  // At most one frame per call: expiry first, then a key-package record, a
  // discovery record, a deletion, a message; nothing when all are empty.
  Result<std::optional<SignedEventFrame>, TransportError> get_next_signed_event();
  void queue_key_package_publication(std::string slot_id, std::string payload);
  // `forced` marks a retraction: the record is followed by a kind-5 deletion.
  void queue_discovery_publication(std::string username, std::string payload, bool forced);
  // Unconfirmed publications go back for republication, messages count as
  // failed.
  void fail_all_pending();
  std::set<std::string> take_failed_key_package_slots();
  std::set<std::string> take_failed_discovery_tags();
  std::set<std::string> take_landed_discovery_tags();
  // Whether the address was queued for a key-package lookup.
  bool queue_key_package_lookup(const std::string& recipient);

  // Test hooks.
  size_t TEST_pending_confirmations() const;
  size_t TEST_lookup_queue_size() const;
  size_t TEST_outbound_size() const;
  size_t TEST_pending_query_count() const;
  size_t TEST_username_lookup_queue_size() const;
  // Events counted against the query (none for an unknown id).
  std::optional<uint64_t> TEST_query_event_count(const std::string& query_id) const;
  size_t TEST_verified_event_cache_size() const;
  size_t TEST_conversation_key_cache_size() const;

 private:
  struct DiscoveryEntry {
    std::string username;
    std::string payload;
    bool forced;
  };
  struct Deletion {
    std::string event_id;
    std::string frame;
  };
  struct BuiltFrame {
    std::string event_id;
    std::string frame;
  };
  // Either the 20-byte address of a key-package lookup or a normalised
  // username.
  using QueryLookup = std::variant<Address, std::string>;
  struct PendingQuery {
    QueryLookup lookup;
    std::unordered_set<std::string> taken;
    uint64_t events = 0;
  };

  void notify_host() const;
  size_t outbound_depth() const;
  void refresh_queue_metrics(size_t depth);
  Result<BuiltFrame, TransportError> build_outbound_frame(const Message& m);
  Result<std::string, TransportError> framed(const NostrEvent& e) const;
  void expire_pending();
  void record_pending(const std::string& key);
  uint8_t count_build_attempt(const std::string& id);
  void drop_permanently(const std::string& id, const TransportError& e);
  void on_key_package_publications_failed(const std::vector<std::string>& slots);
  void on_discovery_publications_failed(const std::vector<std::string>& tags);
  void settle_removed(std::vector<std::string> keys);
  Result<std::optional<SignedEventFrame>, TransportError> drain_key_package();
  Result<std::optional<SignedEventFrame>, TransportError> drain_discovery();
  // Step 6 of accepting a query event, remembering events that verified.
  // Leaves the author's parsed key in `author` when it was parsed.
  bool query_event_verifies(const ReceivedEvent& event,
                            std::optional<crypto::XOnlyPoint>& author) const;
  // Step 10: nip44_decrypt(own_secret, author_hex, sealed), with the
  // conversation key taken from the cache when this author was met before.
  Result<Bytes, TransportError> open_query_record(const crypto::SecretArray<32>& own_secret,
                                                  std::string_view author_hex,
                                                  const std::optional<crypto::XOnlyPoint>& author,
                                                  ByteView sealed) const;

  const std::string address_text_;
  const Address address_;
  const std::string routing_tag_;
  const NostrKeyPair record_seal_;
  const NostrEnv env_;
  // max_encoded_bytes with sealing on and off.
  const uint64_t sealed_frame_bound_;
  const uint64_t plain_frame_bound_;

  mutable Mutex<TransportStatus> status_{TransportStatus::Unavailable};
  mutable RwLock<NostrKeyPair> keys_;
  mutable RwLock<std::unordered_map<std::string, std::string>> peer_keys_;
  mutable Mutex<std::optional<int64_t>> watermark_;
  InboundQueue inbound_;
  mutable Mutex<std::deque<Message>> outbound_;
  mutable Mutex<std::deque<std::pair<std::string, std::string>>> key_package_queue_;
  mutable Mutex<std::deque<DiscoveryEntry>> discovery_queue_;
  mutable Mutex<std::deque<Deletion>> deletion_queue_;
  mutable Mutex<std::unordered_map<std::string, MonoTime>> pending_;
  mutable Mutex<std::unordered_map<std::string, uint8_t>> build_attempts_;
  mutable Mutex<std::set<std::string>> failed_slots_;
  mutable Mutex<std::set<std::string>> failed_tags_;
  mutable Mutex<std::set<std::string>> landed_tags_;
  mutable Mutex<std::deque<Address>> lookup_queue_;
  mutable Mutex<std::unordered_map<std::string, MonoTime>> recent_lookups_;
  mutable Mutex<std::deque<std::string>> username_lookups_;
  mutable Mutex<std::unordered_map<std::string, PendingQuery>> pending_queries_;
  mutable Mutex<BoundedCache<std::array<uint8_t, 128>, bool>> verified_events_{
      kVerifiedEventCacheCapacity};
  // Keyed by SHA-256(own opening secret || author key): the map never holds
  // the secret itself, and the keys it holds are wiped when dropped.
  mutable Mutex<BoundedCache<crypto::Digest32, crypto::SecretArray<32>>> conversation_keys_{
      kConversationKeyCacheCapacity};
  mutable Mutex<TransportMetrics> metrics_;
  mutable Mutex<OutboundAvailableCallback> on_available_;
  std::atomic<bool> sealing_{true};
  std::atomic<bool> cold_contact_{false};
  std::atomic<bool> username_discovery_{false};
  std::atomic<bool> refusal_logged_{false};
};

}  // namespace brenvik::nostr
