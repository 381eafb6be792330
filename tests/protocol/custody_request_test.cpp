// The send side of custody: which sealed frames ask the neighbours that
// carry them to hold them, and a neighbour that promised to hold a message
// is not asked again until its promise ends.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "protocol/custody/custody_class.h"
#include "protocol/custody/custody_record.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace custody_request_test {

// Checks the request side in two stages: which plaintexts belong to the data custody class, and
// which copies leave hand_to_neighbors with the request key in their metadata. The fixture builds
// a frame to carol, keeps its plaintext in a sent record, and reads the copies back from a fake
// BLE transport. The frame's content, the plaintext in that record and the promises learned from
// receipts decide together whether a neighbour is asked, so a test sets them up before it hands
// the frame on.
struct ClassCase {
  const char* name;
  std::string plaintext;
  bool asks;
};

// The marker must open the text, v must be the integer 1, and a held kind must carry its fields.
// So 1.0 and the string "1" both fail as versions, and a delta without its blob asks for nothing.
// The need_snap, need_blob and chunk rows use version 1 too, but their kinds are not held.
TEST(CustodyClass, OnlyHeldKindsOfWellFormedReplicationFramesAsk) {
  const ClassCase cases[] = {
      {"vv", R"(__DATA_V1__{"v":1,"k":"vv","reply":false,"partial":false,"docs":{}})", true},
      {"delta", R"(__DATA_V1__{"v":1,"k":"delta","doc":"notes","blob":"AAE="})", true},
      {"snap", R"(__DATA_V1__{"v":1,"k":"snap","doc":"notes","blob":"AAE="})", true},
      {"blob_gone", R"(__DATA_V1__{"v":1,"k":"blob_gone","hash":"ab"})", true},
      {"need_snap", R"(__DATA_V1__{"v":1,"k":"need_snap","doc":"notes"})", false},
      {"need_blob", R"(__DATA_V1__{"v":1,"k":"need_blob","hash":"ab"})", false},
      {"chunk", R"(__DATA_V1__{"v":1,"k":"chunk","hash":"ab","i":0,"n":1,"blob":""})", false},
      {"v 2", R"(__DATA_V1__{"v":2,"k":"delta","doc":"notes","blob":""})", false},
      {"v text", R"(__DATA_V1__{"v":"1","k":"delta","doc":"notes","blob":""})", false},
      {"v fraction", R"(__DATA_V1__{"v":1.0,"k":"delta","doc":"notes","blob":""})", false},
      {"no v", R"(__DATA_V1__{"k":"delta","doc":"notes","blob":""})", false},
      {"unknown kind", R"(__DATA_V1__{"v":1,"k":"gossip"})", false},
      {"delta without blob", R"(__DATA_V1__{"v":1,"k":"delta","doc":"notes"})", false},
      {"array", R"(__DATA_V1__[1])", false},
      {"broken JSON", R"(__DATA_V1__{"v":1,"k":"delta")", false},
      {"marker only", "__DATA_V1__", false},
      {"ordinary text", "hello", false},
      {"marker later", R"(x__DATA_V1__{"v":1,"k":"delta","doc":"d","blob":""})", false},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> cls = custody_class_of_plaintext(c.plaintext);
    EXPECT_EQ(cls.has_value(), c.asks);
    if (cls) {
      EXPECT_EQ(*cls, kCustodyClassData);
    }
  }
}

constexpr std::string_view kDelta = R"(__DATA_V1__{"v":1,"k":"delta","doc":"notes","blob":"AAE="})";

