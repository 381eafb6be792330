// The early-arrival buffer over fakes of the MLS layer and the core: its
// caps and eviction order, the drain with its deferred acknowledgements
// and extra passes, expiry at the 300-s edge, and the pruning of the seen
// window and both buffers.
#include <gtest/gtest.h>

#include "group_mesh_fakes.h"
#include "protocol/records/group_message_payloads.h"
#include "protocol/records/group_payloads.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik::testing {
namespace {

namespace group_pending_test {

size_t count_logged(const ScopedLogCapture& cap, std::string_view text) {
  size_t n = 0;
  for (const auto& e : cap.entries())
    if (e.message.find(text) != std::string::npos) ++n;
  return n;
}

std::string new_group_id() {
  return "group:" + Uuid::random_v4().to_string();
}

class GroupPendingTest : public ::testing::Test {
 protected:
  FakeGroupMls mls;
  FakeGroupEnv env;
  GroupMesh mesh{env, env, env, mls};
  // The group state the fake MLS layer is at. "c<N>" is a commit that
  // applies at epoch N-1 (no plaintext); "m<N>:text" decrypts to "text"
  // from epoch N on; anything else decrypts to itself.
  uint64_t epoch = 0;

  void SetUp() override {
    mls.process_hook = [this](ByteView b) -> Result<std::optional<Bytes>, mls::MlsError> {
      const std::string t(b.begin(), b.end());
      auto ahead = [] {
        return Err(mls::MlsError::with_text(mls::MlsError::Kind::SessionDesync, "ahead"));
      };
      if (t.starts_with("c")) {
        const uint64_t n = std::stoull(t.substr(1));
        if (n != epoch + 1) return ahead();
        epoch = n;
        return std::optional<Bytes>();
      }
      if (t.starts_with("m")) {
        const size_t colon = t.find(':');
        if (std::stoull(t.substr(1, colon - 1)) > epoch) return ahead();
        const std::string text = t.substr(colon + 1);
        return std::optional<Bytes>(Bytes(text.begin(), text.end()));
      }
      return std::optional<Bytes>(Bytes(t.begin(), t.end()));
    };
  }

  Message copy(const std::string& group_id, std::string_view mls_text,
               std::optional<std::string> logical_id = {}, std::string sender = "bob") {
    Message m;
    m.id = new_message_id();
    m.sender = std::move(sender);
    GroupMlsMessagePayload p{
        group_id, base64_encode(as_bytes(mls_text)), 1, {}, {}, std::move(logical_id)};
    m.content = std::string(kGroupMessageMarker) + p.to_json();
    return m;
  }
  DispatchOutcome deliver(const Message& m) {
    return mesh.handle_group_message(m, m.sender,
                                     std::string_view(m.content).substr(kGroupMessageMarker.size()),
                                     TransportType::Ble);
  }
  // A buffered copy of `size` ciphertext characters, one millisecond after
  // the previous one.
  PendingGroupMessage entry(const std::string& group_id, const std::string& wire_id,
                            size_t size = 8) {
    env.clock_.advance(std::chrono::milliseconds(1));
    return PendingGroupMessage{
        group_id,     "bob",        wire_id,      std::string(size, 'A'), std::nullopt,
        std::nullopt, std::nullopt, std::nullopt, env.clock_.monotonic(), TransportType::Ble};
  }
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& e : env.events_of<event::GroupMessageReceived>()) out.push_back(e.content);
    return out;
  }
};

// ------------------------------------------------------------------- caps

// Two seals of one message from its sender meet in the buffer: the one its
// sender sealed again (buffered here, ahead of its epoch's commit), and its
// first seal, which this member can no longer open. In whichever order they
// come, neither pushes out the other, and the message is read once, as soon
// as the commit comes. A later copy used to replace the buffered one, so a
// replayed first seal left only the copy that never opens: the message
// waited for the sender's next resend, or never came once its retries ran
// out.
TEST_F(GroupPendingTest, ASealThatNeverOpensDoesNotPushOutOneThatWill) {
  const auto inner = mls.process_hook;
  mls.process_hook = [inner](ByteView b) -> Result<std::optional<Bytes>, mls::MlsError> {
    if (std::string(b.begin(), b.end()).starts_with("stale"))
      return Err(mls::MlsError::with_text(mls::MlsError::Kind::Decryption,
                                          "Generation is too old to be processed"));
    return inner(b);
  };
  for (const bool replay_last : {true, false}) {
    SCOPED_TRACE(replay_last ? "first seal replayed after the new one" : "new one after it");
    env.events.clear();
    epoch = 0;
    const std::string g = new_group_id();
    const Message resealed = copy(g, "m1:read once");
    Message first = resealed;  // same id and sender, its first seal
    first.content =
        std::string(kGroupMessageMarker) +
        GroupMlsMessagePayload{g, base64_encode(as_bytes("stale seal")), 1, {}, {}, {}}.to_json();
    const Message& earlier = replay_last ? resealed : first;
    const Message& later = replay_last ? first : resealed;
    EXPECT_EQ(deliver(earlier).kind, DispatchOutcome::Kind::Deferred);
    EXPECT_EQ(deliver(later).kind, DispatchOutcome::Kind::Deferred);
    (void)deliver(copy(g, "c1"));
    EXPECT_EQ(received(), std::vector<std::string>{"read once"});
    // Either copy again changes nothing.
    (void)deliver(first);
    (void)deliver(resealed);
    EXPECT_EQ(received(), std::vector<std::string>{"read once"});
  }
}

