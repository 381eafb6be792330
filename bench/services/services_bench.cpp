// Mesh services: the registry's inbound handler for each frame kind, its peer
// choice and query expiry, a request through the core (with its Ed25519
// signature, timed here too as the reference), and a request/response between
// two in-process devices with MLS identities over a direct in-memory link.
#include <benchmark/benchmark.h>

#include <deque>

#include "../protocol/core_bench_support.h"
#include "crypto/ed25519.h"
#include "mls/mls_storage.h"
#include "services/service_registry.h"

namespace brenvik {
namespace {

using services::ServiceRegistry;

// Measures the service registry on its own, then service traffic through whole protocol cores. The
// registry cases prepare their frames, peers and ids ahead of the timed work, and the clocks are
// manual ones that stand still unless a case advances them. The core cases get a started core from
// mls_core. In the end-to-end case each send lands in the other side's inbox, and the loop drains
// the two cores in turn to carry the request over and the response back.
std::vector<std::string> names(const char* prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// The names run from svc-0 to svc-99, so the svc-42 that the query and request cases ask for is on
// offer.
void offer_100(ServiceRegistry& reg) {
  for (int i = 0; i < 100; ++i)
    reg.register_service(
        services::ServiceInfo{"svc-" + std::to_string(i), "1.0", {{"dpi", "600"}, {"color", "y"}}});
}

// A query for one of 100 services from a neighbour, answered and forwarded to
// 5 of 200 known peers. Every query id is new (frames made beforehand).
void BM_InboundDiscoveryQuery(benchmark::State& state) {
  ManualClock clock;
  ServiceRegistry reg(clock);
  offer_100(reg);
  const std::vector<std::string> peers = names("peer-", 200);
  std::vector<std::string> frames;
  frames.reserve(size_t(state.max_iterations));
  // One frame per iteration keeps frames[n++] in range: with 200,000 iterations the index runs
  // from 0 to 199,999.
  for (int64_t i = 0; i < state.max_iterations; ++i)
    frames.push_back(*services::write_discovery_query_frame(
        {services::new_service_uuid(), "origin", "svc-42", 6}));
  size_t n = 0, sent = 0;
  for (auto _ : state) {
    auto out = reg.handle_inbound(frames[n++], "neighbour", 1, "me", peers);
    sent += out->messages.size();
    benchmark::DoNotOptimize(out);
  }
  // Mean number of messages returned per query; one answer and five forwards make 6.
  state.counters["frames_out"] = double(sent) / double(state.iterations());
}
// A fixed count bounds the frames built up front. Otherwise the library picks the count itself and
// may rerun the case with larger ones.
BENCHMARK(BM_InboundDiscoveryQuery)->Iterations(200000);

void BM_InboundRequest(benchmark::State& state) {
  ManualClock clock;
  ServiceRegistry reg(clock);
  offer_100(reg);
  const std::string frame = *services::write_request_frame(
      {services::new_service_uuid(), "svc-42", "print", std::string(200, 'b')});
  for (auto _ : state) {
    auto out = reg.handle_inbound(frame, "alice", 0, "me", {});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_InboundRequest);

void BM_InboundResponse(benchmark::State& state) {
  ManualClock clock;
  ServiceRegistry reg(clock);
  const std::string frame = *services::write_response_frame(
      {services::new_service_uuid(), "svc-42", "ok", std::string(200, 'b')});
  for (auto _ : state) {
    auto out = reg.handle_inbound(frame, "bob", 0, "me", {});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_InboundResponse);

void BM_SelectPeers5Of200(benchmark::State& state) {
  const std::vector<std::string> peers = names("peer-", 200);
  const std::string query = services::new_service_uuid();
  for (auto _ : state) {
    auto chosen = ServiceRegistry::select_peers(peers, 5, query, "me");
    benchmark::DoNotOptimize(chosen);
  }
}
BENCHMARK(BM_SelectPeers5Of200);

// One expiry pass over 10,000 remembered ids: none due (the scan every
// maintenance pass pays), or all due (refilled outside the timing).
void BM_Expire10000(benchmark::State& state) {
  const bool all_due = state.range(0) == 1;
  ManualClock clock;
  ServiceRegistry reg(clock);
  std::vector<std::string> ids;
  for (int i = 0; i < 10000; ++i) ids.push_back(services::new_service_uuid());
  // The none-due case scans this fill on every pass: its clock never moves, so the ids never age.
  for (const auto& id : ids) reg.remember_query(id);
  for (auto _ : state) {
    if (all_due) {
      state.PauseTiming();
      // Refill first, then advance, so that the ids are 60 seconds old when expire runs. In the
      // opposite order they would be brand new and the pass would find nothing due.
      for (const auto& id : ids) reg.remember_query(id);
      clock.advance(std::chrono::seconds(60));
      state.ResumeTiming();
    }
    reg.expire();
  }
  // Shows whether each case did its job: 10,000 ids left when none are due, 0 when all are.
  state.counters["left"] = double(reg.seen_query_count());
}
BENCHMARK(BM_Expire10000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ----------------------------------------------------------- through the core

std::unique_ptr<ProtocolCore> mls_core(const Clock& clock, std::shared_ptr<Transport> t,
                                       const std::string& user) {
  ProtocolConfig c = bench::bench_config();
  c.local_user_id = user;
  auto core = std::move(ProtocolCore::create(std::move(c), clock)).value();
  core->register_transport(TransportType::Internet, std::move(t));
  // Each core gets its own new in-memory store, so no MLS state carries over from one core to the
  // next. A failed restore yields null instead of a core that was never started.
  if (!core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), nullptr).ok())
    return nullptr;
  (void)core->start();
  return core;
}

void BM_Ed25519SignReference(benchmark::State& state) {
  auto key = crypto::Ed25519PrivateKey::generate().value();
  Bytes payload(300, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(payload));
}
BENCHMARK(BM_Ed25519SignReference);

void BM_CoreSendServiceRequest(benchmark::State& state) {
  ManualClock clock;
  auto core = mls_core(clock, std::make_shared<bench::SinkTransport>(), "alice");
  if (!core) return state.SkipWithError("MLS set-up failed");
  const std::string body(200, 'b');
  size_t n = 0;
  for (auto _ : state) {
    auto r = core->send_service_request("bob", "printer", "print", body);
    benchmark::DoNotOptimize(r);
    // Keep the acknowledgement table and the sent records small.
    if (++n % 400 == 0) {
      state.PauseTiming();
      // The new core is built before the assignment destroys the old one, all with the timer
      // stopped. Replacement comes after iterations 400, 800 and so on, so no core takes more than
      // 400 requests.
      core = mls_core(clock, std::make_shared<bench::SinkTransport>(), "alice");
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_CoreSendServiceRequest);

// A link that hands every frame straight to the other side's inbox.
class PipeTransport final : public Transport {
 public:
  TransportType transport_type() const override { return TransportType::Internet; }
  TransportStatus status() const override { return TransportStatus::Available; }
  TransportMetrics metrics() const override { return {}; }
  Result<void, TransportError> send(const Message& m) override {
    // Queues a copy and reports success at once; the receiving core does its work only when it
    // takes the message out.
    peer->inbox.push_back(m);
    return {};
  }
  Result<std::optional<Message>, TransportError> receive() override {
    // An empty inbox is a successful result holding no message, not an error.
    if (inbox.empty()) return std::optional<Message>();
    Message m = std::move(inbox.front());
    inbox.pop_front();
    return std::optional<Message>(std::move(m));
  }
  Result<void, TransportError> stop() override { return {}; }
  void set_status(TransportStatus) override {}

  // Not owned. send follows this pointer unconditionally, so both ends must be joined before
  // either core can send.
  PipeTransport* peer = nullptr;
  std::deque<Message> inbox;
};

void BM_EndToEndRequestResponse(benchmark::State& state) {
  ManualClock clock;
  auto pa = std::make_shared<PipeTransport>(), pb = std::make_shared<PipeTransport>();
  pa->peer = pb.get();
  pb->peer = pa.get();
  auto a = mls_core(clock, pa, "alice"), b = mls_core(clock, pb, "bob");
  if (!a || !b) return state.SkipWithError("MLS set-up failed");
  b->register_service({"printer", "1", {}});
  std::vector<std::string> requests;
  size_t responses = 0;
  // Only notes the request id. The loop answers once drain_received has returned, so the core is
  // not called again from inside its own observer.
  b->add_observer([&](ProtocolEvent e) {
    if (auto r = e.get_if<event::ServiceRequestReceived>()) requests.push_back(r->request_id);
  });
  a->add_observer([&](ProtocolEvent e) {
    if (e.get_if<event::ServiceResponseReceived>()) ++responses;
  });
  const std::string& a_id = a->local_user_id();
  const std::string& b_id = b->local_user_id();
  const std::string body(200, 'b');
  for (auto _ : state) {
    (void)a->send_service_request(b_id, "printer", "print", body);
    // Handling the request here fires the observer that fills requests, so this drain has to come
    // before the loop that answers them.
    b->drain_received();
    for (const std::string& id : requests)
      (void)b->respond_to_service_request(id, a_id, "printer", "ok", body);
    // Without this, the next iteration would answer the old ids again and the response count would
    // run too high.
    requests.clear();
    a->drain_received();
    b->drain_received();  // the acknowledgement of the response
  }
  // Each iteration must bring exactly one response: after 2,000 iterations, a count of 1,999 or
  // 2,001 marks the run as failed.
  if (responses != size_t(state.iterations())) state.SkipWithError("responses went missing");
}
BENCHMARK(BM_EndToEndRequestResponse)->Iterations(2000);

}  // namespace
}  // namespace brenvik
