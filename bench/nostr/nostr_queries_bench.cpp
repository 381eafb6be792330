// Resolution queries: one username event through accept_query_event (parse,
// BIP-340 verify, NIP-44 open), a whole resolution of 16 records from
// resolve_username to its username_resolved, and an idle Nostr tick whose
// gates are closed. The transport remembers events that verified and keys it
// agreed: the plain benchmarks feed only events it has never seen (the
// cost a new record pays), the "SeenBefore" ones the same records again (a
// repeated resolution), and the relay-copies one what several relays return.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "mls/discovery_record.h"
#include "mls/identity.h"
#include "mls/mls_manager.h"
#include "nostr/nostr_event.h"
#include "nostr/nostr_nip44.h"
#include "nostr/nostr_transport.h"
#include "protocol/core/protocol_core.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"
#include "util/hex.h"

namespace brenvik {
namespace {

// `n` signed discovery events for "alice", each by its own Nostr key and
// carrying a record signed by one MLS identity.
std::vector<std::string> discovery_events(size_t n, uint64_t salt = 0) {
  static auto identity =
      mls::MlsManager::start_up(std::make_shared<mls::MemoryMlsStorage>(), false).value();
  auto seal = nostr::derive_discovery_seal_key("alice");
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    Bytes secret(32, 0);
    secret[0] = uint8_t(i + 1);
    secret[1] = uint8_t(salt);
    secret[2] = uint8_t(salt >> 8);
    auto signer = *nostr::derive_nostr_signing_key(secret);
    mls::DiscoveryRecordV1 r;
    r.username = "alice";
    r.pubkey = *identity->identity_public_key();
    r.address = *mls::address_from_public_key(r.pubkey);
    r.nostr_author = *hex_decode(signer.public_key_hex());
    r.issued_at_ms = 1'700'000'000'000 + i;
    r.sig = *identity->sign_data(*mls::discovery_signing_payload(r.username, r.address, r.pubkey,
                                                                 r.nostr_author, r.issued_at_ms));
    auto e =
        nostr::build_discovery_record_event(signer, *nostr::derive_discovery_tag("alice"),
                                            seal->public_key_hex(), mls::write_discovery_record(r));
    out.push_back(nlohmann::json::parse(*nostr::nostr_event_relay_frame(*e)).at(1).dump());
  }
  return out;
}

std::string mint_username_query(nostr::NostrTransport& t) {
  (void)t.queue_username_lookup("alice");
  return (*t.next_query())->query_id;
}

std::shared_ptr<nostr::NostrTransport> query_transport() {
  auto t = *nostr::NostrTransport::create(*derive_address(Bytes(32, 1)));
  t->set_cold_contact_enabled(true);
  t->set_username_discovery_enabled(true);
  return t;
}

// Accepts `events` in a loop, each group of `per_query` under a new query;
// with `fresh` a new transport (empty caches) is made, untimed, whenever
// the events start over. Counts the hits for a check.
void accept_loop(benchmark::State& s, const std::vector<std::string>& events, size_t per_query,
                 bool fresh, size_t expected_hits_per_round) {
  auto t = query_transport();
  std::string query;
  size_t i = 0;
  size_t hits = 0;
  for (auto _ : s) {
    const size_t at = i % events.size();
    if (at == 0 && i != 0) {
      if (hits != expected_hits_per_round) s.SkipWithError("unexpected outcomes");
      hits = 0;
      if (fresh) {
        s.PauseTiming();
        t = query_transport();
        query.clear();
        s.ResumeTiming();
      }
    }
    if (at % per_query == 0) {
      if (!query.empty()) (void)t->query_completed(query);
      query = mint_username_query(*t);
    }
    auto r = t->accept_query_event(query, events[at]);
    if (!r.ok()) s.SkipWithError("error");
    hits += std::holds_alternative<nostr::DiscoveryRecordHit>(*r) ? 1 : 0;
    ++i;
  }
  s.SetItemsProcessed(int64_t(s.iterations()));
}

// Every event new to the transport: a query examines at most 64 events, so
// a fresh query (and a fresh transport) comes every 64 events.
void BM_AcceptUsernameQueryEvent(benchmark::State& s) {
  accept_loop(s, discovery_events(64), 64, true, 64);
}
BENCHMARK(BM_AcceptUsernameQueryEvent);

// The same 64 events for query after query on one transport.
void BM_AcceptUsernameQueryEventSeenBefore(benchmark::State& s) {
  accept_loop(s, discovery_events(64), 64, false, 64);
}
BENCHMARK(BM_AcceptUsernameQueryEventSeenBefore);

// One query answered by four relays: 16 records, each arriving four times
// (three are dropped as copies), on a transport that has seen none of them.
void BM_AcceptUsernameQueryEventFourRelayCopies(benchmark::State& s) {
  const std::vector<std::string> records = discovery_events(16);
  std::vector<std::string> events;
  for (int relay = 0; relay < 4; ++relay)
    events.insert(events.end(), records.begin(), records.end());
  accept_loop(s, events, 64, true, 16);
}
BENCHMARK(BM_AcceptUsernameQueryEventFourRelayCopies);

// The reference: the event check alone (id and signature).
void BM_VerifyDiscoveryEventOnly(benchmark::State& s) {
  const nlohmann::json e = nlohmann::json::parse(discovery_events(1).at(0));
  for (auto _ : s) benchmark::DoNotOptimize(nostr::verify_nostr_event(e));
  s.SetItemsProcessed(int64_t(s.iterations()));
}
BENCHMARK(BM_VerifyDiscoveryEventOnly);

// The other reference: the NIP-44 conversation key with one record's
// author (a constant-time ECDH and its HKDF), which opening a record new to
// the transport pays besides the event check.
void BM_ConversationKeyOnly(benchmark::State& s) {
  const nlohmann::json e = nlohmann::json::parse(discovery_events(1).at(0));
  const auto seal = *nostr::derive_discovery_seal_secret("alice");
  const Bytes author = *hex_decode(e.at("pubkey").get<std::string>());
  for (auto _ : s) benchmark::DoNotOptimize(nostr::nip44_conversation_key(seal.view(), author));
  s.SetItemsProcessed(int64_t(s.iterations()));
}
BENCHMARK(BM_ConversationKeyOnly);

struct CoreRig {
  ManualClock clock;
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<nostr::NostrTransport> t;
  size_t answers = 0;
  // Why the rig could not be built; the benchmarks skip with it.
  std::string failed;

