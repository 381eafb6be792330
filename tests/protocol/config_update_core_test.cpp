// A configuration update made while messages are on their way leaves each
// of them ending in exactly one true report. The acknowledgement waits and
// the scheduled retries carry over the update: emptied, a message whose
// frame was lost (or that no transport took) would have neither a wait to
// time out nor a retry to fall due. It would go again only with a flush, at
// its peer's next frame or rediscovery, so one to a peer that stays
// reachable but silent would sit unsent until its outbox lifetime failed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace config_update_core_test {

using namespace std::chrono_literals;

constexpr uint64_t kLifetimeMs = 600'000;

ProtocolConfig short_lived_config() {
  ProtocolConfig c = plaintext_config();
  c.retry.max_retries = 3;
  c.retry.outbox_max_lifetime_ms = kLifetimeMs;
  return c;
}

struct Update {
  const char* what;
  std::function<Result<void, ProtocolError>(ProtocolCore&)> apply;
};

const Update kUpdates[] = {
    {"the acknowledgement settings, unchanged",
     [](ProtocolCore& core) {
       const AckConfig ack = core.config().ack;
       return core.update_ack_config(ack.default_timeout_ms, ack.max_pending_acks);
     }},
    {"a shorter acknowledgement wait",
     [](ProtocolCore& core) { return core.update_ack_config(5'000, 500); }},
    {"the retry settings",
     [](ProtocolCore& core) {
       RetryConfig retry = core.config().retry;
       retry.initial_delay_ms = 500;
       return core.update_retry_config(retry);
     }},
};

class ConfigUpdateInFlight : public CoreFixture {
 protected:
  void SetUp() override {
    make_core(short_lived_config());
    link = add_transport(TransportType::Internet);
    start();
  }
  MessageId send() {
    auto id = core->send_message("bob", "on its way", SendOptions{});
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : MessageId{};
  }
  std::vector<std::string> reports(const MessageId& id) const {
    return delivery_reports(events, id);
  }
  // The final reports about `id`: deliveries and failures.
  std::vector<std::string> finals(const MessageId& id) const {
    std::vector<std::string> out = reports(id);
    std::erase_if(out, [](const std::string& r) { return r == "sent" || r == "deferred"; });
    return out;
  }
  size_t copies_sent(const MessageId& id) const {
    return size_t(std::count_if(link->sent.begin(), link->sent.end(),
                                [&](const Message& m) { return m.id == id; }));
  }
  void acknowledge(const MessageId& id) {
    MessageBuilder ack("bob", core->local_user_id(), "com.example.chat");
    ack.with_metadata("ack_for", display_message_id(id));
    ProtocolCoreTestAccess::acknowledge(*core, std::move(ack).build(clock));
  }
  void tick_for(std::chrono::seconds span) {
    for (auto t = 0s; t < span; t += 1s) {
      clock.advance(1s);
      ASSERT_TRUE(core->process_tick().ok());
    }
  }
  bool held(const MessageId& id) const {
    return ProtocolCoreTestAccess::outbox(*core).find(id) != nullptr;
  }

  std::shared_ptr<FakeTransport> link;
};

// With both delays at their largest, a message whose acknowledgement wait
// ran out is not resent; its timed-out wait is kept 300 s from the send for
// a late acknowledgement, and the message ends with "Outbox lifetime
// exceeded" at the later of its lifetime and the end of that wait, as the
// header says.
TEST_F(ConfigUpdateInFlight, AnEndlessScheduleEndsWhenItsLifetimeAndItsKeptWaitHaveRun) {
  RetryConfig retry = core->config().retry;
  retry.initial_delay_ms = retry.max_delay_ms = UINT64_MAX;
  retry.outbox_max_lifetime_ms = 20'000;
  ASSERT_TRUE(core->update_retry_config(retry).ok());
  const MessageId id = send();
  const auto timeout = std::chrono::seconds(core->config().ack.default_timeout_ms / 1000);
  tick_for(timeout + 1s);
  EXPECT_EQ(events_of<event::MessageRetrying>().size(), 1u) << "the wait ran out once";
  tick_for(300s - timeout - 1s - 2s);
  EXPECT_TRUE(finals(id).empty()) << "past its lifetime, but its wait is still kept";
  tick_for(4s);
  EXPECT_EQ(finals(id), (std::vector<std::string>{"failed: Outbox lifetime exceeded"}));
  EXPECT_EQ(copies_sent(id), 1u) << "never resent";
}

TEST_F(ConfigUpdateInFlight, AcknowledgedMessageIsDeliveredOnce) {
  for (const Update& u : kUpdates) {
    SCOPED_TRACE(u.what);
    const MessageId id = send();
    clock.advance(2s);
    ASSERT_TRUE(u.apply(*core).ok());
    acknowledge(id);
    EXPECT_EQ(reports(id), (std::vector<std::string>{"sent", "delivered"}));
    EXPECT_FALSE(held(id));
    tick_for(std::chrono::seconds(kLifetimeMs / 1000 + 60));
    EXPECT_EQ(finals(id), (std::vector<std::string>{"delivered"})) << "no report after the end";
  }
}

// The frame is lost on its way while bob stays reachable: the message is
// sent again when its wait runs out, and the acknowledgement of the copy
// ends it.
TEST_F(ConfigUpdateInFlight, LostFrameIsSentAgainAndDeliveredOnce) {
  for (const Update& u : kUpdates) {
    SCOPED_TRACE(u.what);
    const MessageId id = send();
    clock.advance(2s);
    ASSERT_TRUE(u.apply(*core).ok());
    for (int s = 0; s < 30 && copies_sent(id) == 1; ++s) tick_for(1s);
    EXPECT_EQ(copies_sent(id), 2u) << "the lost frame is sent again";
    acknowledge(id);
    EXPECT_EQ(finals(id), (std::vector<std::string>{"delivered"}));
    EXPECT_FALSE(held(id));
  }
}

// Bob never answers: the resends run out and the message fails once, for
// that reason, long before its outbox lifetime.
TEST_F(ConfigUpdateInFlight, UnansweredMessageFailsOnceWhenItsRetriesRunOut) {
  for (const Update& u : kUpdates) {
    SCOPED_TRACE(u.what);
    const MessageId id = send();
    clock.advance(2s);
    ASSERT_TRUE(u.apply(*core).ok());
    tick_for(std::chrono::seconds(kLifetimeMs / 1000 + 60));
    EXPECT_EQ(copies_sent(id), 1u + short_lived_config().retry.max_retries);
    EXPECT_EQ(finals(id), (std::vector<std::string>{"failed: Max retries exceeded"}));
    EXPECT_FALSE(held(id));
  }
}

// No transport took the message; the link comes back without bob being
// rediscovered. Its retry, scheduled before the update, carries it.
TEST_F(ConfigUpdateInFlight, DeferredMessageLeavesWhenTheLinkComesBack) {
  for (const Update& u : kUpdates) {
    SCOPED_TRACE(u.what);
    link->refuse = TransportError::send_failed("link down");
    const MessageId id = send();
    ASSERT_EQ(reports(id), (std::vector<std::string>{"deferred"}));
    ASSERT_TRUE(u.apply(*core).ok());
    link->refuse.reset();
    for (int s = 0; s < 30 && copies_sent(id) == 0; ++s) tick_for(1s);
    EXPECT_EQ(copies_sent(id), 1u) << "the retry carried it";
    acknowledge(id);
    EXPECT_EQ(finals(id), (std::vector<std::string>{"delivered"}));
    EXPECT_FALSE(held(id));
  }
}

// A capacity below the waits in progress drops the oldest live wait; its
// message, lost on the way, is sent again all the same, off the retry queue.
TEST_F(ConfigUpdateInFlight, LoweredCapacityStillSendsAgainTheMessageWhoseWaitItDropped) {
  const MessageId older = send();
  clock.advance(1s);
  const MessageId newer = send();
  ASSERT_TRUE(core->update_ack_config(core->config().ack.default_timeout_ms, 1).ok());
  EXPECT_EQ(core->pending_ack_count(), 1u);
  tick_for(30s);
  for (const MessageId& id : {older, newer}) {
    EXPECT_GT(copies_sent(id), 1u) << "sent again";
    acknowledge(id);
    EXPECT_EQ(finals(id), (std::vector<std::string>{"delivered"}));
    EXPECT_FALSE(held(id));
  }
}

// A capacity lowered while a message's last copy is awaited: the wait the
// update drops keeps what remained of it. The acknowledgement within that
// time settles the message as it would have without the update; without
// one it fails when that time runs out, not at the update.
struct LastWaitCase {
  const char* name;
  bool lower;        // the update pushes the wait out of the table
  bool acknowledge;  // bob's acknowledgement of the last copy arrives
  const char* final_report;
};

TEST_F(ConfigUpdateInFlight, ADroppedLastWaitKeepsWhatRemainedOfIt) {
  const LastWaitCase cases[] = {
      {"no update, acknowledged", false, true, "delivered"},
      {"lowered, acknowledged", true, true, "delivered"},
      {"no update, unanswered", false, false, "failed: Max retries exceeded"},
      {"lowered, unanswered", true, false, "failed: Max retries exceeded"},
  };
  const uint32_t sends = 1 + short_lived_config().retry.max_retries;
  const uint64_t timeout_ms = core->config().ack.default_timeout_ms;
  const uint64_t capacity = core->config().ack.max_pending_acks;
  for (const LastWaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MessageId older = send();
    for (int s = 0; s < 600 && copies_sent(older) < sends; ++s) tick_for(1s);
    ASSERT_EQ(copies_sent(older), sends) << "the last copy is out; its wait runs";
    clock.advance(1s);
    const MessageId newer = send();  // a later wait, which the lowered table keeps
    if (c.lower) {
      ASSERT_TRUE(core->update_ack_config(timeout_ms, 1).ok());
      ASSERT_EQ(core->pending_ack_count(), 1u);
    }
    EXPECT_TRUE(finals(older).empty()) << "nothing is reported at the update";
    // 1 s went by since the last copy; 8 more leave 1 s of its wait.
    tick_for(8s);
    EXPECT_TRUE(finals(older).empty()) << "its wait has time left";
    if (c.acknowledge) acknowledge(older);
    tick_for(5s);
    EXPECT_EQ(finals(older), (std::vector<std::string>{c.final_report}));
    EXPECT_EQ(copies_sent(older), sends) << "no copy beyond the retries";
    EXPECT_FALSE(held(older));
    acknowledge(newer);
    ASSERT_TRUE(core->update_ack_config(timeout_ms, capacity).ok());
  }
}

// A copy that left ends in its acknowledgement or its time-out, also when
// a lowered capacity leaves the table full as the message's last copy goes
// out: that copy gets no wait in the table but one beside it. Failed as it
// left, the message would be reported lost while the copy may still
// arrive, and its acknowledgement would then settle nothing.
enum class Lowered { Never, BeforeTheFirstSend, OneCopyBeforeTheLast };

struct FullTableCase {
  const char* name;
  Lowered lowered;
  bool acknowledge;  // bob's acknowledgement of the last copy arrives
  const char* final_report;
};

TEST_F(ConfigUpdateInFlight, ALastCopySentIntoAFullTableEndsInItsAcknowledgementOrItsTimeOut) {
  const FullTableCase cases[] = {
      {"no update, acknowledged", Lowered::Never, true, "delivered"},
      {"lowered before the first send, acknowledged", Lowered::BeforeTheFirstSend, true,
       "delivered"},
      {"lowered one copy before the last, acknowledged", Lowered::OneCopyBeforeTheLast, true,
       "delivered"},
      {"lowered before the first send, unanswered", Lowered::BeforeTheFirstSend, false,
       "failed: Max retries exceeded"},
      {"lowered one copy before the last, unanswered", Lowered::OneCopyBeforeTheLast, false,
       "failed: Max retries exceeded"},
  };
  const uint32_t sends = 1 + short_lived_config().retry.max_retries;
  const uint64_t timeout_ms = core->config().ack.default_timeout_ms;
  const uint64_t capacity = core->config().ack.max_pending_acks;
  for (const FullTableCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One wait that outlives the message's whole schedule fills the table
    // lowered to 1, so no copy of the message finds room there.
    std::optional<MessageId> filler;
    auto fill_the_table = [&] {
      ASSERT_TRUE(core->update_ack_config(120'000, capacity).ok());
      filler = send();
      ASSERT_TRUE(core->update_ack_config(timeout_ms, 1).ok());
      ASSERT_EQ(core->pending_ack_count(), 1u);
    };
    if (c.lowered == Lowered::BeforeTheFirstSend) fill_the_table();
    const MessageId id = send();
    if (c.lowered == Lowered::OneCopyBeforeTheLast) {
      for (int s = 0; s < 600 && copies_sent(id) < sends - 1; ++s) tick_for(1s);
      ASSERT_EQ(copies_sent(id), sends - 1);
      clock.advance(1s);  // the filler's wait is the newer: the update keeps it
      fill_the_table();
    }
    if (HasFatalFailure()) return;
    for (int s = 0; s < 600 && copies_sent(id) < sends; ++s) tick_for(1s);
    ASSERT_EQ(copies_sent(id), sends) << "the last copy is out";
    EXPECT_TRUE(finals(id).empty()) << "nothing is reported as the last copy leaves";
    tick_for(2s);
    EXPECT_TRUE(finals(id).empty()) << "its wait has time left";
    if (c.acknowledge) acknowledge(id);
    tick_for(std::chrono::seconds(timeout_ms / 1000));
    EXPECT_EQ(finals(id), (std::vector<std::string>{c.final_report}));
    EXPECT_EQ(copies_sent(id), sends) << "no copy beyond the retries";
    EXPECT_FALSE(held(id));
    if (filler) acknowledge(*filler);
    ASSERT_TRUE(core->update_ack_config(timeout_ms, capacity).ok());
  }
}

}  // namespace config_update_core_test
}  // namespace brenvik::testing
