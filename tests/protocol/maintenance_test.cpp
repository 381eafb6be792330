// The maintenance pass on a manual clock: the order of its steps, the
// outbox lifetimes, and the tick going on past a failing step.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

#include "core_test_support.h"
#include "mls/mls_storage.h"
#include "persist_test_support.h"
#include "protocol/media/media_transfer.h"
#include "protocol/outbox/outbox_lifetimes.h"
#include "protocol/sessions/welcome_lifecycle.h"
#include "protocol_core_test_access.h"
#include "util/log.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;
using testing::CoreFixture;

constexpr int64_t kSec = 1'000'000'000;

// ------------------------------------------------------------ lifetimes

struct LifetimeCase {
  const char* name;
  uint64_t lifetime_ms;
  int64_t first_sent_ago_s;
  int64_t last_sent_ago_s;
  bool relay_pushed;
  bool ack_pending;
  bool expires;
};

class OutboxLifetimeTable : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(OutboxLifetimeTable, Decides) {
  const LifetimeCase& c = GetParam();
  const int64_t now = 1'700'000'000 * kSec;
  Outbox outbox;
  OutboxEntry e;
  e.message.id = MessageId{Uuid::random_v4().bytes};
  e.message.requires_ack = true;
  e.first_sent_at_ns = now - c.first_sent_ago_s * kSec;
  e.last_sent_at_ns = now - c.last_sent_ago_s * kSec;
  e.relay_pushed = c.relay_pushed;
  e.attempt_count = 3;
  outbox.restore_entry(e);
  auto out = expiring_outbox_entries(outbox, now, c.lifetime_ms,
                                     [&](const MessageId&) { return c.ack_pending; });
  ASSERT_EQ(out.size(), c.expires ? 1u : 0u);
  if (c.expires) {
    EXPECT_EQ(out[0].attempt_count, 3u);
    EXPECT_EQ(out[0].relay_pushed, c.relay_pushed);
  }
}

constexpr uint64_t kDayMs = 86'400'000;
constexpr int64_t kDay = 86'400;
INSTANTIATE_TEST_SUITE_P(
    Cases, OutboxLifetimeTable,
    ::testing::Values(
        // The relay's seven days end the entry whatever its acknowledgement.
        LifetimeCase{"relay_window_over_with_ack_pending", 30 * kDayMs, 7 * kDay, 60, true, true,
                     true},
        LifetimeCase{"relay_window_not_over", 30 * kDayMs, 7 * kDay - 1, 60, true, true, false},
        // Expired by L before its seven days: still dropped as relay-pushed.
        LifetimeCase{"relay_pushed_past_l", kDayMs, 3 * kDay, 2 * kDay, true, false, true},
        // An awaited acknowledgement survives both lifetime tests.
        LifetimeCase{"ack_pending_past_l", kDayMs, 2 * kDay, 2 * kDay, false, true, false},
        LifetimeCase{"ack_pending_past_4l", kDayMs, 5 * kDay, 60, false, true, false},
        // Recent last send, first send beyond 4 × L: the absolute lifetime.
        LifetimeCase{"first_sent_beyond_4l", kDayMs, 4 * kDay, 60, false, false, true},
        LifetimeCase{"first_sent_within_4l", kDayMs, 4 * kDay - 1, 60, false, false, false},
        // The cut-off itself has expired.
        LifetimeCase{"last_sent_exactly_l", kDayMs, kDay, kDay, false, false, true},
        LifetimeCase{"last_sent_just_under_l", kDayMs, kDay, kDay - 1, false, false, false},
        // 4 × 2^62 does not fit a signed 64-bit value and L itself is past
        // every representable cut-off: nothing expires and nothing wraps.
        LifetimeCase{"l_2_pow_62", uint64_t(1) << 62, 50 * 365 * kDay, 50 * 365 * kDay, false,
                     false, false},
        LifetimeCase{"l_max", std::numeric_limits<uint64_t>::max(), 50 * 365 * kDay,
                     50 * 365 * kDay, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutboxLifetimeCutoff, OutOfRangeCutoffsAreNone) {
  EXPECT_EQ(lifetime_cutoff_ns(10 * kSec, 1000), std::optional<int64_t>(9 * kSec));
  EXPECT_FALSE(lifetime_cutoff_ns(std::numeric_limits<int64_t>::min() + 5, 1).has_value());
  EXPECT_FALSE(lifetime_cutoff_ns(0, uint64_t(1) << 62).has_value());
}

TEST(OutboxLifetimeChunks, OnlyTheLatestSendAndTheAcknowledgementCount) {
  const int64_t now = 1'700'000'000 * kSec;
  Outbox outbox;
  auto add = [&](int64_t last_ago_s, bool requires_ack) {
    Message m;
    m.id = MessageId{Uuid::random_v4().bytes};
    m.requires_ack = requires_ack;
    m.content_type = ContentType::FileChunk;
    // First sent 100 days ago: chunks have no absolute lifetime.
    outbox.record_send(m, std::nullopt, 1, now - 100 * kDay * kSec);
    outbox.record_send(m, std::nullopt, 2, now - last_ago_s * kSec);
    return m.id;
  };
  const MessageId old_free = add(2 * kDay, false);
  (void)add(2 * kDay, true);  // awaited acknowledgement: stays
  (void)add(60, false);       // recent: stays
  auto out = expiring_chunk_entries(outbox, now, kDayMs, [](const MessageId&) { return true; });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], old_free);
}

