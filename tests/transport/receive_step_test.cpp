/*
 * Exercises the path from received bytes to queued messages. A frame is checked for size, decoded
 * as JSON or wire v1, optionally tagged with a peer id, and pushed to an InboundQueue that hands
 * messages out in arrival order. Oversized frames and empty peer ids come back as errors, whereas
 * undecodable frames are counted, logged and reported as success. The queue is also driven through
 * mixed pushes and pops and from several threads. The final test covers the choice of which partly
 * received assembly to evict.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "message_model/wire_v1.h"
#include "transport/assembly_eviction.h"
#include "transport/message_codec.h"
#include "transport/message_json.h"
#include "util/log.h"

namespace brenvik {
namespace receive_step_test {
namespace {

Message sample(std::string content = "hello") {
  Message m = MessageBuilder("alice", "bob", "app").with_content(std::move(content)).build();
  return m;
}

Bytes json_of(const Message& m) {
  return encode_message_json(m).value();
}

// A valid JSON frame of exactly n bytes (n >= the bare frame's size).
Bytes json_frame_of_size(size_t n) {
  Message m = sample("");
  Bytes base = json_of(m);
  // Each x adds exactly one byte because it needs no escaping. Encoding the same message both
  // times keeps the id and timestamp at the same width, so the difference in size is the content
  // alone. A smaller n would wrap the unsigned subtraction.
  m.content.assign(n - base.size(), 'x');
  Bytes b = json_of(m);
  EXPECT_EQ(b.size(), n);
  return b;
}

TEST(TransportEncoding, ChoosesFormAndNeverCarriesMediaKeys) {
  Message m = sample();
  m.media_metadata = MediaMetadata{};
  m.media_metadata->mime_type = "image/png";
  m.media_metadata->encryption_key = "KEYKEYKEY";
  m.media_metadata->iv = "IVIVIV";
  for (bool compact : {false, true}) {
    m.compact_wire = compact;
    Bytes b = encode_message_for_transport(m).value();
    // The leading byte must be present exactly when the compact form was asked for.
    EXPECT_EQ(b[0] == kWireV1LeadingByte, compact);
    std::string_view text = as_chars(b);
    EXPECT_EQ(text.find("KEYKEYKEY"), std::string_view::npos);
    EXPECT_EQ(text.find("IVIVIV"), std::string_view::npos);
    auto back = decode_message(b).value();
    ASSERT_TRUE(back.media_metadata);
    EXPECT_FALSE(back.media_metadata->has_key_material());
    // The flag is the sender's choice of encoding and does not travel: it reads false even after
    // decoding compact bytes.
    EXPECT_FALSE(back.compact_wire);
  }
  // Encoding left the caller's message untouched, key included.
  EXPECT_EQ(m.media_metadata->encryption_key, "KEYKEYKEY");
}

TEST(TransportEncoding, DecodeMessageErrors) {
  // The leading byte picks the decoder, and with it the error family: 0xF5 yields a wire v1 error,
  // the others a JSON one. Empty input is treated as JSON.
  const std::pair<Bytes, std::string> cases[] = {
      {to_bytes("{}"),
       "Serialization error: Failed to deserialize message: missing field `id` at line 1 column 2"},
      {{0xF5}, "Core error: Deserialization error: wire v1 decode: unexpected end of input"},
      {{},
       "Serialization error: Failed to deserialize message: EOF while parsing a value at line "
       "1 column 0"},
      // An opening brace means JSON whatever follows.
      {{0x7B, 0xF5, 0x00}, "Serialization error: Failed to deserialize message: "},
  };
  for (const auto& [bytes, want] : cases) {
    auto r = decode_message(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
  }
}

TEST(ReceiveStep, SizeLimitGarbageAndOrder) {
  InboundQueue q;
  // The limit is inclusive: a frame of exactly 1048576 bytes is accepted, and one byte more is
  // refused below.
  ASSERT_TRUE(enqueue_received_bytes(q, json_frame_of_size(kMaxReceivedFrameBytes)).ok());
  EXPECT_EQ(q.size(), 1u);

  ScopedLogCapture quiet;
  auto too_big = enqueue_received_bytes(q, json_frame_of_size(kMaxReceivedFrameBytes + 1));
  EXPECT_TRUE(quiet.entries().empty());  // refused without a log line
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(),
            "Message too large: 1048577 bytes exceeds limit of 1048576 bytes");
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.dropped_malformed(), 0u);  // refused before parsing

  {
    ScopedLogCapture logs;
    // A bad frame is not the caller's error, so the call succeeds; only the log entry and the
    // dropped count show that nothing was queued.
    EXPECT_TRUE(enqueue_received_bytes(q, to_bytes("garbage")).ok());
    auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::Warn);
    EXPECT_EQ(entries[0].target, "brenvik_protocol_transport::common");
    EXPECT_EQ(entries[0].message.rfind(
                  "Error deserializing message, dropping bad data error=\"Serialization error: "
                  "Failed to deserialize message: expected value",
                  0),
              0u)
        << entries[0].message;
  }
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.dropped_malformed(), 1u);
  // Removes the full-size message, so that the next drain returns just the two pushed below.
  q.drain();

  Message a = sample("first"), b = sample("second");
  // One message goes through as JSON and the other as wire v1, which shows that both forms share a
  // single order.
  b.compact_wire = true;
  ASSERT_TRUE(enqueue_received_bytes(q, json_of(a)).ok());
  ASSERT_TRUE(enqueue_received_bytes(q, encode_message_for_transport(b).value()).ok());
  auto got = q.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].content, "first");
  EXPECT_EQ(got[1].content, "second");
  EXPECT_EQ(got[1].id, b.id);
}

TEST(ReceiveStep, PeerId) {
  InboundQueue q;
  ASSERT_TRUE(enqueue_received_bytes_from_peer(q, json_of(sample()), "peer-7").ok());
  EXPECT_EQ(q.pop()->transport_peer_id, "peer-7");

  // The frame decodes, so the empty peer id is what gets refused. This is an error to the caller,
  // and the message is not queued.
  auto empty = enqueue_received_bytes_from_peer(q, json_of(sample()), "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(),
            "Core error: Invalid message: transport_peer_id must not be empty");
  EXPECT_EQ(q.size(), 0u);

  // An undecodable frame is dropped as such, whatever the peer id.
  EXPECT_TRUE(enqueue_received_bytes_from_peer(q, to_bytes("x"), "").ok());
  EXPECT_EQ(q.dropped_malformed(), 1u);

  // Called directly, the check also stores an accepted id in the message, and its error lacks the
  // "Core error: " prefix that the enqueue step adds.
  Message m = sample();
  EXPECT_EQ(validate_transport_peer_id(m, "").error().message(),
            "Invalid message: transport_peer_id must not be empty");
  EXPECT_TRUE(validate_transport_peer_id(m, "p").ok());
  EXPECT_EQ(m.transport_peer_id, "p");
}

// The receive steps put no bound on the queue: far more frames than any one
// host call hands in are all kept, in order, and nothing is counted dropped.
TEST(InboundQueue, TheReceiveStepsKeepEveryFrameWithoutABound) {
  InboundQueue q;
  const Bytes frame = json_of(sample());
  constexpr size_t kFrames = 5000;
  for (size_t i = 0; i < kFrames; ++i) ASSERT_TRUE(enqueue_received_bytes(q, frame).ok());
  for (size_t i = 0; i < kFrames; ++i)
    ASSERT_TRUE(enqueue_received_bytes_from_peer(q, frame, "peer").ok());
  EXPECT_EQ(q.size(), 2 * kFrames);
  EXPECT_EQ(q.dropped_malformed(), 0u);
  // Counts the tagged messages: the first 5000 came in without a peer id, so exactly half of the
  // 10000 should match.
  size_t from_peer = 0;
  for (const Message& m : q.drain()) from_peer += m.transport_peer_id == "peer";
  EXPECT_EQ(from_peer, kFrames);
}

// Messages leave in arrival order whatever the pushes and pops in between:
// across the wrap of the slots, their growth while wrapped, a release of
// the slots once drained, and a drain in the middle.
TEST(InboundQueue, KeepsArrivalOrderThroughWrapGrowthAndRelease) {
  InboundQueue q;
  int pushed = 0, popped = 0;
  // (pushes, pops) per step; a pop count of -1 drains.
  const std::pair<int, int> steps[] = {{3, 2},  {4, 1}, {9, 5}, {1, 9}, {40, 0},
                                       {2, -1}, {5, 3}, {0, 2}, {1, 1}};
  for (auto [push, pop] : steps) {
    // The content is a running number, so the popped counter always names the message expected
    // next.
    for (int i = 0; i < push; ++i) q.push(sample(std::to_string(pushed++)));
    if (pop < 0) {
      for (const Message& m : q.drain()) EXPECT_EQ(m.content, std::to_string(popped++));
    }
    for (int i = 0; i < pop; ++i) {
      auto m = q.pop();
      ASSERT_TRUE(m) << "pop " << popped;
      EXPECT_EQ(m->content, std::to_string(popped++));
    }
    EXPECT_EQ(q.size(), size_t(pushed - popped));
  }
  EXPECT_EQ(pushed, popped);
  EXPECT_FALSE(q.pop());
}

TEST(InboundQueue, ConcurrentProducersLoseNothing) {
  InboundQueue q;
  Bytes frame = json_of(sample());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      // A failed ASSERT leaves only this lambda, not the test; the size check after the joins, 4
      // times 200, still catches any lost frame.
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(enqueue_received_bytes(q, frame).ok());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(q.size(), 800u);
}

TEST(AssemblyEviction, LowestScoreFirstVisitedAmongEquals) {
  using namespace std::chrono;
  const WallTime now = WallTime(seconds(1700000000));
  struct Asm {
    WallTime opened;
    uint64_t received;
    uint16_t expected;
  };
  // Tells the selection how to read an entry's progress, so the table's value type can be the
  // caller's own.
  auto progress = [](const Asm& a) { return AssemblyProgress{a.opened, a.received, a.expected}; };
  using Table = std::vector<std::pair<std::string, Asm>>;  // a visiting order we control
  struct Case {
    Table table;
    std::string want;  // "" for none
  };
  // The lowest score is evicted. With equal age, 1 of 4 loses to 3 of 4; an old assembly with half
  // its parts loses to a fresh one with 2 of 5; and between equal scores the first visited goes.
  const Case cases[] = {
      {{}, ""},
      {{{"a", {now, 3, 4}}, {"b", {now, 1, 4}}}, "b"},
      {{{"new", {now, 2, 5}}, {"old", {now - seconds(60), 1, 2}}}, "old"},
      {{{"new", {now, 2, 5}}, {"older", {now - seconds(3600), 1, 2}}}, "older"},
      {{{"first", {now, 1, 2}}, {"second", {now, 1, 2}}}, "first"},
      {{{"future", {now + seconds(30), 1, 2}}, {"zero", {now, 0, 0}}}, "zero"},
  };
  for (const auto& c : cases) {
    auto* e = select_assembly_to_evict(c.table, now, progress);
    // An empty table yields a null pointer, mapped here to the empty name.
    EXPECT_EQ(e ? e->first : "", c.want);
  }
  // Half complete scores 0.5 when fresh, 0.4 after 30 seconds and 0.3 after 60. An opening time in
  // the future earns no bonus and stays at 0.5, and an expected count of 0 scores 0 instead of
  // dividing by it.
  EXPECT_FLOAT_EQ(assembly_eviction_score({now - seconds(60), 1, 2}, now), 0.3f);
  EXPECT_FLOAT_EQ(assembly_eviction_score({now - seconds(30), 1, 2}, now), 0.4f);
  EXPECT_FLOAT_EQ(assembly_eviction_score({now + seconds(30), 1, 2}, now), 0.5f);
  EXPECT_FLOAT_EQ(assembly_eviction_score({now, 5, 0}, now), 0.0f);

  // The same selection run over a std::map: 1 of 4 parts is evicted before a complete set.
  std::map<std::string, Asm> as_map{{"x", {now, 1, 4}}, {"y", {now, 4, 4}}};
  EXPECT_EQ(select_assembly_to_evict(as_map, now, progress)->first, "x");
}

}  // namespace
}  // namespace receive_step_test
}  // namespace brenvik
