// The facade object: construction, lifecycle mirror, event delivery, the
// `inner` lock and its diagnostics, BLE peer bookkeeping, the send bodies and
// their error mapping.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "facade_fixture.h"
#include "fake_host.h"

namespace brenvik::ffi {
namespace protocol_facade_test {

using testing::Device;
using testing::plain_config;

// The tests call the body functions directly on a Device, or on a protocol built from an edited
// config, and read the outcome from three places: the returned Result, the state getters and the
// queue of events. Draining the queue empties it, so many tests drain between steps to tie the
// next events to the next call. Time comes from a ManualClock that moves only when a test advances
// it. Tables of cases drive the tests of construction and lifecycle, and one test goes through the
// exported C functions to see the call status a host sees.
struct ConfigCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*edit)(BrenvikProtocolConfig&);
  const char* text;
};

TEST(FacadeConstruction, AnInvalidRecordIsRefusedWithTheFirstFailingRule) {
  const ConfigCase cases[] = {
      {"no transport", [](BrenvikProtocolConfig& c) { c.enable_ble = false; },
       "Invalid configuration: At least one transport must be enabled"},
      {"ttl 0", [](BrenvikProtocolConfig& c) { c.initial_ttl = 0; },
       "Invalid configuration: initial_ttl must be greater than 0"},
      {"encryption required but off", [](BrenvikProtocolConfig& c) { c.require_encryption = true; },
       "Invalid configuration: encryption.require_encryption requires encryption.enabled=true"},
      {"fanout 0",
       [](BrenvikProtocolConfig& c) {
         // The tunables are filled with defaults first, as there is nothing to write `fanout` to
         // while `mesh_relay` is empty. The other tunables keep their defaults, so the zero is
         // what gets refused.
         c.mesh_relay = MeshRelayTunables{};
         c.mesh_relay->fanout = 0;
       },
       "Invalid configuration: mesh_relay.fanout must be greater than 0"},
  };
  for (const auto& tc : cases) {
    // A fresh config for every case keeps one edit from leaking into the next.
    auto c = plain_config("alice");
    tc.edit(c);
    auto r = body::brenvikprotocol_ctor_new(c);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error().kind(), InterfaceError::Kind::InvalidConfig) << tc.name;
    EXPECT_EQ(r.error().display(), tc.text) << tc.name;
  }
}

// Nostr alone satisfies the rule that one transport must be enabled, yet the list of active
// transports stays empty: an enabled flag does not imply a registered transport. Pulling a BLE
// fragment then yields nothing instead of failing.
TEST(FacadeConstruction, OnlyNostrPassesAndRegistersNoTransport) {
  auto c = plain_config("alice");
  c.enable_ble = false;
  c.enable_nostr = true;
  auto r = body::brenvikprotocol_ctor_new(c);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(body::brenvikprotocol_get_active_transports(*r.value()).empty());
  EXPECT_FALSE(body::brenvikprotocol_ble_get_next_fragment(*r.value()).read());
}

TEST(FacadeLifecycle, TheMirrorFollowsEachSuccessfulTransitionOnly) {
  ManualClock clock;
  Device a("alice", clock);
  using S = LifecycleState;
  EXPECT_EQ(body::brenvikprotocol_get_state(*a), S::Stopped);
  // A stopped protocol ticks without doing anything.
  EXPECT_TRUE(body::brenvikprotocol_process(*a).ok());
  // One lifecycle call, the error text it must give, and the state that must be seen afterwards,
  // whether the call succeeded or was refused.
  struct Step {
    Result<void, InterfaceError> (*op)(BrenvikProtocol&);
    const char* error;  // nullptr: succeeds
    S after;
  };
  // The order matters, since each step starts from the state the previous one left. Resume is
  // refused both when stopped and when running, a second start is an error, but a second stop
  // succeeds and changes nothing.
  const Step steps[] = {
      {body::brenvikprotocol_resume, "Invalid configuration: Protocol is not paused", S::Stopped},
      {body::brenvikprotocol_pause, "Protocol not started", S::Stopped},
      {body::brenvikprotocol_start, nullptr, S::Running},
      {body::brenvikprotocol_start, "Protocol already started", S::Running},
      {body::brenvikprotocol_resume, "Invalid configuration: Protocol is not paused", S::Running},
      {body::brenvikprotocol_pause, nullptr, S::Paused},
      {body::brenvikprotocol_resume, nullptr, S::Running},
      {body::brenvikprotocol_stop, nullptr, S::Stopped},
      {body::brenvikprotocol_stop, nullptr, S::Stopped},
  };
  int i = 0;
  for (const auto& s : steps) {
    auto r = s.op(*a);
    if (s.error) {
      ASSERT_FALSE(r.ok()) << "step " << i;
      EXPECT_EQ(r.error().display(), s.error) << "step " << i;
    } else {
      EXPECT_TRUE(r.ok()) << "step " << i << ": " << (r.ok() ? "" : r.error().display());
    }
    EXPECT_EQ(body::brenvikprotocol_get_state(*a), s.after) << "step " << i;
    ++i;
  }
}