// ------------------------------------------------------------ the pass

class MaintenanceTest : public CoreFixture {
 protected:
  void SetUp() override {
    ProtocolConfig c = testing::plaintext_config();
    c.retry.outbox_max_lifetime_ms = 3'600'000;           // L = 1 h
    c.retry.pending_message_max_lifetime_ms = 3'600'000;  // and for messages awaiting a session
    make_core(c);
    ble = add_transport(TransportType::Ble);
    start();
  }
  MessageId deferred_to(const std::string& peer) {
    ble->refuse = TransportError::send_failed("out of range");
    auto id = core->send_message(peer, "hi", SendOptions{});
    ble->refuse.reset();
    EXPECT_TRUE(id.ok());
    return id.ok() ? id.value() : MessageId{};
  }
  MessageId sent_to(const std::string& peer) {
    auto id = core->send_message(peer, "hi", SendOptions{});
    EXPECT_TRUE(id.ok());
    return id.ok() ? id.value() : MessageId{};
  }
  std::vector<event::MessageFailed> failures() const { return events_of<event::MessageFailed>(); }
  std::shared_ptr<testing::FakeTransport> ble;
};

TEST_F(MaintenanceTest, StepsRunInTheirOrder) {
  // A state in which the steps have work: a stale known peer (4), a
  // message that waited too long for a secure session (6), an expired
  // message (7), a park with nothing left in the outbox (8), an incoming
  // transfer that went stale (15), and a message whose acknowledgement wait
  // timed out long ago (19).
  core->on_neighbor_discovered("gone", std::nullopt);
  PrepareRequest waiting_for_session;
  waiting_for_session.recipient = "frank";
  waiting_for_session.content = "hi";
  waiting_for_session.source_event = "send_message_session_pending";
  ASSERT_TRUE(ProtocolCoreTestAccess::enqueue_session_pending(*core, waiting_for_session).ok());
  const MessageId expired = deferred_to("bob");
  const MessageId in_flight = sent_to("carol");
  ProtocolCoreTestAccess::park_unreachable_dm(*core, MessageId{Uuid::random_v4().bytes}, "erin", 0,
                                              true);
  auto chunks = ProtocolCoreTestAccess::file_transfers(*core)
                    .split_file("f-1", "a.bin", Bytes(3000, 7), uint64_t{1000})
                    .value();
  ASSERT_TRUE(
      ProtocolCoreTestAccess::file_transfers(*core).process_file_chunk("dave", chunks[0]).ok());
  clock.advance(2h);
  ASSERT_EQ(ProtocolCoreTestAccess::ack_manager(*core).check_timeouts().size(),
            1u);  // carol's wait marked
  events.clear();

  ScopedLogCapture logs(LogLevel::Debug);
  std::vector<std::pair<size_t, std::string>> timeline;  // (log lines before, event)
  core->add_observer([&](ProtocolEvent e) {
    if (auto f = e.get_if<event::MessageFailed>())
      timeline.emplace_back(logs.entries().size(), "MessageFailed " + f->reason);
  });
  ProtocolCoreTestAccess::impl(*core).run_maintenance();

  auto line_of = [&](std::string_view text) {
    auto entries = logs.entries();
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].message.find(text) != std::string::npos) return i;
    return entries.size() + 100;
  };
  const size_t stale_peers = line_of("Evicting stale known peers");
  const size_t stale_transfer = line_of("A transfer expired before its purpose was known");
  ASSERT_EQ(timeline.size(), 2u);
  EXPECT_EQ(timeline[0].second, "MessageFailed Pending session lifetime exceeded");
  EXPECT_EQ(timeline[1].second, "MessageFailed Outbox lifetime exceeded");
  EXPECT_LE(stale_peers + 1, timeline[0].first) << "stale peers (4) before session-pending (6)";
  EXPECT_LE(timeline[1].first, stale_transfer) << "outbox lifetimes (7) before transfers (15)";
  EXPECT_LT(stale_transfer, logs.entries().size());
  EXPECT_FALSE(ProtocolCoreTestAccess::session_pending(*core).deadline())
      << "nothing waits for a session any more";

  EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*core).contains(expired));
  EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*core).has_park("erin"));
  EXPECT_FALSE(ProtocolCoreTestAccess::mesh(*core).known_peers().contains("gone"));
  // The timed-out wait kept carol's message through the outbox steps and
  // was dropped only at the end of the pass.
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).contains(in_flight));
  EXPECT_FALSE(ProtocolCoreTestAccess::ack_manager(*core).is_pending(in_flight));
  // With the wait gone, the next pass lets the message go.
  ProtocolCoreTestAccess::impl(*core).run_maintenance();
  EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*core).contains(in_flight));
}

