// The session machinery alone, over an environment whose clock the test
// moves, whose storage is a map and whose transport fails on demand: the
// Welcome lifecycle table, the retry schedule and its exhaustion, presence
// re-arming, confirmation, and the Welcome stuck after a failed first store.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "protocol/sessions/session_machine.h"
#include "util/log.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;
using S = WelcomeLifecycleState;

// Storage as a map of categories, each a map of keys to bytes. Tests read and write data directly,
// either to check what the machine stored or to change it without the machine being told.
class MapStorage final : public ProtocolStateStorage {
 public:
  Result<void, StateStorageError> store(std::string_view c, std::string_view k,
                                        ByteView v) override {
    // Counts attempts, so a store that fails below is included.
    ++stores;
    // Counts down, so a value of 1 fails the next store only and later ones succeed. A failed
    // store leaves the data as it was.
    if (fail_stores > 0) {
      --fail_stores;
      return Err(StateStorageError{StateStorageError::Kind::Store, "Store failed"});
    }
    data[std::string(c)][std::string(k)] = Bytes(v.begin(), v.end());
    return {};
  }
  Result<std::optional<Bytes>, StateStorageError> load(std::string_view c,
                                                       std::string_view k) override {
    auto& cat = data[std::string(c)];
    auto it = cat.find(std::string(k));
    // A missing key is a successful load with no value, not an error.
    if (it == cat.end()) return std::optional<Bytes>{};
    return std::optional<Bytes>(it->second);
  }
  Result<void, StateStorageError> delete_(std::string_view c, std::string_view k) override {
    data[std::string(c)].erase(std::string(k));
    return {};
  }
  Result<std::vector<std::string>, StateStorageError> list_keys(std::string_view c) override {
    std::vector<std::string> out;
    for (const auto& [k, v] : data[std::string(c)]) out.push_back(k);
    return out;
  }
  std::map<std::string, std::map<std::string, Bytes>> data;
  int stores = 0;
  int fail_stores = 0;
};

// The machine's environment and the send path below it in one fake.
class FakeEnv final : public SessionEnv,
                      public ControlSender,
                      public DirectFrames,
                      public OutboxEntries {
 public:
  const Clock& clock() const override { return clk; }
  const RetryConfig& retry_config() const override { return retry; }
  bool mls_installed() const override { return true; }
  // The sessions set is the whole MLS state of this fake: a peer has a session exactly when its
  // name is in the set, so a test creates or ends one by inserting or erasing.
  Result<bool, ProtocolError> has_mls_session(const std::string& p) override {
    return sessions.contains(p);
  }
  Result<SessionPeerList, ProtocolError> list_mls_sessions() override {
    // The set is sorted, so the list comes out in name order. The probe tests compare the order of
    // peers and depend on this.
    return std::make_shared<const std::vector<std::string>>(sessions.begin(), sessions.end());
  }
  bool peer_key_package_held(const std::string&) override { return false; }
  std::vector<TransportType> available_transports() override { return carriers; }
  std::optional<TransportType> current_transport() override { return carrier_used; }
  Result<void, ProtocolError> send_direct(const Message& m) override {
    // Counted before the failure check, so refused attempts are included, while last_welcome is
    // set only when a send succeeds. Tests use the first to count tries and the second to see that
    // a Welcome got through.
    ++welcome_sends;
    if (fail_welcome)
      return Err(welcome_error ? *welcome_error
                               : ProtocolError::internal("link refused the frame"));
    last_welcome = m;
    return {};
  }
  void hand_to_neighbors(Message) override { ++hand_offs; }
  void record_peer_reachability(const std::string&, TransportType, bool, bool) override {}
  Result<MessageId, ProtocolError> send_control(const std::string& p, std::string content,
                                                MessagePriority) override {
    controls.emplace_back(p, content);
    return new_message_id();
  }
  void settle(const MessageId&) override {}
  void settle(const std::string&, std::string_view) override {}
  void flush(const std::string&, TransportType) override {}
  void neighbor_discovered(const std::string& p, TransportType) override {
    // Notes the time, then calls back into the machine so that the rediscovery re-arms the
    // Welcome. An entry in discovered is therefore the sign that a presence report was not
    // throttled.
    discovered.push_back(clk.wall_unix_ms());
    if (machine) machine->rearm_on_rediscovery(p);
  }
  size_t drop_pending_messages_for_peer(const std::string& p, std::string_view reason) override {
    // Emits a failure for an invented queued message, so the event stream shows at which point the
    // machine gave up the peer's waiting messages.
    events.push_back(event::MessageFailed{"queued-for-" + p, std::string(reason), 0});
    return 1;
  }
  void emit(ProtocolEvent e) override { events.push_back(std::move(e)); }
  // Nothing waits for a session here.
  bool session_pending_empty() override { return true; }
  std::vector<std::string> session_pending_peers() override { return {}; }
  void repush_key_package(const std::string&) override {}
  void session_released(const std::string& peer, bool changed) override {
    released.emplace_back(peer, changed);
  }
  void session_ready(const std::string& p, const std::string& group, bool by_peer) override {
    ready.emplace_back(p, group, by_peer);
  }

  // Copies the events of one type in the order they were emitted, so an index counts only events
  // of that type.
  template <typename T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const T* t = e.get_if<T>()) out.push_back(*t);
    return out;
  }

  ManualClock clk;
  RetryConfig retry;
  // The slot below points here without owning it, so a machine built over this environment must
  // not outlive it.
  MapStorage storage;
  // The slot the machine reads its storage from (not owning `storage`).
  std::shared_ptr<ProtocolStateStorage> storage_slot{std::shared_ptr<ProtocolStateStorage>(),
                                                     &storage};
  std::set<std::string> sessions;
  std::vector<TransportType> carriers{TransportType::Ble};
  std::optional<TransportType> carrier_used = TransportType::Ble;
  bool fail_welcome = false;
  std::optional<ProtocolError> welcome_error;  // how a failed send fails, when set
  int welcome_sends = 0;
  int hand_offs = 0;  // Welcomes handed to the neighbours after a failed send
  std::optional<Message> last_welcome;
  std::vector<std::pair<std::string, std::string>> controls;
  std::vector<int64_t> discovered;
  std::vector<ProtocolEvent> events;
  // Telemetry notes of sessions this device initiated: (peer, group, by peer).
  std::vector<std::tuple<std::string, std::string, bool>> ready;
  // Confirmation retries that succeeded: (peer, whether they confirmed now).
  std::vector<std::pair<std::string, bool>> released;
  // Stays null unless a test sets it, and neighbor_discovered then only records the time.
  SessionMachine* machine = nullptr;
};

