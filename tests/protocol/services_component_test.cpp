// The core's mesh-service operations over an environment that records what
// is sent and fails sends on demand, then the same component inside a core:
// signed service frames through the dispatcher and the maintenance pass's
// expiry.
#include <gtest/gtest.h>

#include <set>

#include "core_test_support.h"
#include "protocol/services/services_component.h"
#include "protocol_core_test_access.h"
#include "util/log.h"

namespace brenvik::testing {
namespace {

using services::ServiceInfo;

// One send that succeeded. A refused call leaves no entry, so the size of the list counts
// successes only.
struct Sent {
  std::string recipient;
  std::string content;
  MessagePriority priority;
};

// One object plays both roles the component needs: the environment it owns and the sender it gets
// by reference. That lets a test set the peers and the failures, then read back sends and events,
// in one place.
class FakeServiceEnv final : public ServiceEnv, public ControlSender {
 public:
  const std::string& local_user_id() const override { return me; }
  std::vector<std::string> known_peer_ids() const override { return peers; }
  Result<MessageId, ProtocolError> send_control(const std::string& recipient, std::string content,
                                                MessagePriority priority) override {
    // Counted before the failure check, so refused calls take a number too and fail_call = 4 means
    // the fourth attempt, not the fourth success. With fail_call at 0 the second condition cannot
    // match, because calls is at least 1 by then.
    ++calls;
    if (fail_to.contains(recipient) || calls == fail_call) return Err(ProtocolError::not_started());
    sent.push_back(Sent{recipient, std::move(content), priority});
    MessageId id{};
    // The id carries the number of successful sends so far, this one included, so a test can tell
    // which send an id came from. The first send after sent is cleared gets 1.
    id.bytes[0] = uint8_t(sent.size());
    return id;
  }
  void emit(ProtocolEvent event) override { events.push_back(std::move(event)); }

  std::string me = "me";
  std::vector<std::string> peers;
  std::set<std::string> fail_to;
  int calls = 0;
  int fail_call = 0;  // the number of the send call that fails (0: none)
  std::vector<Sent> sent;
  std::vector<ProtocolEvent> events;
};

// names(3) gives peer0, peer1 and peer2. The failing sets of the discovery cases rely on exactly
// these names.
std::vector<std::string> names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("peer" + std::to_string(i));
  return out;
}

// Joins the warnings that begin with the text, one per line, so a single string comparison checks
// their number as well as their wording. No match gives an empty string.
std::string warn_lines(const ScopedLogCapture& logs, std::string_view text) {
  std::string out;
  for (const auto& e : logs.entries())
    if (e.level == LogLevel::Warn && e.message.starts_with(text)) out += e.message + "\n";
  return out;
}

class ServicesComponentTest : public ::testing::Test {
 protected:
  ServicesComponentTest() {
    auto e = std::make_unique<FakeServiceEnv>();
    // The raw pointer is taken before ownership moves into the component. It stays valid only as
    // long as the component lives, and the constructor call below uses it because e may already be
    // moved from.
    env = e.get();
    component = std::make_unique<ServicesComponent>(std::move(e), *env, clock);
  }
  ManualClock clock;
  FakeServiceEnv* env;
  std::unique_ptr<ServicesComponent> component;
};

TEST_F(ServicesComponentTest, DiscoveryReturnsItsIdWhateverTheSendsDid) {
  struct Case {
    int peers;
    std::set<std::string> failing;
    size_t sends;
    const char* warning;  // empty: none
  };
  // The sends column counts successes. With three peers and peer1 failing, two sends succeed and
  // the warning reports 1 of 3. With 25 peers only 20 get the query, and leaving five out is no
  // failure, so nothing is logged.
  const Case cases[] = {
      {0, {}, 0, ""},
      {3, {"peer1"}, 2, "Some discovery broadcasts failed to send failures=1 total=3\n"},
      {3,
       {"peer0", "peer1", "peer2"},
       0,
       "Some discovery broadcasts failed to send failures=3 total=3\n"},
      {25, {}, 20, ""},
  };
  for (const Case& c : cases) {
    ScopedLogCapture logs(LogLevel::Debug);
    env->peers = names(c.peers);
    env->fail_to = c.failing;
    env->sent.clear();
    auto id = component->discover_services("printer");
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->size(), 36u);
    // The query's own id counts as seen in each case, even with no peers or with all three sends
    // refused.
    EXPECT_TRUE(component->registry().has_seen_query(*id));
    EXPECT_EQ(env->sent.size(), c.sends) << c.peers;
    EXPECT_EQ(warn_lines(logs, "Some discovery"), c.warning);
  }
  // With 25 peers one failure counts against all 25 known peers.
  ScopedLogCapture logs(LogLevel::Warn);
  env->peers = names(25);
  env->fail_to = {};
  env->sent.clear();
  // The loop above has already counted 26 calls (0 + 3 + 3 + 20). Without this reset the
  // fourth-call failure would never match and all 20 sends would succeed instead of 19.
  env->calls = 0;
  env->fail_call = 4;
  ASSERT_TRUE(component->discover_services(std::nullopt).ok());
  EXPECT_EQ(env->sent.size(), 19u);
  EXPECT_EQ(warn_lines(logs, "Some discovery"),
            "Some discovery broadcasts failed to send failures=1 total=25\n");
}