TEST(FacadeEvents, StartRaisesOneZeroNetworkMetricsEventAndTheQueueKeepsTheLast1000) {
  ManualClock clock;
  Device a("alice", clock);
  ASSERT_TRUE(body::brenvikprotocol_start(*a).ok());
  auto events = a.drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("type"), "network_metrics");
  EXPECT_EQ(events[0].at("neighbor_count"), 0);
  // The queue is empty at this point, so the count below comes from the loop alone: 1001 events go
  // in and 1000 remain.
  EXPECT_FALSE(body::brenvikprotocol_poll_event(*a));

  for (int i = 0; i < 1001; ++i) body::brenvikprotocol_emit_test_event(*a);
  EXPECT_EQ((*a).queued_event_count(), 1000u);
}

// A host whose on_event fails (declared error, unexpected error, or no table
// at all) must neither turn a successful call into a failure nor lose the
// event for poll_event.
TEST(FacadeEvents, AFailingCallbackNeverFailsTheCallAndTheEventStaysQueued) {
  testing::FakeHost host;
  host.register_all();
  ManualClock clock;
  Device a("alice", clock);
  // From here on, events raised by `a` are also offered to the fake host, which answers from
  // `script`.
  body::brenvikprotocol_set_event_callback(*a, make_proxy<EventCallbackProxy>(7));

  // The reply has to be scripted before the call that raises the event. Code 2 with a text plays
  // the unexpected error; code 1 further down plays the declared one.
  host.script.push_back(testing::Reply{2, to_bytes("host handler crashed"), std::nullopt});
  // Through the exported function, as a host calls it.
  BrenvikFfiCallStatus st = testing::fresh_status();
  // The call gets a cloned handle, so the one `a` owns stays usable for the later calls.
  brenvik_ffi_fn_method_brenvikprotocol_start(handle_clone(a.p.handle()), &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(a.drain_types(), (std::vector<std::string>{"network_metrics"}));

  host.script.push_back(testing::Reply{1, {}, std::nullopt});
  st = testing::fresh_status();
  brenvik_ffi_fn_method_brenvikprotocol_emit_test_event(handle_clone(a.p.handle()), &st);
  EXPECT_EQ(st.code, 0);

  // Third kind of failure: the proxy is still set on the protocol, but there is no table left to
  // call through.
  register_callback_table(CallbackInterface::EventCallback, nullptr);
  st = testing::fresh_status();
  brenvik_ffi_fn_method_brenvikprotocol_ble_peer_discovered(handle_clone(a.p.handle()),
                                                            testing::host_buffer("bob"), -40, &st);
  EXPECT_EQ(st.code, 0);
  host.register_all();
  // This `network_metrics` comes from `emit_test_event`, because the one raised by start was
  // drained above. Two failed deliveries in a row thus left both events queued, in order.
  EXPECT_EQ(a.drain_types(), (std::vector<std::string>{"network_metrics", "neighbor_discovered"}));
  body::brenvikprotocol_set_event_callback(*a, nullptr);
}

TEST(FacadeLocks, DiagnosticsFromAnotherThreadShowWhoHoldsInner) {
  ManualClock clock;
  Device a("alice", clock);
  LockDiagnostics idle = body::brenvikprotocol_protocol_lock_diagnostics(*a);
  EXPECT_EQ(idle, (LockDiagnostics{false, "", "", 0}));

  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by `mu`, which is separate from `inner`, so the threads can signal each
  // other while `inner` is held.
  bool held = false, release = false;
  std::thread holder([&] {
    // The name is set before the lock is taken, so it is in place whenever the diagnostics pick it
    // up. Linux allows 15 characters for a thread name; this one has 12.
    pthread_setname_np(pthread_self(), "inner-holder");
    // The guard lives until the lambda returns, so `inner` stays held through the wait for
    // `release`.
    auto g = (*a).lock_inner();
    ASSERT_TRUE(g.ok());
    {
      std::lock_guard l(mu);
      held = true;
    }
    cv.notify_all();
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
  });
  {
    std::unique_lock l(mu);
    // The predicate covers a notification sent before this wait began as well as spurious
    // wake-ups. Past this point `inner` is certainly held.
    cv.wait(l, [&] { return held; });
  }
  // The clock is advanced only after the lock was taken, which makes the expected hold time
  // exactly 250 ms without sleeping.
  clock.advance(std::chrono::milliseconds(250));
  LockDiagnostics d;
  std::thread reader([&] { d = body::brenvikprotocol_protocol_lock_diagnostics(*a); });
  // `release` is still false here, so diagnostics that waited for `inner` would hang this join
  // instead of returning a wrong value.
  reader.join();
  // poll_event and get_state answer while `inner` is held, too.
  EXPECT_FALSE(body::brenvikprotocol_poll_event(*a));
  EXPECT_EQ(body::brenvikprotocol_get_state(*a), LifecycleState::Stopped);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();

  EXPECT_TRUE(d.held);
  // The location must name this test file, that is, the place that asked for the lock and not the
  // code that implements it.
  EXPECT_NE(d.location.find("protocol_facade_test.cpp:"), std::string::npos) << d.location;
  EXPECT_EQ(d.thread_name, "inner-holder");
  EXPECT_EQ(d.held_for_ms, 250u);
  // The holder has been joined, so its guard is gone and the lock must read as free again.
  EXPECT_FALSE(body::brenvikprotocol_protocol_lock_diagnostics(*a).held);
}

TEST(FacadeLocks, APoisonedInnerFailsStrictBodiesWhileRecoveringOnesAnswer) {
  ManualClock clock;
  Device a("alice", clock);
  (*a).poison_inner_for_test();
  auto r = body::brenvikprotocol_start(*a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Internal lock poisoned: inner: poisoned lock: another task failed inside");
  // The protocol was never started, yet the error is LockPoisoned and not NotStarted: the poisoned
  // lock is noticed before the lifecycle state is judged.
  auto s = body::brenvikprotocol_send_message(*a, "bob", "hi", MessagePriority::Medium, {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), InterfaceError::Kind::LockPoisoned);
  // The recovering bodies go on, and a failed body leaves `inner` free.
  EXPECT_EQ(body::brenvikprotocol_get_retry_queue_size(*a), 0u);
  EXPECT_FALSE(body::brenvikprotocol_receive_message(*a));
  EXPECT_FALSE(body::brenvikprotocol_protocol_lock_diagnostics(*a).held);
}

TEST(FacadeBle, PeerTableCountsDistinctPeersAndReportsLossesOnce) {
  ManualClock clock;
  Device a("alice", clock);
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*a, "bob", -60).ok());
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*a, "bob", -55).ok());
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*a, "carol", -70).ok());
  // An empty id names no peer: refused, neither counted nor announced.
  auto empty = body::brenvikprotocol_ble_peer_discovered(*a, "", -70);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), InterfaceError::Kind::InvalidArgument);
  EXPECT_EQ(empty.error().display(), "Invalid argument: peer_id must not be empty");
  EXPECT_EQ(body::brenvikprotocol_ble_get_peer_count(*a), 2u);
  auto ev = a.drain_events();
  // Two peers but three events: the second sighting of bob is announced too, and index 1 is that
  // event, carrying the newer rssi of -55. The refused empty id adds no fourth.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].at("peer_id"), "bob");
  EXPECT_EQ(ev[1].at("transport"), "BLE");
  EXPECT_EQ(ev[1].at("rssi"), -55);

  // A peer never discovered: nothing to report.
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_lost(*a, "dave").ok());
  EXPECT_TRUE(a.drain_types().empty());
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_lost(*a, "bob").ok());
  EXPECT_EQ(a.drain_types(), (std::vector<std::string>{"neighbor_lost"}));
  EXPECT_EQ(body::brenvikprotocol_ble_get_peer_count(*a), 1u);
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*a, "erin", -70).ok());
  // Erin's discovery is drained so that the empty check below speaks only of the status change.
  a.drain_events();

  // BLE coming back raises nothing; going away loses every remaining peer.
  ASSERT_TRUE(body::brenvikprotocol_ble_status_changed(*a, true).ok());
  EXPECT_TRUE(a.drain_types().empty());
  ASSERT_TRUE(body::brenvikprotocol_ble_status_changed(*a, false).ok());
  // Carol and erin are the peers left by now, hence one loss for each.
  EXPECT_EQ(a.drain_types(), (std::vector<std::string>{"neighbor_lost", "neighbor_lost"}));
  EXPECT_EQ(body::brenvikprotocol_ble_get_peer_count(*a), 0u);
}