Message welcome_message(const std::string& peer) {
  Message m;
  m.id = new_message_id();
  m.sender = "me";
  m.recipient = peer;
  m.content = "__MLS_WELCOME__{}";
  m.app_id = "demo.chat";
  m.timestamp = 1'700'000'000'000;
  return m;
}

class SessionMachineTest : public ::testing::Test {
 protected:
  SessionMachineTest() { env.machine = &sm; }
  // A failed ASSERT in this helper returns from the helper only, and the calling test runs on
  // without a usable record.
  void create(const std::string& peer = "bob") {
    ASSERT_TRUE(
        sm.create_welcome_lifecycle(peer, "session:x", welcome_message(peer), "welcome_created")
            .ok());
  }
  // Declared before the machine because the machine is built from it and must be destroyed first.
  // The same object fills all three places of the send path as well as the environment, so
  // everything the machine does ends up in one record.
  FakeEnv env;
  SessionMachine sm{env, {env, env, env}, env.storage_slot};
};

TEST_F(SessionMachineTest, EveryStateAgainstEveryTarget) {
  const S all[] = {S::Created, S::SendAttempted, S::Sent, S::Failed, S::Expired};
  // Of the 25 pairs, 5 are same-state, these 9 are legal and the other 11 must be refused. Expired
  // appears only as a target, so no transition leads out of it, and Sent can only go to Failed.
  const std::set<std::pair<S, S>> legal = {
      {S::Created, S::SendAttempted}, {S::Created, S::Expired}, {S::SendAttempted, S::Sent},
      {S::SendAttempted, S::Failed},  {S::Sent, S::Failed},     {S::Failed, S::Created},
      {S::Failed, S::SendAttempted},  {S::Failed, S::Sent},     {S::Failed, S::Expired}};
  create();
  for (S from : all) {
    for (S to : all) {
      WelcomeLifecycleRecord* rec = sm.TEST_lifecycle("bob");
      // The state is forced rather than reached by transitions, so each pair is tried whatever the
      // previous one did. The retry time is set along with it, so the check further down can tell
      // a target that clears it from one that keeps it.
      rec->state = from;
      rec->next_retry_at = UnixTime{1, 0};
      const int stores = env.storage.stores;
      auto r = sm.transition_welcome_lifecycle("bob", to, "test");
      const std::string label = std::string(welcome_lifecycle_state_name(from)) + " -> " +
                                std::string(welcome_lifecycle_state_name(to));
      if (from == to) {
        EXPECT_TRUE(r.ok()) << label;
        EXPECT_EQ(env.storage.stores, stores) << label << " stores nothing";
      } else if (legal.contains({from, to})) {
        ASSERT_TRUE(r.ok()) << label;
        EXPECT_EQ(rec->state, to);
        EXPECT_EQ(env.storage.stores, stores + 1) << label;
        // Sent and Expired have nothing left to retry, so entering them clears the retry time. The
        // other targets keep the one set above.
        EXPECT_EQ(rec->next_retry_at.has_value(), to != S::Sent && to != S::Expired) << label;
      } else {
        ASSERT_FALSE(r.ok()) << label;
        EXPECT_EQ(r.error().message(), "Illegal welcome lifecycle transition for bob: " + label);
        EXPECT_EQ(rec->state, from) << label << " leaves the record";
        EXPECT_EQ(env.storage.stores, stores) << label;
      }
    }
  }
  // A peer without a record gets an error. The transition does not create one.
  auto missing = sm.transition_welcome_lifecycle("carol", S::Sent, "test");
  EXPECT_EQ(missing.error().message(), "Missing welcome lifecycle for transition: carol");
}

