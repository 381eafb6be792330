// What a host meets through the C interface alone: strings that are not
// UTF-8, callbacks that call back into the object that is calling them,
// handles that were freed or never issued, and callback handles passed
// before their table is registered.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bindings/callbacks.h"
#include "bindings/codec.h"
#include "bindings/ffi_types.h"
#include "bindings/objects.h"
#include "ffi_host.h"
#include "ffi_test_util.h"
#include "mls_host_stores.h"
#include "watchdog.h"

namespace brenvik::ffi {
namespace host_faults_test {

using brenvik::testing::Watchdog;
using brenvik_host::carry;
using brenvik_host::Device;
using testing::be32;
using testing::cat;
using testing::fresh_status;
using testing::host_buffer;
using testing::str_field;
using testing::take;
using testing::take_error_text;
using testing::take_text;

// Two started devices in reach of each other over a simulated BLE link, with
// the start-up traffic carried and the events drained.
struct Pair {
  Device a{"alice", "alice"}, b{"bob", "bob"};
  // Both devices are started before either hears of the other, and discovery is reported in both
  // directions. The drains come last, so a test that counts events sees only those it caused.
  Pair() {
    a.start();
    b.start();
    a.discover(b);
    b.discover(a);
    settle();
    drain_events(a);
    drain_events(b);
  }
  // Carries both directions in each round, since + evaluates both operands, and stops after a
  // round that moved nothing. It gives up after 8 rounds without reporting a failure, so a test
  // has to check what arrived.
  void settle() {
    for (int i = 0; i < 8; ++i)
      if (carry(a, b) + carry(b, a) == 0) return;
  }
  // Polling takes the events out of the device, so a caller that needs them twice has to keep the
  // returned vector.
  static std::vector<std::string> drain_events(Device& d) {
    std::vector<std::string> out;
    while (auto e = d.poll_event()) out.push_back(*e);
    return out;
  }
  // Searches the raw JSON text, which works only while the key and value are written without
  // spaces. The closing quote is part of the search, so "message_sent" does not match a longer
  // type that begins with it. An event counts once at most.
  static size_t count_of(const std::vector<std::string>& events, std::string_view type) {
    size_t n = 0;
    for (const auto& e : events)
      if (e.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos) ++n;
    return n;
  }
};

// The encoded priority as a host would pass it. The forward_message case puts a presence byte in
// front of these same bytes, because the priority is optional there.
Bytes medium() {
  return write_value(MessagePriority::Medium);
}
// A single 0 byte stands for an absent optional. A present one starts with 1, followed by the
// value.
Bytes no_reply() {
  return Bytes{0};
}

// ---- UTF-8 in top-level string arguments

struct Utf8Case {
  // Must equal the parameter name that the library puts in its error text, as the loop builds the
  // expected prefix from it.
  const char* arg;
  // Calls one export on `d` with `bad` in the named string argument.
  std::function<void(Device& d, const Bytes& bad, BrenvikFfiCallStatus*)> call;
};

TEST(HostStrings, InvalidUtf8InAnyStringArgumentIsRefusedAndNothingIsSent) {
  Pair p;
  // Fills the other text arguments, so the named one is the only possible cause of a refusal.
  const Bytes valid = to_bytes("bob");
  const std::vector<Utf8Case> cases = {
      {"recipient",
       [&](Device& d, const Bytes& bad, BrenvikFfiCallStatus* s) {
         take(brenvik_ffi_fn_method_brenvikprotocol_send_message(
             d.ref(), host_buffer(bad), host_buffer("hi"), host_buffer(medium()),
             host_buffer(no_reply()), s));
       }},
      {"content",
       [&](Device& d, const Bytes& bad, BrenvikFfiCallStatus* s) {
         take(brenvik_ffi_fn_method_brenvikprotocol_send_message(
             d.ref(), host_buffer(valid), host_buffer(bad), host_buffer(medium()),
             host_buffer(no_reply()), s));
       }},
      {"reply_to_msg",
       [&](Device& d, const Bytes& bad, BrenvikFfiCallStatus* s) {
         // An optional string is nested inside a buffer and so carries a length, unlike the
         // top-level strings passed as bare bytes. For the bad text FF FE the buffer is 01, 00 00
         // 00 02, FF FE.
         Bytes reply = cat({{1}, be32(int32_t(bad.size())), bad});
         take(brenvik_ffi_fn_method_brenvikprotocol_send_message(
             d.ref(), host_buffer(valid), host_buffer("hi"), host_buffer(medium()),
             host_buffer(reply), s));
       }},
      {"content",  // the rich send
       [&](Device& d, const Bytes& bad, BrenvikFfiCallStatus* s) {
         take(brenvik_ffi_fn_method_brenvikprotocol_send_message_rich(
             d.ref(), host_buffer(valid), host_buffer(bad), host_buffer(Bytes(7, 0)), s));
       }},
      {"conversation_id",
       [&](Device& d, const Bytes& bad, BrenvikFfiCallStatus* s) {
         take(brenvik_ffi_fn_method_brenvikprotocol_send_typing_indicator(
             d.ref(), host_buffer(valid), host_buffer(bad), 1, s));
       }},
      {"file_name",
       [&](Device& d, const Bytes& bad, BrenvikFfiCallStatus* s) {
         // The file content is a byte sequence with a four-byte length in front, here 3 followed
         // by the bytes 1, 2, 3. It is well formed, which leaves the file name as the only fault.
         take(brenvik_ffi_fn_method_brenvikprotocol_send_file(
             d.ref(), host_buffer(valid), host_buffer(cat({be32(3), {1, 2, 3}})), host_buffer(bad),
             s));
       }},
      {"message_json",
       [&](Device& d, const Bytes& bad, BrenvikFfiCallStatus* s) {
         Bytes prio = cat({{1}, medium()});
         take(brenvik_ffi_fn_method_brenvikprotocol_forward_message(
             d.ref(), host_buffer(bad), host_buffer(valid), host_buffer(prio), s));
       }},
      {"peer_id",  // BLE link state
       [&](Device& d, const Bytes& bad, BrenvikFfiCallStatus* s) {
         brenvik_ffi_fn_method_brenvikprotocol_ble_peer_discovered(d.ref(), host_buffer(bad), -40,
                                                                   s);
       }},
      {"peer_id",  // BLE intake
       [&](Device& d, const Bytes& bad, BrenvikFfiCallStatus* s) {
         brenvik_ffi_fn_method_brenvikprotocol_ble_fragment_received(
             d.ref(), host_buffer(bad), host_buffer(cat({be32(1), {0}})), s);
       }},
      {"file_id",  // inbound files
       [&](Device& d, const Bytes& bad, BrenvikFfiCallStatus* s) {
         take(
             brenvik_ffi_fn_method_brenvikprotocol_get_file_progress(d.ref(), host_buffer(bad), s));
       }},
      {"peer_id",  // MTU reports
       [&](Device& d, const Bytes& bad, BrenvikFfiCallStatus* s) {
         brenvik_ffi_fn_method_brenvikprotocol_ble_set_peer_mtu(d.ref(), host_buffer(bad), 512, s);
       }},
  };
  // FF and FE occur nowhere in UTF-8. C0 80 spells NUL in two bytes where only the one-byte form
  // is allowed, and ED A0 80 would decode to U+D800, a surrogate. The 'a' before and the 'z' after
  // the bad bytes show that valid characters around them do not help.
  const std::vector<std::pair<const char*, Bytes>> bad_texts = {
      {"bytes that never start a character", {0xFF, 0xFE}},
      {"overlong NUL", {'a', 0xC0, 0x80}},
      {"UTF-16 surrogate", {0xED, 0xA0, 0x80, 'z'}},
  };
  size_t checked = 0;
  for (const auto& c : cases) {
    for (const auto& [what, bad] : bad_texts) {
      BrenvikFfiCallStatus st = fresh_status();
      c.call(p.a, bad, &st);
      ASSERT_EQ(st.code, 2) << c.arg << ": " << what;
      std::string text = take_error_text(st);
      // rfind with position 0 can match only at the start, so this tests for a prefix. The
      // decoder's own explanation follows on the next line of the text.
      EXPECT_EQ(text.rfind("Failed to convert arg '" + std::string(c.arg) + "':\n", 0), 0u)
          << c.arg << ": " << what << ": " << text;
      EXPECT_NE(text.find("utf-8"), std::string::npos) << text;
      ++checked;
    }
  }
  // 11 cases with 3 bad texts each make 33 refused calls, which shows that no combination was
  // skipped.
  EXPECT_EQ(checked, cases.size() * bad_texts.size());

  // Nothing was sent, nothing waits for an acknowledgement, no event claims a send.
  EXPECT_FALSE(p.a.next_fragment());
  EXPECT_EQ(p.a.pending_acks(), 0u);
  EXPECT_EQ(Pair::count_of(Pair::drain_events(p.a), "message_sent"), 0u);

  // The object is unharmed: a valid message still arrives.
  p.a.send(p.b, "still here");
  p.settle();
  auto at_b = Pair::drain_events(p.b);
  ASSERT_EQ(Pair::count_of(at_b, "message_received"), 1u);
  bool found = false;
  for (const auto& e : at_b) found |= e.find("still here") != std::string::npos;
  EXPECT_TRUE(found);
}

// ---- callbacks that call back

struct Reentry {
  uint64_t target = 0;  // alice's handle; each nested call takes a clone
  // Set before the nested send. Without it, the message_sent event of that send would start
  // another send, and so on without end.
  bool sent_from_inside = false;
  std::vector<int> codes;  // status of every nested call
  // The JSON text of the events delivered to the callback, in order of arrival.
  std::vector<std::string> seen;
  // Overwritten at each event, so it ends with the count seen during the last one.
  uint64_t acks_seen = 0;
};
// The callback is a plain C function that captures nothing, so it finds its record here. The
// pointer must be set before the callback is installed, because the callback dereferences it
// without a check.
Reentry* g_reentry = nullptr;

// An accepted call uses up one reference of the handle it is given. Nested calls therefore pass a
// clone, which leaves the target's own reference for the test to free.
uint64_t clone_of(uint64_t h) {
  BrenvikFfiCallStatus st = fresh_status();
  return brenvik_ffi_fn_clone_brenvikprotocol(h, &st);
}

// Makes two or three calls into the object that is delivering the event and records their status
// codes, so the test can judge them afterwards. The event that poll_event returns is released
// unread; only its status matters here.
void reentrant_on_event(uint64_t, BrenvikFfiByteBuffer event, uint8_t*, BrenvikFfiCallStatus*) {
  std::string json = take_text(event);
  Reentry& r = *g_reentry;
  r.seen.push_back(json);
  BrenvikFfiCallStatus st = fresh_status();
  r.acks_seen =
      brenvik_ffi_fn_method_brenvikprotocol_get_pending_ack_count(clone_of(r.target), &st);
  r.codes.push_back(st.code);
  st = fresh_status();
  take(brenvik_ffi_fn_method_brenvikprotocol_poll_event(clone_of(r.target), &st));
  r.codes.push_back(st.code);
  // The first message_sent event triggers one nested send. The event of that send finds the flag
  // already set, so the chain ends with two message_sent events.
  if (!r.sent_from_inside && json.find("\"type\":\"message_sent\"") != std::string::npos) {
    r.sent_from_inside = true;
    st = fresh_status();
    take(brenvik_ffi_fn_method_brenvikprotocol_send_message(
        clone_of(r.target), host_buffer("bob"), host_buffer("sent from inside on_event"),
        host_buffer(medium()), host_buffer(no_reply()), &st));
    r.codes.push_back(st.code);
  }
}

// The callback handles in this test are bare numbers with no object behind them, so freeing does
// nothing and cloning returns the same number.
void noop_free(uint64_t) {}
uint64_t same_clone(uint64_t h) {
  return h;
}

TEST(HostCallbacks, OnEventMayCallTheSameObjectAndNothingHangs) {
  Watchdog watchdog(std::chrono::seconds(60));
  // Static, because the library is given the table's address and may call through it after this
  // scope has ended.
  static const BrenvikFfiVTableEventCallback table{&noop_free, &same_clone, &reentrant_on_event};
  brenvik_ffi_fn_init_callback_vtable_eventcallback(&table);
  Pair p;
  Reentry r;
  r.target = p.a.ref();  // this test's own reference, released at the end
  // Comes before set_event_callback, since an event could otherwise reach the callback while the
  // pointer is still null.
  g_reentry = &r;
  BrenvikFfiCallStatus st = fresh_status();
  brenvik_ffi_fn_method_brenvikprotocol_set_event_callback(p.a.ref(), 1, &st);
  ASSERT_EQ(st.code, 0);

  // The send raises its events inside the locked section; they reach the
  // callback after the lock is released, and the callback's own send too.
  p.a.send(p.b, "first");
  ASSERT_TRUE(r.sent_from_inside);
  // Nothing has been carried to bob yet, so no acknowledgement can have come back and the first
  // message must still be pending.
  EXPECT_GE(r.acks_seen, 1u);
  for (size_t i = 0; i < r.codes.size(); ++i) EXPECT_EQ(r.codes[i], 0) << "nested call " << i;
  EXPECT_EQ(Pair::count_of(r.seen, "message_sent"), 2u) << "the nested send's event follows";
  p.settle();
  auto at_b = Pair::drain_events(p.b);
  // "first" and the message sent from inside the callback both reach bob, although they were sent
  // before any fragment was carried.
  EXPECT_EQ(Pair::count_of(at_b, "message_received"), 2u);

  st = fresh_status();
  brenvik_ffi_fn_method_brenvikprotocol_set_event_callback(p.a.ref(), 2, &st);
  g_reentry = nullptr;
  brenvik_ffi_fn_free_brenvikprotocol(r.target, &st);
  register_callback_table(CallbackInterface::EventCallback, nullptr);
}

// A call made while this thread holds the object's lock (what a storage
// provider does when it calls back) is refused with a reason, never blocks.
TEST(HostCallbacks, ACallUnderTheObjectsOwnLockIsRefusedNotBlocked) {
  // A nested call that waited for the held lock would hang this thread, hence the time limit on
  // the test.
  Watchdog watchdog(std::chrono::seconds(60));
  Device d("carol", "carol");
  uint64_t h = d.ref();
  // Ref takes over the reference in h, which is why this test does not free h by hand.
  auto self = Ref<BrenvikProtocol>::adopt(h);
  // The guard stays in scope to the end of the test, so both exported calls below run while this
  // same thread holds the lock.
  auto g = (*self).lock_inner();
  ASSERT_TRUE(g.ok());

  BrenvikFfiCallStatus st = fresh_status();
  brenvik_ffi_fn_method_brenvikprotocol_get_pending_ack_count(d.ref(), &st);
  // The same refusal reaches the host in two forms. Here it is status 2 with a plain text; start
  // below reports status 1 with an encoded error.
  ASSERT_EQ(st.code, 2);
  EXPECT_NE(take_error_text(st).find("called from inside a host callback"), std::string::npos);

  st = fresh_status();
  brenvik_ffi_fn_method_brenvikprotocol_start(d.ref(), &st);
  ASSERT_EQ(st.code, 1);
  Bytes e = take(st.error_buf);
  // An encoded error begins with its variant number as four big-endian bytes, here 00 00 00 08.
  EXPECT_EQ(Bytes(e.begin(), e.begin() + 4), be32(8)) << "InvalidState";
}

// A storage provider whose every method calls back into the object that is
// using it, whichever road the calling method takes to the MLS layer.
struct StorageReentry {
  uint64_t target = 0;
  // Off while MLS is being initialised, so the storage calls made then are not counted.
  bool armed = false;
  int accepted = 0, refused = 0;
  std::vector<std::string> refusals;
  // Uses a status of its own, so a refusal does not show up as a failure of the storage call
  // around it. A status other than 0 or 2 is noted as "code N", which lacks the expected phrase
  // and so fails the test's final loop.
  void call_back() {
    if (!armed) return;
    BrenvikFfiCallStatus st = fresh_status();
    brenvik_ffi_fn_method_brenvikprotocol_get_pending_ack_count(clone_of(target), &st);
    if (st.code == 0) {
      ++accepted;
      return;
    }
    ++refused;
    refusals.push_back(st.code == 2 ? take_error_text(st) : "code " + std::to_string(st.code));
  }
};
StorageReentry* g_storage_reentry = nullptr;

// Calls back first and then does the real work in HandleStores, so the MLS layer still gets a
// working store. The load, delete and list functions below follow the same order.
void reentrant_store(uint64_t h, BrenvikFfiByteBuffer t, BrenvikFfiByteBuffer k,
                     BrenvikFfiByteBuffer v, uint8_t* o, BrenvikFfiCallStatus* st) {
  g_storage_reentry->call_back();
  testing::HandleStores::store(h, t, k, v, o, st);
}
void reentrant_load(uint64_t h, BrenvikFfiByteBuffer t, BrenvikFfiByteBuffer k,
                    BrenvikFfiByteBuffer* out, BrenvikFfiCallStatus* st) {
  g_storage_reentry->call_back();
  testing::HandleStores::load(h, t, k, out, st);
}
void reentrant_delete(uint64_t h, BrenvikFfiByteBuffer t, BrenvikFfiByteBuffer k, uint8_t* o,
                      BrenvikFfiCallStatus* st) {
  g_storage_reentry->call_back();
  testing::HandleStores::delete_fn(h, t, k, o, st);
}
void reentrant_list(uint64_t h, BrenvikFfiByteBuffer t, BrenvikFfiByteBuffer* out,
                    BrenvikFfiCallStatus* st) {
  g_storage_reentry->call_back();
  testing::HandleStores::list_keys(h, t, out, st);
}

TEST(HostCallbacks, AStorageProviderCallingBackIsRefusedOnEveryRoadToTheMlsLayer) {
  Watchdog watchdog(std::chrono::seconds(60));
  testing::HandleStores::reset();
  // Both tables lead to the same four re-entrant functions; the handle passed along, 500 or 501,
  // is what differs between the two providers.
  static const BrenvikFfiVTableMlsStorageProvider mls{&testing::HandleStores::free_fn,
                                                      &testing::HandleStores::clone_fn,
                                                      &reentrant_store,
                                                      &reentrant_load,
                                                      &reentrant_delete,
                                                      &reentrant_list};
  static const BrenvikFfiVTableProtocolStateStorageProvider state{&testing::HandleStores::free_fn,
                                                                  &testing::HandleStores::clone_fn,
                                                                  &reentrant_store,
                                                                  &reentrant_load,
                                                                  &reentrant_delete,
                                                                  &reentrant_list};
  brenvik_ffi_fn_init_callback_vtable_mlsstorageprovider(&mls);
  brenvik_ffi_fn_init_callback_vtable_protocolstatestorageprovider(&state);
  Device d("gina", "gina");
  StorageReentry r;
  r.target = d.ref();
  // Has to precede initialize_mls: the storage functions go through this pointer even while
  // `armed` is off.
  g_storage_reentry = &r;
  BrenvikFfiCallStatus st = fresh_status();
  brenvik_ffi_fn_method_brenvikprotocol_initialize_mls(d.ref(), 500, 501, &st);
  ASSERT_EQ(st.code, 0);

  // The direct road (the manager's own lock, `inner` released) and the core
  // road (`inner` held) alike.
  r.armed = true;
  take(brenvik_ffi_fn_method_brenvikprotocol_mls_generate_key_package(d.ref(), &st));
  // The outer call must succeed although the calls nested in its storage accesses are refused; the
  // refusal stays within the callback.
  EXPECT_EQ(st.code, 0);
  take(brenvik_ffi_fn_method_brenvikprotocol_mls_get_or_create_key_package(d.ref(), &st));
  EXPECT_EQ(st.code, 0);
  brenvik_ffi_fn_method_brenvikprotocol_mls_has_session(d.ref(), host_buffer("someone"), &st);
  EXPECT_EQ(st.code, 0);
  r.armed = false;

  // Shows that the storage was really reached while armed. Without this check, zero accepted calls
  // would also pass if no callback had run at all.
  EXPECT_GT(r.refused, 0);
  EXPECT_EQ(r.accepted, 0) << "calls accepted from inside the storage provider";
  for (const auto& text : r.refusals)
    EXPECT_NE(text.find("called from inside a host callback"), std::string::npos) << text;

  g_storage_reentry = nullptr;
  brenvik_ffi_fn_free_brenvikprotocol(r.target, &st);
  // The two tables above must not stay registered, since their functions go through
  // g_storage_reentry, which is null from here on.
  testing::HandleStores::register_all();
}

// ---- handles

std::string error_of(BrenvikFfiCallStatus& st) {
  // Does not stop the test on a mismatch: gtest's ASSERT macros need a function returning void,
  // and this one returns the text.
  EXPECT_EQ(st.code, 2);
  return take_error_text(st);
}

TEST(HostHandles, FreedDoubleFreedMadeUpAndMistypedHandlesAreRefused) {
  BrenvikFfiCallStatus st = fresh_status();
  uint64_t h = brenvik_ffi_fn_constructor_brenvikprotocol_new(
      host_buffer(brenvik_host::plain_config("t", "dave")), &st);
  ASSERT_EQ(st.code, 0);
  // The constructor uses up the clone and the DataStore keeps that reference, so h goes from one
  // reference to two and the host can still use it.
  uint64_t ds = brenvik_ffi_fn_constructor_datastore_new(clone_of(h), &st);
  ASSERT_EQ(st.code, 0);

  // A DataStore handle where a BrenvikProtocol is expected, and the other
  // way round, through a method, a clone and a free: each is refused and
  // the reference stays with the host (the objects' counts do not move, so
  // nothing is destroyed under a holder).
  take(brenvik_ffi_fn_method_brenvikprotocol_get_state(ds, &st));
  EXPECT_NE(error_of(st).find("names an object of another type"), std::string::npos);
  st = fresh_status();
  brenvik_ffi_fn_clone_brenvikprotocol(ds, &st);
  EXPECT_NE(error_of(st).find("names an object of another type"), std::string::npos);
  st = fresh_status();
  brenvik_ffi_fn_free_brenvikprotocol(ds, &st);
  EXPECT_NE(error_of(st).find("names an object of another type"), std::string::npos);
  st = fresh_status();
  brenvik_ffi_fn_free_datastore(h, &st);
  EXPECT_NE(error_of(st).find("names an object of another type"), std::string::npos);
  st = fresh_status();
  // A refused call that took effect would show here: a clone would raise ds to 2, and a free would
  // lower ds to 0 or h to 1.
  EXPECT_EQ(handle_count(ds), 1);
  EXPECT_EQ(handle_count(h), 2) << "the host's handle and the DataStore's reference";

  // Freeing the DataStore gives back its reference, so h drops from 2 to 1 and the next free is
  // the last. Both handles are dead after that.
  brenvik_ffi_fn_free_datastore(ds, &st);
  ASSERT_EQ(st.code, 0);
  brenvik_ffi_fn_free_brenvikprotocol(h, &st);
  ASSERT_EQ(st.code, 0);

  // The upper 32 bits of a handle hold the generation and the lower 32 the slot. The last entry
  // flips only bit 38 (0x40 shifted by 32), so it names the slot of h under a generation that was
  // not issued.
  const std::vector<std::pair<const char*, uint64_t>> dead = {
      {"freed", h},
      {"made up", 0x00C0FFEE00001234ull},
      {"index past every slot", 0x00000001FFFFFFF0ull},
      {"same slot, other generation", h ^ (uint64_t(0x40) << 32)},
  };
  for (const auto& [what, handle] : dead) {
    st = fresh_status();
    take(brenvik_ffi_fn_method_brenvikprotocol_get_state(handle, &st));
    // The method's error text is compared in full, with the handle in decimal. For the clone and
    // the free below only the status is checked, and taking error_buf releases the text.
    EXPECT_EQ(error_of(st), "invalid object handle " + std::to_string(handle) +
                                ": the object was freed, or the handle was never issued")
        << what;
    st = fresh_status();
    brenvik_ffi_fn_clone_brenvikprotocol(handle, &st);
    EXPECT_EQ(st.code, 2) << what;
    take(st.error_buf);
    st = fresh_status();
    brenvik_ffi_fn_free_brenvikprotocol(handle, &st);  // the double free for `h`
    EXPECT_EQ(st.code, 2) << what;
    take(st.error_buf);
  }

  // A slot handed out again gets a new generation: the old handle stays dead.
  st = fresh_status();
  uint64_t next = brenvik_ffi_fn_constructor_brenvikprotocol_new(
      host_buffer(brenvik_host::plain_config("t", "erin")), &st);
  ASSERT_EQ(st.code, 0);
  // Holds even if the new object lands in the slot that h used, because the generation is part of
  // the number.
  EXPECT_NE(next, h);
  take(brenvik_ffi_fn_method_brenvikprotocol_get_state(h, &st));
  EXPECT_EQ(st.code, 2);
  take(st.error_buf);
  st = fresh_status();
  // Called with a clone, so the host still owns `next` and can free it at the end.
  EXPECT_EQ(take(brenvik_ffi_fn_method_brenvikprotocol_get_state(clone_of(next), &st)), be32(1))
      << "Stopped";
  EXPECT_EQ(st.code, 0);
  brenvik_ffi_fn_free_brenvikprotocol(next, &st);
}

// ---- callback handles

TEST(HostCallbacks, AHandleForAnUnregisteredTableIsRefusedWhenSet) {
  // Other tests may have left tables registered, so both are cleared first; with a table in place
  // the calls below would not be refused.
  register_callback_table(CallbackInterface::EventCallback, nullptr);
  register_callback_table(CallbackInterface::BleTransportCallback, nullptr);
  Device d("frank", "frank");
  BrenvikFfiCallStatus st = fresh_status();
  // The number 42 refers to nothing. The refusal comes from the setter itself, so the host learns
  // of the absent table at once and not when the first event is due.
  brenvik_ffi_fn_method_brenvikprotocol_set_event_callback(d.ref(), 42, &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(take_error_text(st),
            "callback table not set for EventCallback: register it before passing a handle");
  st = fresh_status();
  // Tables are registered per interface, so the BLE setter is checked separately and its text must
  // name its own interface.
  brenvik_ffi_fn_method_brenvikprotocol_set_ble_transport_callback(d.ref(), 43, &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(take_error_text(st),
            "callback table not set for BleTransportCallback: register it before passing a "
            "handle");
}

}  // namespace host_faults_test
}  // namespace brenvik::ffi