class CustodyRequest : public CoreFixture {
 protected:
  void SetUp() override {
    make_core();
    ble = add_transport(TransportType::Ble);
    // Carol is left out of the peers on purpose: with no direct way to her, a frame has to go
    // through alice and bob.
    ble->peers = {ConnectedPeer{"alice", -40}, ConnectedPeer{"bob", -50}};
    start();
  }
  // A sealed frame to carol (out of reach) made from `plaintext`, waiting in
  // the outbox; no sent record when `plaintext` is empty.
  Message sealed_to_carol(std::string_view plaintext, std::string content = "__MLS_ENC__x") {
    auto built = ProtocolCoreTestAccess::messages(*core).build(
        "carol", std::move(content), MessagePriority::Medium, std::nullopt, std::nullopt);
    EXPECT_TRUE(built.ok());
    Message m = built.value();
    // The class is read from the recorded plaintext, since the content is already sealed by then.
    // Skipping the record gives the case where there is nothing to classify.
    if (!plaintext.empty())
      ProtocolCoreTestAccess::record_sent_message(*core, m.id,
                                                  SentRecord{.content = std::string(plaintext)});
    ProtocolCoreTestAccess::outbox_insert(*core, m);
    return m;
  }
  // Hands `m` on and returns, per neighbour, the custody class its copy asked for.
  std::map<std::string, std::string> hand_off(const Message& m) {
    ble->peer_sends.clear();
    // Both neighbours must get a copy whether or not they are asked, so this helper fits only
    // tests where exactly alice and bob are handed the frame.
    EXPECT_EQ(ProtocolCoreTestAccess::hand_to_neighbors(*core, m), 2u);
    std::map<std::string, std::string> asked;
    for (const auto& [peer, copy] : ble->peer_sends) {
      EXPECT_EQ(copy.id, m.id);
      auto it = copy.metadata.find(std::string(kCustodyRequestKey));
      // A copy without the key reads as an empty string, which lets one map comparison cover both
      // who got a copy and who was asked.
      asked[peer] = it == copy.metadata.end() ? "" : it->second;
    }
    return asked;
  }
  // The handler takes the receipt body without its marker, so the marker is cut off first. The
  // promise is counted from the clock's present time.
  void receipt_from(const std::string& custodian, const Message& m, uint64_t hold_ms) {
    ProtocolCoreTestAccess::impl(*core).handle_custody_receipt(
        custodian, custody_receipt_content(m.id, hold_ms).substr(kCustodyReceiptMarker.size()),
        clock.wall_unix_ms());
  }

  std::shared_ptr<FakeTransport> ble;
};

TEST_F(CustodyRequest, SealedReplicationFramesAskEveryCarrierOtherFramesNone) {
  struct Case {
    const char* name;
    std::string plaintext;
    std::string content;
    std::string asked;
  };
  const Case cases[] = {
      {"sealed delta", std::string(kDelta), "__MLS_ENC__x", "data"},
      {"sealed need_blob", R"(__DATA_V1__{"v":1,"k":"need_blob","hash":"ab"})", "__MLS_ENC__x", ""},
      {"ordinary sealed message", "hello carol", "__MLS_ENC__x", ""},
      {"sealed, no sent record", "", "__MLS_ENC__x", ""},
      {"plaintext frame", std::string(kDelta), "hello", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = sealed_to_carol(c.plaintext, c.content);
    std::map<std::string, std::string> want{{"alice", c.asked}, {"bob", c.asked}};
    EXPECT_EQ(hand_off(m), want);
  }
}

// Bob promises 60,000 ms at time 0. He still gets a copy at 0 and at 59,999 but is not asked; at
// 60,000 he is asked again. Alice made no promise and is asked each time.
TEST_F(CustodyRequest, ACustodianIsNotAskedAgainUntilItsPromiseEnds) {
  Message m = sealed_to_carol(kDelta);
  receipt_from("bob", m, 60'000);
  using Asked = std::map<std::string, std::string>;
  EXPECT_EQ(hand_off(m), (Asked{{"alice", "data"}, {"bob", ""}}));
  // The caller's message is never changed by the request.
  EXPECT_FALSE(m.metadata.contains(std::string(kCustodyRequestKey)));

  advance_ms(59'999);
  EXPECT_EQ(hand_off(m), (Asked{{"alice", "data"}, {"bob", ""}}));
  // A promise that ends now no longer counts.
  advance_ms(1);
  EXPECT_EQ(hand_off(m), (Asked{{"alice", "data"}, {"bob", "data"}}));
}

TEST_F(CustodyRequest, TheRecipientInReachGetsTheOnlyCopyStillAsking) {
  // Carol has the weakest signal of the three, yet being the recipient she alone gets the frame.
  ble->peers.push_back(ConnectedPeer{"carol", -90});
  Message m = sealed_to_carol(kDelta);
  ble->peer_sends.clear();
  ASSERT_EQ(ProtocolCoreTestAccess::hand_to_neighbors(*core, m), 1u);
  ASSERT_EQ(ble->peer_sends.size(), 1u);
  EXPECT_EQ(ble->peer_sends[0].first, "carol");
  EXPECT_EQ(ble->peer_sends[0].second.metadata.at(std::string(kCustodyRequestKey)), "data");
}

}  // namespace custody_request_test
}  // namespace brenvik::testing
