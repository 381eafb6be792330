// The outbox's bound (500 messages waiting without an acknowledgement wait)
// over two hops: A sends more than that to C, which only the relay B
// reaches, so every waiting message has been handed to B and may still
// arrive. None of them may be reported failed for the bound; a send the
// full outbox cannot take is refused, and nothing of it leaves A. Every
// message whose send returned its id ends in one true report.
#include <gtest/gtest.h>

#include <set>

#include "../../bench/e2e/relay_burst.h"
#include "line_texts.h"

namespace brenvik::testing {
namespace outbox_bound_test {

using namespace std::chrono_literals;
using relay_burst::Device;
using relay_burst::Line;

TEST(OutboxBound, NoMessageThatMayStillArriveIsFailedForRoom) {
  const RetryConfig retry;  // the defaults: a text is given up about 16 minutes after its send
  // A hands every message to B at once, B takes in and carries all it is
  // handed, and C hands back every acknowledgement (wide budgets and
  // queue): a message that left A is on its way to C from then on.
  Line line(retry, [](const std::string&, ProtocolConfig& config) {
    relay_burst::unthrottle_relay(config);
  });
  relay_burst::join_over_relay(line);
  Device &a = line.a(), &c = line.c();

  constexpr size_t kTexts = 700;
  std::map<std::string, std::string> sent;  // id -> text
  std::set<std::string> refused;            // texts whose send was refused
  for (size_t i = 0; i < kTexts; ++i) {
    // The host sends 50 at a time, at one instant; the radios move what
    // waits in between (B takes in what its budget allows).
    if (i % 50 == 0) line.deliver();
    const std::string text = "text " + std::to_string(i);
    auto id = a.core->send_message(c.id, text, SendOptions{});
    if (id.ok()) {
      sent[display_message_id(*id)] = text;
      continue;
    }
    EXPECT_NE(id.error().message().find("Outbox full"), std::string::npos) << id.error().message();
    refused.insert(text);
  }
  ASSERT_GE(sent.size(), Outbox::kCapacity) << "the outbox was filled";
  EXPECT_FALSE(refused.empty()) << "every waiting message left A: a send past the bound is refused";

  line_texts::settle(line, 18min, 100ms);

  size_t for_room = 0, delivered = 0;
  for (const auto& [id, text] : sent) {
    auto it = a.finals.find(id);
    ASSERT_NE(it, a.finals.end()) << "no final report for " << text;
    EXPECT_EQ(it->second.size(), 1u) << text << " reported " << it->second.size() << " times";
    const bool received = c.received.contains(text);
    if (it->second.front() == "delivered") {
      ++delivered;
      EXPECT_TRUE(received) << "delivered, so C got " << text;
    } else {
      if (it->second.front() == "Outbox capacity exceeded") ++for_room;
      EXPECT_FALSE(received) << text << " reported failed (" << it->second.front()
                             << ") yet C got it";
    }
  }
  for (const std::string& text : refused)
    EXPECT_FALSE(c.received.contains(text)) << "a refused send left A: " << text;
  for (const auto& [text, n] : c.received) EXPECT_EQ(n, 1) << text << " reached C twice";
  std::cout << sent.size() << " sent, " << refused.size() << " refused, " << delivered
            << " delivered, " << for_room << " failed for room\n";
}

}  // namespace outbox_bound_test
}  // namespace brenvik::testing