TEST_F(SessionMachineTest, ActiveLifecyclesAreNotOverwrittenAndRecordsRoundTrip) {
  create();
  // Failed still counts as active because a retry may follow, so a second Welcome must not replace
  // it. Once the state is Sent, the create below is accepted and starts over at Created.
  sm.TEST_lifecycle("bob")->state = S::Failed;
  auto r = sm.create_welcome_lifecycle("bob", "session:x", welcome_message("bob"), "again");
  EXPECT_EQ(r.error().message(),
            "Refusing to overwrite active welcome lifecycle for bob in state Failed");
  sm.TEST_lifecycle("bob")->state = S::Sent;
  ASSERT_TRUE(sm.create_welcome_lifecycle("bob", "session:y", welcome_message("bob"), "x").ok());
  EXPECT_EQ(sm.lifecycle("bob")->state, S::Created);

  // A copy, so the values set below fill the optional fields for the round trip without touching
  // the machine's own record. The odd nanoseconds would show any loss of precision in the JSON.
  WelcomeLifecycleRecord rec = *sm.lifecycle("bob");
  rec.next_retry_at = UnixTime{1'700'000'000, 123'456'789};
  rec.last_reason_code = FailureReasonCode::Timeout;
  rec.last_transport_error = "send_confirmation_timed_out";
  rec.unreachable_parks = 3;
  const std::string json = welcome_lifecycle_to_json(rec);
  auto back = welcome_lifecycle_from_json(as_bytes(json));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, rec);
  // A search that may only match at position 0, which makes it a starts-with check. It pins the
  // names and the order of the first fields in the stored form.
  EXPECT_EQ(json.rfind("{\"peer_id\":\"bob\",\"group_id\":\"session:y\",\"state\":\"Created\"", 0),
            0u)
      << json;
  for (std::string_view bad : {"", "   ", "[]", "{\"peer_id\":\"bob\"}"})
    EXPECT_FALSE(welcome_lifecycle_from_json(as_bytes(bad)).ok()) << bad;
  EXPECT_EQ(session_state_to_json(StoredSessionState::Confirmed), "\"Confirmed\"");
  // The reader takes an object with the state as its key as well as the plain string that the
  // writer produces. State names are case-sensitive, so lower-case pending is refused.
  EXPECT_EQ(*session_state_from_json(as_bytes(std::string_view("{\"Pending\":null}"))),
            StoredSessionState::Pending);
  EXPECT_FALSE(session_state_from_json(as_bytes(std::string_view("\"pending\""))).ok());
}

TEST_F(SessionMachineTest, RetryDelaysDoubleWithinTheirJitterAndRepeatForTheSameInputs) {
  for (uint32_t attempt = 1; attempt <= 9; ++attempt) {
    // The delay doubles from one second and moves by up to 20 percent either way. Attempt 1 falls
    // between 800 and 1200 ms, and attempt 9, nominally 256,000 ms, between 204,800 and 307,200
    // ms.
    const double nominal = 1000.0 * double(1u << (attempt - 1));
    const uint64_t d = sm.welcome_retry_delay_ms("bob", attempt);
    EXPECT_GE(double(d), nominal * 0.8) << attempt;
    EXPECT_LT(double(d), nominal * 1.2) << attempt;
    EXPECT_EQ(sm.welcome_retry_delay_ms("bob", attempt), d) << "same peer, attempt and ms";
  }
  // Different milliseconds give different jitter somewhere in a short run.
  std::set<uint64_t> seen;
  // The jitter follows from the inputs and the current millisecond, so moving the clock is what
  // varies it. Two neighbouring milliseconds might still agree, so the test asks only for two
  // different values among twenty.
  for (int i = 0; i < 20; ++i) {
    seen.insert(sm.welcome_retry_delay_ms("bob", 5));
    env.clk.advance(1ms);
  }
  EXPECT_GT(seen.size(), 1u);
  env.retry.initial_delay_ms = 0;
  EXPECT_EQ(sm.welcome_retry_delay_ms("bob", 1), 1u) << "never below 1";
  env.retry.initial_delay_ms = 1000;
  // Doubling up to attempt 40 would give more than 500 trillion milliseconds. The configured
  // maximum has to hold it down, and the bound leaves room for the 20 percent of jitter on top.
  EXPECT_LE(sm.welcome_retry_delay_ms("bob", 40), uint64_t(env.retry.max_delay_ms * 1.2));
}

// Drives a Welcome whose every send fails through the tick's check until it
// stops; returns the times (s since start) of each attempt.
std::vector<int64_t> drive(FakeEnv& env, SessionMachine& sm, int64_t start_ms) {
  std::vector<int64_t> attempts;
  // The step limit keeps a Welcome that never expires from looping for ever: 2000 steps of 500 ms
  // cover 1000 seconds of test time. The record for bob must exist beforehand, and it is still
  // there once expired.
  for (int i = 0; i < 2000 && sm.lifecycle("bob")->state != S::Expired; ++i) {
    const int before = env.welcome_sends;
    EXPECT_TRUE(sm.check_welcome_confirm_timeouts().ok());
    // Times are milliseconds since start_ms, read at the tick that made the attempt, so they can
    // lie up to one 500 ms step after the moment the attempt was due.
    if (env.welcome_sends != before) attempts.push_back(env.clk.wall_unix_ms() - start_ms);
    env.clk.advance(500ms);
  }
  return attempts;
}

