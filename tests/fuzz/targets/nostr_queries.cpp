// What a relay returns for a resolution query, and the two records the
// Nostr publication steps read back from storage. The first byte picks:
//   0: the rest is an event for an open username query;
//   1: the rest is an event for an open key-package query (not signature
//      checked, so it reaches the opening);
//   2: the rest is an opened discovery plaintext (decoded and verified);
//   3: the rest is a stored claim state, then the same bytes as a slot list.
// The query table and every query's event count stay within their bounds,
// and an event that the in-place reader takes parses as JSON to the same
// members.
#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "mls/discovery_record.h"
#include "nostr/nostr_transport.h"
#include "nostr/received_event.h"
#include "protocol/nostr/discovery_state_records.h"
#include "util/clock.h"

namespace nostr_queries_fuzz {

using namespace brenvik;

namespace {

struct QueryRig {
  ManualClock clock;
  std::shared_ptr<nostr::NostrTransport> t;
  std::string username_query;
  std::string key_package_query;

  QueryRig() {
    nostr::NostrEnv env;
    env.clock = &clock;
    t = *nostr::NostrTransport::create(*derive_address(Bytes(32, 0x31)), env);
    t->set_cold_contact_enabled(true);
    t->set_username_discovery_enabled(true);
    reopen();
  }
  // A query whose 64 events are used up is completed and minted again. The
  // transport looks the same recipient up at most once per lookup interval,
  // so the rig's clock moves past it first.
  void reopen() {
    for (std::string* id : {&username_query, &key_package_query}) {
      auto n = id->empty() ? std::optional<uint64_t>() : t->TEST_query_event_count(*id);
      if (n && *n < nostr::NostrTransport::kQueryEventCeiling) continue;
      if (!id->empty()) (void)t->query_completed(*id);
      clock.advance(nostr::NostrTransport::kLookupInterval);
      if (id == &username_query)
        (void)t->queue_username_lookup("alice");
      else
        (void)t->queue_key_package_lookup(*derive_address(Bytes(32, 0x32)));
      auto q = t->next_query();
      fuzz::fuzz_check(q.ok() && q->has_value(), "a queued lookup mints a query");
      *id = (*q)->query_id;
    }
  }
};

QueryRig& rig() {
  static QueryRig r;
  return r;
}

}  // namespace

BRENVIK_FUZZ_TARGET(nostr_queries) {
  fuzz::InputReader r(input);
  const uint8_t mode = r.u8() % 4;
  ByteView rest = r.rest();
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (mode <= 1) {
    QueryRig& q = rig();
    const std::string& id = mode == 0 ? q.username_query : q.key_package_query;
    auto outcome = q.t->accept_query_event(id, text);
    fuzz::fuzz_check(outcome.ok(), "derivation of a fixed name or address never fails");
    fuzz::fuzz_check(
        q.t->TEST_pending_query_count() <= nostr::NostrTransport::kPendingQueryCapacity,
        "the pending table stays bounded");
    auto n = q.t->TEST_query_event_count(id);
    fuzz::fuzz_check(n && *n <= nostr::NostrTransport::kQueryEventCeiling,
                     "a query examines at most 64 events");
    q.reopen();
    if (auto plain = nostr::read_plain_event(text)) {
      const nlohmann::json tree = nlohmann::json::parse(text, nullptr, false);
      fuzz::fuzz_check(!tree.is_discarded(), "what the in-place reader takes is JSON");
      auto general = nostr::received_event_fields(tree);
      fuzz::fuzz_check(general && general->id == plain->id && general->pubkey == plain->pubkey &&
                           general->content == plain->content && general->sig == plain->sig &&
                           general->kind == plain->kind &&
                           general->created_at == plain->created_at &&
                           general->tags_json == plain->tags_json,
                       "the in-place reader and the JSON parser read the same members");
    }
    return;
  }
  if (mode == 2) {
    auto doc = mls::parse_discovery_record(rest);
    if (!doc.ok()) return;
    if (auto* rec = std::get_if<mls::DiscoveryRecordV1>(&*doc))
      (void)mls::verify_discovery_record(*rec, "alice", Bytes(32, 0xA5));
    return;
  }
  if (auto s = DiscoveryClaimState::from_json(rest); s.ok()) {
    auto again = DiscoveryClaimState::from_json(to_bytes(s->to_json()));
    fuzz::fuzz_check(again.ok() && *again == *s, "a read claim state writes back to itself");
  }
  if (auto slots = read_publication_slots(rest); slots.ok()) {
    fuzz::fuzz_check(slots->size() <= kPublicationSlotCount, "at most five slots are read");
    auto again = read_publication_slots(to_bytes(write_publication_slots(*slots)));
    fuzz::fuzz_check(again.ok() && *again == *slots, "a read slot list writes back to itself");
  }
}

}  // namespace nostr_queries_fuzz
