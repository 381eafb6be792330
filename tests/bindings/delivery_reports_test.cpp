// Every send ends in a true report: delivered when its recipient took it,
// failed when it never can be, and nothing in between left waiting in
// silence. Two in-process devices over the simulated BLE link, moved by the
// manual clock.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "facade_fixture.h"
#include "mls_host_stores.h"

namespace brenvik::ffi {
namespace delivery_reports_test {

using testing::Device;
using testing::HandleStores;
using testing::init_mls;
using testing::link;
using testing::of_type;
using testing::plain_config;
using testing::settle;

std::string send(Device& from, const std::string& to, const std::string& text) {
  auto id = body::brenvikprotocol_send_message(*from, to, text, MessagePriority::Medium, {});
  EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().display());
  return id.ok() ? *id : std::string();
}

// The final report of each message id seen so far: "delivered" or the
// failure reason.
void collect_reports(Device& d, std::map<std::string, std::string>& reports) {
  for (const auto& e : d.drain_events()) {
    if (e.at("type") == "message_delivered")
      reports[e.at("message_id").get<std::string>()] = "delivered";
    else if (e.at("type") == "message_failed")
      reports[e.at("message_id").get<std::string>()] = e.at("reason").get<std::string>();
  }
}

// With room for one acknowledgement wait, a second send goes out without
// one and a third waits for its peer in the retry queue: neither may be
// left without a time-out, and the tick must not hand the host the table's
// own condition as an error.
struct FullTableCase {
  const char* name;
  bool heal;  // the link comes back after a minute
  const char* expected;
};

class FullAckTable : public ::testing::TestWithParam<FullTableCase> {};

TEST_P(FullAckTable, EverySendEndsInATrueReportAndTheTickNeverFails) {
  ManualClock clock;
  Device a("alice", clock), b("bob", clock);
  link(a, b);
  ASSERT_TRUE(body::brenvikprotocol_update_ack_config(*a, AckConfig{10'000, 1}).ok());
  a.drain_events();
  b.drain_events();

  std::set<std::string> ids;
  ids.insert(send(a, "bob", "one"));
  ids.insert(send(a, "bob", "two"));  // the table is full: no wait
  settle(a, b, /*deliver=*/false);
  EXPECT_EQ(body::brenvikprotocol_get_pending_ack_count(*a), 1u);
  // The peer goes out of reach: the third is deferred to the retry queue,
  // and the peer's return lets the tick's retry send it into a full table.
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_lost(*a, "bob").ok());
  ids.insert(send(a, "bob", "three"));
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*a, "bob", -50).ok());

  std::map<std::string, std::string> reports;
  const bool heal = GetParam().heal;
  for (int second = 0; second < 3600 && reports.size() < ids.size(); ++second) {
    clock.advance(std::chrono::seconds(1));
    auto r = body::brenvikprotocol_process(*a);
    ASSERT_TRUE(r.ok()) << "process() at " << second << " s: " << r.error().display();
    ASSERT_TRUE(body::brenvikprotocol_process(*b).ok());
    settle(a, b, /*deliver=*/heal && second >= 60);
    collect_reports(a, reports);
  }
  for (const std::string& id : ids) {
    ASSERT_TRUE(reports.contains(id)) << "no report for " << id;
    EXPECT_EQ(reports[id], GetParam().expected) << id;
  }
  if (heal) {
    std::set<std::string> got;
    for (const auto& e : of_type(b.drain_events(), "message_received"))
      got.insert(e.at("content").get<std::string>());
    EXPECT_EQ(got, (std::set<std::string>{"one", "two", "three"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FullAckTable,
                         ::testing::Values(FullTableCase{"LinkStaysDown", false,
                                                         "Max retries exceeded"},
                                           FullTableCase{"LinkHeals", true, "delivered"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The receiver restarts from its stores half-way through an incoming file.
// Whatever the two devices then do, the file must end in a report that is
// true on both sides: the receiver finishes it or reports it lost, and the
// sender reports media_sent only for a file that arrived.
TEST(ReceiverRestart, AFileCutOffByTheReceiversRestartEndsInATrueReportOnBothSides) {
  HandleStores::reset();
  ManualClock clock;
  Device a("alice", clock);
  init_mls(a, 300);
  auto b = std::make_unique<Device>("bob", clock);
  init_mls(*b, 310);
  link(a, *b);
  a.drain_events();
  b->drain_events();

  Bytes data(4096 * 12 + 77);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 9));
  auto file_id = body::brenvikprotocol_send_file(*a, b->id, data, "half.bin");
  ASSERT_TRUE(file_id.ok()) << file_id.error().display();

  std::vector<nlohmann::json> at_a, at_b;
  auto step = [&](Device& r) {
    settle(a, r);
    clock.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(body::brenvikprotocol_process(*a).ok());
    ASSERT_TRUE(body::brenvikprotocol_process(*r).ok());
    for (auto& e : a.drain_events()) at_a.push_back(std::move(e));
    for (auto& e : r.drain_events()) at_b.push_back(std::move(e));
  };
  // Until about half the chunks are in.
  uint32_t received = 0;
  for (int i = 0; i < 200 && received < 6; ++i) {
    step(*b);
    for (const auto& e : of_type(at_b, "file_progress"))
      received = std::max(received, e.at("chunks_sent").get<uint32_t>());
  }
  ASSERT_GE(received, 6u);
  ASSERT_LT(received, 13u);
  ASSERT_TRUE(of_type(at_b, "file_received").empty());

  // The receiver goes down and comes back from the same stores.
  const std::string bob_id = b->id;
  b.reset();
  b = std::make_unique<Device>("bob", clock);
  init_mls(*b, 310);
  ASSERT_EQ(b->id, bob_id);
  ASSERT_TRUE(body::brenvikprotocol_start(**b).ok());
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*a, b->id, -50).ok());
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(**b, a.id, -50).ok());
  at_b.clear();
  for (int i = 0; i < 2 * 1800; ++i) step(*b);

  const bool sent = !of_type(at_a, "media_sent").empty();
  const bool send_failed = !of_type(at_a, "media_send_failed").empty();
  const bool got = !of_type(at_b, "file_received").empty();
  const bool lost = !of_type(at_b, "file_receive_failed").empty();
  EXPECT_TRUE(got || lost) << "the restarted receiver says nothing about the file";
  EXPECT_TRUE(sent || send_failed) << "the sender's transfer never ends";
  EXPECT_EQ(sent, got) << "media_sent must mean the file arrived";
  if (lost) {
    auto failed = of_type(at_b, "file_receive_failed");
    EXPECT_EQ(failed[0].at("file_id"), *file_id);
    EXPECT_EQ(failed[0].at("reason"), "interrupted_by_restart");
  }
}

// A slow peer: what alice sends reaches bob only after bob's device gets to
// it, 14 s later (longer than the 10 s acknowledgement time-out), and bob's
// side takes at most five fragments a second. Alice sends one message a
// second for a minute, then nothing. Resends of messages bob is still
// answering are load on the very queue that makes him slow: unless the
// sender learns his turn-around, the retries feed themselves.
TEST(SlowPeer, RetriesToAPeerSlowerThanTheTimeOutStopAndTrafficFallsOnceSendingStops) {
  ManualClock clock;
  Device a("alice", clock), b("bob", clock);
  link(a, b);
  a.drain_events();
  b.drain_events();

  constexpr int kSendSeconds = 60, kRunSeconds = 600, kTurnaround = 14, kPerSecond = 5;
  struct InFlight {
    int ready_at;
    Bytes frame;
  };
  std::deque<InFlight> line;           // alice to bob
  std::map<std::string, int> copies;   // message id -> first fragments sent
  std::map<int, int> sent_per_window;  // 10 s window -> first fragments sent
  std::set<std::string> ids;
  std::map<std::string, std::string> reports;
  std::set<std::string> received;
  for (int t = 0; t < kRunSeconds; ++t) {
    if (t < kSendSeconds) ids.insert(send(a, "bob", "slow " + std::to_string(t)));
    while (auto f = body::brenvikprotocol_ble_get_next_fragment(*a).read()) {
      Bytes& fr = f->data;
      // Fragment index 0 of a message: one copy of it goes out.
      const size_t id_len = fr.size() > 3 ? fr[3] : 0;
      if (fr.size() >= 8 + id_len && fr[4 + id_len] == 0 && fr[5 + id_len] == 0) {
        ++copies[std::string(fr.begin() + 4, fr.begin() + 4 + long(id_len))];
        ++sent_per_window[t / 10];
      }
      line.push_back({t + kTurnaround, std::move(fr)});
    }
    for (int n = 0; n < kPerSecond && !line.empty() && line.front().ready_at <= t; ++n) {
      ASSERT_TRUE(
          body::brenvikprotocol_ble_fragment_received(*b, "alice", line.front().frame).ok());
      line.pop_front();
    }
    testing::pump(b, a);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(body::brenvikprotocol_process(*a).ok());
    ASSERT_TRUE(body::brenvikprotocol_process(*b).ok());
    collect_reports(a, reports);
    for (const auto& e : of_type(b.drain_events(), "message_received"))
      EXPECT_TRUE(received.insert(e.at("message_id").get<std::string>()).second)
          << "delivered twice to the host";
  }
  EXPECT_EQ(received.size(), ids.size());
  for (const std::string& id : ids) EXPECT_EQ(reports[id], "delivered") << id;
  ASSERT_EQ(copies.size(), ids.size());

  // Most messages go out once: the sender learns the peer's pace.
  size_t total = 0;
  for (const auto& [id, n] : copies) total += size_t(n);
  EXPECT_LE(total * 2, ids.size() * 3) << "copies sent: " << total << " for " << ids.size();
  // With nothing new sent, traffic falls and never grows.
  for (int w = kSendSeconds / 10 + 1; w < kRunSeconds / 10; ++w)
    EXPECT_LE(sent_per_window[w], sent_per_window[w - 1]) << "window " << w * 10 << " s";
  EXPECT_EQ(sent_per_window[kRunSeconds / 10 - 1], 0);
  EXPECT_TRUE(line.empty());
}

}  // namespace delivery_reports_test
}  // namespace brenvik::ffi