TEST_F(GroupPendingTest, SeventeenthCopyPushesOutTheOldestWhoseResendIsNew) {
  const std::string g = new_group_id();
  std::vector<Message> copies;
  for (int i = 0; i < 17; ++i) {
    copies.push_back(copy(g, "m1:text" + std::to_string(i)));
    ScopedLogCapture cap;
    EXPECT_TRUE(deliver(copies.back()).kind == DispatchOutcome::Kind::Deferred);
    EXPECT_EQ(count_logged(cap, "Pending group message buffer full, dropping oldest"),
              i == 16 ? 1u : 0u);
  }
  const std::string first = display_message_id(copies[0].id);
  EXPECT_EQ(mesh.TEST_pending_count(g), 16u);
  EXPECT_FALSE(mesh.is_group_message_pending(g, first));
  EXPECT_EQ(env.forgotten, std::vector<std::string>{first});
  EXPECT_FALSE(mesh.TEST_seen_window().contains(first));

  ScopedLogCapture cap;
  EXPECT_TRUE(deliver(copies[0]).kind == DispatchOutcome::Kind::Deferred)
      << "the resend of the pushed-out copy is buffered as new";
  EXPECT_EQ(count_logged(cap, "Duplicate group message, skipping"), 0u);
  EXPECT_TRUE(mesh.is_group_message_pending(g, first));
  // Meanwhile a resend of a copy still waiting is deferred as a duplicate.
  EXPECT_TRUE(deliver(copies[5]).kind == DispatchOutcome::Kind::Deferred);
  EXPECT_EQ(count_logged(cap, "Duplicate of a still-pending group message, deferring ACK"), 1u);
}

TEST_F(GroupPendingTest, ThirtyThirdGroupEvictsTheLongestQueueTiesToTheOldestEntry) {
  // Two queues of three; the one buffered first holds the oldest entry.
  for (int i = 0; i < 3; ++i)
    mesh.buffer_pending_group_message(entry("group:b", "b" + std::to_string(i)));
  for (int i = 0; i < 3; ++i)
    mesh.buffer_pending_group_message(entry("group:a", "a" + std::to_string(i)));
  for (int i = 0; i < 30; ++i)
    mesh.buffer_pending_group_message(entry("group:" + std::to_string(i), "x" + std::to_string(i)));
  ScopedLogCapture cap;
  mesh.buffer_pending_group_message(entry("group:new", "n"));
  EXPECT_EQ(count_logged(
                cap, "Pending buffers at group capacity, evicting largest group buffer wholesale"),
            1u);
  EXPECT_EQ(mesh.TEST_pending_count("group:b"), 0u);
  EXPECT_EQ(mesh.TEST_pending_count("group:a"), 3u);
  EXPECT_EQ(mesh.TEST_pending_count("group:new"), 1u);
  // Only message identifiers reach the deduplicator; these test ids are
  // not, so the window alone forgot them.
  EXPECT_TRUE(env.forgotten.empty());

  // A copy for a group already buffered evicts nothing at 32 groups.
  mesh.buffer_pending_group_message(entry("group:a", "a3"));
  EXPECT_EQ(mesh.TEST_pending_count("group:a"), 4u);
  EXPECT_EQ(mesh.TEST_pending_count("group:0"), 1u);
}