TEST_F(ServicesComponentTest, RequestsAndResponsesCheckTheRecipientThenTheRegistryThenSend) {
  component->register_service(ServiceInfo{"printer", "1", {}});
  const size_t queries_before = component->registry().seen_query_count();
  struct Case {
    const char* peer;
    size_t body;
    bool send_fails;
    const char* error;  // empty: success
  };
  // Each row gets one stage further than the one before: the recipient is refused, then the body
  // size, then the send itself, and the last row succeeds. The order matters, since a row must
  // pass the earlier checks to show its own error.
  const Case cases[] = {
      {"", 10, false, "Invalid recipient user ID: Invalid user ID: User ID cannot be empty"},
      {"bob", 70000, false,
       "Service error: payload too large: request body size 70000 exceeds maximum 65536"},
      {"bob", 10, true, "Protocol not started"},
      {"bob", 10, false, ""},
  };
  for (const Case& c : cases) {
    env->sent.clear();
    env->fail_to = c.send_fails ? std::set<std::string>{c.peer} : std::set<std::string>{};
    auto r = component->send_service_request(c.peer, "printer", "print", std::string(c.body, 'x'));
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      EXPECT_TRUE(env->sent.empty() || c.send_fails);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(env->sent.size(), 1u);
      EXPECT_EQ(env->sent[0].recipient, "bob");
      EXPECT_EQ(env->sent[0].priority, MessagePriority::High);
      // The value returned to the caller is the request's id, and the same id has to travel in the
      // frame for a response to be matched to it.
      EXPECT_NE(env->sent[0].content.find(*r), std::string::npos);
    }
    // No outcome leaves anything in the registry.
    EXPECT_EQ(component->registry().seen_query_count(), queries_before);
    EXPECT_EQ(component->registry().services().size(), 1u);
  }

  // The last row of the table left its request in the list. Clearing it makes the response below
  // the first entry, which is why its id starts with 1.
  env->sent.clear();
  env->fail_to.clear();
  auto bad = component->respond_to_service_request("r1", "alice", "printer", "done", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "Service error: invalid status: done (expected one of: ok, not_found, error)");
  EXPECT_TRUE(env->sent.empty());
  auto ok = component->respond_to_service_request("r1", "alice", "printer", "ok", "done");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().bytes[0], 1) << "the id of the message that carried the response";
  EXPECT_TRUE(env->sent[0].content.starts_with("__SVC_RESP__"));
}