// Step 16 on its own: a record of an incoming transfer that the
// file-transfer manager no longer holds (so step 15 never sees it) is
// forgotten once it is more than 300 s old, silently.
TEST_F(MaintenanceTest, IncomingRecordsOutliveTheirTransferByFiveMinutesAtMost) {
  auto first_chunk = [&](const std::string& file_id) {
    auto chunks = ProtocolCoreTestAccess::file_transfers(*core)
                      .split_file(file_id, "a.bin", Bytes(3000, 7), uint64_t{1000})
                      .value();
    MessageBuilder b("dave", "alice", "com.example.chat");
    Message m = std::move(b).build(clock);
    m.binary_content = chunks[0].encode_binary();
    ASSERT_EQ(ProtocolCoreTestAccess::receive_media_chunk(*core, m, TransportType::Ble),
              MediaChunkOutcome::Consumed);
    ASSERT_TRUE(ProtocolCoreTestAccess::media(*core).has_inbound(file_id));
    (void)ProtocolCoreTestAccess::file_transfers(*core).cancel_transfer(file_id);
  };
  first_chunk("f-early");
  clock.advance(1s);
  first_chunk("f-late");
  events.clear();
  ScopedLogCapture logs(LogLevel::Debug);

  // (seconds since f-early's chunk, f-early kept, f-late kept)
  const std::vector<std::tuple<int, bool, bool>> steps = {
      {300, true, true}, {301, false, true}, {302, false, false}};
  int at = 1;
  for (const auto& [secs, early, late] : steps) {
    clock.advance(std::chrono::seconds(secs - at));
    at = secs;
    ProtocolCoreTestAccess::impl(*core).run_maintenance();
    EXPECT_EQ(ProtocolCoreTestAccess::media(*core).has_inbound("f-early"), early) << secs << " s";
    EXPECT_EQ(ProtocolCoreTestAccess::media(*core).has_inbound("f-late"), late) << secs << " s";
  }
  EXPECT_TRUE(events_of<event::FileReceiveFailed>().empty()) << "nothing is reported";
  for (const auto& e : logs.entries())
    EXPECT_EQ(e.message.find("A transfer expired"), std::string::npos) << "step 15 saw nothing";
}

