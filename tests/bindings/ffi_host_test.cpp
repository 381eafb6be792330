// The host helper (tools/ffi_host.h) against the library: a failed call
// names its InterfaceError variant, the records it writes and reads are the
// ones the library expects, to the last byte, and the calls the guide's
// recipes make (events to a callable, a restart, a file sent again under its
// id) behave as the guide says when made through it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ffi_host.h"

namespace {

using brenvik_host::Bytes;
using brenvik_host::CallError;
using brenvik_host::Device;
using brenvik_host::EstablishmentState;
using brenvik_host::MemoryHostStorage;
using brenvik_host::Radios;
using Json = nlohmann::json;

TEST(FfiHost, AFailedCallNamesItsVariantAndTheLibrarysText) {
  Device d("alice", "alice"), idle("bob", "bob");
  d.start();
  struct Case {
    const char* name;
    std::function<void()> call;
    int8_t code;
    std::string_view variant;
    std::string text;  // what the message starts with
  };
  brenvik_host::RetryConfig backwards;
  backwards.initial_delay_ms = backwards.max_delay_ms + 1;
  brenvik_host::AckConfig no_wait;
  no_wait.default_timeout_ms = 0;
  const std::vector<Case> cases = {
      {"a second start", [&] { d.start(); }, 1, "AlreadyStarted", "Protocol already started"},
      {"a send before start", [&] { idle.send(d, "hello"); }, 1, "NotStarted",
       "Protocol not started"},
      {"a retry record whose first delay exceeds its largest",
       [&] { d.update_retry_config(backwards); }, 1, "InvalidConfig", ""},
      {"an acknowledgement record without a time-out", [&] { d.update_ack_config(no_wait); }, 1,
       "InvalidConfig", ""},
      {"a resume of a running device", [&] { d.resume(); }, 1, "InvalidConfig",
       "Invalid configuration: Protocol is not paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "the call succeeded";
    } catch (const CallError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.variant_name(), c.variant) << e.what();
      EXPECT_EQ(e.message().rfind(c.text, 0), 0u) << e.message();
      EXPECT_NE(std::string(e.what()).find(std::string(c.variant)), std::string::npos);
    }
  }
}

TEST(FfiHost, RecordsTravelWholeBothWays) {
  Device d("alice", "alice");
  d.initialize_mls(MemoryHostStorage::new_store(), MemoryHostStorage::new_store());
  d.start();
  EXPECT_NO_THROW(d.update_retry_config(brenvik_host::RetryConfig{}));
  EXPECT_NO_THROW(d.update_ack_config(brenvik_host::AckConfig{}));
  const brenvik_host::KeyPackageInfo k = d.generate_key_package();
  EXPECT_EQ(k.user_id, d.id());
  EXPECT_FALSE(k.key_package_data.empty());
  EXPECT_LT(k.created_at_ms, k.expires_at_ms);
  Device stranger("bob", "bob");
  EXPECT_EQ(d.establishment_state(stranger), EstablishmentState::NoKeyPackage);
  EXPECT_FALSE(d.has_pending_key_package(stranger));
  EXPECT_EQ(d.mesh_relay_stats().forwarded, 0u);
  d.shutdown();
  EXPECT_NO_THROW(d.shutdown()) << "a second shutdown finds nothing to do";
}

// The events one device raised, as its callback received them.
struct Events {
  std::vector<Json> seen;
  std::vector<Json> of(const std::string& type) const {
    std::vector<Json> out;
    for (const Json& e : seen)
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }
  bool has(const std::string& type, const std::string& key, const std::string& value) const {
    for (const Json& e : of(type))
      if (e.value(key, "") == value) return true;
    return false;
  }
};

// Two devices that seal everything, over in-memory storage, on one BLE link,
// their session confirmed; each one's events go to a callable. Alice can be
// rebuilt over her storage, as an app recreates its protocol object.
struct SealedPair {
  Events alice_events, bob_events;  // first: they outlive the devices
  const uint64_t alice_mls = MemoryHostStorage::new_store();
  const uint64_t alice_state = MemoryHostStorage::new_store();
  std::unique_ptr<Device> alice_device;
  Device bob{"bob", "bob", brenvik_host::sealed_config("host.test", "bob")};
  Radios radios;
  bool confirmed = false;

