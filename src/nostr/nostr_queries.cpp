// The resolution queries of NostrTransport: the username lookup queue, the
// minting of REQ frames for key-package and username lookups, the table of
// open queries, and the checks every event a relay returns passes before it
// is opened. Every bound here holds against a hostile relay: 64 queued
// names, 64 open queries, 64 examined events per query, 64 KiB per event.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "nostr/nostr_nip44.h"
#include "nostr/nostr_transport.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace brenvik::nostr {
namespace {

struct LookupKind {
  uint32_t kind;
  uint32_t limit;
};

// ["REQ",<id>,{"#p":[<tag>],"kinds":[<kind>],"limit":<limit>}]
std::string request_frame(const std::string& query_id, const std::string& tag, LookupKind k) {
  std::string out = "[\"REQ\",";
  json_append_string(out, query_id);
  out.append(",{\"#p\":[");
  json_append_string(out, tag);
  out.append("],\"kinds\":[");
  json_append_u64(out, k.kind);
  out.append("],\"limit\":");
  json_append_u64(out, k.limit);
  out.append("}]");
  return out;
}

bool is_text(const nlohmann::json& j, const char* member) {
  auto it = j.find(member);
  return it != j.end() && it->is_string();
}

}  // namespace

UsernameLookupQueued NostrTransport::queue_username_lookup(const std::string& normalized_username) {
  if (!username_discovery_enabled()) return UsernameLookupQueued::Disabled;
  {
    auto q = lock_or_recover(username_lookups_);
    // A duplicate is reported as such even when the queue is full.
    if (std::find(q->begin(), q->end(), normalized_username) != q->end())
      return UsernameLookupQueued::AlreadyQueued;
    if (q->size() >= kUsernameLookupCapacity) return UsernameLookupQueued::Full;
    q->push_back(normalized_username);
  }
  notify_host();
  return UsernameLookupQueued::Queued;
}

bool NostrTransport::cancel_username_lookup(const std::string& username) {
  auto q = lock_or_recover(username_lookups_);
  const size_t before = q->size();
  std::erase(*q, username);
  return q->size() < before;
}

Result<std::optional<MintedQuery>, TransportError> NostrTransport::next_query() {
  std::optional<QueryLookup> lookup;
  {
    auto q = lock_or_recover(lookup_queue_);
    if (!q->empty()) {
      lookup.emplace(q->front());
      q->pop_front();
    }
  }
  if (!lookup) {
    auto q = lock_or_recover(username_lookups_);
    if (!q->empty()) {
      lookup.emplace(std::move(q->front()));
      q->pop_front();
    }
  }
  if (!lookup) return std::optional<MintedQuery>();

  std::string query_id;
  std::array<uint8_t, 16> raw{};
  if (auto r = env_.fill_random(raw); r.ok()) {
    query_id = hex_encode(ByteView(raw.data(), raw.size()));
  } else {
    BRENVIK_LOG(LogLevel::Warn, kNostrLogTarget,
                {"message", "OS RNG unavailable for Nostr query id; using a fixed one"},
                {"error", r.error()});
    query_id = std::string(kFallbackQueryId);
  }

  MintedQuery minted;
  if (const Address* address = std::get_if<Address>(&*lookup)) {
    BRENVIK_TRY(std::string tag, nostr_routing_tag(*address));
    minted.request = request_frame(query_id, tag, {kKindKeyPackageRecord, kKeyPackageQueryLimit});
  } else {
    const std::string& name = std::get<std::string>(*lookup);
    BRENVIK_TRY(std::string tag, derive_discovery_tag(name));
    minted.request = request_frame(query_id, tag, {kKindDiscoveryRecord, kUsernameQueryLimit});
    minted.username = name;
  }
  {
    auto table = lock_or_recover(pending_queries_);
    if (table->size() >= kPendingQueryCapacity && !table->contains(query_id))
      table->erase(table->begin());
    (*table)[query_id] = PendingQuery{std::move(*lookup), {}, 0};
  }
  minted.query_id = std::move(query_id);
  return std::optional<MintedQuery>(std::move(minted));
}

std::optional<std::string> NostrTransport::query_completed(const std::string& query_id) {
  auto table = lock_or_recover(pending_queries_);
  auto it = table->find(query_id);
  if (it == table->end()) return std::nullopt;
  std::optional<std::string> username;
  if (auto* name = std::get_if<std::string>(&it->second.lookup)) username = std::move(*name);
  table->erase(it);
  return username;
}