TEST_F(SessionMachineTest, WithDefaultsAnAttemptDueAfterTheLifetimeExpiresTheWelcomeUnsent) {
  env.fail_welcome = true;
  create();
  const int64_t start = env.clk.wall_unix_ms();
  ASSERT_TRUE(sm.transmit_welcome("bob", "welcome_initial_send").ok());
  std::vector<int64_t> attempts = drive(env, sm, start);
  // The first send was made directly above, before the driver began to watch, so its time of 0 is
  // added by hand.
  attempts.insert(attempts.begin(), 0);
  ASSERT_GE(attempts.size(), 8u);
  for (size_t i = 1; i < attempts.size(); ++i) {
    const double gap = double(attempts[i] - attempts[i - 1]);
    // Without jitter the attempts fall at 0, 1, 3, 7, 15, 31, 63, 127 and 255 seconds, and the
    // next would be due at 511, past the 300-second lifetime. With the longest delays the ninth
    // slips past it too, which is why the test expects eight or nine attempts.
    const double nominal = 1000.0 * double(1u << (i - 1));
    EXPECT_GE(gap, nominal * 0.8 - 1) << i;
    // An attempt may come late by one step of the driver, because the machine looks at its timers
    // only when it is ticked.
    EXPECT_LT(gap, nominal * 1.2 + 500) << i;
  }
  EXPECT_LT(attempts.back(), 300'000) << "nothing is sent after the lifetime";
  EXPECT_LT(attempts.size(), 10u);
  EXPECT_EQ(sm.lifecycle("bob")->state, S::Expired);
  auto expired = env.of<event::WelcomeSendExpired>();
  ASSERT_EQ(expired.size(), 1u);
  // The reason is the same as when the attempts themselves run out, although here it was the
  // lifetime that ended the Welcome.
  EXPECT_EQ(expired[0].reason_code, FailureReasonCode::RetryExhausted);
  EXPECT_EQ(env.of<event::SecureSessionFailed>().size(), 1u);
}

TEST_F(SessionMachineTest, TheTenthFailureExhaustsTheWelcomeInItsOrder) {
  env.fail_welcome = true;
  // Short delays let the attempts run out before the lifetime does. The nine gaps add up to about
  // 5 seconds (10 ms times 511) plus the rounding to ticks, far below 300 seconds.
  env.retry.initial_delay_ms = 10;
  create();
  ASSERT_TRUE(sm.transmit_welcome("bob", "welcome_initial_send").ok());
  (void)drive(env, sm, env.clk.wall_unix_ms());
  EXPECT_EQ(env.welcome_sends, 10);
  // Each refused copy also went to the mesh neighbours.
  EXPECT_EQ(env.hand_offs, 10);
  auto failed = env.of<event::WelcomeSendFailed>();
  ASSERT_EQ(failed.size(), 10u);
  // Stops before the last entry: the first nine failures each announce another try, and the tenth
  // is checked separately below.
  for (size_t i = 0; i + 1 < failed.size(); ++i) {
    EXPECT_TRUE(failed[i].retryable);
    EXPECT_EQ(failed[i].reason_code, FailureReasonCode::InternalError);
    EXPECT_EQ(failed[i].transport_error, "transport_send_failed");
    EXPECT_TRUE(failed[i].next_retry_at);
  }
  EXPECT_FALSE(failed.back().retryable);
  EXPECT_EQ(failed.back().reason_code, FailureReasonCode::RetryExhausted);
  EXPECT_FALSE(failed.back().next_retry_at);
  // The tail of the event stream, in order.
  std::vector<std::string> tail;
  // The subtraction needs at least four events. The ten failures asserted above guarantee them.
  for (size_t i = env.events.size() - 4; i < env.events.size(); ++i)
    tail.push_back(std::string(env.events[i].kind_name()));
  // MessageFailed comes from the fake's drop of waiting messages, so this order shows that they
  // are given up after the Welcome expires and before the session is reported as failed.
  EXPECT_EQ(tail, (std::vector<std::string>{"WelcomeSendFailed", "WelcomeSendExpired",
                                            "MessageFailed", "SecureSessionFailed"}));
  EXPECT_EQ(env.of<event::SecureSessionFailed>()[0].reason,
            "Welcome delivery failed: RETRY_EXHAUSTED");
  EXPECT_EQ(env.of<event::WelcomeSendAttempted>().size(), 10u);
}

// A Welcome whose peer no carrier reaches (it is away, or only neighbours
// might bring it) waits for the peer on the unreachable schedule, handed to
// the neighbours at every try, and fails nothing that waits for the
// session. It used to spend its ten attempts and five minutes and fail
// every text that waited, though the peer was back within the hour. A send
// the link refuses still runs out (TheTenthFailureExhaustsTheWelcome...).
TEST_F(SessionMachineTest, AWelcomeToAPeerNoCarrierReachesWaitsForItInsteadOfRunningOut) {
  env.fail_welcome = true;
  // The kind of error selects the schedule. With the fake's default internal error the same
  // Welcome would use up its ten attempts.
  env.welcome_error = ProtocolError::transport(
      TransportError::peer_not_reachable("BLE: no connected peer for recipient bob"));
  create();
  const int64_t start = env.clk.wall_unix_ms();
  ASSERT_TRUE(sm.transmit_welcome("bob", "welcome_initial_send").ok());
  std::vector<int64_t> tries{0};  // seconds from the first
  // 1440 ticks of five seconds make two hours, many times the five-minute lifetime that ends a
  // Welcome whose sends are refused.
  for (int i = 0; i < 2 * 3600 / 5; ++i) {
    env.clk.advance(5s);
    const int before = env.welcome_sends;
    ASSERT_TRUE(sm.check_welcome_confirm_timeouts().ok());
    if (env.welcome_sends != before) tries.push_back((env.clk.wall_unix_ms() - start) / 1000);
  }
  EXPECT_NE(sm.lifecycle("bob")->state, S::Expired);
  EXPECT_TRUE(env.of<event::MessageFailed>().empty());
  EXPECT_TRUE(env.of<event::SecureSessionFailed>().empty());
  EXPECT_TRUE(env.of<event::WelcomeSendExpired>().empty());
  EXPECT_EQ(env.hand_offs, env.welcome_sends) << "every try goes to the neighbours";
  ASSERT_GE(tries.size(), 12u);
  for (size_t i = 1; i < tries.size(); ++i) {
    // The nominal gaps are 15, 30, 60, 120, 240 and 480 seconds, then 600 for each later one,
    // since 15 shifted by 6 is 960 and gets capped. Limiting the shift keeps it in range however
    // many tries there are. A try never comes early, and at most one five-second tick late.
    const int64_t nominal = std::min<int64_t>(int64_t(15) << std::min<size_t>(i - 1, 6), 600);
    EXPECT_GE(tries[i] - tries[i - 1], nominal) << i;
    EXPECT_LE(tries[i] - tries[i - 1], nominal + 5) << i;
  }
  // The peer in reach again: the next try hands the Welcome over.
  env.fail_welcome = false;
  // No wait is longer than 600 seconds, so this loop covers one full wait and is sure to reach the
  // next try.
  for (int i = 0; i < 600 / 5 && !env.last_welcome; ++i) {
    env.clk.advance(5s);
    ASSERT_TRUE(sm.check_welcome_confirm_timeouts().ok());
  }
  EXPECT_TRUE(env.last_welcome.has_value());
  // A send the transport took gives SendAttempted only. Sent needs a later confirmation.
  EXPECT_EQ(sm.lifecycle("bob")->state, S::SendAttempted);
}

TEST_F(SessionMachineTest, WithNoCarrierTheWelcomeIsParkedAndDoesNotExpire) {
  env.carriers.clear();
  create();
  // By now the lifetime given at creation has long passed. Having no carrier must be noticed
  // before the expiry, or the Welcome would end here without a single try.
  env.clk.advance(std::chrono::hours(1));
  ASSERT_TRUE(sm.transmit_welcome("bob", "welcome_retry").ok());
  const WelcomeLifecycleRecord* rec = sm.lifecycle("bob");
  EXPECT_EQ(rec->state, S::Created);
  // Parking costs no attempt. It sets the next look 15 seconds ahead and renews the lifetime, so
  // time spent without a carrier does not count against the Welcome.
  EXPECT_EQ(rec->attempt, 0u);
  const UnixTime now = utc_from_ns(env.clk.wall_unix_ns());
  EXPECT_EQ(rec->next_retry_at->seconds, now.seconds + 15);
  EXPECT_EQ(rec->expires_at.seconds, now.seconds + 300);
  EXPECT_EQ(env.welcome_sends, 0);
}

TEST_F(SessionMachineTest, OnlinePresenceReArmsOnItsThrottleAndAlwaysMakesTheProbeDue) {
  create();
  env.fail_welcome = false;
  ASSERT_TRUE(sm.transmit_welcome("bob", "welcome_initial_send").ok());
  // The Welcome left the device but the session was never confirmed.
  ASSERT_TRUE(sm.transition_welcome_lifecycle("bob", S::Sent, "transport_confirmed").ok());
  EXPECT_EQ(env.hand_offs, 0) << "a Welcome a transport took is not handed to the neighbours";
  const int64_t start = env.clk.wall_unix_ms();
  std::vector<int64_t> rearmed;
  // Times in seconds from the start. The report at 10 comes too soon after the re-arm at 0. The
  // one at 45 re-arms again, and so does the one at 130, 85 seconds later.
  for (int64_t at : {0, 10, 45, 130}) {
    env.clk.set_wall_unix_ns((start + at * 1000) * 1'000'000);
    env.discovered.clear();
    sm.make_probe_due_now("bob", false);
    // The probe is pushed 5 s out by a scan; the report makes it due again.
    sm.send_confirmation_probe("bob", "test");
    sm.handle_peer_presence("bob", true, std::nullopt, false);
    if (!env.discovered.empty()) rearmed.push_back(at);
    // This holds for the throttled report at 10 as well, because making the probe due does not
    // depend on the re-arm.
    EXPECT_EQ(sm.probe_due_at().at("bob").seconds, utc_from_ns(env.clk.wall_unix_ns()).seconds)
        << "probe due at once at " << at;
    // Puts the record back to Sent for the next report. Created cannot go to Sent, so this also
    // shows that a re-arm did not leave the Welcome waiting in Created.
    ASSERT_TRUE(sm.transition_welcome_lifecycle("bob", S::Sent, "transport_confirmed").ok());
  }
  EXPECT_EQ(rearmed, (std::vector<int64_t>{0, 45, 130}));
  // Each of the four reports is announced, while only the three that re-armed raise the count
  // below.
  EXPECT_EQ(env.of<event::PresenceUpdated>().size(), 4u);
  EXPECT_EQ(sm.TEST_presence_rearm_count("bob"), 3u);
}

TEST_F(SessionMachineTest, OfflinePresenceParksOnlyWithoutALocalRadio) {
  create();
  sm.TEST_lifecycle("bob")->state = S::Failed;
  // A pending retry gives the offline report something to cancel. Parking shows as this time being
  // cleared.
  sm.TEST_lifecycle("bob")->next_retry_at = UnixTime{5, 0};
  env.carriers = {TransportType::WifiDirect, TransportType::Internet};
  sm.handle_peer_presence("bob", false, std::nullopt, false);
  EXPECT_TRUE(sm.lifecycle("bob")->next_retry_at) << "Wi-Fi Direct may still reach the peer";
  env.carriers = {TransportType::Internet};
  // The last argument decides the source named in the event: true gives Reticulum, as the second
  // event shows.
  sm.handle_peer_presence("bob", false, std::nullopt, true);
  EXPECT_FALSE(sm.lifecycle("bob")->next_retry_at);
  EXPECT_EQ(sm.lifecycle("bob")->last_reason_code, FailureReasonCode::PeerUnreachable);
  auto p = env.of<event::PresenceUpdated>();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].source, PresenceSource::Reticulum);
  // A parked Welcome has no retry time but stays on the watch list, so the peer's return can still
  // be acted on until the record is too old.
  EXPECT_EQ(sm.welcome_watchlist_peers(), (std::vector<std::string>{"bob"}));
  env.clk.advance(std::chrono::hours(24 * 15));
  EXPECT_TRUE(sm.welcome_watchlist_peers().empty()) << "created more than 14 days ago";
}

