// The library's own frames (the session's confirmation probes and their
// answers, the proactive confirmation) are sent, acknowledged, retried and
// settled like any message, and their delivery events reach the host like
// any other: an id no call returned belongs to one of them, and a host that
// follows its own ids ignores it. Every id, the host's or the library's,
// ends in at most one final report.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "facade_fixture.h"
#include "mls_host_stores.h"

namespace brenvik::ffi::testing {
namespace own_messages_test {

const std::set<std::string> kDeliveryEvents = {
    "message_sent",   "message_delivered",     "message_deferred", "message_retrying",
    "message_failed", "message_undeliverable", "ack_evicted"};

class OwnMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    HandleStores::data().clear();
    HandleStores::register_all();
    init_mls(a, 80);
    init_mls(b, 90);
    link(a, b);
  }
  // Moves time in steps, ticking both devices and carrying their frames,
  // and keeps every delivery event's message id, per device.
  void run(int seconds) {
    for (int s = 0; s < seconds; ++s) {
      clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(body::brenvikprotocol_process(*a).ok());
      ASSERT_TRUE(body::brenvikprotocol_process(*b).ok());
      settle(a, b);
      collect();
    }
  }
  void collect() {
    for (auto* d : {&a, &b})
      for (const auto& e : d->drain_events()) {
        const std::string type = e.at("type").get<std::string>();
        if (!kDeliveryEvents.contains(type)) continue;
        const std::string id = e.at("message_id").get<std::string>();
        if (type == "message_delivered") delivered[d->id].insert(id);
        if (type == "message_delivered" || type == "message_failed") ++finals[d->id][id];
      }
  }

  ManualClock clock;
  Device a{sealing_config("alice"), clock}, b{sealing_config("bob"), clock};
  std::map<std::string, std::set<std::string>> delivered;
  std::map<std::string, std::map<std::string, int>> finals;
};

// The manual road: the session is confirmed on alice's side by bob's answer
// to her probe, and the message that waited for it leaves then. Both
// devices probe, confirm, acknowledge and answer; each host hears of those
// frames too, each sent and settled once.
TEST_F(OwnMessages, ASessionsOwnTrafficRaisesItsDeliveryEventsBesideTheHosts) {
  open_manual_session(a, b);

  std::set<std::string> alice_ids, bob_ids;
  auto first = body::brenvikprotocol_send_message(*a, b.id, "waited for the session",
                                                  MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().display();
  alice_ids.insert(*first);
  run(120);
  auto reply =
      body::brenvikprotocol_send_message(*b, a.id, "got it", MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  bob_ids.insert(*reply);
  auto presence = body::brenvikprotocol_send_presence_update(*a, b.id, PresenceStatus::Online);
  ASSERT_TRUE(presence.ok()) << presence.error().display();
  alice_ids.insert(*presence);
  run(60);

  EXPECT_TRUE(delivered[a.id].contains(*first) && delivered[b.id].contains(*reply))
      << "both texts were delivered";
  size_t own_delivered = 0;
  for (auto [device, ids] : {std::pair{&a, &alice_ids}, std::pair{&b, &bob_ids}}) {
    for (const std::string& id : delivered[device->id]) own_delivered += !ids->contains(id);
    for (const auto& [id, n] : finals[device->id])
      EXPECT_EQ(n, 1) << device->id << ": " << id << " has " << n << " final reports";
  }
  EXPECT_GT(own_delivered, 0u) << "the probes and their answers are reported delivered";
  // The library's own frames were settled too, not left waiting.
  for (Device* d : {&a, &b}) {
    EXPECT_EQ(body::brenvikprotocol_get_pending_ack_count(**d), 0u) << d->id;
  }
}

}  // namespace own_messages_test
}  // namespace brenvik::ffi::testing
