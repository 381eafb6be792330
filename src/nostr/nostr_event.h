// NIP-01 events as the library builds, signs and checks them. The library
// writes every event itself; the host only carries relay frames.
//
// JSON written here has no whitespace; strings escape '"' and '\\', write
// \b \t \n \f \r by name and every other byte below 0x20 as \u00xx, and copy
// everything else (including '/', DEL and non-ASCII) unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "crypto/sha256.h"
#include "message_model/errors.h"
#include "nostr/nostr_env.h"
#include "nostr/nostr_keys.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::nostr {

using NostrTag = std::vector<std::string>;
using NostrTags = std::vector<NostrTag>;

inline constexpr uint32_t kKindDeletion = 5;
inline constexpr uint32_t kKindPlainFrame = 4;
inline constexpr uint32_t kKindSealedMessage = 1059;
inline constexpr uint32_t kKindKeyPackageRecord = 30443;
inline constexpr uint32_t kKindDiscoveryRecord = 30777;
// Largest jitter subtracted from a sealed event's created_at, plus one.
inline constexpr uint64_t kSealedTimeJitterModulus = 3601;

struct NostrEvent {
  std::string id;      // 64 lowercase hex
  std::string pubkey;  // 64 lowercase hex, x-only
  int64_t created_at = 0;
  uint32_t kind = 0;
  NostrTags tags;
  std::string content;
  std::string sig;  // 128 lowercase hex

  bool operator==(const NostrEvent&) const = default;
};

// Appends tags as compact JSON: [["a","b"],[]].
void append_tags_json(std::string& out, const NostrTags& tags);

// SHA-256 of [0,"<pubkey>",created_at,kind,<tags_json>,"<content>"]; the
// public key is copied between its quotes unescaped.
crypto::Digest32 nostr_event_id(std::string_view pubkey_hex, int64_t created_at, uint64_t kind,
                                std::string_view tags_json, std::string_view content);

Result<NostrEvent, TransportError> build_signed_nostr_event(const NostrKeyPair& signer,
                                                            uint32_t kind, NostrTags tags,
                                                            std::string content,
                                                            int64_t created_at);

// ["EVENT",{"content":..,"created_at":..,"id":..,"kind":..,"pubkey":..,
// "sig":..,"tags":..}] with the keys in byte order.
Result<std::string, TransportError> nostr_event_relay_frame(const NostrEvent& event);

// The check of a received event (already parsed): fields and types, 32-byte
// pubkey, id recomputed over the compactly rewritten tags and compared
// ignoring case, then the BIP-340 signature. Never fails; answers false.
bool verify_nostr_event(const nlohmann::json& event);

// An event with the single tag ["p", p_tag].
Result<NostrEvent, TransportError> build_routed_event(const NostrKeyPair& signer, uint32_t kind,
                                                      const std::string& p_tag, std::string content,
                                                      int64_t created_at);

// Kind 1059: one-off signer, content = base64 NIP-44 payload of `frame`
// encrypted to the recipient key, created_at jittered back by up to an hour.
Result<NostrEvent, TransportError> seal_message_event(const std::string& p_tag,
                                                      std::string_view recipient_key_hex,
                                                      ByteView frame, const NostrEnv& env = {});

// Kind 30443: ["d", slot id], ["p", own routing tag]; the payload sealed to
// the own address's record-seal key.
Result<NostrEvent, TransportError> build_key_package_record_event(
    const NostrKeyPair& signer, const std::string& own_routing_tag,
    std::string_view record_seal_public_hex, const std::string& slot_id, std::string_view payload,
    const NostrEnv& env = {});

// Kind 30777: ["d", tag], ["p", tag]; the payload sealed to the username's
// discovery-seal key.
Result<NostrEvent, TransportError> build_discovery_record_event(
    const NostrKeyPair& signer, const std::string& discovery_tag,
    std::string_view discovery_seal_public_hex, std::string_view payload, const NostrEnv& env = {});

// Kind 5: ["a", "30777:<pubkey>:<tag>"], ["k", "30777"], empty content.
Result<NostrEvent, TransportError> build_discovery_deletion_event(const NostrKeyPair& signer,
                                                                  const std::string& discovery_tag,
                                                                  const NostrEnv& env = {});

}  // namespace brenvik::nostr