TEST_F(SessionMachineTest, ConfirmationEndsTheWelcomeAndRespectsItsGates) {
  env.sessions = {"bob", "carol"};
  create("bob");
  // A Welcome that never left the device blocks probe evidence...
  auto blocked = sm.confirm_session("bob", trigger::kConfirmationAck);
  ASSERT_TRUE(blocked.ok());
  // Evidence that does not count yet is a successful call returning false, not an error.
  EXPECT_FALSE(*blocked);
  ASSERT_TRUE(sm.transmit_welcome("bob", "welcome_initial_send").ok());
  // ...which counts once it was handed off.
  auto confirmed = sm.confirm_session("bob", trigger::kConfirmationAck);
  ASSERT_TRUE(confirmed.ok());
  EXPECT_TRUE(*confirmed);
  // The peer's acknowledgement proves that the Welcome arrived, so the record moves from
  // SendAttempted to Sent although no transport reported it.
  EXPECT_EQ(sm.lifecycle("bob")->state, S::Sent);
  ASSERT_EQ(env.of<event::WelcomeSendSucceeded>().size(), 1u);
  auto est = env.of<event::SecureSessionEstablished>();
  ASSERT_EQ(est.size(), 1u);
  EXPECT_TRUE(est[0].is_session);
  EXPECT_TRUE(est[0].initiated_by_local);
  EXPECT_EQ(env.storage.data["session_states"]["bob"], to_bytes("\"Confirmed\""));
  // Only the call that changes the state returns true. A repeat returns false and raises no second
  // success event.
  EXPECT_FALSE(*sm.confirm_session("bob", trigger::kConfirmationAck)) << "already confirmed";
  EXPECT_EQ(env.of<event::WelcomeSendSucceeded>().size(), 1u);
  using Ready = std::tuple<std::string, std::string, bool>;
  EXPECT_EQ(env.ready, (std::vector<Ready>{{"bob", "session:x", true}}))
      << "the peer's acknowledgement made it ready, once";

  // A gated peer is confirmed only by a decrypt.
  ASSERT_TRUE(sm.put_both_create_gate("carol").ok());
  EXPECT_FALSE(*sm.confirm_session("carol", trigger::kConfirmationProbe));
  // The decrypt both confirms the peer and lifts the gate, in memory and in storage. A stored gate
  // left behind could block the peer again after a restart.
  EXPECT_TRUE(*sm.confirm_session("carol", trigger::kDecryptSuccess));
  EXPECT_FALSE(sm.in_both_create_gate("carol"));
  EXPECT_FALSE(env.storage.data["both_create_awaiting_decrypt"].contains("carol"));
  EXPECT_EQ(env.ready.size(), 1u) << "a decrypt's note is the receive path's, not the machine's";

  // A confirmed state without its MLS session is stale.
  env.sessions.erase("carol");
  // A second machine over the same storage stands for a restart: it did not take part in the
  // confirmation, so the stale state it has to remove is the one carol's confirmation left in
  // storage.
  SessionMachine fresh(env, {env, env, env}, env.storage_slot);
  auto stale = fresh.clear_stale_session_state("carol");
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(*stale);
  EXPECT_FALSE(env.storage.data["session_states"].contains("carol"));
}