TEST_F(GroupPendingTest, FullBufferEvictsTheOldestEntryOfTheLargestGroup) {
  const std::string big = new_group_id();
  std::vector<std::string> big_ids;
  for (int i = 0; i < 16; ++i) {
    big_ids.push_back(display_message_id(new_message_id()));
    mesh.buffer_pending_group_message(entry(big, big_ids.back()));
  }
  for (int g = 0; g < 30; ++g)
    for (int i = 0; i < 8; ++i)
      mesh.buffer_pending_group_message(
          entry("group:s" + std::to_string(g), "s" + std::to_string(i)));
  ScopedLogCapture cap;
  mesh.buffer_pending_group_message(entry("group:s0", "late"));
  EXPECT_EQ(count_logged(cap,
                         "Pending buffer at global capacity, evicting oldest entry of largest "
                         "group buffer"),
            1u);
  EXPECT_EQ(mesh.TEST_pending_count(big), 15u);
  EXPECT_FALSE(mesh.is_group_message_pending(big, big_ids[0]));
  EXPECT_TRUE(mesh.is_group_message_pending(big, big_ids[1]));
  EXPECT_EQ(mesh.TEST_pending_count("group:s0"), 9u);
  EXPECT_EQ(env.forgotten, std::vector<std::string>{big_ids[0]});
}

TEST_F(GroupPendingTest, ByteBudgetKeepsTheLargestCopyThatFitsAndDropsOneByteMore) {
  const std::string g = new_group_id();
  for (int i = 0; i < 3; ++i)
    mesh.buffer_pending_group_message(entry(g, "small" + std::to_string(i), 1000));
  mesh.buffer_pending_group_message(entry(g, "exact", 8'388'608));
  EXPECT_EQ(mesh.TEST_pending_count(g), 1u) << "everything else made room";
  EXPECT_TRUE(mesh.is_group_message_pending(g, "exact"));

  const std::string over_id = display_message_id(new_message_id());
  ScopedLogCapture cap;
  mesh.buffer_pending_group_message(entry(g, over_id, 8'388'609));
  EXPECT_EQ(count_logged(cap, "Pending group message exceeds the global byte budget, dropping"),
            1u);
  EXPECT_TRUE(mesh.is_group_message_pending(g, "exact")) << "nothing evicted for it";
  EXPECT_FALSE(mesh.is_group_message_pending(g, over_id));
  EXPECT_TRUE(env.forgotten.empty()) << "its wire id stays recorded";
}

// ------------------------------------------------------------------ drain

TEST_F(GroupPendingTest, TwoCopiesOfOneMessageGiveOneEventAndTwoAcknowledgements) {
  const std::string g = mls.add_group({"me", "bob", "cat"});
  Message a = copy(g, "m1:hello", "logical-1", "bob");
  Message b = copy(g, "m1:hello", "logical-1", "bob");
  ASSERT_TRUE(deliver(a).kind == DispatchOutcome::Kind::Deferred);
  ASSERT_TRUE(deliver(b).kind == DispatchOutcome::Kind::Deferred);
  EXPECT_TRUE(env.deferred_acks.empty());

  ScopedLogCapture cap;
  epoch = 1;
  mesh.drain_pending_group_messages(g);
  EXPECT_EQ(received(), std::vector<std::string>{"hello"});
  EXPECT_EQ(env.events_of<event::GroupMessageReceived>().at(0).message_id, "logical-1");
  EXPECT_EQ(env.deferred_acks,
            (std::vector<std::string>{display_message_id(a.id), display_message_id(b.id)}));
  EXPECT_EQ(count_logged(cap, "Buffered copy of a message this drain already delivered, dropping"),
            1u);
  EXPECT_EQ(mesh.TEST_pending_count(g), 0u);
  EXPECT_TRUE(mesh.TEST_seen_window().contains("logical-1"));
  // A third copy arriving later is a plain duplicate, acknowledged at once.
  EXPECT_TRUE(deliver(copy(g, "m1:hello", "logical-1")).kind == DispatchOutcome::Kind::Consumed);
}

TEST_F(GroupPendingTest, ConsumedCommitLetsASecondPassDeliverWhatItUnlocked) {
  const std::string g = mls.add_group({"me", "bob"});
  ASSERT_TRUE(deliver(copy(g, "m2:after both")).kind == DispatchOutcome::Kind::Deferred);
  Message commit = copy(g, "c2");
  ASSERT_TRUE(deliver(commit).kind == DispatchOutcome::Kind::Deferred);
  ASSERT_TRUE(deliver(copy(g, "m1:after one")).kind == DispatchOutcome::Kind::Deferred);
  EXPECT_EQ(mesh.TEST_pending_count(g), 3u);

  // The commit to epoch 1 arrives in a group message: the MLS layer
  // consumes it and the drain runs. Pass 1 delivers "after one", keeps
  // "after both" and consumes the buffered commit; pass 2 delivers the rest.
  EXPECT_TRUE(deliver(copy(g, "c1")).kind == DispatchOutcome::Kind::Consumed);
  EXPECT_EQ(epoch, 2u);
  EXPECT_EQ(received(), (std::vector<std::string>{"after one", "after both"}));
  EXPECT_EQ(mesh.TEST_pending_count(g), 0u);
  EXPECT_EQ(env.deferred_acks.size(), 2u) << "the consumed commit is not acknowledged";
  EXPECT_EQ(std::ranges::count(env.deferred_acks, display_message_id(commit.id)), 0);
  EXPECT_TRUE(mesh.TEST_seen_window().contains(display_message_id(commit.id)))
      << "its id stays recorded";
}

