// A data-sync frame to one peer: sealed for its session or not sent at all,
// its plaintext kept under the id of the message that carries it, and a
// refused send left to the outbox.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/data/peer_frame_carrier.h"
#include "util/clock.h"

namespace brenvik {
namespace {

// Drives send_peer_sync_frame through a scripted carrier and checks what reaches each stage. The
// fake's flags make sealing, building or sending fail, while its vectors log the calls for the
// test to compare afterwards. A failure at sealing or building must leave nothing recorded or
// sent; a failure at sending must leave both the record and the attempt.
class FakeCarrier final : public PeerFrameCarrier {
 public:
  Result<std::string, ProtocolError> seal_for_peer(const std::string& peer,
                                                   std::string_view plaintext) override {
    // Logged before the flag is checked, so the no-session case still shows one sealing attempt
    // for "bob".
    sealed_for.push_back(peer);
    if (!seal_ok) return Err(ProtocolError::session_not_ready(SessionReadiness::NoKeyPackage));
    // The prefix keeps sealed text distinct from its plaintext, so a frame sent in the clear would
    // fail the content check.
    return "sealed:" + std::string(plaintext);
  }
  Result<Message, ProtocolError> build_peer_message(const std::string& peer,
                                                    std::string content) override {
    if (!build_ok) return Err(ProtocolError::invalid_input("bad recipient"));
    MessageBuilder b("me", peer, "app");
    b.with_content(std::move(content));
    return std::move(b).build(clock);
  }
  void record_sent(const MessageId& id, SentRecord record) override {
    recorded.emplace_back(id, std::move(record.content));
  }
  Result<MessageId, ProtocolError> send_prepared(Message message) override {
    // Logged before the refusal: with send_ok false, sent still holds one message, as the last
    // case expects.
    sent.push_back(message);
    if (!send_ok) return Err(ProtocolError::invalid_state("no transport"));
    return message.id;
  }

  bool seal_ok = true;
  bool build_ok = true;
  bool send_ok = true;
  ManualClock clock{1'700'000'000'000'000'000};
  std::vector<std::string> sealed_for;
  std::vector<std::pair<MessageId, std::string>> recorded;
  std::vector<Message> sent;
};

TEST(DataPeerFrame, SealedOrNotSentAndPlaintextKeptBesideIt) {
  struct Case {
    const char* name;
    bool seal_ok, build_ok, send_ok;
    bool recorded, handed_to_transports;
  } cases[] = {
      {"sent", true, true, true, true, true},
      {"no session: skipped, never in the clear", false, true, true, false, false},
      {"message not built: dropped", true, false, true, false, false},
      {"transports refuse: left to the outbox", true, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh carrier per case starts with empty logs, so the expected counts are just 0 or 1.
    FakeCarrier carrier;
    carrier.seal_ok = c.seal_ok;
    carrier.build_ok = c.build_ok;
    carrier.send_ok = c.send_ok;
    send_peer_sync_frame(carrier, "bob", "__DATA_V1__{}");
    EXPECT_EQ(carrier.sealed_for, std::vector<std::string>{"bob"});
    ASSERT_EQ(carrier.recorded.size(), c.recorded ? 1u : 0u);
    ASSERT_EQ(carrier.sent.size(), c.handed_to_transports ? 1u : 0u);
    // With nothing sent, both logs are empty here and calling front() on them would be undefined.
    if (!c.handed_to_transports) continue;
    const Message& m = carrier.sent.front();
    EXPECT_EQ(m.recipient, "bob");
    EXPECT_EQ(m.content, "sealed:__DATA_V1__{}") << "only the sealed frame travels";
    EXPECT_EQ(carrier.recorded.front().first, m.id) << "kept under the carrying message's id";
    EXPECT_EQ(carrier.recorded.front().second, "__DATA_V1__{}");
  }
}

}  // namespace
}  // namespace brenvik