TEST_F(MaintenanceTest, AParkStaysWhileTheOutboxHoldsAMessageToIt) {
  const MessageId waiting = deferred_to("bob");
  ProtocolCoreTestAccess::park_unreachable_dm(*core, waiting, "bob", 1, true);
  ProtocolCoreTestAccess::park_unreachable_dm(*core, MessageId{Uuid::random_v4().bytes}, "erin", 0,
                                              true);
  ProtocolCoreTestAccess::impl(*core).run_maintenance();
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).has_park("bob"));
  EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*core).has_park("erin"));
}

TEST_F(MaintenanceTest, RelayPushedMessagesExpireSilently) {
  const MessageId pushed = sent_to("bob");
  ProtocolCoreTestAccess::delivery(*core).mark_relay_pushed(pushed);
  ASSERT_TRUE(ProtocolCoreTestAccess::ack_manager(*core).is_pending(pushed));
  clock.advance(std::chrono::seconds(kRelayRedeliveryWindowSecs));
  ScopedLogCapture logs(LogLevel::Debug);
  ProtocolCoreTestAccess::impl(*core).run_maintenance();
  EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*core).contains(pushed));
  EXPECT_TRUE(failures().empty());
  size_t silent = 0;
  for (const auto& e : logs.entries())
    silent += e.message.find("Relay-pushed DM reached its redelivery window") != std::string::npos;
  EXPECT_EQ(silent, 1u);
}

TEST_F(MaintenanceTest, ARecentConnectionRequestReportsItsFailureAfterTheMessage) {
  const MessageId recent = deferred_to("bob");
  ProtocolCoreTestAccess::delivery(*core).record_connection_request(recent, "bob");
  clock.advance(1h);  // exactly L since the send, 3600 s since the request
  ProtocolCoreTestAccess::impl(*core).run_maintenance();
  EXPECT_EQ(failures().size(), 1u);
  EXPECT_TRUE(events_of<event::ConnectionRequestUndeliverable>().empty())
      << "a request older than 1800 s is no longer reported";

  ProtocolConfig c = testing::plaintext_config();
  c.retry.outbox_max_lifetime_ms = 1'000'000;  // L = 1000 s
  make_core(c);
  ble = add_transport(TransportType::Ble);
  start();
  const MessageId fresh = deferred_to("carol");
  ProtocolCoreTestAccess::delivery(*core).record_connection_request(fresh, "carol");
  clock.advance(1000s);
  events.clear();
  ProtocolCoreTestAccess::impl(*core).run_maintenance();
  ASSERT_EQ(events.size(), 2u);
  auto failed = events[0].get_if<event::MessageFailed>();
  auto undeliverable = events[1].get_if<event::ConnectionRequestUndeliverable>();
  ASSERT_TRUE(failed && undeliverable);
  EXPECT_EQ(failed->reason, "Outbox lifetime exceeded");
  EXPECT_EQ(undeliverable->recipient, "carol");
  EXPECT_EQ(undeliverable->reason, "outbox_lifetime_exceeded");
}

TEST_F(MaintenanceTest, AFullAcknowledgementTableIsNoTickErrorAndEveryStepRuns) {
  // The retry pass resends a message that cannot start its wait in the full
  // table: that is the device's own condition, not the host's. The message
  // keeps a schedule on the retry queue, and every later step runs.
  ProtocolConfig c = testing::plaintext_config();
  c.ack.max_pending_acks = 1;
  make_core(c);
  ble = add_transport(TransportType::Ble);
  start();
  core->on_neighbor_discovered("gone", std::nullopt);
  (void)sent_to("bob");                          // holds the only wait
  const MessageId carol = deferred_to("carol");  // waits in the retry queue
  clock.advance(1801s);
  events.clear();

  auto r = core->process_tick();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The acknowledgement time-outs and the maintenance pass ran.
  EXPECT_FALSE(events_of<event::MessageRetrying>().empty());
  EXPECT_FALSE(ProtocolCoreTestAccess::mesh(*core).known_peers().contains("gone"));
  // Carol's message went out without a wait and is timed by the queue.
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).contains(carol));
  EXPECT_GE(ProtocolCoreTestAccess::retry_queue(*core).size(), 1u);
}

