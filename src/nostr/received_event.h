// Reading and checking an event that a relay returned. The check is the one
// verify_nostr_event states; it is split into steps here so that a caller
// that sees the same event many times (one copy per relay, and again for a
// later query) can read it without building a JSON tree, remember which
// events already verified, and reuse the author's parsed key for NIP-44.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "crypto/secp256k1.h"
#include "crypto/sha256.h"

namespace brenvik::nostr {

// The members of a received event that its id and signature cover. The
// views point into the event's text or parsed tree, which must outlive
// this; the tags are held already rewritten as compact JSON.
struct ReceivedEvent {
  std::string_view id;
  std::string_view pubkey;
  std::string_view content;
  std::string_view sig;
  int64_t created_at = 0;
  uint64_t kind = 0;
  std::string tags_json;
};

// Reads the shape that the library and ordinary relays write without a JSON
// tree: one object holding exactly the seven members id, pubkey, created_at,
// kind, tags, content and sig, each once; every string printable ASCII with
// no escape; kind and created_at plain non-negative integers of at most 18
// digits; tags an array of arrays of such strings. Any other text, valid
// JSON or not, gives nothing and the caller falls back to a general JSON
// parse: every text read here parses there to the same members and values,
// and its tags rewrite to the same compact text.
std::optional<ReceivedEvent> read_plain_event(std::string_view text);

// Step 1 of the check and the compact rewrite of the tags, on a parsed
// object: nothing when a member is missing or of the wrong type, or the
// tags are nested deeper than the rewrite accepts.
std::optional<ReceivedEvent> received_event_fields(const nlohmann::json& event);

// What the signature check covers, once the cheap steps have passed: the
// recomputed id, the public key and the signature. Its bytes name the
// check's outcome, which never changes, so a cache may key on them.
struct EventSignatureCheck {
  std::array<uint8_t, 128> bytes{};  // id (32) || public key (32) || signature (64)

  ByteView id() const { return ByteView(bytes.data(), 32); }
  ByteView public_key() const { return ByteView(bytes.data() + 32, 32); }
  ByteView signature() const { return ByteView(bytes.data() + 64, 64); }
};

// Steps 2 to 4 and the decoding of the signature: a 32-byte public key, the
// id recomputed over the compact tags equal to the received id ignoring
// ASCII letter case, a 64-byte signature. Nothing when one of them fails.
std::optional<EventSignatureCheck> prepare_signature_check(const ReceivedEvent& event);

// Step 5: the public key is a curve point and the BIP-340 signature
// verifies over the recomputed id. When the key parses, the point is left
// in `author` (if given) for a NIP-44 conversation key with the author.
bool check_event_signature(const EventSignatureCheck& check,
                           std::optional<crypto::XOnlyPoint>* author = nullptr);

}  // namespace brenvik::nostr
