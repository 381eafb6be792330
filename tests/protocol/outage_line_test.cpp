// Texts written through an outage, on the sealed line A–B–C (B relays, A
// and C share a confirmed 1:1 session) and the simulated clock: whoever is
// away and for however long, every text ends in one true report, the ones
// reported delivered reached C once, and the session still carries what is
// written afterwards. A resend that spent a generation of the session on
// every attempt, or a send refused for room after its seal, ran the sender
// past what C's ratchet accepts (1,000 generations ahead), after which C
// could open nothing from A again.
#include <gtest/gtest.h>

#include <set>

#include "../../bench/e2e/relay_burst.h"
#include "line_texts.h"
#include "protocol/common/prepare_request.h"

namespace brenvik::testing {
namespace outage_line_test {

using namespace std::chrono_literals;
using relay_burst::Device;
using relay_burst::Line;

using line_texts::CaseName;
using line_texts::check_reports;
using line_texts::PrintTo;
using line_texts::run_for;
using line_texts::send_texts;
using line_texts::Sent;
using line_texts::settle;

// A and C, with their confirmed session, joined by B, which relays all it
// is handed.
std::unique_ptr<Line> joined_line(const RetryConfig& retry = RetryConfig{}) {
  auto line = std::make_unique<Line>(retry, [](const std::string&, ProtocolConfig& config) {
    relay_burst::unthrottle_relay(config);
  });
  relay_burst::join_over_relay(*line);
  return line;
}

// A short talk after the outage: five texts, each received and delivered.
void session_still_carries(Line& line) {
  Device &a = line.a(), &c = line.c();
  const Sent after = send_texts(a, c, 5, "afterwards");
  settle(line, 2min, 100ms);
  for (const auto& [id, text] : after) {
    EXPECT_EQ(c.received.count(text), 1u) << "the session no longer carries " << text;
    auto it = a.finals.find(id);
    ASSERT_NE(it, a.finals.end()) << text;
    EXPECT_EQ(it->second.front(), "delivered") << text;
  }
}

struct Outage {
  const char* name;
  bool sender_alone;  // A cut off from everyone; else C away, A and B linked
  std::chrono::minutes apart;
  size_t texts;
  // Written as the outage begins, else spread over it.
  bool at_once;
};

class TextsThroughAnOutage : public ::testing::TestWithParam<Outage> {};

// The texts are written one every few seconds through the outage; then the
// line comes back and runs for up to 30 minutes (less once idle).
TEST_P(TextsThroughAnOutage, EveryTextArrivesOnceAndTheSessionLives) {
  const Outage o = GetParam();
  const std::unique_ptr<Line> joined = joined_line();
  Line& line = *joined;
  Device &a = line.a(), &b = line.b(), &c = line.c();

  if (o.sender_alone) {
    line.unlink(a, b);
    line.set_links({{&b, &c}});
  } else {
    line.unlink(b, c);
    line.set_links({{&a, &b}});
  }
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(o.apart) / o.texts;
  Sent sent;
  if (o.at_once) {
    sent = send_texts(a, c, o.texts, "written apart");
    run_for(line, o.apart, 1000ms);
  } else {
    for (size_t i = 0; i < o.texts; ++i) {
      sent.merge(send_texts(a, c, 1, "written apart " + std::to_string(i)));
      run_for(line, gap, 1000ms);
    }
  }
  if (o.sender_alone) {
    line.set_links({{&a, &b}, {&b, &c}});
    line.link(a, b);
  } else {
    line.set_links({{&a, &b}, {&b, &c}});
    line.link(b, c);
  }
  settle(line, 30min, 100ms);

  // However long the outage, a text waits for C: its resends are spent
  // only while C is in reach, so every one is delivered.
  const size_t delivered = check_reports(a, c, sent);
  EXPECT_EQ(delivered, sent.size()) << "written while " << o.name;
  session_still_carries(line);
}

INSTANTIATE_TEST_SUITE_P(Outages, TextsThroughAnOutage,
                         ::testing::Values(Outage{"A alone for 20 minutes", true, 20min, 100, true},
                                           Outage{"A alone for an hour, texts spread", true, 60min,
                                                  100, false},
                                           Outage{"A alone for 3 hours", true, 180min, 200, false},
                                           Outage{"C away for 10 minutes", false, 10min, 100, true},
                                           Outage{"C away for an hour", false, 60min, 100, true}),
                         CaseName{});

// A host that keeps sending into a full outbox: every refusal comes before
// the text is sealed, so a thousand of them spend nothing of the session.
TEST(TextsThroughAnOutage, RefusalsOfAFullOutboxLeaveTheSessionWorking) {
  const std::unique_ptr<Line> joined = joined_line();
  Line& line = *joined;
  Device &a = line.a(), &b = line.b(), &c = line.c();
  line.unlink(b, c);  // C away: what A sends waits at B or in A's outbox
  line.set_links({{&a, &b}});

  Sent sent;
  std::vector<std::string> refusals;
  for (int burst = 0; burst < 16; ++burst) {
    sent.merge(send_texts(a, c, 100, "burst " + std::to_string(burst), &refusals));
    line.deliver();
  }
  ASSERT_EQ(sent.size(), Outbox::kCapacity) << "the outbox takes what it holds";
  ASSERT_EQ(refusals.size(), 1600 - Outbox::kCapacity);
  for (const std::string& r : refusals) ASSERT_NE(r.find("Outbox full"), std::string::npos) << r;

  line.set_links({{&a, &b}, {&b, &c}});
  line.link(b, c);
  settle(line, 30min, 100ms);
  const size_t delivered = check_reports(a, c, sent);
  EXPECT_GT(delivered, 0u);
  session_still_carries(line);
}

// The sender's app restarts during the outage, over the same stores: what it
// wrote before and after the restart arrives as it would without one. A
// copy restored from storage used to be resent as it was sealed, in the
// table's hash order, and once C opened a newer one the older fell out of
// its ratchet's reach for good ("Max retries exceeded").
struct Restart {
  const char* name;
  bool sender_alone;  // A cut off from everyone; else C away, A and B linked
  std::chrono::minutes apart;
  size_t texts;
  bool clean;  // stopped first, else killed
};

class TextsThroughARestart : public ::testing::TestWithParam<Restart> {};

TEST_P(TextsThroughARestart, EveryTextArrivesOnceAndTheSessionLives) {
  const Restart r = GetParam();
  const std::unique_ptr<Line> joined = joined_line();
  Line& line = *joined;
  Device &a = line.a(), &b = line.b(), &c = line.c();
  auto apart = [&] {
    if (r.sender_alone) {
      line.unlink(a, b);
      line.set_links({{&b, &c}});
    } else {
      line.unlink(b, c);
      line.set_links({{&a, &b}});
    }
  };
  apart();
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(r.apart) / r.texts;
  Sent sent;
  for (size_t i = 0; i < r.texts; ++i) {
    sent.merge(send_texts(a, c, 1, "written apart " + std::to_string(i)));
    run_for(line, gap, 1000ms);
    if (i == r.texts * 2 / 3) {
      line.restart(a, r.clean);
      if (!r.sender_alone) line.link(a, b);
    }
  }
  line.set_links({{&a, &b}, {&b, &c}});
  line.link(a, b);
  line.link(b, c);
  settle(line, 30min, 100ms);

  EXPECT_EQ(check_reports(a, c, sent), sent.size()) << "written while " << r.name;
  session_still_carries(line);
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, TextsThroughARestart,
    ::testing::Values(Restart{"A alone for an hour, restarted", true, 60min, 100, true},
                      Restart{"A alone for 20 minutes, killed", true, 20min, 50, false},
                      Restart{"C away for 10 minutes, A killed", false, 10min, 100, false}),
    CaseName{});

// B out of A's range with A's radio on (a carrier is up, so a send is not
// refused for want of one), and A writes a text a second, far past what its
// outbox holds: every text ends in one true report, those kept arrive once
// B is back, and the session carries the next text. Evicting the oldest
// waiting text for each new one spent a generation each, until the texts
// kept sat more than 1,000 generations past what C had opened.
TEST(TextsThroughAnOutage, ALongWriteToAnAwayPeerLeavesOneTrueReportEachAndTheSessionLives) {
  const std::unique_ptr<Line> joined = joined_line();
  Line& line = *joined;
  Device &a = line.a(), &b = line.b(), &c = line.c();
  line.unlink(a, b);
  line.set_links({{&b, &c}});

  Sent sent;
  std::vector<std::string> refusals;
  for (size_t i = 0; i < 1600; ++i) {
    sent.merge(send_texts(a, c, 1, "long write " + std::to_string(i), &refusals));
    line.step(1000ms);
  }
  EXPECT_EQ(sent.size() + refusals.size(), 1600u);
  for (const std::string& r : refusals) ASSERT_NE(r.find("Outbox full"), std::string::npos) << r;

  line.set_links({{&a, &b}, {&b, &c}});
  line.link(a, b);
  settle(line, 30min, 100ms);
  const size_t delivered = check_reports(a, c, sent);
  EXPECT_GT(delivered, 0u);
  session_still_carries(line);
}

// Messages that waited for their session meet an outbox full of messages
// that may be on their way, while A is alone with its radio on: however
// many flushes run, each keeps waiting unsealed and ends in one true
// report. A flush used to seal the first one and have it refused for room
// after marking its id sent, and the next flush dropped it as already
// dispatched: it never left and its host never heard of it.
TEST(TextsThroughAnOutage, WaitingMessagesThatMeetAFullOutboxEachEndInOneTrueReport) {
  const std::unique_ptr<Line> joined = joined_line();
  Line& line = *joined;
  Device &a = line.a(), &b = line.b(), &c = line.c();
  line.unlink(b, c);  // C away: what A sends waits at B, or in A's outbox
  line.set_links({{&a, &b}});

  Sent sent = send_texts(a, c, Outbox::kCapacity, "fill");
  line.unlink(a, b);  // and now A is alone, its radio on
  line.set_links({});
  // Restored, every message may be on its way (what happened to it before
  // is not known), so none is pushed out for room.
  line.restart(a, true);
  for (int i = 0; i < 3; ++i) {
    PrepareRequest req;
    req.recipient = c.id;
    req.content = "waited for its session " + std::to_string(i);
    req.source_event = "test";
    auto id = ProtocolCoreTestAccess::enqueue_session_pending(*a.core, req);
    ASSERT_TRUE(id.ok()) << id.error().message();
    sent[display_message_id(*id)] = req.content;
  }
  for (int flush = 0; flush < 3; ++flush) {
    (void)ProtocolCoreTestAccess::flush_pending(*a.core, c.id);
    line.step(1000ms);
  }

  line.set_links({{&a, &b}, {&b, &c}});
  line.link(a, b);
  line.link(b, c);
  // A text from C, opened by A, runs the flush of what waits for C.
  (void)send_texts(c, a, 1, "C is back");
  settle(line, 30min, 100ms);
  (void)check_reports(a, c, sent);
  session_still_carries(line);
}

// With no carrier up and the outbox full of messages that may be on their
// way (restored after a restart: none is pushed out for room), a text to a
// peer this device has no session with only waits for that session: it
// spends nothing and takes no room, so it is taken (and queued), not
// refused for room.
TEST(TextsThroughAnOutage, ATextThatWaitsForItsSessionIsTakenWhileTheOutboxIsFull) {
  const std::unique_ptr<Line> joined = joined_line();
  Line& line = *joined;
  Device &a = line.a(), &b = line.b(), &c = line.c();
  line.unlink(a, b);
  line.set_links({{&b, &c}});
  a.ble->set_status(TransportStatus::Unavailable);

  std::vector<std::string> refusals;
  const Sent sent = send_texts(a, c, Outbox::kCapacity + 20, "fill", &refusals);
  ASSERT_EQ(sent.size(), Outbox::kCapacity);
  ASSERT_EQ(refusals.size(), 20u);
  line.restart(a, true);
  a.ble->set_status(TransportStatus::Unavailable);
  std::vector<std::string> still;
  (void)send_texts(a, c, 1, "refused for room", &still);
  ASSERT_EQ(still.size(), 1u) << "the restored outbox must be full of messages on their way";

  const std::string stranger = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto queued = a.core->send_message(stranger, "for a peer met later", SendOptions{});
  EXPECT_TRUE(queued.ok()) << queued.error().message();
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(c.id));
}

// A peer away for longer than its session can bridge: every text written
// meanwhile ends while it is away (a text waits for its peer until its
// lifetime runs out: L since its latest send, 4 L since its first, with L
// a few minutes here), and each of them spent a generation of A's sending
// ratchet. Past 1,000 of
// them C's ratchet refuses what A seals next, and no resend of that session
// can ever open there: C used to withhold its acknowledgements for good and
// every later text failed. The session is set up again instead, and the
// texts written once C is back arrive.
enum class Gone : uint8_t { kPeer, kSender, kSilently };
struct Absence {
  const char* name;
  // C away (A and B told), A cut off from everyone, or C gone with nobody
  // told: B's radio takes every copy for C and loses it.
  Gone how;
  size_t texts;
  std::chrono::seconds apart;  // between two texts
  std::chrono::minutes outbox_lifetime;
};

class ALongAbsence : public ::testing::TestWithParam<Absence> {};

TEST_P(ALongAbsence, TheTextsWrittenOnceThePeerIsBackArrive) {
  const Absence o = GetParam();
  RetryConfig retry;
  retry.outbox_max_lifetime_ms = uint64_t(std::chrono::milliseconds(o.outbox_lifetime).count());
  const std::unique_ptr<Line> joined = joined_line(retry);
  Line& line = *joined;
  Device &a = line.a(), &b = line.b(), &c = line.c();
  switch (o.how) {
    case Gone::kPeer:
      line.unlink(b, c);
      line.set_links({{&a, &b}});
      break;
    case Gone::kSender:
      line.unlink(a, b);
      line.set_links({{&b, &c}});
      break;
    case Gone::kSilently:
      line.set_links({{&a, &b}});
      break;
  }
  Sent sent;
  std::vector<std::string> refusals;
  for (size_t i = 0; i < o.texts; ++i) {
    sent.merge(send_texts(a, c, 1, "while away " + std::to_string(i), &refusals));
    run_for(line, o.apart, 1000ms);
  }
  settle(line, 30min, 1000ms);  // the last ones end too
  for (const std::string& r : refusals) ASSERT_NE(r.find("Outbox full"), std::string::npos) << r;
  ASSERT_GT(sent.size(), 1000u) << "the absence must outrun what the session bridges";

  line.set_links({{&a, &b}, {&b, &c}});
  line.link(a, b);
  line.link(b, c);
  run_for(line, 1min, 100ms);
  session_still_carries(line);
  (void)check_reports(a, c, sent);
}

INSTANTIATE_TEST_SUITE_P(
    Absences, ALongAbsence,
    ::testing::Values(Absence{"C away behind the relay", Gone::kPeer, 1100, 5s, 5min},
                      Absence{"C gone silently", Gone::kSilently, 1100, 5s, 5min},
                      Absence{"A alone, texts living 20 minutes", Gone::kSender, 1100, 5s, 20min}),
    CaseName{});

// C's host is given texts, and C is killed before its acknowledgements
// leave (at once, or after running cut off for a while): what its host was
// given must be answered as a duplicate when A resends it, however soon
// after the kill, and shown once more only by a launch right after the
// call that gave it. The received ids used to reach storage
// only with the seen set's next timed write, so the restarted C tried to
// open each resend, whose key it had already spent, withheld its
// acknowledgement for good, and A ended the text "Max retries exceeded".
struct Kill {
  const char* name;
  size_t texts;
  std::chrono::milliseconds cut_off_before_the_kill;
  bool bloom = false;  // C's seen set is the Bloom filter
  int kills = 1;       // killed again, each time as soon as it started
};

class AReceiverKilled : public ::testing::TestWithParam<Kill> {};

TEST_P(AReceiverKilled, AcknowledgesTheResendOfEveryTextItsHostWasGiven) {
  const Kill k = GetParam();
  auto joined =
      std::make_unique<Line>(RetryConfig{}, [&k](const std::string& name, ProtocolConfig& config) {
        relay_burst::unthrottle_relay(config);
        if (name == "carol") config.reliability.dedup.use_bloom_filter = k.bloom;
      });
  relay_burst::join_over_relay(*joined);
  Line& line = *joined;
  Device &a = line.a(), &b = line.b(), &c = line.c();
  // A text just before, so that C's seen set was written a moment ago and
  // its next timed write is seconds away.
  const Sent warm_up = send_texts(a, c, 1, "just before");
  for (int i = 0; i < 600 && c.received.count(warm_up.begin()->second) == 0; ++i) line.step(100ms);

  const Sent sent = send_texts(a, c, k.texts, "given before the kill");
  auto all_given = [&] {
    for (const auto& [id, text] : sent)
      if (c.received.count(text) == 0) return false;
    return true;
  };
  for (int i = 0; i < 600 && !all_given(); ++i) {
    line.deliver();
    if (!all_given()) line.step(100ms);
  }
  ASSERT_TRUE(all_given());
  line.unlink(b, c);  // what C acknowledges from now on stays with C
  line.set_links({{&a, &b}});
  run_for(line, k.cut_off_before_the_kill, 100ms);
  for (int i = 0; i < k.kills; ++i) {
    line.kill(c);
    line.step(100ms);
  }

  line.set_links({{&a, &b}, {&b, &c}});
  line.link(b, c);
  settle(line, 20min, 100ms);
  for (const auto& [id, text] : sent) {
    // A launch that follows the call that gave it at once gives it again
    // (its host may not have had it); a resend never shows it.
    if (k.cut_off_before_the_kill == 0ms) {
      EXPECT_GE(c.received[text], 2) << text << " was not given again by the launch";
      EXPECT_LE(c.received[text], 1 + k.kills) << text;
    } else {
      EXPECT_EQ(c.received[text], 1) << text;
    }
    auto it = a.finals.find(id);
    ASSERT_NE(it, a.finals.end()) << text << " has no final report";
    EXPECT_EQ(it->second, std::vector<std::string>{"delivered"}) << text;
  }
  session_still_carries(line);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, AReceiverKilled,
    ::testing::Values(Kill{"one text, killed at once", 1, 0ms},
                      Kill{"five texts, killed at once", 5, 0ms},
                      Kill{"thirty texts, killed at once", 30, 0ms},
                      Kill{"five texts, killed 2.5 s later", 5, 2500ms},
                      Kill{"thirty texts, killed 3.5 s later", 30, 3500ms},
                      // A Bloom filter cannot list what it holds: the
                      // ids it was given are kept beside it.
                      Kill{"five texts, Bloom filter, killed at once", 5, 0ms, true},
                      Kill{"six texts, Bloom filter, killed twice", 6, 0ms, true, 2}),
    CaseName{});

// Messages that waited for their session meet an outbox full of messages
// on their way, with a neighbour in reach that cannot bring them to C: a
// flush takes each, the outbox refuses it after its id was marked sent,
// and it goes back to wait. With an exact seen set that mark is taken
// back, so the next flush sends it; a Bloom filter cannot take it back, so
// the next flush finds the id "seen" and drops the message, which its host
// must hear of (it used to be dropped with a debug line and no event).
// Either way each message ends in one true report.
class WaitingMessagesAtAFullOutbox : public ::testing::TestWithParam<bool> {};

TEST_P(WaitingMessagesAtAFullOutbox, EachEndsInOneTrueReport) {
  const bool bloom = GetParam();
  auto line =
      std::make_unique<Line>(RetryConfig{}, [bloom](const std::string&, ProtocolConfig& config) {
        relay_burst::unthrottle_relay(config);
        config.reliability.dedup.use_bloom_filter = bloom;
      });
  relay_burst::join_over_relay(*line);
  Device &a = line->a(), &b = line->b(), &c = line->c();
  line->unlink(b, c);  // C away: what A sends waits at B, or in A's outbox
  line->set_links({{&a, &b}});

  Sent sent = send_texts(a, c, Outbox::kCapacity, "fill");
  line->deliver();
  // Restored, every message may be on its way, so none is pushed out for
  // room; B is in reach again, but what A hands it cannot reach C.
  line->restart(a, true);
  line->link(a, b);
  for (int i = 0; i < 3; ++i) {
    PrepareRequest req;
    req.recipient = c.id;
    req.content = "waited for its session " + std::to_string(i);
    req.source_event = "test";
    auto id = ProtocolCoreTestAccess::enqueue_session_pending(*a.core, req);
    ASSERT_TRUE(id.ok()) << id.error().message();
    sent[display_message_id(*id)] = req.content;
  }
  for (int flush = 0; flush < 3; ++flush) {
    (void)ProtocolCoreTestAccess::flush_pending(*a.core, c.id);
    line->step(1000ms);
  }

  line->set_links({{&a, &b}, {&b, &c}});
  line->link(b, c);
  // A text from C, opened by A, runs the flush of what waits for C.
  (void)send_texts(c, a, 1, "C is back");
  settle(*line, 30min, 100ms);
  (void)check_reports(a, c, sent);
}

INSTANTIATE_TEST_SUITE_P(SeenSets, WaitingMessagesAtAFullOutbox, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Bloom" : "Exact"; });

// C is in reach only through B, and A's outbox is full of texts to C that
// never left (written while A was alone): a new text to C is taken, the
// oldest that never left gives way with its own true report, and the new
// one arrives. It used to be refused for room, as if nothing could carry it.
TEST(TextsThroughAnOutage, ATextARelayCarriesIsTakenWhileTheOutboxHoldsTextsThatNeverLeft) {
  const std::unique_ptr<Line> joined = joined_line();
  Line& line = *joined;
  Device &a = line.a(), &b = line.b(), &c = line.c();
  line.unlink(a, b);
  line.set_links({{&b, &c}});
  Sent sent = send_texts(a, c, Outbox::kCapacity, "never left");
  std::vector<std::string> refused;
  (void)send_texts(a, c, 1, "nothing reaches C", &refused);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("nothing reaches this recipient now"), std::string::npos) << refused[0];

  line.set_links({{&a, &b}, {&b, &c}});
  line.link(a, b);
  const std::string text = "carried by the relay";
  auto id = a.core->send_message(c.id, text, SendOptions{});
  ASSERT_TRUE(id.ok()) << id.error().message();
  sent[display_message_id(*id)] = text;
  settle(line, 30min, 100ms);
  (void)check_reports(a, c, sent);
  EXPECT_EQ(c.received[text], 1);
}

// A meets C again after writing through a short outage: the flush on
// meeting offers the copies in the order they were written, so C reads
// them in that order. Offered in the outbox's hash order, C read them
// mixed, and one more than 32 behind the newest it had opened could not be
// opened at all until it was sealed again.
TEST(TextsThroughAnOutage, TheFlushOnMeetingThePeerOffersTheCopiesInTheOrderWritten) {
  const std::unique_ptr<Line> joined = joined_line();
  Line& line = *joined;
  Device &a = line.a(), &b = line.b(), &c = line.c();
  line.unlink(a, b);
  line.set_links({{&b, &c}});
  Sent sent;
  std::vector<std::string> written;
  for (int i = 0; i < 20; ++i) {
    const std::string label = "in order " + std::to_string(i);
    sent.merge(send_texts(a, c, 1, label));
    written.push_back(label + " 0");
    run_for(line, 9s, 1000ms);
  }
  std::vector<std::string> read;
  c.core->add_observer([&read](const ProtocolEvent& e) {
    if (const auto* r = e.get_if<event::MessageReceived>()) read.push_back(r->content);
  });
  line.set_links({{&a, &c}, {&b, &c}});
  line.link(a, c);
  line.deliver();
  EXPECT_EQ(read, written);
  settle(line, 20min, 100ms);
  EXPECT_EQ(check_reports(a, c, sent), sent.size());
}

}  // namespace outage_line_test
}  // namespace brenvik::testing
