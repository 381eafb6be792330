// Every send ends in a true report: delivered when its recipient took it,
// failed when it never can be, and nothing in between left waiting in
// silence. Two in-process devices over the simulated BLE link, moved by the
// manual clock.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "facade_fixture.h"
#include "mls_host_stores.h"
#include "transport/ble_fragment.h"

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

// The message id of a BLE fragment that opens a message (index 0); none for
// the others.
std::optional<std::string> first_fragment_of(const Bytes& frame) {
  auto h = parse_fragment(frame);
  if (!h.ok() || h->index != 0) return std::nullopt;
  return std::string(h->message_id);
}

// A message whose retries ran out while the full acknowledgement table left
// it without a wait has had its one report: later flushes do not send it
// again or store it, and its recipient's late acknowledgement does not make
// it delivered after it was reported failed.
TEST(FullAckTable, AMessageThatRanOutOfRetriesEndsOnceAndStaysEnded) {
  HandleStores::reset();
  ManualClock clock;
  Device a("alice", clock), b("bob", clock);
  init_mls(a, 400);
  init_mls(b, 410);
  link(a, b);
  ASSERT_TRUE(body::brenvikprotocol_update_ack_config(*a, AckConfig{10'000, 1}).ok());
  RetryConfig retry{2, 1'000, 300'000, 2.0f, 604'800'000, 86'400'000, false};
  ASSERT_TRUE(body::brenvikprotocol_update_retry_config(*a, retry).ok());
  a.drain_events();
  b.drain_events();

  const std::string one = send(a, b.id, "one");
  const std::string two = send(a, b.id, "two");  // the table is full: no wait
  ASSERT_EQ(body::brenvikprotocol_get_pending_ack_count(*a), 1u);
  const auto stored = [&] { return HandleStores::data()[401]["outbox"]; };
  ASSERT_TRUE(stored().contains(one)) << "the check below that nothing stays stored needs a record";

  std::map<std::string, std::vector<std::string>> reports;  // id -> every final report
  std::map<std::string, int> copies_after_end;              // id -> copies sent after its report
  std::vector<Bytes> held_acks;                             // bob's frames, held back
  auto second = [&](bool release_acks) {
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(body::brenvikprotocol_process(*a).ok());
    ASSERT_TRUE(body::brenvikprotocol_process(*b).ok());
    while (auto f = body::brenvikprotocol_ble_get_next_fragment(*a).read()) {
      if (auto id = first_fragment_of(f->data); id && reports.contains(*id))
        ++copies_after_end[*id];
      ASSERT_TRUE(body::brenvikprotocol_ble_fragment_received(*b, a.id, f->data).ok());
    }
    while (auto f = body::brenvikprotocol_ble_get_next_fragment(*b).read())
      held_acks.push_back(std::move(f->data));
    if (release_acks) {
      for (const Bytes& f : held_acks)
        ASSERT_TRUE(body::brenvikprotocol_ble_fragment_received(*a, b.id, f).ok());
      held_acks.clear();
    }
    for (const auto& e : a.drain_events())
      if (e.at("type") == "message_delivered")
        reports[e.at("message_id")].push_back("delivered");
      else if (e.at("type") == "message_failed")
        reports[e.at("message_id")].push_back(e.at("reason"));
  };
  // Bob gets every copy; his acknowledgements are held back.
  for (int s = 0; s < 300 && !(reports.contains(one) && reports.contains(two)); ++s) second(false);
  ASSERT_EQ(reports[two], (std::vector<std::string>{"Max retries exceeded"}));
  ASSERT_EQ(reports[one], (std::vector<std::string>{"Max retries exceeded"}));

  // Flushes of every kind offer the outbox again: bob is rediscovered.
  for (int flush = 0; flush < 3; ++flush) {
    ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*a, b.id, -50).ok());
    for (int s = 0; s < 60; ++s) second(false);
    EXPECT_FALSE(stored().contains(one) || stored().contains(two)) << "after flush " << flush;
  }
  // Bob's acknowledgements arrive late.
  ASSERT_FALSE(held_acks.empty())
      << "bob acknowledged nothing: the late acknowledgement is untested";
  for (int s = 0; s < 60; ++s) second(true);

  EXPECT_EQ(reports[two], (std::vector<std::string>{"Max retries exceeded"}))
      << "one message, one final report";
  EXPECT_EQ(reports[one], (std::vector<std::string>{"Max retries exceeded"}));
  EXPECT_EQ(copies_after_end[two], 0) << "an ended message is never sent again";
  EXPECT_EQ(copies_after_end[one], 0);
  EXPECT_TRUE(stored().empty()) << "nothing of an ended message is stored";
  EXPECT_EQ(body::brenvikprotocol_get_pending_ack_count(*a), 0u);
}

// Two devices on a link that loses frames both ways and goes down and up at
// random, with a short schedule and, in some runs, room for only two
// acknowledgement waits. Whatever happens, every send ends in exactly one
// final report, and a delivered report means the peer's host got it.
class LossyLinkReports : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LossyLinkReports, EverySendEndsInExactlyOneTrueReport) {
  std::mt19937 rng(GetParam());
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  ManualClock clock;
  Device a("alice", clock), b("bob", clock);
  link(a, b);
  const uint64_t max_pending = chance(0.5) ? 2 : 1000;
  ASSERT_TRUE(body::brenvikprotocol_update_ack_config(*a, AckConfig{1'000, max_pending}).ok());
  RetryConfig retry{3, 100, 2'000, 2.0f, 604'800'000, 86'400'000, false};
  ASSERT_TRUE(body::brenvikprotocol_update_retry_config(*a, retry).ok());
  a.drain_events();
  b.drain_events();

  const double loss = std::uniform_real_distribution<double>(0.0, 0.6)(rng);
  std::map<std::string, std::string> text_of;
  std::map<std::string, int> reports;
  std::map<std::string, bool> delivered;
  std::map<std::string, int> received;
  bool up = true;
  auto carry = [&](Device& from, Device& to, double p) {
    while (auto f = body::brenvikprotocol_ble_get_next_fragment(*from).read()) {
      if (!up || chance(p)) continue;
      ASSERT_TRUE(body::brenvikprotocol_ble_fragment_received(*to, from.id, f->data).ok());
    }
  };
  // 60 s of traffic, then 60 s on a clean link for the last schedules.
  for (int tick = 0; tick < 1200; ++tick) {
    const bool noisy = tick < 600;
    if (noisy && chance(0.05))
      text_of[send(a, "bob", "m" + std::to_string(tick))] = "m" + std::to_string(tick);
    if (noisy && chance(0.01)) {
      up = !up;
      auto r = up ? body::brenvikprotocol_ble_peer_discovered(*a, "bob", -50)
                  : body::brenvikprotocol_ble_peer_lost(*a, "bob");
      ASSERT_TRUE(r.ok());
    }
    if (!noisy && !up) {
      up = true;
      ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*a, "bob", -50).ok());
    }
    carry(a, b, noisy ? loss : 0);
    carry(b, a, noisy ? loss : 0);
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(body::brenvikprotocol_process(*a).ok());
    ASSERT_TRUE(body::brenvikprotocol_process(*b).ok());
    for (const auto& e : a.drain_events()) {
      const std::string type = e.at("type");
      if (type != "message_delivered" && type != "message_failed") continue;
      const std::string id = e.at("message_id");
      ++reports[id];
      delivered[id] = type == "message_delivered";
    }
    for (const auto& e : of_type(b.drain_events(), "message_received"))
      ++received[e.at("content").get<std::string>()];
  }
  ASSERT_FALSE(text_of.empty());
  for (const auto& [id, text] : text_of) {
    EXPECT_EQ(reports[id], 1) << text << " (loss " << loss << ", table " << max_pending << ")";
    if (delivered[id]) {
      EXPECT_EQ(received[text], 1) << text << " reported delivered";
    }
  }
  for (const auto& [text, n] : received) EXPECT_EQ(n, 1) << text << " reached bob's host twice";
}

INSTANTIATE_TEST_SUITE_P(Seeds, LossyLinkReports, ::testing::Range(1u, 13u));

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
// answering are load on the very queue that makes him slow; they must not
// feed themselves: every message is delivered once, and with nothing new
// sent the traffic falls to nothing.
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
      // Fragment index 0 of a message: one copy of it goes out.
      if (auto id = first_fragment_of(f->data)) {
        ++copies[*id];
        ++sent_per_window[t / 10];
      }
      line.push_back({t + kTurnaround, std::move(f->data)});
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

  // A copy goes out per time-out until the acknowledgement is back: never
  // more than the first send and its ten retries.
  for (const auto& [id, n] : copies) EXPECT_LE(n, 11) << id;
  // With nothing new sent, traffic falls and never grows.
  for (int w = kSendSeconds / 10 + 1; w < kRunSeconds / 10; ++w)
    EXPECT_LE(sent_per_window[w], sent_per_window[w - 1]) << "window " << w * 10 << " s";
  EXPECT_EQ(sent_per_window[kRunSeconds / 10 - 1], 0);
  EXPECT_TRUE(line.empty());
}

}  // namespace delivery_reports_test
}  // namespace brenvik::ffi
