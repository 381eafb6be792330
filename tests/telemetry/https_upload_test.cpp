// The uploader and the pipe against a real HTTPS collector on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "telemetry/curl_transport.h"
#include "telemetry/pipe.h"
#include "telemetry/uploader.h"
#include "telemetry_test_util.h"

namespace brenvik::telemetry {
namespace {

using testing::ScriptedRandom;
using testing::TestPki;
using testing::TestServer;
using K = UploadOutcome::Kind;

// Passed in as the current time, so delays come out exact. It is 22:13:20 GMT on the day used by
// the later Retry-After dates, which puts 22:13:40 at 20000 ms from now.
constexpr int64_t kNow = 1700000000000;

// The 0 and 17 match those given to the Uploader in Upload, where they appear as ios/17 in the
// User-Agent header.
QueuedBatch make_batch(ScriptedRandom& rnd, uint32_t events = 3) {
  SessionId s{};
  s[6] = 0x40;
  s[8] = 0x80;
  std::vector<QueuedRecord> recs(events, QueuedRecord{SessionMissing{}, 5, s});
  return std::move(cut_batches(recs, {"1", 0, 17, {}, false}, 1 << 20, kNow, rnd).batches[0]);
}

// One uploader with its own collector. The uploader uses *rnd by reference, so rnd is declared
// before it and destroyed after it, and a test can make the source fail midway. The transport
// trusts the test CA, and other_ca gives the server a certificate from a different one.
struct Upload {
  std::unique_ptr<TestServer> server;
  std::shared_ptr<ScriptedRandom> rnd = std::make_shared<ScriptedRandom>();
  std::unique_ptr<Uploader> uploader;
  explicit Upload(const std::string& responses, bool other_ca = false) {
    server = TestServer::collector(responses, other_ca);
    uploader = std::make_unique<Uploader>("key-1", "app-1", 0, 17,
                                          std::make_unique<CurlTransport>(TestPki::get().ca_pem),
                                          *rnd, server->url());
  }
  // Makes one whole attempt: send yields the outcome and apply feeds it back to the uploader,
  // whose last_error, halted and next_attempt_ms the tests then read.
  UploadOutcome send() {
    UploadOutcome o = uploader->send(make_batch(*rnd), kNow);
    uploader->apply(o, kNow);
    return o;
  }
};

// Builds a script with a single answer, which also serves tests that send several requests. The
// JSON library turns a brace list of pairs that start with a string into an object, so the result
// is an array holding one object.
std::string answer(int status, std::string body = "",
                   nlohmann::json headers = nlohmann::json::object()) {
  return nlohmann::json::array({{{"status", status}, {"body", body}, {"headers", headers}}}).dump();
}

TEST(TelemetryHttps, AnswersBecomeOutcomes) {
  struct Case {
    std::string responses;
    // Holds the kind, the accepted count and the server's delay in milliseconds. A 200 is Ok even
    // with an unreadable body, but then has no count, while a deduplicated batch counts as 0.
    // Retry-After 120 becomes 120000.
    UploadOutcome expected;
    // Empty after a success. The server's own error text is added only for telemetry_disabled; a
    // 403 with "nope" shows just the status.
    std::optional<std::string> last_error;
    bool halted;
  } cases[] = {
      {answer(200, R"({"accepted":2})"), {K::Ok, 2, {}}, std::nullopt, false},
      {answer(200, R"({"deduplicated":true})"), {K::Ok, 0, {}}, std::nullopt, false},
      {answer(200, "not json"), {K::Ok, {}, {}}, std::nullopt, false},
      {answer(401), {K::AuthHalt, {}, {}}, "ingest responded 401", true},
      {answer(403, R"({"error":"telemetry_disabled"})"),
       {K::Disabled, {}, {}},
       "ingest responded 403 (telemetry_disabled)",
       true},
      {answer(403, R"({"error":"nope"})"), {K::AuthHalt, {}, {}}, "ingest responded 403", true},
      {answer(404), {K::Drop, {}, {}}, "ingest responded 404", false},
      {answer(408), {K::Retry, {}, {}}, "ingest responded 408", false},
      {answer(429, "", {{"Retry-After", "120"}}),
       {K::Retry, {}, 120000},
       "ingest responded 429",
       false},
      {answer(302, "", {{"Location", "https://127.0.0.1:1/elsewhere"}}),
       {K::Drop, {}, {}},
       "ingest responded 302",
       false},
  };
  for (const Case& c : cases) {
    // A fresh uploader for each case, since a halt or an error would carry over into the next.
    Upload u(c.responses);
    EXPECT_EQ(u.send(), c.expected) << c.responses;
    EXPECT_EQ(u.uploader->last_error(), c.last_error) << c.responses;
    EXPECT_EQ(u.uploader->halted(), c.halted) << c.responses;
    // A single request also shows that send does not retry by itself; it only reports Retry.
    EXPECT_EQ(u.server->requests().size(), 1u) << "never redirected: " << c.responses;
  }
}

TEST(TelemetryHttps, BackoffDoublesWithJitterAndHonoursServerDelays) {
  Upload u(answer(503));
  // The base doubles with each failure in a row and the jitter adds less than 1000 ms, so the
  // third delay lies from 4000 up to, but not including, 5000.
  for (uint64_t base : {1000, 2000, 4000}) {
    EXPECT_EQ(u.send().kind, K::Retry);
    const int64_t delay = *u.uploader->next_attempt_ms() - kNow;
    EXPECT_GE(delay, int64_t(base));
    EXPECT_LT(delay, int64_t(base + 1000));
  }
  // The jitter falls back to 0 when the random source fails.
  const QueuedBatch b = make_batch(*u.rnd);
  // Set only after the batch is cut, because cut_batches draws from the same source. This is the
  // fourth failure, so the delay is the bare base of 8000.
  u.rnd->failing = true;
  u.uploader->apply(u.uploader->send(b, kNow), kNow);
  EXPECT_EQ(*u.uploader->next_attempt_ms() - kNow, 8000);

  EXPECT_EQ(parse_retry_after("3600", kNow).value(), 3600000u);
  // Parsing returns the full hour the server asked for; the cap of 15 minutes is applied here,
  // when the delay is chosen.
  EXPECT_EQ(u.uploader->retry_delay_ms(3600000), 900000u);
  EXPECT_EQ(parse_retry_after("+7", kNow), 7000u);
  // A date in the past means no wait, which differs from text that is neither number nor date and
  // gives no value.
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT", kNow), 0u);
  EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:13:40 GMT", kNow), 20000u);
  // The offset is taken into account: 23:13:40 at +0100 is 22:13:40 GMT, the same 20 seconds.
  EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 23:13:40 +0100", kNow), 20000u);
  EXPECT_FALSE(parse_retry_after("soon", kNow));
}

TEST(TelemetryHttps, HeadersInOrderOverOneConnection) {
  Upload u(answer(200));
  QueuedBatch b = make_batch(*u.rnd);
  // Sends the same batch again, as a retry would. Its Idempotency-Key is the batch id, so the
  // collector can recognise the repeat.
  for (int i = 0; i < 3; ++i) u.uploader->send(b, kNow);
  auto reqs = u.server->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["conn"], reqs[2]["conn"]);
  EXPECT_EQ(reqs[0]["path"], "/v1/events");
  EXPECT_EQ(reqs[0]["body"], b.document);
  // Leaves out headers such as Host that libcurl adds itself, and keeps the order of arrival,
  // which the comparison checks too.
  std::vector<std::pair<std::string, std::string>> mine;
  for (const auto& h : reqs[0]["headers"]) {
    const std::string name = h[0];
    if (name == "Authorization" || name == "X-Mesh-Analytics-App-Id" || name == "Content-Type" ||
        name == "Idempotency-Key" || name == "User-Agent")
      mine.emplace_back(name, h[1]);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Authorization", "Bearer key-1"},
      {"X-Mesh-Analytics-App-Id", "app-1"},
      {"Content-Type", "application/json"},
      {"Idempotency-Key", uuid_text(b.batch_id)},
      {"User-Agent", "brenvik-protocol-sdk/0.28.0 (ios/17)"}};
  EXPECT_EQ(mine, expected);
}

TEST(TelemetryHttps, UntrustedCertificateIsATransportError) {
  Upload u(answer(200), /*other_ca=*/true);
  EXPECT_EQ(u.send().kind, K::Retry);
  ASSERT_TRUE(u.uploader->last_error());
  EXPECT_FALSE(u.uploader->last_error()->empty());
  // The TLS handshake fails before any HTTP data is sent, so the collector never sees a request.
  EXPECT_TRUE(u.server->requests().empty());
}

TEST(TelemetryHttps, ProxyFromTheEnvironment) {
  auto proxy = TestServer::proxy();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port());
  // libcurl reads this variable itself. It must be set before the upload runs.
  setenv("ALL_PROXY", proxy_url.c_str(), 1);
  {
    Upload u(answer(200));
    EXPECT_EQ(u.send().kind, K::Ok);
    EXPECT_EQ(proxy->requests().size(), 1u);
    // An https target is reached through a tunnel, so the proxy sees CONNECT and not the POST.
    EXPECT_EQ(proxy->requests()[0]["method"], "CONNECT");
  }
  setenv("NO_PROXY", "127.0.0.1", 1);
  {
    Upload u(answer(200));
    EXPECT_EQ(u.send().kind, K::Ok);
    EXPECT_EQ(proxy->requests().size(), 1u);  // bypassed
  }
  // The environment belongs to the whole process; left set, it would send the uploads of later
  // tests to a proxy that is gone.
  unsetenv("ALL_PROXY");
  unsetenv("NO_PROXY");
}