// A step that fails does not starve the ones after it. The Welcome to erin
// waits for a confirmation that is due now, and the store refuses every
// lifecycle write, so the Welcome time-out step fails on this tick (and on
// any later one that meets it). In the same tick bob's acknowledgement wait
// still times out, the media pump still refills dave's window, and the
// maintenance pass still expires what waited an hour for carol's session;
// the tick reports the step's error.
TEST(TickSteps, AFailingStepLeavesTheLaterStepsRunning) {
  ManualClock clock(1'700'000'000 * kSec);
  ProtocolConfig c = testing::plaintext_config();
  c.retry.pending_message_max_lifetime_ms = 3'600'000;
  auto made = ProtocolCore::create(c, clock);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::unique_ptr<ProtocolCore> core = std::move(made).value();
  std::vector<ProtocolEvent> events;
  core->add_observer([&events](ProtocolEvent e) { events.push_back(std::move(e)); });
  auto state = std::make_shared<testing::FaultyStateStore>();
  ASSERT_TRUE(core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), state).ok());
  auto ble =
      std::make_shared<testing::FakeTransport>(TransportType::Ble, TransportStatus::Available);
  core->register_transport(TransportType::Ble, ble);
  ASSERT_TRUE(core->start().ok());

  // bob: a message in its acknowledgement wait.
  auto bob = core->send_message("bob", "hi", SendOptions{});
  ASSERT_TRUE(bob.ok());
  // dave: three chunks, two in flight; the first is acknowledged, so the
  // pump has room for the third.
  auto file = core->send_media("dave", Bytes(10'000, 7), "note.bin", ContentType::File, {});
  ASSERT_TRUE(file.ok()) << file.error().message();
  std::vector<Message> chunks;
  for (const Message& m : ble->sent)
    if (m.content_type == ContentType::FileChunk) chunks.push_back(m);
  ASSERT_EQ(chunks.size(), 2u);
  MessageBuilder ack(chunks[0].recipient, "dave", "com.example.chat");
  ack.with_metadata("ack_for", display_message_id(chunks[0].id));
  ProtocolCoreTestAccess::acknowledge(*core, std::move(ack).build(clock));
  const size_t sent_before = ble->sent.size();
  // carol: a message that has waited two hours for a session.
  PendingMessage waiting;
  waiting.content = "waited";
  waiting.message_id = new_message_id();
  waiting.queued_at = UnixTime{clock.wall_unix_ns() / kSec - 7200, 0};
  (void)ProtocolCoreTestAccess::session_pending(*core).enqueue(
      "carol", std::move(waiting), c.retry.pending_message_max_lifetime_ms);
  // erin: a Welcome whose confirmation time-out comes on this tick.
  clock.advance(11s);
  const UnixTime now{clock.wall_unix_ns() / kSec, 0};
  WelcomeLifecycleRecord welcome;
  welcome.peer_id = "erin";
  welcome.group_id = "g";
  welcome.state = WelcomeLifecycleState::SendAttempted;
  welcome.attempt = 1;
  welcome.next_retry_at = now;
  welcome.created_at = now;
  welcome.expires_at = UnixTime{now.seconds + 300, 0};
  ProtocolCoreTestAccess::sessions(*core).restore_lifecycles({{"erin", welcome}});
  state->store_error["welcome_lifecycles"] =
      testing::storage_error(StateStorageError::Kind::Store, "disk full");
  events.clear();

  EXPECT_FALSE(core->process_tick().ok()) << "the failed step is reported";
  bool retried_bob = false, expired = false;
  for (const auto& e : events) {
    if (const auto* r = e.get_if<event::MessageRetrying>())
      retried_bob |= r->message_id == display_message_id(*bob);
    if (const auto* f = e.get_if<event::MessageFailed>())
      expired |= f->reason == "Pending session lifetime exceeded";
  }
  EXPECT_TRUE(retried_bob) << "the acknowledgement time-outs ran";
  bool third_chunk = false;
  for (size_t i = sent_before; i < ble->sent.size(); ++i)
    if (ble->sent[i].content_type == ContentType::FileChunk)
      third_chunk |= decode_file_chunk(*ble->sent[i].binary_content).value().chunk_index == 2;
  EXPECT_TRUE(third_chunk) << "the media pump ran";
  EXPECT_TRUE(expired) << "the maintenance pass ran";
}

// ------------------------------------------------------------ metrics

class RecordingSink final : public TelemetrySink {
 public:
  void record(TelemetryInput input) override { records.push_back(std::move(input)); }
  bool observe(const ProtocolEvent&) override { return true; }
  template <typename T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& r : records)
      if (auto p = std::get_if<T>(&r)) out.push_back(*p);
    return out;
  }
  std::vector<TelemetryInput> records;
};

