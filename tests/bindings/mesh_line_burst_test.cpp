// A burst over two hops: devices A–B–C on a Wi-Fi Direct line, A and C with
// a 1:1 session made on the manual road (the Welcome carried out of band),
// and A sending 200 messages at once to C, which only B can reach. The
// relay's budgets (10 frames a second, 5 a second from one neighbour) drop
// most of the first copies. Every send must still end in one final report,
// message_delivered or message_failed, within its retry schedule, and a
// delivered report must mean C got the message.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "facade_fixture.h"
#include "mls_host_stores.h"

namespace brenvik::ffi::testing {
namespace mesh_line_burst_test {

BrenvikProtocolConfig wifi_config(std::string id) {
  BrenvikProtocolConfig c = plain_config(std::move(id));
  c.enable_ble = false;
  c.enable_wifi_direct = true;
  c.encryption_enabled = true;
  c.auto_establish_sessions = true;  // a send waits for its session
  return c;
}

class WifiLine : public ::testing::Test {
 protected:
  void SetUp() override {
    HandleStores::reset();
    init_mls(a, 500);
    init_mls(b, 510);
    init_mls(c, 520);
    for (Device* d : {&a, &b, &c}) {
      ASSERT_TRUE(body::brenvikprotocol_start(**d).ok());
      ASSERT_TRUE(body::brenvikprotocol_wifi_direct_status_changed(**d, true).ok());
    }
    connect(a, b);
    connect(b, c);
  }
  static void connect(Device& x, Device& y) {
    ASSERT_TRUE(body::brenvikprotocol_wifi_direct_peer_connected(*x, y.id).ok());
    ASSERT_TRUE(body::brenvikprotocol_wifi_direct_peer_connected(*y, x.id).ok());
  }
  // Moves every frame each device pulled to the device it names (only
  // neighbours are ever named), then lets each device tick.
  void step(std::chrono::milliseconds dt) {
    for (Device* from : {&a, &b, &c})
      while (auto f = body::brenvikprotocol_wifi_direct_get_next_message(**from))
        for (Device* to : {&a, &b, &c}) {
          if (to->id != f->peer_id) continue;
          ASSERT_TRUE(
              body::brenvikprotocol_wifi_direct_message_received(**to, from->id, f->data).ok());
        }
    clock.advance(dt);
    for (Device* d : {&a, &b, &c}) ASSERT_TRUE(body::brenvikprotocol_process(**d).ok());
  }

  ManualClock clock;
  Device a{wifi_config("alice"), clock};
  Device b{wifi_config("bob"), clock};
  Device c{wifi_config("carol"), clock};
};

TEST_F(WifiLine, EverySendOfABurstOverTheRelaysLimitsEndsInOneTrueReport) {
  // The manual road: A creates the session from C's package, and the
  // Welcome reaches C out of band.
  auto kp = body::brenvikprotocol_mls_generate_key_package(*c);
  ASSERT_TRUE(kp.ok()) << kp.error().display();
  ASSERT_TRUE(body::brenvikprotocol_mls_import_key_package(*a, c.id, kp->key_package_data).ok());
  auto welcome = body::brenvikprotocol_mls_create_session(*a, c.id);
  ASSERT_TRUE(welcome.ok()) << welcome.error().display();
  ASSERT_TRUE(body::brenvikprotocol_mls_process_welcome(*c, *welcome).ok());
  // A first message waits for the session (the waiting queue holds 64 a
  // peer) and starts the probe that confirms it.
  ASSERT_TRUE(
      body::brenvikprotocol_send_message(*a, c.id, "hello", MessagePriority::Medium, {}).ok());
  for (int i = 0; i < 1200 && *body::brenvikprotocol_get_establishment_state(*a, c.id) !=
                                  SessionEstablishmentState::SessionConfirmed;
       ++i)
    step(std::chrono::milliseconds(100));
  ASSERT_EQ(*body::brenvikprotocol_get_establishment_state(*a, c.id),
            SessionEstablishmentState::SessionConfirmed);
  for (Device* d : {&a, &b, &c}) d->drain_events();

  constexpr int kBurst = 200;
  std::map<std::string, std::string> text_of;  // id -> content
  for (int i = 0; i < kBurst; ++i) {
    const std::string text = "burst " + std::to_string(i);
    auto id = body::brenvikprotocol_send_message(*a, c.id, text, MessagePriority::Medium, {});
    ASSERT_TRUE(id.ok()) << id.error().display();
    text_of[*id] = text;
  }
  ASSERT_EQ(text_of.size(), size_t(kBurst));

  // With the default schedule (10 retries, 10 s time-outs, back-off from
  // 1 s to 300 s) the last report is due about 16 minutes after the send;
  // the run goes on past it to catch a second report of any id.
  constexpr auto kSchedule = std::chrono::minutes(18);
  constexpr auto kRun = std::chrono::minutes(25);
  std::map<std::string, std::vector<std::string>> reports;  // id -> final reports
  std::map<std::string, int> received;                      // content -> times C's host saw it
  std::chrono::milliseconds elapsed{0}, last_report{0};
  while (elapsed < kRun) {
    step(std::chrono::milliseconds(100));
    elapsed += std::chrono::milliseconds(100);
    for (const auto& e : a.drain_events()) {
      const std::string type = e.at("type");
      if (type != "message_delivered" && type != "message_failed") continue;
      const std::string id = e.at("message_id");
      if (!text_of.contains(id)) continue;
      reports[id].push_back(type == "message_delivered" ? "delivered"
                                                        : e.at("reason").get<std::string>());
      last_report = elapsed;
    }
    for (const auto& e : of_type(c.drain_events(), "message_received"))
      ++received[e.at("content").get<std::string>()];
    b.drain_events();
  }

  size_t delivered = 0;
  for (const auto& [id, text] : text_of) {
    ASSERT_TRUE(reports.contains(id)) << "no final report for " << id;
    EXPECT_EQ(reports[id].size(), 1u) << id << " reported " << reports[id].size() << " times";
    if (reports[id].front() == "delivered") {
      ++delivered;
      EXPECT_EQ(received[text], 1) << "delivered, so C got " << text;
    } else {
      EXPECT_EQ(reports[id].front(), "Max retries exceeded") << id;
    }
  }
  for (const auto& [text, n] : received) EXPECT_EQ(n, 1) << text << " reached C's host twice";
  EXPECT_LE(last_report, std::chrono::milliseconds(kSchedule));
  // The mesh carries the burst at the relay's pace: most of it arrives.
  EXPECT_GE(delivered * 10, size_t(kBurst) * 9) << delivered << " of " << kBurst << " delivered";
}

}  // namespace mesh_line_burst_test
}  // namespace brenvik::ffi::testing
