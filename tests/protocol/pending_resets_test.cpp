// The resets this device asked for and their offers: how often a reset is
// offered again to a peer that never answers, heard from or not, and what a
// restart keeps of the offers made.
#include <gtest/gtest.h>

#include <chrono>

#include "core_test_support.h"
#include "mls/mls_storage.h"
#include "protocol/secure/pending_resets.h"
#include "util/log.h"

namespace brenvik::testing {
namespace pending_resets_test {

using namespace std::chrono_literals;

constexpr int64_t kWallMs = 1'700'000'000'000;

// A reset offered for hours to a peer that never answers: on its own
// back-off, and with the peer heard from every second besides (a neighbour
// whose frames keep arriving). Either way the offers thin out to one per
// ten minutes, as a key package that made no session is pushed again; a
// fixed spacing after each hearing offered it 360 times an hour.
struct Cadence {
  const char* name;
  bool heard_every_second;
  size_t first_hour_at_most;
};

class ResetOffers : public ::testing::TestWithParam<Cadence> {};

TEST_P(ResetOffers, ThinOutToOnePerTenMinutes) {
  PendingResets resets;
  (void)resets.begin(nullptr, "peer");
  MonoTime now{};
  std::vector<std::chrono::seconds> at;
  for (int s = 0; s < 3 * 3600; ++s, now = now + 1s) {
    const bool due = resets.offer_due("peer", now) ||
                     (GetParam().heard_every_second && resets.heard_offer_due("peer", now));
    if (!due) continue;
    resets.note_offer(nullptr, "peer", now, kWallMs + s * 1000);
    at.emplace_back(s);
  }
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at.front(), 0s) << "the first offer waits for nothing";
  const auto in_hour = [&](int h) {
    return size_t(std::ranges::count_if(
        at, [&](std::chrono::seconds t) { return t >= h * 1h && t < (h + 1) * 1h; }));
  };
  EXPECT_LE(in_hour(0), GetParam().first_hour_at_most);
  for (int h = 1; h < 3; ++h) EXPECT_EQ(in_hour(h), 6u) << "hour " << h;
  for (size_t i = 1; i < at.size(); ++i)
    if (at[i] >= 1h) {
      EXPECT_EQ(at[i] - at[i - 1], 600s) << "offer " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, ResetOffers,
                         ::testing::Values(Cadence{"OutOfReach", false, 9},
                                           Cadence{"HeardEverySecond", true, 13}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the record keeps: a reset no offer of which left is offered at once
// after a restart; one offered before goes on with its back-off, the time
// since its last offer counted; a record that does not read is offered at
// once (and logged), and the stored form reads strictly.
TEST(ResetRecords, ARestartGoesOnWithTheBackOff) {
  auto storage = std::make_shared<mls::MemoryMlsStorage>();
  MonoTime now{};
  {
    PendingResets resets;
    ASSERT_TRUE(resets.begin(storage.get(), "never-offered"));
    ASSERT_TRUE(resets.begin(storage.get(), "offered"));
    resets.note_offer(storage.get(), "offered", now, kWallMs);
    now = now + 30s;
    resets.note_offer(storage.get(), "offered", now, kWallMs + 30'000);
  }
  ASSERT_TRUE(storage->store(PendingResets::kNamespace, "garbled", as_bytes("{\"offers\":")).ok());

  // A restart 15 s after the second offer: the next is due 120 s after it
  // (30 s doubled twice), or 20 s after it once the peer is heard from.
  MonoTime later = now + 1h;  // the monotonic clock starts anywhere
  PendingResets restored;
  ScopedLogCapture logs;
  restored.load(storage.get(), later, kWallMs + 45'000);
  EXPECT_EQ(restored.peers(), (std::vector<std::string>{"garbled", "never-offered", "offered"}));
  EXPECT_TRUE(restored.offer_due("never-offered", later));
  EXPECT_TRUE(restored.offer_due("garbled", later));
  size_t logged = 0;
  for (const auto& e : logs.entries())
    if (e.message.find("Unreadable session reset record") != std::string::npos) ++logged;
  EXPECT_EQ(logged, 1u);
  EXPECT_FALSE(restored.offer_due("offered", later));
  EXPECT_FALSE(restored.offer_due("offered", later + 104s));
  EXPECT_TRUE(restored.offer_due("offered", later + 105s));
  EXPECT_FALSE(restored.heard_offer_due("offered", later + 4s));
  EXPECT_TRUE(restored.heard_offer_due("offered", later + 5s));
  // A clock set back counts no time since the last offer.
  PendingResets set_back;
  set_back.load(storage.get(), later, kWallMs - 3'600'000);
  EXPECT_FALSE(set_back.offer_due("offered", later + 119s));
  EXPECT_TRUE(set_back.offer_due("offered", later + 120s));

  const PendingResets::Record record{kWallMs, 2};
  const Bytes written = PendingResets::record_bytes(record);
  EXPECT_EQ(std::string(written.begin(), written.end()),
            "{\"last_offer_ms\":1700000000000,\"offers\":2}");
  EXPECT_EQ(PendingResets::read_record(written).value(), record);
  EXPECT_EQ(PendingResets::read_record(ByteView{}).value(), PendingResets::Record{});
  EXPECT_TRUE(PendingResets::record_bytes(PendingResets::Record{}).empty());
  for (const char* refused : {"{\"offers\":2}", "{\"last_offer_ms\":1,\"offers\":-1}",
                              "{\"last_offer_ms\":1,\"offers\":2,\"offers\":2}",
                              "{\"last_offer_ms\":1,\"offers\":2} x", "null"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(PendingResets::read_record(as_bytes(std::string_view(refused))).ok());
  }
}

}  // namespace pending_resets_test
}  // namespace brenvik::testing