// ---- the pipe end to end ----

struct PipeRun {
  std::unique_ptr<TestServer> server;
  std::shared_ptr<ScriptedRandom> rnd = std::make_shared<ScriptedRandom>();
  std::shared_ptr<TelemetryPipe> pipe;
  explicit PipeRun(const std::string& responses, PipeConfig c = {}) {
    server = TestServer::collector(responses);
    // Fills in only what the test left empty, so a test names just the settings it is about.
    if (c.api_key.empty()) c.api_key = "key-1";
    if (c.app_id.empty()) c.app_id = "app-1";
    PipeDeps deps;
    deps.random = rnd;
    deps.transport = std::make_unique<CurlTransport>(TestPki::get().ca_pem);
    deps.url = server->url();
    pipe = TelemetryPipe::start(c, AppState::Foreground, std::move(deps)).value();
  }
  // Runs before the members are destroyed, so the collector is still there for whatever the pipe
  // does while it stops.
  ~PipeRun() { pipe->shutdown(std::chrono::seconds(3)); }
  void records(int n) {
    for (int i = 0; i < n; ++i)
      pipe->on_event(PipeEvent{PipeEvent::Kind::Measured, MessageRelayed{1, 2}});
  }
};

TEST(TelemetryHttps, PipeUploadsAndCounts) {
  PipeConfig c;
  c.max_batch_bytes = 400;  // a few events per batch
  PipeRun run(answer(200, R"({"accepted":1})"), c);
  // Crossing the batch budget asks the worker for a flush of its own, which
  // a slow machine runs while the events are still being recorded. A low
  // battery defers such flushes, not an explicit one: the explicit flush
  // below is the first to upload, however the threads are scheduled.
  run.pipe->note_battery(5, false);
  run.records(10);
  ASSERT_TRUE(run.pipe->flush_blocking(std::chrono::seconds(10)));
  // One event per batch at this budget; one flush sends at most 8.
  EXPECT_EQ(run.server->requests().size(), 8u);
  // 10 events make 10 batches; the first flush took 8.
  EXPECT_EQ(run.pipe->TEST_queued_batches(), 2u);
  ASSERT_TRUE(run.pipe->flush_blocking(std::chrono::seconds(10)));
  const auto reqs = run.server->requests();
  ASSERT_EQ(reqs.size(), 10u);
  for (const auto& r : reqs) EXPECT_EQ(r["conn"], reqs[0]["conn"]);
  PipeStats s = run.pipe->stats();
  EXPECT_EQ(s.events_sent, 10u);
  // Every answer accepts 1, so the sum equals the number of requests.
  EXPECT_EQ(s.events_accepted, reqs.size());
  EXPECT_TRUE(s.last_upload_ms);
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(run.pipe->TEST_queued_batches(), 0u);
}