TEST_F(GroupPendingTest, DrainOutcomesForEachEntry) {
  const std::string g = mls.add_group({"me", "bob"});
  struct Case {
    const char* what;
    std::function<Result<std::optional<Bytes>, mls::MlsError>()> answer;
    bool forgotten;
    bool acked;
    size_t events;
    size_t sync_frames;
  };
  auto err = [](mls::MlsError::Kind k) {
    return [k]() -> Result<std::optional<Bytes>, mls::MlsError> {
      return Err(mls::MlsError::with_text(k, "x"));
    };
  };
  auto plain = [](std::string t) {
    return [t]() -> Result<std::optional<Bytes>, mls::MlsError> {
      return std::optional<Bytes>(Bytes(t.begin(), t.end()));
    };
  };
  const Case cases[] = {
      {"delivered", plain("hi"), false, true, 1, 0},
      {"data frame", plain("__DATA_V1__frame"), false, true, 0, 1},
      {"not UTF-8", plain("\xff\xfe"), false, false, 0, 0},
      {"refused", err(mls::MlsError::Kind::SenderIdentityMismatch), true, false, 0, 0},
      {"failed", err(mls::MlsError::Kind::Storage), true, false, 0, 0},
      {"unauthorized", err(mls::MlsError::Kind::CommitNotAuthorized), false, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.forgotten.clear();
    env.deferred_acks.clear();
    env.events.clear();
    env.sync_frames.clear();
    const std::string wire = display_message_id(new_message_id());
    PendingGroupMessage e = entry(g, wire);
    e.ciphertext = base64_encode(as_bytes(std::string("x")));
    mesh.buffer_pending_group_message(std::move(e));
    mls.process_hook = [&c](ByteView) { return c.answer(); };
    mesh.drain_pending_group_messages(g);
    EXPECT_EQ(mesh.TEST_pending_count(g), 0u);
    EXPECT_EQ(!env.forgotten.empty(), c.forgotten);
    EXPECT_EQ(!env.deferred_acks.empty(), c.acked);
    EXPECT_EQ(env.events.size(), c.events);
    EXPECT_EQ(env.sync_frames.size(), c.sync_frames);
  }
}

TEST_F(GroupPendingTest, RelayCopyIsDeliveredWithItsTimeAndOwesNoAcknowledgement) {
  const std::string g = mls.add_group({"me", "bob"});
  PendingGroupMessage e = entry(g, "relay-frame-1");
  e.ciphertext = base64_encode(as_bytes(std::string("m1:from the relay")));
  e.ack_transport.reset();
  e.timestamp_ms = 1'700'000'000'123;
  mesh.buffer_pending_group_message(std::move(e));
  epoch = 1;
  mesh.drain_pending_group_messages(g);
  auto got = env.events_of<event::GroupMessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].timestamp, "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(got[0].message_id, "relay-frame-1");
  EXPECT_TRUE(env.deferred_acks.empty());
}

TEST_F(GroupPendingTest, FailedDeferredAcknowledgementIsLogged) {
  const std::string g = mls.add_group({"me", "bob"});
  ASSERT_TRUE(deliver(copy(g, "m1:x")).kind == DispatchOutcome::Kind::Deferred);
  env.failing.insert("bob");
  epoch = 1;
  ScopedLogCapture cap;
  mesh.drain_pending_group_messages(g);
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(count_logged(cap, "Failed to send deferred delivery ACK for drained group message"),
            1u);
}

// ------------------------------------------------------- expiry, pruning