class RecordingFlush final : public TelemetryFlush {
 public:
  void request_flush(uint8_t mask) override { masks.push_back(mask); }
  std::vector<uint8_t> masks;
};

class MetricsTest : public CoreFixture {
 protected:
  void SetUp() override {
    make_core();
    ble = add_transport(TransportType::Ble);
    start();
  }
  void attach(std::optional<Nanos> interval = std::nullopt) {
    tap = std::make_shared<TelemetryTap>();
    tap->sink = sink;
    tap->snapshot_interval = interval;
    core->attach_metrics_recorder(tap, flush);
  }
  using Changed = telemetry_input::TransportStateChanged;
  using Device = telemetry_input::DeviceCapabilityChanged;
  using Snapshot = telemetry_input::MetricsSnapshot;

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingFlush> flush = std::make_shared<RecordingFlush>();
  std::shared_ptr<TelemetryTap> tap;
  std::shared_ptr<testing::FakeTransport> ble;
};

TEST_F(MetricsTest, TransportChangesAreRecordedOnceAndInternetAskesForAFlush) {
  attach();
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_TRUE(sink->records.empty()) << "the baseline is what was there at attachment";

  ble->set_status(TransportStatus::Connecting);
  ASSERT_TRUE(core->process_tick().ok());
  ASSERT_TRUE(core->process_tick().ok());
  auto changes = sink->of<Changed>();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].transport, TransportType::Ble);
  EXPECT_EQ(changes[0].previous, TransportStatus::Available);
  EXPECT_EQ(changes[0].current, TransportStatus::Connecting);
  EXPECT_EQ(ProtocolCoreTestAccess::mesh(*core).known_peers().size(), 0u);

  // A new transport reporting Unavailable is no change; BLE coming back
  // asks for no flush, the internet relay does.
  auto internet = add_transport(TransportType::Internet, TransportStatus::Unavailable);
  ble->set_status(TransportStatus::Available);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(sink->of<Changed>().size(), 2u);
  EXPECT_TRUE(flush->masks.empty());
  internet->set_status(TransportStatus::Available);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(sink->of<Changed>().size(), 3u);
  EXPECT_EQ(flush->masks, std::vector<uint8_t>{kFlushOnInternetAvailable});

  // Switched off through the shared flag: nothing is recorded or learned.
  tap->enabled->store(false);
  ble->set_status(TransportStatus::Error);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(sink->of<Changed>().size(), 3u);
  EXPECT_EQ(ProtocolCoreTestAccess::metrics(*core).reported_statuses().at(TransportType::Ble),
            TransportStatus::Available);
}