  SealedPair() {
    bob.initialize_mls(MemoryHostStorage::new_store(), MemoryHostStorage::new_store());
    bob.set_event_callback([this](const std::string& e) { record(bob_events, e); });
    bob.start();
    alice_device = open_alice();
    radios.link(alice(), bob);
    alice().discover(bob);
    bob.discover(alice());
    confirmed = run_until([&] {
      return alice().establishment_state(bob) == EstablishmentState::SessionConfirmed &&
             bob.establishment_state(alice()) == EstablishmentState::SessionConfirmed;
    });
  }
  Device& alice() { return *alice_device; }
  // A new object for alice over her storage, started.
  std::unique_ptr<Device> open_alice() {
    auto d = std::make_unique<Device>("alice", "alice",
                                      brenvik_host::sealed_config("host.test", "alice"));
    d->initialize_mls(alice_mls, alice_state);
    d->set_event_callback([this](const std::string& e) { record(alice_events, e); });
    d->start();
    return d;
  }
  // The restart recipe for a BLE host: the old object shut down, a new one
  // over the same storage in its place on the radios, bob reported in reach.
  void restart_alice() {
    alice().shutdown();
    std::unique_ptr<Device> old = std::move(alice_device);
    alice_device = open_alice();
    radios.replace(*old, alice());
    alice().discover(bob);
  }
  static void record(Events& into, const std::string& e) { into.seen.push_back(Json::parse(e)); }
  // Carries and ticks until `done` holds; false when it never does.
  bool run_until(const std::function<bool()>& done, int rounds = 100) {
    for (int i = 0; i < rounds; ++i) {
      radios.settle();
      alice().process();
      bob.process();
      if (done()) return true;
    }
    return false;
  }
};

TEST(FfiHost, TheCallbackGetsEveryEventThatAFullPollQueueDrops) {
  SealedPair p;
  ASSERT_TRUE(p.confirmed);
  while (p.bob.poll_event()) {
  }
  // A burst pushed in with no poll between: each sealed message raises more
  // than one event on its receiver, so 600 of them overflow the 1,000 the
  // poll queue keeps.
  constexpr size_t kBurst = 600;
  const size_t before = p.bob_events.of("message_received").size();
  for (size_t i = 0; i < kBurst; ++i) p.alice().send(p.bob, "burst " + std::to_string(i));
  p.radios.settle();
  size_t polled = 0;
  while (auto e = p.bob.poll_event())
    if (Json::parse(*e).value("type", "") == "message_received") ++polled;
  EXPECT_EQ(p.bob_events.of("message_received").size() - before, kBurst);
  EXPECT_LT(polled, kBurst) << "the poll queue kept every event of the burst";
}

TEST(FfiHost, ACallbackThatIsReplacedOrThrowsLeavesTheDeviceWorking) {
  int first = 0, second = 0;
  Device d("alice", "alice");
  d.start();
  const size_t live = brenvik_host::EventHandlers::live();
  d.set_event_callback([&](const std::string&) { ++first; });
  d.set_event_callback([&](const std::string&) {
    ++second;
    throw std::runtime_error("the host's handler failed");
  });
  EXPECT_EQ(brenvik_host::EventHandlers::live(), live + 1) << "the replaced handler was freed";
  d.process();
  Device bob("bob", "bob");
  EXPECT_NO_THROW(d.discover(bob));
  EXPECT_EQ(first, 0);
  EXPECT_GT(second, 0);
  // A failed handler leaves the event in the poll queue.
  bool polled_discovery = false;
  while (auto e = d.poll_event())
    polled_discovery |= Json::parse(*e).value("type", "") == "neighbor_discovered";
  EXPECT_TRUE(polled_discovery);
  d.shutdown();
  EXPECT_EQ(brenvik_host::EventHandlers::live(), live) << "the object's end frees its handler";
}