Result<QueryEventOutcome, TransportError> NostrTransport::accept_query_event(
    const std::string& query_id, std::string_view event_json) {
  // 1. Size, before anything is counted.
  if (event_json.size() > kMaxQueryEventBytes) {
    BRENVIK_LOG(LogLevel::Warn, kNostrLogTarget,
                {"message", "Oversized Nostr resolution record; ignoring"},
                {"size", uint64_t(event_json.size())});
    return QueryEventOutcome{};
  }
  // 2-3. The query and its event ceiling; every event past the size check
  //      counts, whatever becomes of it later.
  QueryLookup lookup;
  {
    auto table = lock_or_recover(pending_queries_);
    auto it = table->find(query_id);
    if (it == table->end()) {
      BRENVIK_LOG(LogLevel::Debug, kNostrLogTarget,
                  {"message", "Nostr query event for an unknown query"}, {"query_id", query_id});
      return QueryEventOutcome{};
    }
    if (it->second.events >= kQueryEventCeiling) {
      BRENVIK_LOG(
          LogLevel::Warn, kNostrLogTarget,
          {"message", "Nostr resolution query exceeded its event ceiling; ignoring the rest"},
          {"query_id", query_id});
      return QueryEventOutcome{};
    }
    ++it->second.events;
    lookup = it->second.lookup;
  }
  const bool username_lookup = std::holds_alternative<std::string>(lookup);
  const uint32_t want_kind = username_lookup ? kKindDiscoveryRecord : kKindKeyPackageRecord;

  // 4-7 read the event once. The plain shape every ordinary relay sends is
  // read in place; anything else goes through the general JSON parser,
  // which reads the plain shape to the same values, so both roads accept
  // and refuse the same events.
  std::string_view id;
  std::string_view author;
  std::string_view content;
  std::optional<crypto::XOnlyPoint> author_point;
  nlohmann::json event;  // the general road's tree; the views point into it
  if (std::optional<ReceivedEvent> plain = read_plain_event(event_json)) {
    // 5. Kind of the lookup (pubkey and content are texts by shape).
    if (plain->kind != want_kind) return QueryEventOutcome{};
    // 6. A discovery record must be signed by the key it names.
    if (username_lookup && !query_event_verifies(*plain, author_point)) {
      BRENVIK_LOG(LogLevel::Debug, kNostrLogTarget,
                  {"message", "Discovery event failed its own signature check; ignoring"});
      return QueryEventOutcome{};
    }
    id = plain->id;
    author = plain->pubkey;
    content = plain->content;
  } else {
    // 4. A JSON object.
    event = nlohmann::json::parse(event_json, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
      BRENVIK_LOG(LogLevel::Debug, kNostrLogTarget,
                  {"message", "Unparseable Nostr resolution record"});
      return QueryEventOutcome{};
    }
    // 5. Kind of the lookup, pubkey and content texts.
    auto kind = event.find("kind");
    if (kind == event.end() || !kind->is_number_integer() || kind->is_number_float())
      return QueryEventOutcome{};
    if (kind->is_number_unsigned() ? kind->get<uint64_t>() != want_kind
                                   : kind->get<int64_t>() != int64_t(want_kind))
      return QueryEventOutcome{};
    if (!is_text(event, "pubkey") || !is_text(event, "content")) return QueryEventOutcome{};
    // 6. A discovery record must be signed by the key it names; key-package
    //    records are authenticated later by their control signature.
    if (username_lookup) {
      const std::optional<ReceivedEvent> fields = received_event_fields(event);
      if (!fields || !query_event_verifies(*fields, author_point)) {
        BRENVIK_LOG(LogLevel::Debug, kNostrLogTarget,
                    {"message", "Discovery event failed its own signature check; ignoring"});
        return QueryEventOutcome{};
      }
    }
    // 7. An id text.
    if (!is_text(event, "id")) return QueryEventOutcome{};
    id = event["id"].get_ref<const std::string&>();
    author = event["pubkey"].get_ref<const std::string&>();
    content = event["content"].get_ref<const std::string&>();
  }
  // 7. One copy per event id and query.
  {
    auto table = lock_or_recover(pending_queries_);
    auto it = table->find(query_id);
    if (it == table->end()) return QueryEventOutcome{};
    if (!it->second.taken.emplace(id).second) {
      BRENVIK_LOG(LogLevel::Debug, kNostrLogTarget,
                  {"message", "Duplicate Nostr resolution record for this query; already taken"},
                  {"query_id", query_id});
      return QueryEventOutcome{};
    }
  }
  // 8. Base64 content.
  auto sealed = base64_decode(content);
  if (!sealed.ok()) {
    BRENVIK_LOG(LogLevel::Debug, kNostrLogTarget,
                {"message", "Nostr resolution record content is not base64"});
    return QueryEventOutcome{};
  }
  // 9-10. Open under the key anyone who knows the address or name derives.
  if (const Address* address = std::get_if<Address>(&lookup)) {
    BRENVIK_TRY(crypto::SecretArray<32> seal, derive_record_seal_secret(*address));
    auto opened = open_query_record(seal, author, author_point, *sealed);
    if (!opened.ok()) {
      BRENVIK_LOG(LogLevel::Debug, kNostrLogTarget,
                  {"message", "Nostr key-package record did not open"},
                  {"error", opened.error().message()});
      return QueryEventOutcome{};
    }
    return QueryEventOutcome{KeyPackageRecordHit{std::string(author), std::move(opened).value()}};
  }
  std::string& name = std::get<std::string>(lookup);
  BRENVIK_TRY(crypto::SecretArray<32> seal, derive_discovery_seal_secret(name));
  auto opened = open_query_record(seal, author, author_point, *sealed);
  if (!opened.ok()) {
    BRENVIK_LOG(LogLevel::Debug, kNostrLogTarget,
                {"message", "Nostr discovery record did not open"},
                {"error", opened.error().message()});
    return QueryEventOutcome{};
  }
  return QueryEventOutcome{
      DiscoveryRecordHit{std::move(name), std::string(author), std::move(opened).value()}};
}