// Each routing step of a send reaches the sink while telemetry is attached
// and enabled; the score breakdown only when the pipe keeps it.
TEST_F(MetricsTest, SendsHandTheirRoutingDecisionsToTheSink) {
  using Decision = telemetry_input::RoutingDecision;
  auto send = [&] {
    Message m = MessageBuilder("alice", "bob", "com.example.chat").build(clock);
    ASSERT_TRUE(ProtocolCoreTestAccess::transports(*core).send(m).ok());
  };
  send();
  EXPECT_TRUE(sink->records.empty()) << "nothing before the pipe is attached";

  attach();
  send();
  auto decisions = sink->of<Decision>();
  ASSERT_EQ(decisions.size(), 2u) << "scored and selected; BLE was already the transport";
  EXPECT_EQ(decisions[0].phase, 0);
  EXPECT_EQ(decisions[0].from, TransportType::Ble);
  EXPECT_EQ(decisions[0].to, std::nullopt);
  EXPECT_EQ(decisions[0].reason, 255);
  EXPECT_TRUE(decisions[0].scores.empty());
  EXPECT_EQ(decisions[1].phase, 1);
  EXPECT_EQ(decisions[1].to, TransportType::Ble);
  EXPECT_EQ(decisions[1].reason, 1) << "primary selected";
  EXPECT_TRUE(decisions[1].score.has_value());
  EXPECT_EQ(decisions[1].time_ms, uint64_t(clock.wall_unix_ms()));

  // A pipe that keeps the breakdown gets one score per available transport.
  core->detach_metrics_recorder();
  sink->records.clear();
  send();
  EXPECT_TRUE(sink->records.empty()) << "detached";
  tap = std::make_shared<TelemetryTap>();
  tap->sink = sink;
  tap->routing_scores = true;
  core->attach_metrics_recorder(tap, flush);
  send();
  decisions = sink->of<Decision>();
  ASSERT_FALSE(decisions.empty());
  ASSERT_EQ(decisions[0].scores.size(), 1u);
  EXPECT_EQ(decisions[0].scores[0].first, TransportType::Ble);

  sink->records.clear();
  tap->enabled->store(false);
  send();
  EXPECT_TRUE(sink->records.empty()) << "switched off";
}

TEST(MetricsReporterDevice, MasksAreSevenFirstThenOnlyWhatChanged) {
  auto sink = std::make_shared<RecordingSink>();
  auto tap = std::make_shared<TelemetryTap>();
  tap->sink = sink;
  MetricsReporter reporter;
  reporter.attach(tap, nullptr, TransportStatusSnapshot{}, std::nullopt);
  struct Step {
    DeviceState device;
    uint8_t mask;
  };
  const Step steps[] = {
      {{false, 0, false, false}, kDeviceFirstReport},
      {{false, 50, false, false}, 0},  // unknown either way: the level is not compared
      {{false, 50, true, false}, kDeviceChargingChanged},
      {{false, 50, false, true}, kDeviceChargingChanged | kDeviceRelayingChanged},
      {{true, 50, false, true}, kDeviceBatteryChanged},
      {{true, 49, false, true}, kDeviceBatteryChanged},
  };
  MetricsReading r;
  for (const Step& s : steps) {
    sink->records.clear();
    r.device = s.device;
    reporter.report(r);
    auto d = sink->of<telemetry_input::DeviceCapabilityChanged>();
    if (s.mask == 0) {
      EXPECT_TRUE(d.empty());
      continue;
    }
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].change_mask, s.mask);
    EXPECT_EQ(d[0].state, s.device);
  }
  reporter.detach();
  sink->records.clear();
  r.device.charging = true;
  reporter.report(r);
  EXPECT_TRUE(sink->records.empty()) << "detached: nothing";
}

TEST_F(MetricsTest, SnapshotsFollowTheIntervalAndTheTransportRank) {
  add_transport(TransportType::WifiDirect);
  add_transport(TransportType::Internet);
  attach(60s);
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(core->process_tick().ok());
    clock.advance(1s);
  }
  auto snaps = sink->of<Snapshot>();
  ASSERT_EQ(snaps.size(), 2u) << "one at the first tick, one 60 ticks later";
  ASSERT_EQ(snaps[0].transports.size(), 3u);
  EXPECT_EQ(snaps[0].transports[0].first, TransportType::Internet);
  EXPECT_EQ(snaps[0].transports[1].first, TransportType::WifiDirect);
  EXPECT_EQ(snaps[0].transports[2].first, TransportType::Ble);
}

}  // namespace
}  // namespace brenvik