TEST(FfiHost, AStopAndStartForgetsTheBleNeighboursAndAPauseKeepsThem) {
  SealedPair p;
  ASSERT_TRUE(p.confirmed);
  // Bob's address as his events to alice carry it: the peer to name.
  ASSERT_FALSE(p.alice_events.of("neighbor_discovered").empty());
  const std::string bob = p.alice_events.of("neighbor_discovered").back().value("peer_id", "");
  ASSERT_EQ(bob, p.bob.id());
  auto delivered = [&](const std::string& id) {
    return [&p, id] { return p.alice_events.has("message_delivered", "message_id", id); };
  };

  p.alice().pause();
  p.alice().resume();
  const std::string after_pause = p.alice().send(bob, "after a pause");
  EXPECT_TRUE(p.run_until(delivered(after_pause), 20));

  p.alice().stop();
  p.alice().start();
  const std::string after_stop = p.alice().send(bob, "after a stop");
  EXPECT_FALSE(p.run_until(delivered(after_stop), 20)) << "delivered to a forgotten neighbour";
  p.alice().discover(bob);
  EXPECT_TRUE(p.run_until(delivered(after_stop), 20));

  p.alice().ble_peer_lost(bob);
  EXPECT_TRUE(p.alice_events.has("neighbor_lost", "peer_id", bob));
}

TEST(FfiHost, AFileGoesWithItsRichOptionsAndTwoAtATimeToOneRecipient) {
  SealedPair p;
  ASSERT_TRUE(p.confirmed);
  brenvik_host::RichMediaOptions options;
  options.file_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  options.caption = "the notes";
  options.media_metadata = brenvik_host::MediaMetadata{};
  options.media_metadata->mime_type = "text/plain";
  options.media_metadata->file_name = "notes.txt";
  options.media_metadata->file_size = 3000;
  options.media_metadata->width = 1;
  options.reply_context = brenvik_host::ReplyContext{"someone", "earlier", 5, {}, {}};
  options.forward_info =
      brenvik_host::ForwardInfo{"someone", "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d", 7, 1};
  options.app_id = "host.test";
  const Bytes notes(3000, 'n');
  const std::string id = p.alice().send_media_rich(p.bob, notes, "notes.txt",
                                                   brenvik_host::ContentType::File, options);
  EXPECT_EQ(id, *options.file_id);
  // Two sealed files in flight to one recipient: a third is refused.
  const std::string second = p.alice().send_file(p.bob, notes, "second.txt");
  try {
    p.alice().send_file(p.bob, notes, "third.txt");
    ADD_FAILURE() << "a third file was taken";
  } catch (const CallError& e) {
    EXPECT_EQ(e.variant_name(), "MediaTransferLimit");
    EXPECT_EQ(e.message(), "Too many concurrent media transfers to " + p.bob.id() +
                               "; retry after an active transfer completes");
  }
  EXPECT_TRUE(p.run_until([&] {
    return p.bob_events.has("file_received", "file_id", id) &&
           p.alice_events.has("media_sent", "file_id", second);
  }));
  for (const Json& e : p.bob_events.of("file_received"))
    if (e.value("file_id", "") == id) EXPECT_EQ(e.value("file_size", uint64_t(0)), notes.size());
  EXPECT_NO_THROW(p.alice().send_file(p.bob, notes, "third.txt")) << "a transfer ended, room again";
}

