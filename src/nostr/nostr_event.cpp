/*
 * Builds, signs, serializes and checks Nostr events. The specific builders choose kind, tags and
 * content, encrypting the content where it is sealed, and end in build_signed_nostr_event(), which
 * hashes the event's canonical JSON array and signs that hash. The tag writer serves both the hash
 * and the relay frame, so the two agree on the tags byte for byte. Nothing is stored between
 * calls: keys, time and randomness arrive as arguments.
 */
#include "nostr/nostr_event.h"

#include <nlohmann/json.hpp>

#include "crypto/sha256.h"
#include "nostr/nostr_nip44.h"
#include "nostr/received_event.h"
#include "util/hex.h"
#include "util/json_writer.h"

namespace brenvik::nostr {
namespace {

// Shared by the key-package and discovery records. The conversation key combines the signer's
// secret with the seal's public key, so whoever holds the seal secret can derive the same key from
// the pubkey in the event and open the payload.
Result<NostrEvent, TransportError> sealed_record(const NostrKeyPair& signer, uint32_t kind,
                                                 NostrTags tags, std::string_view seal_public_hex,
                                                 std::string_view failure_prefix,
                                                 std::string_view payload, const NostrEnv& env) {
  auto seal_key = decode_hex32(seal_public_hex);
  if (!seal_key.ok())
    return Err(TransportError::crypto(std::string(failure_prefix) + seal_key.error()));
  BRENVIK_TRY(auto ck, nip44_conversation_key(signer.secret(), *seal_key));
  BRENVIK_TRY(std::string content, nip44_encrypt(as_bytes(payload), ck.view(), env));
  return build_signed_nostr_event(signer, kind, std::move(tags), std::move(content),
                                  env.now_secs());
}

}  // namespace

// A comma is written before each item except the first, so an empty list gives [] and an empty tag
// inside a list gives [[]].
void append_tags_json(std::string& out, const NostrTags& tags) {
  out.push_back('[');
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    for (size_t j = 0; j < tags[i].size(); ++j) {
      if (j) out.push_back(',');
      json_append_string(out, tags[i][j]);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

// `tags_json` is hashed as it stands, so the caller must pass compact JSON: a single added space
// would give another id.
crypto::Digest32 nostr_event_id(std::string_view pubkey_hex, int64_t created_at, uint64_t kind,
                                std::string_view tags_json, std::string_view content) {
  std::string text;
  // Only an estimate to save reallocations: 96 bytes for the fixed parts and numbers, and an
  // eighth of the content for escapes, so 800 bytes of content reserve 900 for it. Longer text
  // still fits, as the string grows.
  text.reserve(96 + tags_json.size() + content.size() + content.size() / 8);
  text.append("[0,\"").append(pubkey_hex).append("\",");
  json_append_i64(text, created_at);
  text.push_back(',');
  json_append_u64(text, kind);
  text.push_back(',');
  text.append(tags_json);
  text.push_back(',');
  json_append_string(text, content);
  text.push_back(']');
  return crypto::sha256(as_bytes(text));
}

Result<NostrEvent, TransportError> build_signed_nostr_event(const NostrKeyPair& signer,
                                                            uint32_t kind, NostrTags tags,
                                                            std::string content,
                                                            int64_t created_at) {
  std::string tags_json;
  append_tags_json(tags_json, tags);
  // Must come before the moves below, because the id covers the tags and the content.
  const crypto::Digest32 id =
      nostr_event_id(signer.public_key_hex(), created_at, kind, tags_json, content);
  BRENVIK_TRY(auto sig, signer.sign_id(id));
  NostrEvent e;
  e.id = hex_encode(id);
  e.pubkey = signer.public_key_hex();
  e.created_at = created_at;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  e.sig = hex_encode(sig);
  return e;
}

Result<std::string, TransportError> nostr_event_relay_frame(const NostrEvent& e) {
  std::string out;
  out.reserve(256 + e.content.size() + e.content.size() / 8);
  out.append("[\"EVENT\",{\"content\":");
  json_append_string(out, e.content);
  out.append(",\"created_at\":");
  json_append_i64(out, e.created_at);
  out.append(",\"id\":");
  json_append_string(out, e.id);
  out.append(",\"kind\":");
  json_append_u64(out, e.kind);
  out.append(",\"pubkey\":");
  json_append_string(out, e.pubkey);
  out.append(",\"sig\":");
  json_append_string(out, e.sig);
  out.append(",\"tags\":");
  append_tags_json(out, e.tags);
  out.append("}]");
  return out;
}

// The signature is checked last: an event whose fields cannot be read, or whose check cannot be
// prepared, is rejected before that.
bool verify_nostr_event(const nlohmann::json& event) {
  const std::optional<ReceivedEvent> fields = received_event_fields(event);
  if (!fields) return false;
  const std::optional<EventSignatureCheck> check = prepare_signature_check(*fields);
  return check && check_event_signature(*check);
}

Result<NostrEvent, TransportError> build_routed_event(const NostrKeyPair& signer, uint32_t kind,
                                                      const std::string& p_tag, std::string content,
                                                      int64_t created_at) {
  return build_signed_nostr_event(signer, kind, NostrTags{{"p", p_tag}}, std::move(content),
                                  created_at);
}

Result<NostrEvent, TransportError> seal_message_event(const std::string& p_tag,
                                                      std::string_view recipient_key_hex,
                                                      ByteView frame, const NostrEnv& env) {
  // A fresh signer per event, so that events of one sender cannot be linked
  // by their pubkey. It is wiped when this function returns.
  BRENVIK_TRY(auto one_off, generate_nostr_signing_key(env));
  auto recipient = decode_hex32(recipient_key_hex);
  if (!recipient.ok())
    return Err(TransportError::crypto("Invalid recipient encryption pubkey: " + recipient.error()));
  // The recipient derives the same key from its own secret and the one-off pubkey in the event, so
  // it needs no key of the sender to decrypt.
  BRENVIK_TRY(auto ck, nip44_conversation_key(one_off.secret(), *recipient));
  BRENVIK_TRY(std::string content, nip44_encrypt(frame, ck.view(), env));
  // Jitter hides the send time from relays; without randomness the event
  // simply carries the current time.
  const int64_t now = env.now_secs();
  int64_t created_at = now;
  uint8_t r[8];
  if (env.fill_random(r).ok()) {
    uint64_t v = 0;
    for (uint8_t b : r) v = v << 8 | b;
    // The eight bytes form a big-endian number, and the remainder lies between 0 and 3600 seconds.
    // Bytes ending in 0e 15 after zeros give 3605, hence a jitter of 4.
    const int64_t jitter = int64_t(v % kSealedTimeJitterModulus);
    // Stops at 0 when the clock reads less than the jitter, so the time does not become negative.
    created_at = now > jitter ? now - jitter : 0;
  }
  return build_routed_event(one_off, kKindSealedMessage, p_tag, std::move(content), created_at);
}

Result<NostrEvent, TransportError> build_key_package_record_event(
    const NostrKeyPair& signer, const std::string& own_routing_tag,
    std::string_view record_seal_public_hex, const std::string& slot_id, std::string_view payload,
    const NostrEnv& env) {
  // Kinds in this range are addressable: relays keep the newest event per signer, kind and "d"
  // tag, so a new publication of a slot replaces the old one.
  return sealed_record(signer, kKindKeyPackageRecord,
                       NostrTags{{"d", slot_id}, {"p", own_routing_tag}}, record_seal_public_hex,
                       "Invalid record-seal pubkey: ", payload, env);
}

Result<NostrEvent, TransportError> build_discovery_record_event(
    const NostrKeyPair& signer, const std::string& discovery_tag,
    std::string_view discovery_seal_public_hex, std::string_view payload, const NostrEnv& env) {
  // Since "d" is the discovery tag, a signer has one current record per username, and a later one,
  // such as a tombstone, takes its place.
  return sealed_record(signer, kKindDiscoveryRecord,
                       NostrTags{{"d", discovery_tag}, {"p", discovery_tag}},
                       discovery_seal_public_hex, "Invalid discovery-seal pubkey: ", payload, env);
}

Result<NostrEvent, TransportError> build_discovery_deletion_event(const NostrKeyPair& signer,
                                                                  const std::string& discovery_tag,
                                                                  const NostrEnv& env) {
  // The address holds the signer's own pubkey, so this must be signed with the key that signed the
  // record; relays honour a deletion only from the author of the event.
  const std::string address =
      std::to_string(kKindDiscoveryRecord) + ":" + signer.public_key_hex() + ":" + discovery_tag;
  return build_signed_nostr_event(
      signer, kKindDeletion, NostrTags{{"a", address}, {"k", std::to_string(kKindDiscoveryRecord)}},
      std::string(), env.now_secs());
}

}  // namespace brenvik::nostr