bool NostrTransport::query_event_verifies(const ReceivedEvent& event,
                                          std::optional<crypto::XOnlyPoint>& author) const {
  const std::optional<EventSignatureCheck> check = prepare_signature_check(event);
  if (!check) return false;
  // The outcome of a check depends only on these bytes (the recomputed id
  // covers every signed member), so an event that verified once verifies
  // again. Only successes are kept: a forger cannot make a good event fail.
  // Id, key and signature are public; looking them up in variable time
  // reveals nothing.
  if (lock_or_recover(verified_events_)->find(check->bytes) != nullptr) return true;
  if (!check_event_signature(*check, &author)) return false;
  lock_or_recover(verified_events_)->insert(check->bytes, true);
  return true;
}

Result<Bytes, TransportError> NostrTransport::open_query_record(
    const crypto::SecretArray<32>& own_secret, std::string_view author_hex,
    const std::optional<crypto::XOnlyPoint>& author, ByteView sealed) const {
  // The steps and errors of nip44_decrypt, in its order.
  auto sender = decode_hex32(author_hex);
  if (!sender.ok()) return Err(TransportError::crypto("Invalid sender pubkey: " + sender.error()));
  // The opening secrets derive from a username or an address, so the keys
  // agreed with them are no more secret than those names. The cache is
  // still keyed by a hash, so that it never holds the secret, and its
  // lookup time depends on that hash only. The agreement itself stays in
  // libsecp256k1's constant-time ECDH.
  const crypto::Digest32 slot = crypto::sha256({own_secret.view(), ByteView(*sender)});
  crypto::SecretArray<32> ck;
  bool cached = false;
  {
    auto keys = lock_or_recover(conversation_keys_);
    if (const crypto::SecretArray<32>* hit = keys->find(slot)) {
      ck = *hit;
      cached = true;
    }
  }
  if (!cached) {
    std::optional<crypto::XOnlyPoint> parsed;
    if (!author) {
      BRENVIK_TRY(crypto::XOnlyPoint point, nip44_peer_point(*sender));
      parsed.emplace(point);
    }
    BRENVIK_TRY(ck, nip44_conversation_key(own_secret.view(), author ? *author : *parsed));
    lock_or_recover(conversation_keys_)->insert(slot, ck);
  }
  return nip44_decrypt_with_key(ck.view(), sealed);
}

size_t NostrTransport::TEST_pending_query_count() const {
  return lock_or_recover(pending_queries_)->size();
}
size_t NostrTransport::TEST_username_lookup_queue_size() const {
  return lock_or_recover(username_lookups_)->size();
}
std::optional<uint64_t> NostrTransport::TEST_query_event_count(const std::string& query_id) const {
  auto table = lock_or_recover(pending_queries_);
  auto it = table->find(query_id);
  if (it == table->end()) return std::nullopt;
  return it->second.events;
}
size_t NostrTransport::TEST_verified_event_cache_size() const {
  return lock_or_recover(verified_events_)->size();
}
size_t NostrTransport::TEST_conversation_key_cache_size() const {
  return lock_or_recover(conversation_keys_)->size();
}

}  // namespace brenvik::nostr
