/*
 * Checks how queued telemetry records become JSON batch documents, with no pipe, thread or network
 * involved. Small builders make records and a batch header. The records are either encoded singly
 * and compared with literal text, or cut into batches whose counts, ids and documents are
 * examined. One test passes a finished document back through the reader, then damages it to see it
 * refused. Batch ids draw on a scripted random source, so a test can make id creation fail on
 * demand.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "telemetry/wire.h"
#include "telemetry_test_util.h"

namespace brenvik::telemetry {
namespace {

// Fills the id with n, so different n give different sessions, then sets the version and variant
// bytes to the form of a version 4 UUID.
SessionId session(uint8_t n) {
  SessionId s{};
  s.fill(n);
  s[6] = 0x40;
  s[8] = 0x80;
  return s;
}

QueuedRecord failed(std::string reason, SessionId s = session(1)) {
  return QueuedRecord{MessageFailed{std::move(reason), 2}, 1700000000000, s};
}

// A failure record whose event object is exactly `bytes` long.
QueuedRecord failed_of_size(size_t bytes) {
  // An empty reason gives the fixed cost of the event, and each 'x' adds exactly one byte because
  // JSON does not escape it. `bytes` must be at least that cost, or the unsigned subtraction
  // wraps.
  const size_t base = encode_event(failed("")).size();
  return failed(std::string(bytes - base, 'x'));
}

// Leaves device_id unset; the document test fills it in later.
BatchHeader header() {
  return BatchHeader{"1.2.3", 2, 12, std::nullopt, false};
}

// A batch is a run of neighbouring records with one session: a and b share the first, c is alone,
// and d opens a third although its session equals that of a. Record order is thus kept. Empty
// input gives no batch rather than an empty one.
TEST(TelemetryWire, BatchesNeverMixSessions) {
  testing::ScriptedRandom rnd;
  std::vector<QueuedRecord> recs = {failed("a", session(1)), failed("b", session(1)),
                                    failed("c", session(2)), failed("d", session(1))};
  CutResult cut = cut_batches(recs, header(), 262144, 5, rnd);
  ASSERT_EQ(cut.batches.size(), 3u);
  EXPECT_EQ(cut.batches[0].events, 2u);
  EXPECT_EQ(cut.batches[1].events, 1u);
  EXPECT_EQ(cut.batches[2].events, 1u);
  EXPECT_TRUE(cut.unbatched.empty());
  EXPECT_TRUE(cut_batches({}, header(), 262144, 5, rnd).batches.empty());
}

TEST(TelemetryWire, ByteBudgetCutsBatches) {
  testing::ScriptedRandom rnd;
  struct Case {
    size_t event_bytes;
    size_t count;
    size_t expected_batches;
  } cases[] = {{400, 2, 2}, {300, 2, 1}, {300, 3, 2}, {5000, 1, 1}};
  // Two 400-byte events total 800, under the 1024 budget, yet are split, so the budget covers more
  // than the event bytes. Two of 300 still fit together and a third does not. An event of 5000
  // bytes exceeds the budget alone and still gets its own batch.
  for (const Case& c : cases) {
    std::vector<QueuedRecord> recs(c.count, failed_of_size(c.event_bytes));
    ASSERT_EQ(encode_event(recs[0]).size(), c.event_bytes);
    CutResult cut = cut_batches(recs, header(), 1024, 5, rnd);
    EXPECT_EQ(cut.batches.size(), c.expected_batches) << c.event_bytes << " x " << c.count;
  }
}

TEST(TelemetryWire, EventObjectsAreExact) {
  RoutingDecision bare;
  bare.phase = 1;
  RoutingDecision scored;
  scored.phase = 3;
  scored.reason_code = 7;
  scored.from = 0;
  scored.to = 2;
  scored.winning_score = 0.1;
  scored.scores = std::vector<TransportScores>{{1, 0.5, NAN, 0, 0, 0, 0, 0, 1}};
  MetricsBucket bucket;
  bucket.neighbor_count_avg = NAN;
  bucket.bucket_start_ms = 60000;
  bucket.bucket_duration_s = 60;
  struct Case {
    RecordBody body;
    std::string data;
  } cases[] = {
      {MessageDelivered{70000000000, 3, 0},
       R"({"hop_count":3,"latency_ms":2147483647,"transport":"ble"})"},
      {MessageDelivered{5, 40000, kNoTransport}, R"({"hop_count":32767,"latency_ms":5})"},
      {MessageFailed{"no route", 1}, R"({"reason":"no route","retry_count":1})"},
      {RelayPromoted{std::nullopt, 4}, R"({"connection_count":4})"},
      {bare, R"({"phase":"selected"})"},
      {scored,
       R"({"from":"ble","phase":"escalated","reason_code":"poor_signal","scores":[{"bandwidth":0.5,"congestion":null,"energy":0.0,"load":0.0,"proximity":0.0,"reliability":0.0,"signal":0.0,"total":1.0,"transport":"wifi_direct"}],"to":"internet","winning_score":0.10000000149011612})"},
      {TransportStateChanged{4, 0, 3},
       R"({"current":"disconnected","previous":"available","transport":"nostr"})"},
      {CapabilityChanged{std::nullopt, 7, true, false},
       R"({"changed_fields":7,"is_charging":true,"relay_role":"regular"})"},
      {DecryptionFailed{1, 2}, R"({"context":"receive","failure_kind":"invalid_ciphertext"})"},
      {SessionSummary{},
       R"({"escalation_reasons":{"congestion":0,"current_unavailable":0,"low_success_rate":0,"low_ttl":0,"poor_signal":0,"retry_threshold":0},"mls_encryption_used_count":0,"routing_escalations":0,"routing_switches":0,"session_duration_s":0})"},
  };
  for (const Case& c : cases) {
    const std::string ev = encode_event(QueuedRecord{c.body, 42, session(1)});
    const std::string expected = std::string("{\"type\":\"") + record_type_name(c.body) +
                                 "\",\"ts_ms\":42,\"data\":" + c.data + "}";
    EXPECT_EQ(ev, expected);
  }
  // Parsed rather than compared as text, to check selected fields: a NaN average is dropped,
  // unlike a NaN score, while a zero sum stays.
  const auto rollup = nlohmann::json::parse(encode_event(QueuedRecord{bucket, 60000, session(1)}));
  EXPECT_FALSE(rollup["data"].contains("neighbor_count_avg"));
  EXPECT_EQ(rollup["data"]["bytes_sent_sum"], 0);
  EXPECT_EQ(rollup["data"]["current_transport_at_bucket_end"], "none");
}

TEST(TelemetryWire, BatchDocumentAndReader) {
  testing::ScriptedRandom rnd;
  BatchHeader h = header();
  CutResult without = cut_batches({failed("a")}, h, 262144, 5, rnd);
  ASSERT_EQ(without.batches.size(), 1u);
  const std::string doc = without.batches[0].document;
  EXPECT_EQ(doc.find("device_id"), std::string::npos);
  auto j = nlohmann::json::parse(doc);
  EXPECT_EQ(j["wire_version"], 1);
  EXPECT_EQ(j["sdk_version"], "0.28.0");
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["os_major"], 12);
  EXPECT_EQ(j["session_id"], uuid_text(session(1)));
  EXPECT_EQ(j["batch_id"], uuid_text(without.batches[0].batch_id));
  // The batch id must be the first key, which a parsed object could not show.
  EXPECT_EQ(doc.substr(0, 12), "{\"batch_id\":");

  h.device_id = "abc";
  auto with = cut_batches({failed("a"), failed("b")}, h, 262144, 5, rnd);
  EXPECT_EQ(nlohmann::json::parse(with.batches[0].document)["device_id"], "abc");
  auto info = read_batch(with.batches[0].document);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info.value().events, 2u);
  EXPECT_EQ(info.value().batch_id, with.batches[0].batch_id);

  // In turn: an id that is no UUID with the other fields absent, a stray byte after a complete
  // document, and an array in place of the object.
  const std::string bad[] = {
      R"({"batch_id":"x"})",
      doc + "x",
      R"(["00000000-0000-4000-8000-000000000000"])",
  };
  for (const std::string& b : bad) EXPECT_FALSE(read_batch(b).ok()) << b;
  std::string no_events = doc;
  // The new key has the same length and the rest is untouched, so the absent events field is the
  // only thing to refuse.
  no_events.replace(no_events.find("\"events\""), 8, "\"evenxs\"");
  EXPECT_NE(read_batch(no_events).error().find("missing field"), std::string::npos);
}

TEST(TelemetryWire, BatchIdFailureKeepsRecords) {
  testing::ScriptedRandom rnd;
  rnd.failing = true;
  // Without random bytes no batch can get an id, so both records come back in their original order
  // for the caller to keep.
  CutResult cut = cut_batches({failed("a"), failed("b")}, header(), 262144, 5, rnd);
  EXPECT_TRUE(cut.batches.empty());
  ASSERT_EQ(cut.unbatched.size(), 2u);
  EXPECT_EQ(std::get<MessageFailed>(cut.unbatched[1].body).reason, "b");
}

}  // namespace
}  // namespace brenvik::telemetry