TEST_F(ServicesComponentTest, InboundFramesSendFirstIgnoringFailuresThenRaiseEvents) {
  env->peers = {"alice", "carol", "dave"};
  env->fail_to = {"alice"};  // the answer to the sender is lost
  component->register_service(ServiceInfo{"printer", "2", {{"dpi", "600"}}});
  MessageBuilder b("alice", "me", "com.example.chat");
  b.with_content(*services::write_discovery_query_frame({"q", "alice", std::nullopt, 2}));
  Message query = std::move(b).build(clock);
  // True means the frame was taken as a service frame. A lost answer does not change that, nor
  // does it stop the forwarding.
  ASSERT_TRUE(component->handle_frame(query));
  // The answer to alice failed; the forward went to every candidate but the
  // sender (who is also the originator).
  ASSERT_EQ(env->sent.size(), 2u);
  EXPECT_EQ(env->sent[0].recipient, "carol");
  EXPECT_EQ(env->sent[1].recipient, "dave");

  MessageBuilder r("bob", "me", "com.example.chat");
  r.with_content(*services::write_response_frame({"r9", "printer", "ok", "done"}));
  ASSERT_TRUE(component->handle_frame(std::move(r).build(clock)));
  ASSERT_EQ(env->events.size(), 1u);
  auto* got = env->events[0].get_if<event::ServiceResponseReceived>();
  ASSERT_NE(got, nullptr);
  // The frame holds only the first four values. The fifth, bob, is the sender of the message that
  // carried it.
  EXPECT_EQ(*got, (event::ServiceResponseReceived{"r9", "printer", "ok", "done", "bob"}));

  MessageBuilder u("bob", "me", "com.example.chat");
  // Close to a request prefix but with one underscore too few after REQ, so the component must
  // leave the message alone and return false.
  u.with_content("__SVC_REQ_{}");
  EXPECT_FALSE(component->handle_frame(std::move(u).build(clock)));
}

class ServicesInCore : public CoreFixture {
 protected:
  void SetUp() override {
    ProtocolConfig c = plaintext_config();
    c.local_user_id = "bob";
    make_core(std::move(c));
    ble = add_transport(TransportType::Ble);
    start();
  }
  std::shared_ptr<FakeTransport> ble;
};

TEST_F(ServicesInCore, MaintenanceForgetsQueriesAfterSixtySeconds) {
  ProtocolCoreTestAccess::services(*core).TEST_registry().remember_query("q");
  // The two checks sit on either side of the limit: at 59,999 ms the query is still held, and at
  // exactly 60,000 ms the maintenance pass drops it.
  advance_ms(59'999);
  ProtocolCoreTestAccess::impl(*core).run_maintenance();
  EXPECT_TRUE(ProtocolCoreTestAccess::services(*core).registry().has_seen_query("q"));
  advance_ms(1);
  ProtocolCoreTestAccess::impl(*core).run_maintenance();
  EXPECT_FALSE(ProtocolCoreTestAccess::services(*core).registry().has_seen_query("q"));
}

TEST_F(ServicesInCore, OperationsSendSignedControlFramesThroughTheCore) {
  // Discovery sends only to known peers, so without alice the first frame expected below would not
  // exist.
  core->on_neighbor_discovered("alice", TransportType::Ble);
  auto q = core->discover_services(std::nullopt);
  ASSERT_TRUE(q.ok());
  auto r = core->send_service_request("alice", "printer", "print", "x");
  ASSERT_TRUE(r.ok());
  std::vector<std::string> contents;
  // Twelve characters are enough to tell the frames apart: the start of the discovery prefix, and
  // the whole request prefix plus the opening brace of its body. Comparing the full list also
  // shows that no other frame left.
  for (const Message& m : ble->sent) contents.push_back(m.content.substr(0, 12));
  EXPECT_EQ(contents, (std::vector<std::string>{"__SVC_DISC_Q", "__SVC_REQ__{"}));
  // Once stopped the internal send refuses: a request fails, a discovery
  // still returns its id.
  ASSERT_TRUE(core->stop().ok());
  auto refused = core->send_service_request("alice", "printer", "print", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::NotStarted);
  EXPECT_TRUE(core->discover_services("printer").ok());
}

}  // namespace
}  // namespace brenvik::testing
