/*
 * Checks the delivery statistics by feeding hand-made data through them and comparing the results
 * with known answers. One part fills a VisualizerState with records directly and reads the success
 * rate and medians from it. Another builds the state by passing events, each with its time, to
 * record_visualizer_event, so the order of those calls decides which records and nodes are
 * evicted. The rest checks the names given to decryption failures, and runs DeliveryRecordLog
 * beside a plain deque that receives the same changes.
 */
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/stats/decrypt_failure_kind.h"
#include "protocol/stats/delivery_record_log.h"
#include "protocol/stats/visualizer_recorder.h"
#include "protocol/stats/visualizer_stats.h"

namespace brenvik {
namespace {

// A record: delivered when `delivered_at` is set.
DeliveryRecord rec(std::optional<uint64_t> delivered_at, uint8_t hops,
                   std::optional<uint64_t> latency = std::nullopt) {
  DeliveryRecord r;
  // The records share one id, which is enough here because the rate and the medians are taken over
  // the whole log and look nothing up.
  r.message_id = "m";
  r.delivered_at_ms = delivered_at;
  r.hop_count = hops;
  r.latency_ms = latency;
  return r;
}

// An empty hops or latency means that no record supplied a value, which is distinct from a median
// of zero.
struct StatsCase {
  const char* name;
  std::vector<DeliveryRecord> records;
  float rate;
  std::optional<uint8_t> hops;
  std::optional<uint64_t> latency;
};

// The upper median is the element at size / 2 after sorting: latencies 2, 4, 7, 9 give index 2, so
// 7, and hops 1, 3 give index 1, so 3. Hops come from delivered records alone, while a latency
// counts even on a pending record, hence the 40 under "all pending". An empty log has to give a
// rate of 0, not a division by zero.
TEST(VisualizerStats, RateAndUpperMediansOverTheTrackedMessages) {
  const StatsCase cases[] = {
      {"none", {}, 0.0f, std::nullopt, std::nullopt},
      // Pending records never count for hops, whatever their hop count.
      {"all pending", {rec(std::nullopt, 9, 40), rec(std::nullopt, 7)}, 0.0f, std::nullopt, 40},
      {"two delivered", {rec(1, 3), rec(2, 1)}, 1.0f, 3, std::nullopt},
      {"one of three",
       {rec(1, 4, 5), rec(std::nullopt, 200), rec(std::nullopt, 0)},
       1.0f / 3.0f,
       4,
       5},
      {"even latencies take the upper middle",
       {rec(1, 2, 2), rec(1, 2, 4), rec(1, 2, 9), rec(1, 2, 7)},
       1.0f,
       2,
       7},
      {"odd hops", {rec(1, 5), rec(1, 1), rec(1, 3)}, 1.0f, 3, std::nullopt},
  };
  for (const StatsCase& c : cases) {
    VisualizerState s;
    s.delivery_records.assign(c.records.begin(), c.records.end());
    EXPECT_FLOAT_EQ(delivery_success_rate(s), c.rate) << c.name;
    EXPECT_EQ(median_hops(s), c.hops) << c.name;
    EXPECT_EQ(median_latency(s), c.latency) << c.name;
  }
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

event::MessageSent sent_event(const std::string& id, const std::string& to) {
  event::MessageSent e;
  e.message_id = id;
  e.sender = "alice";
  e.recipient = to;
  // Only a send that wants an acknowledgement gets a delivery record, so this must be set for the
  // test to have anything to track.
  e.requires_ack = true;
  return e;
}

TEST(VisualizerRecorder, KeepsTheNewestThousandRecordsAndSettlesDeliveries) {
  VisualizerState s;
  s.local_node_id = "alice";
  for (int i = 0; i < 1005; ++i)
    record_visualizer_event(s, ProtocolEvent(sent_event("m" + std::to_string(i), "bob")), i);
  ASSERT_EQ(s.delivery_records.size(), kMaxDeliveryRecords);
  // Of m0 to m1004, the five oldest have been pushed out, leaving m5 to m1004.
  EXPECT_EQ(s.delivery_records.front().message_id, "m5");
  // A resend of a tracked message adds nothing; an unacknowledged send is
  // not tracked.
  record_visualizer_event(s, ProtocolEvent(sent_event("m1004", "bob")), 2000);
  event::MessageSent fire = sent_event("x", "bob");
  fire.requires_ack = false;
  record_visualizer_event(s, ProtocolEvent(fire), 2000);
  EXPECT_EQ(s.delivery_records.size(), kMaxDeliveryRecords);

  // The latency must be the 80 carried by the event, not the 1996 ms between the send at 1004 and
  // this report at 3000. The report for m0 finds its record already evicted and must settle
  // nothing, which keeps the rate at 1 in 1000.
  record_visualizer_event(s, ProtocolEvent(event::MessageDelivered{"m1004", 80, 3, "ble"}), 3000);
  record_visualizer_event(s, ProtocolEvent(event::MessageDelivered{"m0", 80, 3, "ble"}), 3000);
  const DeliveryRecord& last = s.delivery_records.back();
  EXPECT_EQ(last.delivered_at_ms, std::optional<uint64_t>(3000));
  EXPECT_EQ(last.latency_ms, std::optional<uint64_t>(80));
  EXPECT_EQ(last.hop_count, 3);
  EXPECT_FLOAT_EQ(delivery_success_rate(s), 1.0f / 1000.0f);
  ASSERT_EQ(s.nodes.size(), 1u);
  // 1007 sends went to bob by now, so the count does not rise with each send.
  EXPECT_EQ(s.nodes.at("bob").message_count, 1u);
}

TEST(VisualizerRecorder, NodesAreBoundedByTheLeastRecentlySeen) {
  VisualizerState s;
  auto received_from = [&](const std::string& peer, uint64_t at) {
    event::MessageReceived e;
    e.sender = peer;
    record_visualizer_event(s, ProtocolEvent(e), at);
  };
  // Times rise with the index: p0 is seen at 10 and p1 at 11, so p0 would be the first to go if it
  // were not heard again below.
  for (size_t i = 0; i < kMaxVisualizerNodes; ++i) received_from("p" + std::to_string(i), 10 + i);
  received_from("p0", 5000);  // p1 is now the least recently seen
  received_from("newcomer", 6000);
  EXPECT_EQ(s.nodes.size(), kMaxVisualizerNodes);
  EXPECT_TRUE(s.nodes.contains("p0"));
  EXPECT_FALSE(s.nodes.contains("p1"));
  // Both receipts are counted, which shows that p0 stayed in the table throughout and was not
  // evicted and added afresh.
  EXPECT_EQ(s.nodes.at("p0").message_count, 2u);
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

TEST(DecryptFailureKind, ByTheTableOfVariants) {
  using K = mls::MlsError::Kind;
  // Several kinds share a name on purpose: a missing group reads as a missing session, for
  // example. A kind moved to another group must be changed here too.
  const std::pair<K, std::string_view> cases[] = {
      {K::NotInitialized, "not_initialized"},
      {K::SessionNotFound, "session_not_found"},
      {K::GroupNotFound, "session_not_found"},
      {K::Decryption, "invalid_ciphertext"},
      {K::Deserialization, "invalid_ciphertext"},
      {K::InvalidMessage, "invalid_ciphertext"},
      {K::VerificationFailed, "identity_mismatch"},
      {K::InvalidPublicKey, "identity_mismatch"},
      {K::Storage, "crypto_failure"},
      {K::SessionDesync, "crypto_failure"},
      {K::MlsLibrary, "crypto_failure"},
      {K::Signing, "crypto_failure"},
      {K::InvalidUserId, "unknown"},
      {K::WelcomeProcessing, "unknown"},
      {K::SenderIdentityMismatch, "unknown"},
      {K::WelcomeGroupIdMismatch, "unknown"},
  };
  for (const auto& [kind, name] : cases) {
    // Four kinds are built by factories of their own, the rest from a kind and a text. The kind
    // printed on failure identifies the row, since names repeat.
    mls::MlsError e =
        kind == K::NotInitialized           ? mls::MlsError::not_initialized()
        : kind == K::Storage                ? mls::MlsError::storage(mls::MlsStorageError{})
        : kind == K::SenderIdentityMismatch ? mls::MlsError::sender_identity_mismatch("a", "b")
        : kind == K::WelcomeGroupIdMismatch ? mls::MlsError::welcome_group_id_mismatch("a", "b")
                                            : mls::MlsError::with_text(kind, "x");
    EXPECT_EQ(decrypt_failure_kind_name(decrypt_failure_kind(e)), name) << int(kind);
  }
}

// The index must answer as a scan from the newest record would, through
// repeated ids, evictions of the oldest and replacement of the whole log.
TEST(DeliveryRecordLog, FindAgreesWithAScanFromTheNewestRecord) {
  DeliveryRecordLog log;
  std::deque<DeliveryRecord> model;
  std::mt19937 rng(7);
  // sent_at_ms holds the step that added the record, so it is unique and tells apart records with
  // the same id. Presence is compared first, and a mismatch leaves the lambda before want could be
  // dereferenced as null.
  auto check = [&](const std::string& id, int step) {
    const DeliveryRecord* want = nullptr;
    for (auto it = model.rbegin(); it != model.rend(); ++it)
      if (it->message_id == id) {
        want = &*it;
        break;
      }
    const DeliveryRecord* got = log.find(id);
    ASSERT_EQ(got == nullptr, want == nullptr) << "step " << step << " id " << id;
    if (got) {
      EXPECT_EQ(got->sent_at_ms, want->sent_at_ms) << "step " << step << " id " << id;
    }
  };
  for (int step = 0; step < 5000; ++step) {
    // With 12 ids and up to 20 records, a full log must hold repeats, so evicting the oldest
    // record often leaves a newer one with the same id that find() must still return.
    const std::string id = "m" + std::to_string(rng() % 12);
    switch (rng() % 8) {
      case 0:
        if (!model.empty()) {
          model.pop_front();
          log.pop_front();
        }
        break;
      case 1:
        if (rng() % 50 == 0) {  // now and then the whole log is replaced
          model.assign(model.begin() + long(model.size() / 2), model.end());
          log.assign(model);
        }
        break;
      default: {
        DeliveryRecord r;
        r.message_id = id;
        r.sent_at_ms = uint64_t(step);
        model.push_back(r);
        log.push_back(r);
        // The limit is applied after the push, so the log briefly holds 21 records before the
        // oldest goes from both sides.
        if (model.size() > 20) {
          model.pop_front();
          log.pop_front();
        }
      }
    }
    ASSERT_EQ(log.size(), model.size());
    // The id drawn for this step is checked, then a random one, to catch a change that disturbs
    // the entry of another id.
    check(id, step);
    check("m" + std::to_string(rng() % 12), step);
  }
  // A record settled through find() is the one the log lists.
  DeliveryRecord older;
  older.message_id = "a";
  DeliveryRecord newer = older;
  newer.sent_at_ms = 2;
  log = {older, newer};
  // Both records have the id "a"; find() must return the newer, at index 1, as a pointer into the
  // log itself, so that the write shows up there and the older record stays pending.
  log.find("a")->delivered_at_ms = 9;
  EXPECT_FALSE(log[0].delivered());
  EXPECT_TRUE(log[1].delivered());
}

}  // namespace
}  // namespace brenvik