TEST(TelemetryHttps, PipeStopsForAuthAndForgetsOnDisable) {
  {
    PipeRun run(answer(401));
    run.records(3);
    ASSERT_TRUE(run.pipe->flush_blocking(std::chrono::seconds(10)));
    run.records(3);
    ASSERT_TRUE(run.pipe->flush_blocking(std::chrono::seconds(10)));
    EXPECT_EQ(run.server->requests().size(), 1u);
    // After the 401 the second flush sends nothing but still cuts its records into a batch. Both
    // batches stay queued, and flush_blocking still returns true.
    EXPECT_EQ(run.pipe->TEST_queued_batches(), 2u);
    EXPECT_EQ(run.pipe->stats().last_error, "ingest responded 401");
  }
  {
    ScopedLogCapture logs(LogLevel::Warn);
    PipeRun run(answer(403, R"({"error":"telemetry_disabled"})"));
    run.records(3);
    ASSERT_TRUE(run.pipe->flush_blocking(std::chrono::seconds(10)));
    run.records(2);
    ASSERT_TRUE(run.pipe->flush_blocking(std::chrono::seconds(10)));
    EXPECT_EQ(run.pipe->TEST_queued_batches(), 0u);
    // The 3 events of the refused batch and the 2 recorded afterwards: once disabled, the pipe
    // drops new events as well, and warns only once.
    EXPECT_EQ(run.pipe->stats().events_dropped, 5u);
    int warns = 0;
    for (const auto& e : logs.entries())
      warns += e.message.find("switched off for this application") != std::string::npos;
    EXPECT_EQ(warns, 1);
  }
}