TEST_F(SessionMachineTest, AWelcomeWhoseFirstStoreFailedIsSentByTheNextTick) {
  // Only the very next store fails, which is the one made by the creation below. The tick can then
  // store the record normally.
  env.storage.fail_stores = 1;
  auto r =
      sm.create_welcome_lifecycle("bob", "session:x", welcome_message("bob"), "welcome_created");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Failed to persist welcome lifecycle for bob: ", 0), 0u);
  // The error tells the caller that nothing was written, but the Welcome itself is kept in memory.
  // Without the record there would be nothing for the tick to send.
  ASSERT_NE(sm.lifecycle("bob"), nullptr) << "the record stays in the table";
  sm.schedule_after_failed_first_store("bob");
  ASSERT_TRUE(sm.check_welcome_confirm_timeouts().ok());
  EXPECT_EQ(env.welcome_sends, 1);
  EXPECT_EQ(sm.lifecycle("bob")->state, S::SendAttempted);
  EXPECT_TRUE(env.storage.data["welcome_lifecycles"].contains("bob")) << "stored again";
}

// ------------------------------------------------------------ probe scan
// A scan that can tell it would prune nothing and probe nobody stops after
// the stale-state checks. These tests move what it relies on and check that
// the next scan still does what a full one does.

std::vector<std::string> probed_peers(const FakeEnv& env) {
  std::vector<std::string> out;
  // Other control messages are passed over, and the order of sending is kept because the tests
  // compare it.
  for (const auto& [peer, content] : env.controls)
    if (content == "__MLS_CONFIRM_PROBE__") out.push_back(peer);
  return out;
}