TEST(FfiHost, AFileCutByARestartIsSentAgainUnderItsId) {
  SealedPair p;
  ASSERT_TRUE(p.confirmed);
  const Bytes notes(20'000, 'n');
  const std::string cut = p.alice().send_file(p.bob, notes, "notes.txt");
  const Device* before = &p.alice();
  p.restart_alice();  // nothing of the file was carried
  EXPECT_TRUE(p.radios.linked(p.alice(), p.bob)) << "the new object took the old one's link";
  EXPECT_FALSE(p.radios.linked(*before, p.bob));
  std::vector<Json> announced;
  for (const Json& e : p.alice_events.of("media_resend_required"))
    if (e.value("file_id", "") == cut) announced.push_back(e);
  ASSERT_EQ(announced.size(), 1u);
  // Sent again from what the event names: the recipient's address and the
  // file's name, under its id.
  brenvik_host::RichMediaOptions again;
  again.file_id = cut;
  EXPECT_EQ(p.alice().send_media_rich(announced[0].value("recipient", ""), notes,
                                      announced[0].value("file_name", ""),
                                      brenvik_host::ContentType::File, again),
            cut);
  EXPECT_TRUE(p.run_until([&] {
    return p.alice_events.has("media_sent", "file_id", cut) &&
           p.bob_events.has("file_received", "file_id", cut);
  }));
}

TEST(FfiHost, AMessageNobodyAcknowledgesFailsAfterTenRetries) {
  Events events;  // first: it outlives the device
  Device alice("alice", "alice"), bob("bob", "bob");
  alice.set_event_callback([&](const std::string& e) { events.seen.push_back(Json::parse(e)); });
  alice.start();
  alice.discover(bob);
  // Every wait and back-off a millisecond long, so that the schedule runs
  // out in a moment of real time; the records are replaced whole.
  brenvik_host::AckConfig ack;
  ack.default_timeout_ms = 1;
  alice.update_ack_config(ack);
  brenvik_host::RetryConfig retry;
  retry.initial_delay_ms = 1;
  retry.max_delay_ms = 1;
  alice.update_retry_config(retry);
  const std::string id = alice.send(bob, "into the void");
  for (int i = 0; i < 2000 && !events.has("message_failed", "message_id", id); ++i) {
    while (alice.next_fragment()) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    alice.process();
  }
  std::vector<int64_t> retry_counts;
  for (const Json& e : events.of("message_retrying"))
    if (e.value("message_id", "") == id) retry_counts.push_back(e.value("retry_count", -1));
  std::vector<int64_t> failed;
  for (const Json& e : events.of("message_failed"))
    if (e.value("message_id", "") == id) failed.push_back(e.value("retry_count", -1));
  EXPECT_EQ(retry_counts, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(failed, std::vector<int64_t>{10});
}

// Two plain devices on one link, each one's events kept; every wait and
// back-off a millisecond long, so that a resend comes at once.
struct PlainPair {
  Events alice_events, bob_events;  // first: they outlive the devices
  Device alice{"alice", "alice"}, bob{"bob", "bob"};
  Radios radios;

  PlainPair() {
    alice.set_event_callback([this](const std::string& e) { record(alice_events, e); });
    bob.set_event_callback([this](const std::string& e) { record(bob_events, e); });
    for (Device* d : {&alice, &bob}) {
      d->start();
      brenvik_host::AckConfig ack;
      ack.default_timeout_ms = 1;
      d->update_ack_config(ack);
      brenvik_host::RetryConfig retry;
      retry.initial_delay_ms = 1;
      retry.max_delay_ms = 1;
      d->update_retry_config(retry);
    }
    radios.link(alice, bob);
    alice.discover(bob);
    bob.discover(alice);
  }
  static void record(Events& into, const std::string& e) { into.seen.push_back(Json::parse(e)); }
  // Ticks both devices (a millisecond apart) and carries until `done`.
  bool run_until(const std::function<bool()>& done, int rounds = 500) {
    for (int i = 0; i < rounds; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      alice.process();
      bob.process();
      radios.settle();
      if (done()) return true;
    }
    return false;
  }
};

// A cut made with unlink is a cut: what alice sends across it is pulled and
// lost, nothing waits in the library for the link to come back, and the
// message arrives by alice's resend.
TEST(FfiHost, WhatIsSentAcrossACutLinkIsLostAndTheResendCarriesIt) {
  PlainPair p;
  p.radios.unlink(p.alice, p.bob);
  const std::string id = p.alice.send(p.bob, "across the cut");
  EXPECT_GT(p.radios.carry(), 0u) << "the fragments of a device with no link were not pulled";
  EXPECT_FALSE(p.alice.next_fragment()) << "a fragment still waits in the library";
  p.radios.link(p.alice, p.bob);
  p.radios.settle();
  EXPECT_FALSE(p.bob_events.has("message_received", "message_id", id))
      << "the link's return delivered what was lost";
  ASSERT_TRUE(p.run_until([&] { return p.bob_events.has("message_received", "message_id", id); }));
  EXPECT_TRUE(p.alice_events.has("message_retrying", "message_id", id));
  EXPECT_TRUE(
      p.run_until([&] { return p.alice_events.has("message_delivered", "message_id", id); }));
}

// The guide's polling recipe through the helper: a host that drains the
// queue after every fragment it pushes in misses none of a burst that
// overflows the queue when it polls only afterwards.
TEST(FfiHost, APollingHostThatDrainsAfterEveryFragmentMissesNothing) {
  SealedPair p;
  ASSERT_TRUE(p.confirmed);
  while (p.bob.poll_event()) {
  }
  size_t polled = 0;
  p.radios.on_fragment([&](Device& to) {
    while (auto e = to.poll_event())
      if (&to == &p.bob && Json::parse(*e).value("type", "") == "message_received") ++polled;
  });
  constexpr size_t kBurst = 600;
  for (size_t i = 0; i < kBurst; ++i) {
    p.alice().send(p.bob, "burst " + std::to_string(i));
    while (p.alice().poll_event()) {
    }
  }
  p.radios.settle();
  EXPECT_EQ(polled, kBurst);
}

// A refused construction record read without an exception, and calls on a
// device after its shutdown, refused as the library refuses a freed handle.
TEST(FfiHost, ARefusedRecordAndAShutDownDeviceReadAsTheLibraryReportsThem) {
  Bytes zero_ttl = brenvik_host::plain_config("host.test", "alice");
  // app_id and user_id (each an i32 length and its bytes), five carrier
  // switches and dors_switch come before initial_ttl.
  zero_ttl.at(4 + 9 + 4 + 5 + 5 + 1) = 0;
  std::optional<CallError> refusal;
  EXPECT_EQ(Device::create("alice", "alice", zero_ttl, &refusal), nullptr);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->variant_name(), "InvalidConfig");
  EXPECT_NE(refusal->message().find("initial_ttl must be greater than 0"), std::string::npos)
      << refusal->message();
  EXPECT_EQ(Device::create("alice", "alice", zero_ttl), nullptr) << "no refusal asked for";

  std::unique_ptr<Device> d =
      Device::create("alice", "alice", brenvik_host::plain_config("host.test", "alice"), &refusal);
  ASSERT_NE(d, nullptr);
  d->start();
  d->shutdown();
  EXPECT_TRUE(d->is_shut_down());
  try {
    d->process();
    ADD_FAILURE() << "a call on a freed object succeeded";
  } catch (const CallError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_NE(e.message().find("the object was freed"), std::string::npos) << e.message();
  }
}

// The internet relay through the helper: what one device pulls for the
// relay server, handed to the other as the server delivers it, arrives and
// is acknowledged the same way back; bytes that are not a message are
// dropped and an oversized frame is refused.
TEST(FfiHost, TwoDevicesTalkThroughTheInternetRelay) {
  Events alice_events, bob_events;
  brenvik_host::Carriers internet_only;
  internet_only.ble = false;
  internet_only.internet = true;
  auto config = [&](const char* user) {
    return brenvik_host::config_record("host.test", user, false, {}, false, false, internet_only);
  };
  Device alice("alice", "alice", config("alice")), bob("bob", "bob", config("bob"));
  alice.set_event_callback(
      [&](const std::string& e) { alice_events.seen.push_back(Json::parse(e)); });
  bob.set_event_callback([&](const std::string& e) { bob_events.seen.push_back(Json::parse(e)); });
  for (auto [d, peer] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}}) {
    d->start();
    d->internet_status_changed(true);
    d->internet_peer_presence(*peer, true);
  }
  // The relay server: pulls each device's frames and delivers them.
  auto relay = [&] {
    size_t n = 0;
    for (auto [from, to] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}})
      while (auto f = from->next_internet_message()) {
        ++n;
        EXPECT_EQ(f->recipient, to->id());
        from->internet_confirm_sent(f->message_id);
        to->internet_message_received(*from, f->payload);
      }
    return n;
  };
  const std::string id = alice.send(bob, "through the server");
  for (int i = 0; i < 8 && relay() > 0; ++i) {
  }
  EXPECT_TRUE(bob_events.has("message_received", "message_id", id));
  EXPECT_TRUE(alice_events.has("message_delivered", "message_id", id));

  EXPECT_NO_THROW(bob.internet_message_received(alice, Bytes{'n', 'o', 't', ' ', 'a'}));
  try {
    bob.internet_message_received(alice, Bytes(1'048'577, '{'));
    ADD_FAILURE() << "an oversized frame was taken";
  } catch (const CallError& e) {
    EXPECT_EQ(e.variant_name(), "Transport") << e.what();
  }
}