TEST(FacadeBle, PullingSetsTheLinkAvailableAndAnUnderSizedMtuIsCounted) {
  ManualClock clock;
  Device a("alice", clock);
  ASSERT_TRUE(body::brenvikprotocol_ble_status_changed(*a, false).ok());
  EXPECT_FALSE(body::brenvikprotocol_ble_get_next_fragment(*a).read());
  // An MTU of 100 is accepted by the call and shows up only in the counter; it is not an error for
  // the host.
  ASSERT_TRUE(body::brenvikprotocol_ble_set_peer_mtu(*a, "bob", 100).ok());
  EXPECT_EQ(body::brenvikprotocol_ble_undersized_mtu_reports(*a), 1u);
  ASSERT_TRUE(body::brenvikprotocol_start(*a).ok());
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*a, "bob", -50).ok());
  // The pull above made the link Available again, so this send is queued.
  auto id = body::brenvikprotocol_send_message(*a, "bob", "hi", MessagePriority::High, {});
  ASSERT_TRUE(id.ok()) << id.error().display();
  // Pulling is how the host gets outgoing data: the send only queued it, and the fragment names
  // the peer it must be written to.
  auto f = body::brenvikprotocol_ble_get_next_fragment(*a).read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->peer_id, "bob");
  EXPECT_FALSE(f->data.empty());
}

