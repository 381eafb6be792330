// A text whose peer is away waits for it: its resends are spent only while
// a carrier reaches the peer, so an outage longer than the retry schedule
// (about 17 minutes of resends) neither loses a text written into it nor
// reports one failed whose acknowledgement it lost. On the sealed line,
// face to face (A–C) and through a relay (A–B–C, B relaying), on the
// simulated clock. The relay took every resend while C was away, each
// counted as a try, and the text ended "Max retries exceeded": never
// received when written into the outage, or received already when C left
// right after it arrived, before its acknowledgement could come back.
#include <gtest/gtest.h>

#include "../../bench/e2e/relay_burst.h"
#include "line_texts.h"

namespace brenvik::testing {
namespace text_waits_for_peer_test {

using namespace std::chrono_literals;
using relay_burst::Device;
using relay_burst::Line;

using line_texts::CaseName;
using line_texts::PrintTo;
using line_texts::run_for;
using line_texts::send_texts;
using line_texts::Sent;
using line_texts::settle;

enum class When : uint8_t {
  kArrivedAsTheyParted,  // C got it, and left before its acknowledgement did
  kWrittenWhileApart,    // A wrote it while C was away
};

struct Case {
  const char* name;
  bool relay;  // A–B–C, else A and C face to face
  When when;
  std::chrono::minutes apart;
};

class ATextWaitsForItsPeer : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    line_ = std::make_unique<Line>(RetryConfig{}, [](const std::string&, ProtocolConfig& config) {
      relay_burst::unthrottle_relay(config);
    });
    if (GetParam().relay) {
      relay_burst::join_over_relay(*line_);
      return;
    }
    Device &a = line_->a(), &c = line_->c();
    line_->set_links({{&a, &c}});
    line_->link(a, c);
    for (int i = 0; i < 600 && !(confirmed(a, c) && confirmed(c, a)); ++i) line_->step(100ms);
    ASSERT_TRUE(confirmed(a, c) && confirmed(c, a)) << "no confirmed session face to face";
    a.finals.clear();
    c.finals.clear();
  }

  static bool confirmed(Device& x, const Device& y) {
    return ProtocolCoreTestAccess::sessions(*x.core).is_confirmed(y.id);
  }
  // The link C leaves by: to A face to face, to B through the relay.
  Device& cs_neighbour() { return GetParam().relay ? line_->b() : line_->a(); }
  void c_leaves() {
    line_->unlink(cs_neighbour(), line_->c());
    if (GetParam().relay)
      line_->set_links({{&line_->a(), &line_->b()}});
    else
      line_->set_links({});
  }
  void c_returns() {
    Device &a = line_->a(), &b = line_->b(), &c = line_->c();
    if (GetParam().relay)
      line_->set_links({{&a, &b}, {&b, &c}});
    else
      line_->set_links({{&a, &c}});
    line_->link(cs_neighbour(), c);
  }

  std::unique_ptr<Line> line_;
};

TEST_P(ATextWaitsForItsPeer, AndIsDeliveredOnceWhenTheyMeetAgain) {
  const Case& k = GetParam();
  Line& line = *line_;
  Device &a = line.a(), &c = line.c();

  Sent sent;
  if (k.when == When::kArrivedAsTheyParted) {
    sent = send_texts(a, c, 1, "as they part");
    const std::string& text = sent.begin()->second;
    // Fragment by fragment, so that C leaves the moment its host has the
    // text: its acknowledgement is still in its radio's queue.
    for (int i = 0; i < 600 && c.received.count(text) == 0; ++i) {
      line.deliver();
      if (c.received.count(text) == 0) line.step(100ms);
    }
    ASSERT_EQ(c.received.count(text), 1u) << "the text must arrive before C leaves";
    c_leaves();
    run_for(line, k.apart, 1000ms);
  } else {
    c_leaves();
    run_for(line, 1min, 1000ms);
    sent = send_texts(a, c, 1, "while apart");
    run_for(line, k.apart - 1min, 1000ms);
  }
  const std::string& id = sent.begin()->first;
  const std::string& text = sent.begin()->second;
  // While C is away the text waits; nothing ends it.
  EXPECT_FALSE(a.finals.contains(id)) << text << " ended while C was away: " << a.finals[id][0];

  c_returns();
  settle(line, 30min, 100ms);
  ASSERT_TRUE(a.finals.contains(id)) << text << " has no report after C came back";
  EXPECT_EQ(a.finals.at(id), std::vector<std::string>{"delivered"}) << text;
  EXPECT_EQ(c.received[text], 1) << text << " reached C other than once";

  // The session carries what is written next.
  const Sent after = send_texts(a, c, 1, "afterwards");
  settle(line, 2min, 100ms);
  EXPECT_EQ(a.finals[after.begin()->first], std::vector<std::string>{"delivered"});
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ATextWaitsForItsPeer,
    ::testing::Values(Case{"face to face, arrived as they parted, apart 2 hours", false,
                           When::kArrivedAsTheyParted, 120min},
                      Case{"relay, arrived as they parted, apart 2 hours", true,
                           When::kArrivedAsTheyParted, 120min},
                      Case{"face to face, written during a 3 hour outage", false,
                           When::kWrittenWhileApart, 180min},
                      Case{"relay, written during a 3 hour outage", true, When::kWrittenWhileApart,
                           180min}),
    CaseName{});

}  // namespace text_waits_for_peer_test
}  // namespace brenvik::testing