std::set<std::string> due_peers(const SessionMachine& sm) {
  std::set<std::string> out;
  for (const auto& [peer, at] : sm.probe_due_at()) out.insert(peer);
  return out;
}

TEST(ProbeScanShortcut, EachChangeIsSeenByTheNextScan) {
  struct Case {
    std::string name;
    std::function<void(FakeEnv&, SessionMachine&)> change;
    std::vector<std::string> probed;  // by the scan after the change
    std::set<std::string> due;        // peers with a due time after it
  };
  // The state before each change: all three have sessions, were probed at 0 and are next due at 5
  // seconds. The scan at 3 seconds finds nothing to do, so advancing 2 more makes them due at
  // exactly the fifth second.
  const std::set<std::string> abc = {"a", "b", "c"};
  const std::vector<Case> cases = {
      {"nothing changed", [](FakeEnv&, SessionMachine&) {}, {}, abc},
      {"a due time brought forward",
       [](FakeEnv&, SessionMachine& sm) { sm.make_probe_due_now("b", false); },
       {"b"},
       abc},
      {"an entry removed",
       [](FakeEnv&, SessionMachine& sm) { sm.clear_confirmation_timers("c"); },
       {"c"},
       abc},
      {"all fall due in the same tick",
       [](FakeEnv& env, SessionMachine&) { env.clk.advance(2s); },
       {"a", "b", "c"},
       abc},
      {"one backed off while the others fall due",
       [](FakeEnv& env, SessionMachine& sm) {
         // The back-off moves a beyond the time the other two wait for, so it keeps a due time but
         // is left out of the scan that probes b and c.
         sm.backoff_unreachable_probe("a");
         env.clk.advance(2s);
       },
       {"b", "c"},
       abc},
      {"a new session",
       [](FakeEnv& env, SessionMachine&) { env.sessions.insert("d"); },
       {"d"},
       {"a", "b", "c", "d"}},
      {"a session gone",
       [](FakeEnv& env, SessionMachine&) { env.sessions.erase("b"); },
       {},
       {"a", "c"}},
      {"confirmed in storage",
       [](FakeEnv& env, SessionMachine&) {
         // Written straight to storage without telling the machine. The next scan still has to
         // notice it, drop the due time of a and send it nothing.
         env.storage.data["session_states"]["a"] = to_bytes("\"Confirmed\"");
       },
       {},
       {"b", "c"}},
      {"confirmed set restored",
       [](FakeEnv&, SessionMachine& sm) { sm.restore_confirmed({"c"}); },
       {},
       {"a", "b"}},
      {"probe sent from outside the scan, to a peer without a session",
       [](FakeEnv&, SessionMachine& sm) { sm.send_confirmation_probe("x", "transport_confirmed"); },
       {},
       abc},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    SessionMachine sm(env, {env, env, env}, env.storage_slot);
    env.sessions = abc;
    // No peer has a due time yet, and that counts as due at once, so this first scan probes all
    // three. For the same reason c is probed when its entry is removed.
    sm.session_confirmation_probe_scan("test");
    env.clk.advance(3s);
    sm.session_confirmation_probe_scan("test");
    ASSERT_EQ(probed_peers(env), (std::vector<std::string>{"a", "b", "c"})) << c.name;
    ASSERT_EQ(sm.TEST_idle_probe_scans(), 1u) << c.name << ": nothing was due 3 s later";
    c.change(env, sm);
    // Removes the probes sent so far, including the one the last case sends to x as its change.
    // That peer has no session, so the scan must also drop its due time, which is why only a, b
    // and c remain.
    env.controls.clear();
    sm.session_confirmation_probe_scan("test");
    EXPECT_EQ(probed_peers(env), c.probed) << c.name;
    EXPECT_EQ(due_peers(sm), c.due) << c.name;
  }
}