TEST(FacadeBle, WithoutABleTransportTheEntriesStillAnswer) {
  auto c = plain_config("alice");
  c.enable_ble = false;
  c.enable_wifi_direct = true;
  auto p = body::brenvikprotocol_ctor_new(c);
  ASSERT_TRUE(p.ok());
  // `a` only refers to the object owned by `p`, so `p` has to stay alive to the end of the test.
  BrenvikProtocol& a = *p.value();
  EXPECT_EQ(body::brenvikprotocol_get_active_transports(a),
            (std::vector<std::string>{"WiFiDirect"}));
  // BLE calls on a device without BLE succeed and do nothing visible, so a host need not check the
  // configuration before reporting radio events.
  EXPECT_TRUE(body::brenvikprotocol_ble_fragment_received(a, "bob", Bytes{1, 2, 3}).ok());
  EXPECT_TRUE(body::brenvikprotocol_ble_set_peer_mtu(a, "bob", 200).ok());
  EXPECT_EQ(body::brenvikprotocol_ble_fragment_fallback_count(a), 0u);
  EXPECT_FALSE(body::brenvikprotocol_ble_get_next_fragment(a).read());
  ASSERT_TRUE(body::brenvikprotocol_remove_transport(a, TransportType::WiFiDirect).ok());
  EXPECT_TRUE(body::brenvikprotocol_get_active_transports(a).empty());
  // Once the transport is removed its metrics are absent, not zero.
  EXPECT_FALSE(body::brenvikprotocol_get_transport_metrics(a, TransportType::WiFiDirect));
}