TEST_F(GroupPendingTest, ThreeHundredSecondsIsTriedByADrainAndRemovedByAPruning) {
  const std::string g = mls.add_group({"me", "bob"});
  Message m = copy(g, "m5:late");
  ASSERT_TRUE(deliver(m).kind == DispatchOutcome::Kind::Deferred);
  const std::string wire = display_message_id(m.id);
  // Its sender's resend came a moment before, so the drain may read it.
  env.clock_.advance(std::chrono::seconds(299));
  ASSERT_TRUE(deliver(m).kind == DispatchOutcome::Kind::Deferred);
  env.clock_.advance(std::chrono::seconds(1));
  const size_t tried = mls.processed.size();
  mesh.drain_pending_group_messages(g);
  EXPECT_EQ(mls.processed.size(), tried + 1) << "exactly 300 s old is still tried";
  EXPECT_TRUE(mesh.is_group_message_pending(g, wire));
  mesh.prune_group_buffers();
  EXPECT_FALSE(mesh.is_group_message_pending(g, wire));
  EXPECT_EQ(env.forgotten, std::vector<std::string>{wire});
  EXPECT_TRUE(env.deferred_acks.empty());

  // One nanosecond more, at a drain: dropped unread, forgotten, no ack.
  Message n = copy(g, "m5:later");
  ASSERT_TRUE(deliver(n).kind == DispatchOutcome::Kind::Deferred);
  env.clock_.advance(std::chrono::seconds(300) + std::chrono::nanoseconds(1));
  ScopedLogCapture cap;
  const size_t before = mls.processed.size();
  mesh.drain_pending_group_messages(g);
  EXPECT_EQ(count_logged(cap, "Dropping expired pending group message"), 1u);
  EXPECT_EQ(mls.processed.size(), before);
  EXPECT_EQ(mesh.TEST_pending_count(g), 0u);
  EXPECT_EQ(env.forgotten.back(), display_message_id(n.id));
  EXPECT_TRUE(env.deferred_acks.empty());
}

// A copy set aside for want of a commit is read only while its sender still
// waits for it: the commit coming long after the copy's latest resend leaves
// it where it is (its sender may have given it up and told its host so),
// and the next resend reads it at once and acknowledges it. A copy read
// whenever its commit came could reach the host of a member whose sender
// had reported it failed.
TEST_F(GroupPendingTest, ACopySetAsideIsReadOnlyWhileItsSenderWaitsForIt) {
  const std::string g = mls.add_group({"me", "bob"});
  Message m = copy(g, "m1:held");
  ASSERT_TRUE(deliver(m).kind == DispatchOutcome::Kind::Deferred);
  const std::string wire = display_message_id(m.id);
  env.clock_.advance(std::chrono::seconds(GroupMesh::kFreshCopySecs) + std::chrono::nanoseconds(1));
  epoch = 1;  // the commit came
  mesh.drain_pending_group_messages(g);
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(mesh.is_group_message_pending(g, wire));
  EXPECT_TRUE(env.deferred_acks.empty());

  // The sender's next copy: read now, and acknowledged.
  EXPECT_EQ(deliver(m).kind, DispatchOutcome::Kind::Deferred);
  EXPECT_EQ(received(), std::vector<std::string>{"held"});
  EXPECT_FALSE(mesh.is_group_message_pending(g, wire));
  ASSERT_EQ(env.deferred_acks.size(), 1u);

  // Within the time a copy is read as it comes.
  Message n = copy(g, "m2:fresh");
  ASSERT_TRUE(deliver(n).kind == DispatchOutcome::Kind::Deferred);
  env.clock_.advance(std::chrono::seconds(GroupMesh::kFreshCopySecs));
  epoch = 2;
  mesh.drain_pending_group_messages(g);
  EXPECT_EQ(received(), (std::vector<std::string>{"held", "fresh"}));
}

TEST_F(GroupPendingTest, SeenWindowPastItsLimitKeepsTheNewest) {
  const std::string g = mls.add_group({"me", "bob"});
  Message first = copy(g, "hello");
  deliver(first);
  for (int i = 1; i < 10'001; ++i) {
    env.clock_.advance(std::chrono::microseconds(1));
    deliver(copy(g, "hello"));
  }
  // The 10,001st insertion pruned at once.
  EXPECT_EQ(mesh.TEST_seen_window().size(), 10'000u);
  EXPECT_FALSE(mesh.TEST_seen_window().contains(display_message_id(first.id)));
  // Entries 300 s old go at the next pruning.
  env.clock_.advance(std::chrono::seconds(300));
  mesh.prune_group_buffers();
  EXPECT_TRUE(mesh.TEST_seen_window().empty());
}

TEST_F(GroupPendingTest, ForgettingReachesTheDeduplicatorOnlyForMessageIds) {
  const std::string id = display_message_id(new_message_id());
  mesh.forget_group_message_id(id);
  mesh.forget_group_message_id("not-a-message-id");
  EXPECT_EQ(env.forgotten, std::vector<std::string>{id});
}

}  // namespace group_pending_test
}  // namespace
}  // namespace brenvik::testing
