// A 1:1 session reset on the sealed line A–B–C (B relays, A and C share a
// confirmed session) and the simulated clock, meeting one more thing as it
// goes out: the resetting side killed or restarted, its reset frame lost,
// the other side away for a while (and then restarting), or the other side
// resetting at the same moment. A reset is a state, not a frame: it lasts
// until a new session is confirmed, is offered again while the peer is in
// reach, and is honoured whenever it comes. Before, one lost reset left C
// without a session and A with its old one for good, and C's host read
// decryption failures promising resends that could never open.
#include <gtest/gtest.h>

#include <set>

#include "../../bench/e2e/relay_burst.h"
#include "line_texts.h"
#include "protocol/secure/pending_resets.h"

namespace brenvik::testing {
namespace session_reset_line_test {

using namespace std::chrono_literals;
using relay_burst::Device;
using relay_burst::Line;

using line_texts::CaseName;
using line_texts::PrintTo;
using line_texts::run_for;
using line_texts::send_texts;
using line_texts::Sent;
using line_texts::settle;

// What a device's host heard beyond the line's own tally: decryption
// failures (id and reason) and the ids of what it was given. Re-attached
// after every restart of the device.
struct Heard {
  std::vector<std::pair<std::string, std::string>> decryption_failures;
  std::set<std::string> received_ids;
  size_t rekeys = 0;
};

void listen(Device& d, Heard& heard) {
  d.core->add_observer([&heard](const ProtocolEvent& e) {
    if (const auto* f = e.get_if<event::MessageDecryptionFailed>())
      heard.decryption_failures.emplace_back(f->message_id, f->reason);
    else if (const auto* r = e.get_if<event::MessageReceived>())
      heard.received_ids.insert(r->message_id);
    else if (const auto* w = e.get_if<event::SecurityWarning>();
             w && w->reason_code == SecurityWarningReason::SessionRekeyTriggered)
      ++heard.rekeys;
  });
}

// A failure that promises a resend must be one the resend kept: the
// message it names reached the host in the end.
void expect_promises_kept(const Heard& heard, const char* who) {
  for (const auto& [id, reason] : heard.decryption_failures)
    if (reason.find("resend can still deliver it") != std::string::npos)
      EXPECT_TRUE(heard.received_ids.contains(id))
          << who << "'s host was promised a resend of " << id << " that never opened: " << reason;
}

// Every text was received once and reported delivered.
void expect_all_arrived(const Device& from, const Device& to, const Sent& sent) {
  for (const auto& [id, text] : sent) {
    auto got = to.received.find(text);
    EXPECT_EQ(got == to.received.end() ? 0 : got->second, 1) << text;
    auto it = from.finals.find(id);
    ASSERT_NE(it, from.finals.end()) << text << " has no final report";
    EXPECT_EQ(it->second, std::vector<std::string>{"delivered"}) << text;
  }
}

enum class Meets : uint8_t {
  kNothing,
  kKill,            // C killed as its reset leaves
  kRestart,         // C restarted cleanly as its reset leaves
  kLostFrame,       // the reset frame is lost on the air
  kPeerAway,        // A out of reach for 15 minutes, then restarted cleanly
  kOtherSideReset,  // A resets in the same instant
};

// What resets the session: C's host asks, or a text from A sealed past
// what C's ratchet reaches (A wrote 1,100 texts while C was away).
enum class Cause : uint8_t { kHost, kFarAhead };

struct ResetCase {
  const char* name;
  Meets meets;
  Cause cause = Cause::kHost;
};

class AReset : public ::testing::TestWithParam<ResetCase> {};

// C resets its session with A (its host asks; a far-ahead text does the
// same), and one more thing happens: afterwards every text each way
// arrives and is reported delivered, and no host is promised a resend that
// cannot open.
TEST_P(AReset, MeetingOneMoreThingStillEndsInOneSession) {
  const ResetCase rc = GetParam();
  RetryConfig retry;
  retry.outbox_max_lifetime_ms = uint64_t(std::chrono::milliseconds(7 * 24h).count());
  auto joined = std::make_unique<Line>(
      retry, [](const std::string&, ProtocolConfig& c) { relay_burst::unthrottle_relay(c); });
  Line& line = *joined;
  relay_burst::join_over_relay(line);
  Device &a = line.a(), &b = line.b(), &c = line.c();
  Heard heard_a, heard_c;
  listen(a, heard_a);
  listen(c, heard_c);

  switch (rc.cause) {
    case Cause::kHost: {
      auto reset = c.core->rekey_session(a.id);
      ASSERT_TRUE(reset.ok()) << reset.error().message();
      ASSERT_TRUE(*reset);
      break;
    }
    case Cause::kFarAhead: {
      line.unlink(b, c);
      line.set_links({{&a, &b}});
      // A text waits for a peer away until its lifetime ends (L since its
      // latest send, 4 L since its first): L is five minutes here, so that
      // the 1,100 texts end while C is away, each having spent a generation
      // of A's ratchet, without filling the outbox; L is a week again once
      // they have.
      RetryConfig brief = retry;
      brief.outbox_max_lifetime_ms = uint64_t(std::chrono::milliseconds(5min).count());
      ASSERT_TRUE(a.core->update_retry_config(brief).ok());
      Sent away;
      for (int i = 0; i < 1100; ++i) {
        away.merge(send_texts(a, c, 1, "while C is away " + std::to_string(i)));
        line.step(5s);
      }
      // Copies of the newest of them may still be on their way when C comes
      // back, and C reads in turn those its window reaches, which moves the
      // window along: whether the first copy to arrive is past it would
      // then depend on how many had ended. Once every one has ended, the
      // next text is sealed past what C's ratchet reaches.
      auto all_ended = [&] {
        for (const auto& [id, text] : away)
          if (!a.finals.contains(id)) return false;
        return true;
      };
      for (int i = 0; i < 24 * 60 && !all_ended(); ++i) run_for(line, 60s, 10s);
      ASSERT_TRUE(all_ended()) << "every text written while C was away ended within a day";
      ASSERT_TRUE(a.core->update_retry_config(retry).ok());
      (void)send_texts(a, c, 1, "the far-ahead text");
      line.set_links({{&a, &b}, {&b, &c}});
      line.link(b, c);
      for (int i = 0; i < 3000 && heard_c.rekeys == 0; ++i) {
        line.deliver();
        if (heard_c.rekeys == 0) line.step(100ms);
      }
      ASSERT_GT(heard_c.rekeys, 0u) << "C re-keys on the far-ahead text";
      break;
    }
  }
  switch (rc.meets) {
    case Meets::kNothing:
      break;
    case Meets::kKill:
      line.kill(c);
      listen(c, heard_c);
      line.link(b, c);
      break;
    case Meets::kRestart:
      line.restart(c, true);
      listen(c, heard_c);
      line.link(b, c);
      break;
    case Meets::kLostFrame:
      while (true) {
        auto f = c.ble->get_next_fragment();
        if (!f.ok() || !f.value()) break;
      }
      break;
    case Meets::kPeerAway:
      line.unlink(a, b);
      line.set_links({{&b, &c}});
      run_for(line, 15min, 1000ms);
      line.restart(a, true);
      listen(a, heard_a);
      line.set_links({{&a, &b}, {&b, &c}});
      line.link(a, b);
      break;
    case Meets::kOtherSideReset: {
      auto other = a.core->rekey_session(c.id);
      ASSERT_TRUE(other.ok()) << other.error().message();
      break;
    }
  }

  // The next hours on a whole line: A writes now and then (each time the
  // line has gone idle, or after 40 minutes); C, which has no session,
  // writes only later, so nothing of its own makes one.
  Sent a_to_c, c_to_a;
  for (int round = 0; round < 4; ++round) {
    a_to_c.merge(send_texts(a, c, 2, "A after the reset, round " + std::to_string(round)));
    settle(line, 40min, 1000ms);
  }
  c_to_a = send_texts(c, a, 2, "C after the reset");
  settle(line, 30min, 1000ms);
  a_to_c.merge(send_texts(a, c, 2, "A at the end"));
  settle(line, 20min, 1000ms);
  expect_all_arrived(a, c, a_to_c);
  expect_all_arrived(c, a, c_to_a);
  expect_promises_kept(heard_c, "C");
  expect_promises_kept(heard_a, "A");
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(c.id));
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*c.core).is_confirmed(a.id));
}

