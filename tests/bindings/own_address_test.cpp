// A send addressed to this device's own address is refused at the call:
// no carrier reaches it and no session is made with oneself, so a send
// that was taken could only wait, with no event and no end. Tried sealed
// and plain, as a text and as a file, on the simulated clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "facade_fixture.h"
#include "mls_host_stores.h"

namespace brenvik::ffi::testing {
namespace own_address_test {

TEST(OwnAddress, ASendToItselfIsRefusedAtTheCallAndLeavesNothingWaiting) {
  struct Row {
    const char* name;
    bool sealed;
    std::function<Result<std::string, InterfaceError>(Device&)> send;
  };
  const Row rows[] = {
      {"text, sealed", true,
       [](Device& d) {
         return body::brenvikprotocol_send_message(*d, d.id, "to me", MessagePriority::Medium,
                                                   std::nullopt);
       }},
      {"text, plain", false,
       [](Device& d) {
         return body::brenvikprotocol_send_message(*d, d.id, "to me", MessagePriority::Medium,
                                                   std::nullopt);
       }},
      {"file, plain", false,
       [](Device& d) { return body::brenvikprotocol_send_file(*d, d.id, Bytes(64, 7), "me.bin"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HandleStores::data().clear();
    HandleStores::register_all();
    ManualClock clock;
    Device d(row.sealed ? sealing_config("alice") : plain_config("alice"), clock);
    if (row.sealed) init_mls(d, 10);
    ASSERT_TRUE(body::brenvikprotocol_start(*d).ok());
    // A short lifetime: a send that waited like one to a peer out of reach
    // would end within it.
    ASSERT_TRUE(body::brenvikprotocol_update_retry_config(
                    *d, RetryConfig{10, 1000, 4000, 2.0f, 20'000, 20'000, false})
                    .ok());
    d.drain_events();

    auto r = row.send(d);
    ASSERT_FALSE(r.ok()) << "taken as " << r.value();
    EXPECT_EQ(r.error().kind(), InterfaceError::Kind::InvalidArgument);
    EXPECT_EQ(r.error().display(),
              "Invalid argument: Cannot send to this device's own address: no carrier or "
              "session reaches it");
    for (int s = 0; s < 45; ++s) {
      clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(body::brenvikprotocol_process(*d).ok());
    }
    EXPECT_EQ(body::brenvikprotocol_get_retry_queue_size(*d), 0u);
    for (const auto& e : d.drain_events()) {
      const std::string type = e.at("type").get<std::string>();
      EXPECT_TRUE(type.rfind("message_", 0) != 0 && type.rfind("media_", 0) != 0) << e.dump();
    }
  }
}

// The message a refused self-send is measured against: one to a peer out of
// reach is deferred and ends at the outbox lifetime, also with resend
// delays so long that no resend ever falls due.
TEST(OwnAddress, AMessageToAPeerOutOfReachEndsAtItsLifetimeWhateverTheDelays) {
  const uint64_t kDelays[] = {1000, UINT64_MAX};
  for (uint64_t delay : kDelays) {
    SCOPED_TRACE(delay);
    ManualClock clock;
    Device d(plain_config("alice"), clock);
    ASSERT_TRUE(body::brenvikprotocol_start(*d).ok());
    ASSERT_TRUE(body::brenvikprotocol_update_retry_config(
                    *d, RetryConfig{10, delay, delay, 2.0f, 20'000, 20'000, false})
                    .ok());
    auto id = body::brenvikprotocol_send_message(*d, "carol", "hello", MessagePriority::Medium,
                                                 std::nullopt);
    ASSERT_TRUE(id.ok()) << id.error().display();
    std::vector<nlohmann::json> events;
    for (int s = 0; s < 45; ++s) {
      clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(body::brenvikprotocol_process(*d).ok());
      for (auto& e : d.drain_events()) events.push_back(std::move(e));
    }
    auto failed = of_type(events, "message_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("message_id"), *id);
    EXPECT_EQ(failed[0].at("reason"), "Outbox lifetime exceeded");
  }
}

}  // namespace own_address_test
}  // namespace brenvik::ffi::testing