// An incoming file the host cancels half-way is dropped: it never arrives
// whole; an id that is not being received is refused.
TEST(FfiHost, AnIncomingFileCancelledHalfWayNeverArrives) {
  SealedPair p;
  ASSERT_TRUE(p.confirmed);
  try {
    p.bob.cancel_file_transfer("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
    ADD_FAILURE() << "an unknown transfer was cancelled";
  } catch (const CallError& e) {
    EXPECT_EQ(e.variant_name(), "InvalidState");
    EXPECT_EQ(e.message(), "Invalid state: File transfer not found");
  }
  const Bytes notes(40'000, 'n');
  const std::string id = p.alice().send_file(p.bob, notes, "notes.txt");
  // Carry until bob holds part of the file, then cancel it.
  bool cancelled = false;
  p.radios.on_fragment([&](Device& to) {
    if (cancelled || &to != &p.bob) return;
    try {
      p.bob.cancel_file_transfer(id);
      cancelled = true;
    } catch (const CallError&) {  // not started yet
    }
  });
  p.run_until([&] { return cancelled; }, 20);
  ASSERT_TRUE(cancelled);
  p.radios.on_fragment(nullptr);
  p.run_until([] { return false; }, 30);
  EXPECT_FALSE(p.bob_events.has("file_received", "file_id", id));
}

}  // namespace

namespace {

// The host's odd calls: each is refused with its variant and text, or taken
// as it is; a call taken changes nothing the host can see (no event), and a
// refused one reaches nothing at all.
TEST(FfiHost, OddArgumentsAreRefusedOrTakenAsTheHeaderSays) {
  using brenvik_host::Carriers;
  using brenvik_host::config_record;
  using brenvik_host::ContentType;
  Device relay("alice", "alice",
               config_record("demo.chat", "alice", false, {}, false, false,
                             Carriers{.ble = true, .internet = true}));
  Device ble_only("bob", "bob");
  relay.start();
  ble_only.start();
  relay.internet_status_changed(true);
  while (relay.poll_event()) {
  }
  const std::string huge(100'000, 'p');
  // A valid address written in upper case: no device answers to it.
  const std::string upper_address = "BRV1Q93SMNFFVMZRXE53ZF2Y3WAJTD8LGY4YNSC2KXFQ";
  brenvik_host::RetryConfig endless;
  endless.initial_delay_ms = endless.max_delay_ms = UINT64_MAX;
  brenvik_host::RichMediaOptions zero_metadata;
  zero_metadata.media_metadata = brenvik_host::MediaMetadata{};
  zero_metadata.media_metadata->duration_ms = 0;
  zero_metadata.media_metadata->width = zero_metadata.media_metadata->height = 0u;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string_view variant;  // empty: taken
    std::string text;          // what the refusal's message starts with
  };
  const std::vector<Case> cases = {
      {"ble_peer_lost, empty id", [&] { relay.ble_peer_lost(""); }, "InvalidArgument",
       "Invalid argument: peer_id must not be empty"},
      {"ble_peer_lost, 100,000-byte id", [&] { relay.ble_peer_lost(huge); }, "InvalidArgument",
       "Invalid argument: peer_id is 100000 bytes; at most 256"},
      {"ble_peer_discovered, 100,000-byte id", [&] { relay.discover(huge); }, "InvalidArgument",
       "Invalid argument: peer_id is 100000 bytes"},
      {"internet_peer_presence, empty id", [&] { relay.internet_peer_presence("", true); }, "", ""},
      {"internet_peer_presence, 100,000-byte id", [&] { relay.internet_peer_presence(huge, true); },
       "", ""},
      {"internet_peer_presence, id with ':'",
       [&] { relay.internet_peer_presence("carol:1", true); }, "", ""},
      {"internet_confirm_sent, unknown id",
       [&] { relay.internet_confirm_sent("00000000-0000-4000-8000-000000000000"); }, "", ""},
      {"internet_confirm_sent, empty id", [&] { relay.internet_confirm_sent(""); }, "", ""},
      {"internet_status_changed without the internet carrier",
       [&] { ble_only.internet_status_changed(true); }, "InvalidState",
       "Invalid state: the Internet carrier is not enabled on this device"},
      {"nostr_status_changed without the Nostr carrier",
       [&] { ble_only.nostr_status_changed(true); }, "InvalidState",
       "Invalid state: the Nostr carrier is not enabled on this device"},
      {"reticulum_status_changed up without the Reticulum carrier",
       [&] { ble_only.reticulum_status_changed(true); }, "InvalidState",
       "Invalid state: the Reticulum carrier is not enabled on this device"},
      {"reticulum_status_changed down without the Reticulum carrier",
       [&] { ble_only.reticulum_status_changed(false); }, "InvalidState",
       "Invalid state: the Reticulum carrier is not enabled on this device"},
      {"ble_peer_discovered, id with ':'", [&] { relay.discover("carol:1"); }, "InvalidArgument",
       "Invalid argument: peer_id is no user id"},
      {"ble_peer_discovered, id with '/'", [&] { relay.discover("carol/1"); }, "InvalidArgument",
       "Invalid argument: peer_id is no user id"},
      {"ble_peer_discovered, id with a control byte", [&] { relay.discover("carol\x01"); },
       "InvalidArgument", "Invalid argument: peer_id is no user id"},
      {"send_file, 10,000-byte file name",
       [&] { relay.send_file("carol", Bytes(10, 1), std::string(10'000, 'n')); }, "InvalidArgument",
       "Invalid argument: file_name is 10000 bytes; at most 4096"},
      {"send_media_rich, zero media metadata",
       [&] {
         relay.send_media_rich("carol", Bytes(10, 1), "a.bin", ContentType::File, zero_metadata);
       },
       "", ""},
      {"update_retry_config, UINT64_MAX delays", [&] { relay.update_retry_config(endless); }, "",
       ""},
      {"send_message to an address in upper case", [&] { relay.send(upper_address, "hi"); },
       "InvalidArgument", "Invalid argument: Invalid recipient user ID: address is not lowercase"},
      {"send_presence_update to an address in upper case",
       [&] { relay.send_presence(upper_address); }, "InvalidArgument",
       "Invalid argument: Invalid recipient user ID: address is not lowercase"},
      {"send_file to an address in upper case",
       [&] { relay.send_file(upper_address, Bytes(10, 1), "a.bin"); }, "InvalidArgument",
       "Invalid argument: Invalid recipient user ID: address is not lowercase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CallError> refused;
    try {
      c.call();
    } catch (const CallError& e) {
      refused = e;
    }
    if (c.variant.empty()) {
      EXPECT_FALSE(refused) << refused->what();
    } else if (!refused) {
      ADD_FAILURE() << "taken; expected " << c.variant;
    } else {
      EXPECT_EQ(refused->code(), 1);
      EXPECT_EQ(refused->variant_name(), c.variant) << refused->what();
      EXPECT_EQ(refused->message().rfind(c.text, 0), 0u) << refused->message();
    }
    // Neither a refused call nor one taken as it is announces a neighbour
    // out of an id nothing can be sent to, or a switch to a carrier the
    // device does not have.
    for (Device* d : {&relay, &ble_only})
      while (auto e = d->poll_event()) {
        const Json j = Json::parse(*e);
        const std::string type = j.at("type").get<std::string>();
        EXPECT_TRUE(type != "neighbor_discovered" && type != "neighbor_lost") << *e;
        if (type != "transport_switched") continue;
        for (const char* status_report :
             {"Connected to relay server", "Connected to Nostr relays",
              "Disconnected from Nostr relays", "Connected to Reticulum daemon",
              "Disconnected from Reticulum daemon"})
          EXPECT_NE(j.at("reason"), status_report) << *e;
      }
  }
}

}  // namespace