INSTANTIATE_TEST_SUITE_P(
    Resets, AReset,
    ::testing::Values(ResetCase{"nothing else", Meets::kNothing},
                      ResetCase{"the resetting side killed", Meets::kKill},
                      ResetCase{"the resetting side restarted", Meets::kRestart},
                      ResetCase{"the reset frame lost", Meets::kLostFrame},
                      ResetCase{"the peer away 15 minutes, then restarted", Meets::kPeerAway},
                      ResetCase{"the peer resetting too", Meets::kOtherSideReset},
                      ResetCase{"a far-ahead text, the resetting side killed", Meets::kKill,
                                Cause::kFarAhead},
                      ResetCase{"a far-ahead text, the peer away 15 minutes", Meets::kPeerAway,
                                Cause::kFarAhead}),
    CaseName());

// A reset asked while the peer is gone for a day: it is offered about six
// times an hour all day (not hundreds), the host hears nothing of it, and
// the texts written to the peer wait; once the peer is back, it gets the
// reset within ten minutes and every text arrives.
TEST(AResetToAPeerGoneForADay, IsOfferedSparselyAndStillReachesItWhenItComesBack) {
  RetryConfig retry;
  retry.outbox_max_lifetime_ms = uint64_t(std::chrono::milliseconds(7 * 24h).count());
  auto joined = std::make_unique<Line>(
      retry, [](const std::string&, ProtocolConfig& c) { relay_burst::unthrottle_relay(c); });
  Line& line = *joined;
  relay_burst::join_over_relay(line);
  Device &a = line.a(), &b = line.b(), &c = line.c();
  line.unlink(b, c);
  line.set_links({{&a, &b}});
  auto reset = a.core->rekey_session(c.id);
  ASSERT_TRUE(reset.ok()) << reset.error().message();
  const Sent texts = send_texts(a, c, 2, "written while C is gone");
  run_for(line, 24h, 10s);

  auto stored = a.mls_store->load(PendingResets::kNamespace, c.id);
  ASSERT_TRUE(stored.ok() && stored->has_value()) << "the reset lasts while C is gone";
  auto record = PendingResets::read_record(**stored);
  ASSERT_TRUE(record.ok());
  EXPECT_GE(record->offers, 24u * 5) << "offered on its back-off all day";
  EXPECT_LE(record->offers, 24u * 7) << "no more than about six offers an hour";
  for (const auto& [id, text] : texts)
    EXPECT_FALSE(a.finals.contains(id)) << text << " ended while it could still wait";

  line.set_links({{&a, &b}, {&b, &c}});
  line.link(b, c);
  run_for(line, 12min, 1000ms);
  expect_all_arrived(a, c, texts);
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(c.id));
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*c.core).is_confirmed(a.id));
}

}  // namespace session_reset_line_test
}  // namespace brenvik::testing
