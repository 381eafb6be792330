#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/stats/decrypt_failure_kind.h"
#include "protocol/stats/visualizer_recorder.h"
#include "protocol/stats/visualizer_stats.h"

namespace brenvik {
namespace {

// A record: delivered when `delivered_at` is set.
DeliveryRecord rec(std::optional<uint64_t> delivered_at, uint8_t hops,
                   std::optional<uint64_t> latency = std::nullopt) {
  DeliveryRecord r;
  r.message_id = "m";
  r.delivered_at_ms = delivered_at;
  r.hop_count = hops;
  r.latency_ms = latency;
  return r;
}

struct StatsCase {
  const char* name;
  std::vector<DeliveryRecord> records;
  float rate;
  std::optional<uint8_t> hops;
  std::optional<uint64_t> latency;
};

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
  e.requires_ack = true;
  return e;
}

TEST(VisualizerRecorder, KeepsTheNewestThousandRecordsAndSettlesDeliveries) {
  VisualizerState s;
  s.local_node_id = "alice";
  for (int i = 0; i < 1005; ++i)
    record_visualizer_event(s, ProtocolEvent(sent_event("m" + std::to_string(i), "bob")), i);
  ASSERT_EQ(s.delivery_records.size(), kMaxDeliveryRecords);
  EXPECT_EQ(s.delivery_records.front().message_id, "m5");
  // A resend of a tracked message adds nothing; an unacknowledged send is
  // not tracked.
  record_visualizer_event(s, ProtocolEvent(sent_event("m1004", "bob")), 2000);
  event::MessageSent fire = sent_event("x", "bob");
  fire.requires_ack = false;
  record_visualizer_event(s, ProtocolEvent(fire), 2000);
  EXPECT_EQ(s.delivery_records.size(), kMaxDeliveryRecords);

  record_visualizer_event(s, ProtocolEvent(event::MessageDelivered{"m1004", 80, 3, "ble"}), 3000);
  record_visualizer_event(s, ProtocolEvent(event::MessageDelivered{"m0", 80, 3, "ble"}), 3000);
  const DeliveryRecord& last = s.delivery_records.back();
  EXPECT_EQ(last.delivered_at_ms, std::optional<uint64_t>(3000));
  EXPECT_EQ(last.latency_ms, std::optional<uint64_t>(80));
  EXPECT_EQ(last.hop_count, 3);
  EXPECT_FLOAT_EQ(delivery_success_rate(s), 1.0f / 1000.0f);
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes.at("bob").message_count, 1u);
}

TEST(VisualizerRecorder, NodesAreBoundedByTheLeastRecentlySeen) {
  VisualizerState s;
  auto received_from = [&](const std::string& peer, uint64_t at) {
    event::MessageReceived e;
    e.sender = peer;
    record_visualizer_event(s, ProtocolEvent(e), at);
  };
  for (size_t i = 0; i < kMaxVisualizerNodes; ++i) received_from("p" + std::to_string(i), 10 + i);
  received_from("p0", 5000);  // p1 is now the least recently seen
  received_from("newcomer", 6000);
  EXPECT_EQ(s.nodes.size(), kMaxVisualizerNodes);
  EXPECT_TRUE(s.nodes.contains("p0"));
  EXPECT_FALSE(s.nodes.contains("p1"));
  EXPECT_EQ(s.nodes.at("p0").message_count, 2u);
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

TEST(DecryptFailureKind, ByTheTableOfVariants) {
  using K = mls::MlsError::Kind;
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
    mls::MlsError e =
        kind == K::NotInitialized           ? mls::MlsError::not_initialized()
        : kind == K::Storage                ? mls::MlsError::storage(mls::MlsStorageError{})
        : kind == K::SenderIdentityMismatch ? mls::MlsError::sender_identity_mismatch("a", "b")
        : kind == K::WelcomeGroupIdMismatch ? mls::MlsError::welcome_group_id_mismatch("a", "b")
                                            : mls::MlsError::with_text(kind, "x");
    EXPECT_EQ(decrypt_failure_kind_name(decrypt_failure_kind(e)), name) << int(kind);
  }
}

}  // namespace
}  // namespace brenvik