// Two machines take the same random steps; the second is made to do every
// step of every probe scan. They must probe the same peers in the same order
// and hold the same due times throughout.
TEST(ProbeScanShortcut, MatchesFullScansOverRandomSteps) {
  FakeEnv env_a, env_b;
  SessionMachine a(env_a, {env_a, env_a, env_a}, env_a.storage_slot),
      b(env_b, {env_b, env_b, env_b}, env_b.storage_slot);
  const std::vector<std::string> peers = {"p0", "p1", "p2", "p3", "p4", "p5"};
  // A fixed seed, so a failure comes back at the same step.
  std::mt19937 rng(31);
  auto both = [&](const std::function<void(FakeEnv&, SessionMachine&)>& f) {
    f(env_a, a);
    f(env_b, b);
  };
  for (int step = 0; step < 4000; ++step) {
    const std::string& peer = peers[rng() % peers.size()];
    const uint32_t op = rng() % 10;
    // Drawn once, outside the lambdas, so both machines act on the same value. Drawing inside them
    // would give each its own and the runs would drift apart.
    const uint32_t arg = rng();
    switch (op) {
      case 0:
      case 1:
        both([&](FakeEnv& e, SessionMachine&) {
          // Anything from 0 to 7999 ms, so that some steps stay below the five-second probe
          // interval and others pass it.
          e.clk.advance(std::chrono::milliseconds(arg % 8000));
        });
        break;
      case 2:
      case 3:
        // Applied to b only and before each of its scans, which forces the full scan there while a
        // stays free to stop early.
        b.TEST_forget_probe_scan();
        both([](FakeEnv&, SessionMachine& m) { m.session_confirmation_probe_scan("test"); });
        break;
      case 4:
        both([&](FakeEnv&, SessionMachine& m) { m.make_probe_due_now(peer, arg % 2 == 0); });
        break;
      case 5:
        both([&](FakeEnv&, SessionMachine& m) { m.backoff_unreachable_probe(peer); });
        break;
      case 6:
        both([&](FakeEnv&, SessionMachine& m) { m.clear_confirmation_timers(peer); });
        break;
      case 7:
        both([&](FakeEnv& e, SessionMachine&) {
          // Toggles the session: erase returns 0 when the peer had none, and it is then added.
          if (!e.sessions.erase(peer)) e.sessions.insert(peer);
        });
        break;
      case 8:
        both([&](FakeEnv& e, SessionMachine& m) {
          auto& states = e.storage.data["session_states"];
          // Toggles the confirmation. Removing it must also evict the peer from the machine, which
          // keeps confirmed peers in memory. Adding it touches storage only, so the machine has to
          // find it there by itself.
          if (states.erase(peer) != 0) {
            m.evict_confirmed(peer);
          } else {
            states[peer] = to_bytes("\"Confirmed\"");
          }
        });
        break;
      case 9:
        both([&](FakeEnv&, SessionMachine& m) {
          m.send_confirmation_probe(peer, "transport_confirmed");
        });
        break;
    }
    // The controls are never cleared, so each step compares the whole history of probes and not
    // just the latest scan.
    ASSERT_EQ(probed_peers(env_a), probed_peers(env_b)) << "step " << step << " op " << op;
    ASSERT_EQ(a.probe_due_at(), b.probe_due_at()) << "step " << step << " op " << op;
  }
  // Guards against an empty proof: if a never stopped early, the two runs would agree without
  // testing anything. About 800 of the 4000 steps are scans, so more than 100 early stops are
  // within reach.
  EXPECT_GT(a.TEST_idle_probe_scans(), 100u) << "the shortcut was taken";
  EXPECT_EQ(b.TEST_idle_probe_scans(), 0u);
}

}  // namespace
}  // namespace brenvik