TEST(TelemetryHttps, PipeDropsA404AndGoesOn) {
  PipeConfig c;
  c.max_batch_bytes = 300;
  const std::string responses =
      nlohmann::json::array({{{"status", 404}, {"body", ""}}, {{"status", 200}, {"body", ""}}})
          .dump();
  PipeRun run(responses, c);
  run.records(4);
  ASSERT_TRUE(run.pipe->flush_blocking(std::chrono::seconds(10)));
  const size_t n = run.server->requests().size();
  // A second request is enough to show that the 404 cost one batch and did not stop the pipe.
  EXPECT_GE(n, 2u);
  EXPECT_EQ(run.pipe->TEST_queued_batches(), 0u);
}

TEST(TelemetryHttps, QueuedBatchesSurviveARestart) {
  auto storage = std::make_shared<testing::MemoryStorage>();
  StorageAttachment a{storage, {}};
  // Both pipes get this same attachment; with another key the second could not open the stored
  // batch.
  a.record_key.fill(3);
  {
    // The scope shuts this pipe down before the next one attaches, since a storage has one owner
    // at a time. The 503 leaves the batch queued and stored.
    PipeRun down(answer(503));
    down.pipe->attach_storage(a);
    down.records(3);
    ASSERT_TRUE(down.pipe->flush_blocking(std::chrono::seconds(10)));
    EXPECT_EQ(storage->keys("telemetry_batch").size(), 1u);
  }
  PipeRun up(answer(200));
  up.pipe->attach_storage(a);
  ASSERT_TRUE(up.pipe->flush_blocking(std::chrono::seconds(10)));
  EXPECT_EQ(up.server->requests().size(), 1u);
  EXPECT_EQ(up.pipe->stats().events_sent, 3u);
  // An uploaded batch is removed from the storage too, so another restart would not send it again.
  EXPECT_TRUE(storage->keys("telemetry_batch").empty());
}

}  // namespace
}  // namespace brenvik::telemetry
