// A 1:1 session reset met by a restart of the device that asked for it,
// right after the peer answered. C resets its confirmed session with A; A
// honours it and answers with a Welcome built from the package the reset
// carried, and writes to C at once; C goes down as the Welcome reaches it:
// killed before or after the writes of opening it landed, or stopped
// cleanly. A copy of A's Welcome that went by another road reaches C late.
// Asked again at once after the restart, A dropped the session whose
// Welcome C then opened from that late copy, and built a second Welcome
// from the same package, which C could never open: A's texts ended
// "Welcome delivery failed: RETRY_EXHAUSTED".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core_test_support.h"
#include "dying_stores.h"
#include "group_devices.h"
#include "protocol/records/welcome_message_json.h"
#include "protocol/sessions/session_machine.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace session_reset_answer_test {
using dying_stores::Death;
using dying_stores::DyingStateStore;
using dying_stores::DyingMlsStorage;

using namespace std::chrono_literals;

ProtocolConfig config() {
  ProtocolConfig c = plaintext_config();
  c.encryption.enabled = true;
  c.encryption.auto_key_exchange = true;
  c.encryption.auto_establish_sessions = true;
  return c;
}

enum class Down : uint8_t {
  kKilledBeforeTheOpeningLanded,  // the Welcome's MLS writes never landed
  kKilledAfterTheOpeningLanded,
  kStoppedCleanly,
};

struct Case {
  const char* name;
  Down down;
  // After the restart A cannot reach C for this long, well within its
  // Welcome's lifetime (C still reaches A): C's restored reset comes due
  // and asks A again.
  std::chrono::seconds a_out_of_reach{1};
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class AnsweredReset : public ::testing::TestWithParam<Case> {
 protected:
  void step(GroupDevices& devs, std::chrono::milliseconds by) {
    clock.advance(by);
    for (size_t i = 0; i < devs.size(); ++i) (void)devs[i].core->process_tick();
    devs.pump();
  }
  static bool confirmed(GroupDevices& devs, size_t i, const std::string& peer) {
    return ProtocolCoreTestAccess::sessions(*devs[i].core).is_confirmed(peer);
  }
  static size_t received(const GroupDevice& d, const std::string& text) {
    size_t n = 0;
    for (const auto& e : d.events_of<event::MessageReceived>())
      if (e.content == text) ++n;
    return n;
  }

  ManualClock clock;
};

TEST_P(AnsweredReset, TheTextsWrittenAsTheAnswerLeftArrive) {
  const Case& c = GetParam();
  GroupDevices devs(2, clock, config(), /*record_events=*/true, /*state_stores=*/true);
  constexpr size_t A = 0, C = 1;
  const std::string a_id = devs[A].id(), c_id = devs[C].id();
  devs[A].core->on_neighbor_discovered(c_id, TransportType::Internet);
  devs[C].core->on_neighbor_discovered(a_id, TransportType::Internet);
  for (int i = 0; i < 120 && !(confirmed(devs, A, c_id) && confirmed(devs, C, a_id)); ++i)
    step(devs, 1s);
  ASSERT_TRUE(confirmed(devs, A, c_id) && confirmed(devs, C, a_id));

  // C's stores may die from a chosen write on.
  auto death = std::make_shared<Death>();
  const std::shared_ptr<mls::MlsStorage> c_mls = devs[C].mls_store;
  devs.restart_over(C, std::make_shared<DyingMlsStorage>(c_mls, death),
                    std::make_shared<DyingStateStore>(death));
  for (int i = 0; i < 5; ++i) step(devs, 1s);

  auto reset = devs[C].core->rekey_session(a_id);
  ASSERT_TRUE(reset.ok() && *reset) << (reset.ok() ? "refused" : reset.error().message());
  // The reset reaches A, which answers with its Welcome.
  devs.pump(/*max_rounds=*/1);
  std::optional<Message> welcome;
  for (const Message& m : devs[A].link->outbound)
    if (m.recipient == c_id && m.content.starts_with("__MLS_WELCOME__")) welcome = m;
  ASSERT_TRUE(welcome.has_value()) << "A did not answer the reset";
  const std::vector<std::string> texts = [&] {
    std::vector<std::string> sent;
    for (int i = 0; i < 2; ++i) {
      const std::string text = "A as it answers " + std::to_string(i);
      auto id = devs[A].core->send_message(c_id, text, SendOptions{});
      EXPECT_TRUE(id.ok()) << text;
      sent.push_back(text);
    }
    return sent;
  }();

  // The answer reaches C, which goes down with it.
  if (c.down == Down::kKilledBeforeTheOpeningLanded) death->die_at = death->writes;
  devs.pump(/*max_rounds=*/1);
  devs[C].mls_store = c_mls;
  if (c.down == Down::kStoppedCleanly) {
    devs.restart(C, /*clean=*/true);
  } else {
    devs.kill(C);
  }

  // What A sends C from now on is held for a second, or longer while A
  // cannot reach C; C reaches A. The copy that went by another road
  // reaches C first.
  devs.split = [&](size_t from, size_t) { return from == A; };
  for (auto t = 0s; t < std::max(c.a_out_of_reach, std::chrono::seconds(1)); t += 1s)
    step(devs, 1s);
  devs[C].link->inbound.push_back(*welcome);
  devs.heal();
  for (int i = 0; i < 900; ++i) {
    step(devs, 1s);
    bool all = true;
    for (const std::string& t : texts) all = all && received(devs[C], t) > 0;
    if (all) break;
  }
  for (const std::string& t : texts) EXPECT_EQ(received(devs[C], t), 1u) << t << " never arrived";
  for (const auto& f : devs[A].events_of<event::MessageFailed>())
    ADD_FAILURE() << "A heard message_failed " << f.message_id << ": " << f.reason;
  EXPECT_TRUE(confirmed(devs, A, c_id));
  EXPECT_TRUE(confirmed(devs, C, a_id));
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, AnsweredReset,
    ::testing::Values(Case{"KilledBeforeTheOpeningLanded", Down::kKilledBeforeTheOpeningLanded},
                      Case{"KilledAfterTheOpeningLanded", Down::kKilledAfterTheOpeningLanded},
                      Case{"StoppedCleanly", Down::kStoppedCleanly},
                      Case{"KilledBeforeTheOpeningLandedAOutOfReach",
                           Down::kKilledBeforeTheOpeningLanded, 2min}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace session_reset_answer_test
}  // namespace brenvik::testing