TEST(FacadeTransport, MetricsOfARegisteredTransportAlwaysCarryTheFixedFields) {
  ManualClock clock;
  Device a("alice", clock);
  auto m = body::brenvikprotocol_get_transport_metrics(*a, TransportType::BLE);
  ASSERT_TRUE(m);
  // The sum is a short way to check that all four reserved fields are zero.
  EXPECT_EQ(m->reserved_1 + m->reserved_2 + m->reserved_3 + m->reserved_4, 0u);
  // These optionals must be filled even though nothing has been sent yet.
  EXPECT_TRUE(m->latency_ms && m->queue_depth && m->extra_level);
  EXPECT_FALSE(body::brenvikprotocol_get_transport_metrics(*a, TransportType::Nostr));
}

TEST(FacadeSend, RefusalsReachTheHostWithTheirTexts) {
  ManualClock clock;
  Device a("alice", clock);
  // This send comes before start on purpose; the later refusals need a running protocol so that
  // they are not hidden by this one.
  auto not_started = body::brenvikprotocol_send_message(*a, "bob", "hi", MessagePriority::Low, {});
  ASSERT_FALSE(not_started.ok());
  EXPECT_EQ(not_started.error().display(), "Protocol not started");
  ASSERT_TRUE(body::brenvikprotocol_start(*a).ok());

  RichMessageOptions bad_both;
  bad_both.reply_context = ReplyContext{"", "quoted", {}, {}, {}};
  // Both parts are invalid here, and the error names `reply_context`, which shows that it is
  // checked before `forward_info`.
  bad_both.forward_info = ForwardInfo{"", "not-a-uuid", 0, 1};
  auto r = body::brenvikprotocol_send_message_rich(*a, "bob", "hi", bad_both);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), InterfaceError::Kind::InvalidArgument);
  // rfind with position 0 tests for a prefix: 0 means the text starts with it. The detail after
  // the colon is left open.
  EXPECT_EQ(r.error().message().rfind("Invalid reply_context.sender: ", 0), 0u)
      << r.error().message();

  RichMessageOptions bad_id;
  // The sender is valid this time, so the malformed id is the part that gets refused.
  bad_id.forward_info = ForwardInfo{"carol", "not-a-uuid", 0, 1};
  r = body::brenvikprotocol_send_message_rich(*a, "bob", "hi", bad_id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Invalid forward_info.original_message_id: ", 0), 0u)
      << r.error().message();

  auto fwd = body::brenvikprotocol_forward_message(*a, "{not json", "bob", {});
  ASSERT_FALSE(fwd.ok());
  EXPECT_EQ(fwd.error().display().rfind(
                "Invalid configuration: Failed to parse original message JSON: ", 0),
            0u)
      << fwd.error().display();

  // The pin reaches the core: a send pinned to a transport that is not
  // registered is deferred although BLE reaches the peer; once the pin is
  // released the next send goes out over BLE.
  ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*a, "bob", -50).ok());
  // The discovery event is removed so that the next list holds only what the pinned send raises.
  a.drain_events();
  ASSERT_TRUE(body::brenvikprotocol_force_transport(*a, TransportType::Reticulum).ok());
  // A deferred send still returns success with an id; the host learns of the delay from the event.
  ASSERT_TRUE(
      body::brenvikprotocol_send_message(*a, "bob", "pinned", MessagePriority::Low, {}).ok());
  // The first plaintext send to bob is also reported once as a security
  // warning (encryption is off in this fixture).
  EXPECT_EQ(a.drain_types(), (std::vector<std::string>{"security_warning", "message_deferred"}));
  body::brenvikprotocol_release_transport_lock(*a);
  ASSERT_TRUE(body::brenvikprotocol_send_message(*a, "bob", "free", MessagePriority::Low, {}).ok());
  // No second `security_warning` appears, and the switch to BLE is announced before the message is
  // reported sent.
  EXPECT_EQ(a.drain_types(), (std::vector<std::string>{"transport_switched", "message_sent"}));

  auto receipt = body::brenvikprotocol_send_read_receipt(*a, "bob", {});
  ASSERT_FALSE(receipt.ok());
  EXPECT_NE(receipt.error().display().find("message_ids must not be empty"), std::string::npos);
}

}  // namespace protocol_facade_test
}  // namespace brenvik::ffi