  CoreRig() {
    ProtocolConfig c;
    c.app_id = "com.example.chat";
    c.local_user_id = "alice";
    c.initial_ttl = 8;
    c.transports.nostr = true;
    c.encryption.pending_queue.max_pending_per_peer = 32;
    c.encryption.pending_queue.max_pending_global = 256;
    c.encryption.pending_queue.pending_ttl_ms = 60'000;
    c.group.max_group_members = 64;
    c.switches.nostr_cold_contact_enabled = true;
    c.switches.nostr_username_discovery_enabled = true;
    auto created = ProtocolCore::create(c, clock);
    if (!created.ok()) {
      failed = "create: " + created.error().message();
      return;
    }
    core = std::move(created).value();
    core->add_observer([this](ProtocolEvent e) {
      if (e.get_if<event::UsernameResolved>()) ++answers;
    });
    auto restored = core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(),
                                                 std::make_shared<store::MemoryStateStore>());
    if (!restored.ok()) {
      failed = "restore: " + restored.error().message();
      return;
    }
    auto transport =
        nostr::NostrTransport::create(core->local_user_id(), nostr::NostrEnv{&clock, {}});
    if (!transport.ok()) {
      failed = "Nostr transport for " + core->local_user_id();
      return;
    }
    t = *transport;
    core->register_transport(TransportType::Nostr, t);
    (void)core->start();
  }
};

// One resolution from resolve_username to username_resolved.
void resolve_once(benchmark::State& s, CoreRig& rig, const std::vector<std::string>& events) {
  UsernameResolver& resolver = ProtocolCoreTestAccess::nostr_discovery(*rig.core).resolver;
  if (!resolver.resolve_username(ProtocolCoreTestAccess::nostr_env(*rig.core), "Alice").ok())
    s.SkipWithError("refused");
  auto q = **rig.t->next_query();
  resolver.nostr_get_next_query(ProtocolCoreTestAccess::nostr_env(*rig.core), q.query_id,
                                *q.username);
  for (const std::string& e : events) {
    auto r = rig.t->accept_query_event(q.query_id, e);
    auto* hit = r.ok() ? std::get_if<nostr::DiscoveryRecordHit>(&*r) : nullptr;
    if (!hit) return s.SkipWithError("a record was not accepted");
    resolver.on_discovery_record(q.query_id, hit->author, hit->plaintext);
  }
  if (rig.t->query_completed(q.query_id))
    resolver.finish_username_resolution(ProtocolCoreTestAccess::nostr_env(*rig.core), q.query_id);
}

// 16 records never seen before (new authors every time, made untimed).
void BM_ResolveUsername16Records(benchmark::State& s) {
  CoreRig rig;
  if (!rig.failed.empty()) return s.SkipWithError(rig.failed.c_str());
  uint64_t round = 0;
  for (auto _ : s) {
    s.PauseTiming();
    const std::vector<std::string> events = discovery_events(16, ++round);
    s.ResumeTiming();
    resolve_once(s, rig, events);
  }
  if (rig.answers != size_t(s.iterations())) s.SkipWithError("an answer is missing");
  s.SetItemsProcessed(int64_t(s.iterations()));
}
BENCHMARK(BM_ResolveUsername16Records)->Unit(benchmark::kMicrosecond);

// The same 16 records resolution after resolution.
void BM_ResolveUsername16RecordsSeenBefore(benchmark::State& s) {
  CoreRig rig;
  if (!rig.failed.empty()) return s.SkipWithError(rig.failed.c_str());
  const std::vector<std::string> events = discovery_events(16);
  for (auto _ : s) resolve_once(s, rig, events);
  if (rig.answers != size_t(s.iterations())) s.SkipWithError("an answer is missing");
  s.SetItemsProcessed(int64_t(s.iterations()));
}
BENCHMARK(BM_ResolveUsername16RecordsSeenBefore)->Unit(benchmark::kMicrosecond);

void BM_IdleNostrTick(benchmark::State& s) {
  CoreRig rig;
  if (!rig.failed.empty()) return s.SkipWithError(rig.failed.c_str());
  NostrDiscovery& d = ProtocolCoreTestAccess::nostr_discovery(*rig.core);
  d.tick(ProtocolCoreTestAccess::nostr_env(
      *rig.core));  // the first run publishes; the gates close for 60 s
  for (auto _ : s) d.tick(ProtocolCoreTestAccess::nostr_env(*rig.core));
  s.SetItemsProcessed(int64_t(s.iterations()));
}
BENCHMARK(BM_IdleNostrTick)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace brenvik
