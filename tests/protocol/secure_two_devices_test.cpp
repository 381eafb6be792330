// Two devices with MLS joined by their real BLE transports: key packages
// travel on discovery, sessions are made and confirmed, and text leaves
// sealed, the test only moving fragments between the radios.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "core_test_support.h"
#include "message_model/message_id.h"
#include "mls/mls_storage.h"
#include "protocol/data/data_sync.h"
#include "protocol/helpers/send_checks.h"
#include "protocol/media/file_chunk.h"
#include "protocol/media/media_transfer.h"
#include "protocol/media/media_transfers.h"
#include "protocol/persist/persistence.h"
#include "protocol/records/encrypted_message_json.h"
#include "protocol/reserved_markers.h"
#include "protocol/secure/inbound_sessions.h"
#include "protocol/secure/seal_binding.h"
#include "protocol_core_test_access.h"
#include "rfc9420/mls_message.h"
#include "sealed/encrypted_message.h"
#include "store/memory_state_store.h"
#include "transport/ble_transport.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik::testing {
namespace secure_two_devices_test {

struct Device {
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<BleTransport> ble;
  std::shared_ptr<mls::MemoryMlsStorage> secure = std::make_shared<mls::MemoryMlsStorage>();
  std::shared_ptr<store::MemoryStateStore> state = std::make_shared<store::MemoryStateStore>();
  std::vector<ProtocolEvent> events;
  std::string id;

  template <typename T>
  std::vector<T> events_of() const {
    return testing::events_of<T>(events);
  }
  std::vector<std::string> branches() const {
    std::vector<std::string> out;
    for (const auto& d : events_of<event::ConvergenceDiag>())
      if (d.stage == "welcome_branch") out.push_back(d.detail);
    return out;
  }
};

class SecureTwoDevices : public ::testing::Test {
 protected:
  void make(Device& d) {
    ProtocolConfig c = sealed_config();
    c.switches.rich_payloads_enabled = rich;
    c.switches.report_decryption_failures = withhold;
    c.switches.data_layer_enabled = data_layer;
    Device* dp = &d;
    d.core = start_on_ble(
        std::move(c), clock, [dp](ProtocolEvent e) { dp->events.push_back(std::move(e)); },
        d.ble, d.secure, d.state);
    ASSERT_TRUE(d.core);
    d.id = d.core->local_user_id();
  }
  void SetUp() override {
    make(a);
    make(b);
    a.ble->peer_discovered(BlePeer{b.id, -50, {}, 0, true});
    b.ble->peer_discovered(BlePeer{a.id, -50, {}, 0, true});
  }
  void discover() {
    a.core->on_neighbor_discovered(b.id, TransportType::Ble);
    b.core->on_neighbor_discovered(a.id, TransportType::Ble);
  }

  // Moves every fragment from `from` to `to`; keeps a copy of every byte
  // that crossed the link.
  size_t carry(Device& from, Device& to) {
    size_t n = 0;
    for (;;) {
      auto f = from.ble->get_next_fragment();
      EXPECT_TRUE(f.ok());
      if (!f.ok() || !f.value()) break;
      ++n;
      wire.append(reinterpret_cast<const char*>(f.value()->bytes.data()), f.value()->bytes.size());
      EXPECT_TRUE(to.ble->on_fragment_received_from(from.id, f.value()->bytes).ok());
    }
    to.core->drain_received();
    return n;
  }
  void pump() {
    for (int round = 0; round < 32; ++round) {
      if (carry(a, b) + carry(b, a) == 0) return;
    }
    ADD_FAILURE() << "link never went quiet";
  }
  // Carries what `from` queued for `to` through a carrier that reassembles
  // each message, lets `rewrite` change it (a relay that alters frames) and
  // splits it into fragments again. Returns the messages carried.
  size_t carry_rewritten(Device& from, Device& to, const std::function<void(Message&)>& rewrite) {
    BleTransport in(clock), out(clock);
    EXPECT_TRUE(in.start().ok());
    EXPECT_TRUE(out.start().ok());
    out.peer_discovered(BlePeer{to.id, -50, {}, 0, true});
    for (;;) {
      auto f = from.ble->get_next_fragment();
      EXPECT_TRUE(f.ok());
      if (!f.ok() || !f.value()) break;
      EXPECT_TRUE(in.on_fragment_received_from(from.id, f.value()->bytes).ok());
    }
    size_t n = 0;
    for (;;) {
      auto m = in.receive();
      if (!m.ok() || !m.value()) break;
      Message msg = std::move(*m.value());
      rewrite(msg);
      EXPECT_TRUE(out.send_to_peer(to.id, msg).ok());
      ++n;
    }
    for (;;) {
      auto f = out.get_next_fragment();
      if (!f.ok() || !f.value()) break;
      EXPECT_TRUE(to.ble->on_fragment_received_from(from.id, f.value()->bytes).ok());
    }
    to.core->drain_received();
    return n;
  }
  // Moves frames and time (`step` a round, A ticking after each) for `span`.
  void run_for(std::chrono::seconds span, std::chrono::milliseconds step) {
    for (auto t = std::chrono::milliseconds(0); t < span; t += step) {
      pump();
      clock.advance(step);
      ASSERT_TRUE(a.core->process_tick().ok());
      ASSERT_TRUE(b.core->process_tick().ok());
    }
    pump();
  }
  // A sealed chunk 0 of a two-chunk file `file_id` from `from` to `to`,
  // sealed as a peer that binds nothing seals it.
  Message sealed_first_chunk(const Device& from, const Device& to, const std::string& file_id) {
    FileChunk c;
    c.file_id = file_id;
    c.file_name = file_id + ".bin";
    c.file_size = 64;
    c.total_chunks = 2;
    c.chunk_index = 0;
    c.chunk_data = Bytes(32, 7);
    c.file_checksum = "0123456789abcdef";
    auto env = build_media_envelope(MediaEnvelopeParts{}, c.encode_binary());
    EXPECT_TRUE(env.ok());
    auto guard = ProtocolCoreTestAccess::mls_state(*from.core).manager_handle()->read();
    auto sealed = (**guard).session_encrypt(to.id, env->bytes);
    EXPECT_TRUE(sealed.ok());
    return media_chunk(from, to, *sealed);
  }

  // One chunk of a sealed file reaches B with its envelope damaged; the
  // withhold switch (`withhold`) says whether B's host hears of it.
  void damaged_chunk_is_resent() {
    establish();
    auto file_id = a.core->send_media(b.id, Bytes(3000, 6), "damaged.bin", ContentType::File,
                                      MediaSendRequest{});
    ASSERT_TRUE(file_id.ok()) << file_id.error().message();
    size_t damaged = 0;
    carry_rewritten(a, b, [&](Message& m) {
      if (m.content_type != ContentType::FileChunk || damaged > 0) return;
      (*m.binary_content)[2] = 9;  // an envelope version no reader knows
      ++damaged;
    });
    ASSERT_EQ(damaged, 1u);
    pump();
    EXPECT_TRUE(a.events_of<event::MediaSent>().empty()) << "the damaged chunk was acknowledged";
    auto failed = b.events_of<event::MessageDecryptionFailed>();
    ASSERT_EQ(failed.size(), withhold ? 1u : 0u);
    if (withhold) EXPECT_EQ(failed[0].code, DecryptionFailureCode::InvalidPayload);
    run_for(std::chrono::seconds(30), std::chrono::milliseconds(500));
    EXPECT_EQ(b.events_of<event::FileReceived>().size(), 1u);
    EXPECT_EQ(a.events_of<event::MediaSent>().size(), 1u);
  }

  // Discovery, key packages both ways and the sessions they start.
  void establish() {
    discover();
    pump();
    ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(b.id));
    ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*b.core).is_confirmed(a.id));
  }
  // Moves frames and time (100 ms a step) until B has a file, at most
  // `steps` times; A ticks after each step so that its chunks keep leaving.
  void pump_until_b_has_a_file(int steps) {
    for (int i = 0; i < steps && b.events_of<event::FileReceived>().empty(); ++i) {
      pump();
      clock.advance(std::chrono::milliseconds(100));
      ASSERT_TRUE(a.core->process_tick().ok());
    }
  }

  // Whether `d` holds an MLS session with `peer`.
  static bool has_session(const Device& d, const std::string& peer) {
    auto guard = ProtocolCoreTestAccess::mls_state(*d.core).manager_handle()->read();
    auto r = (**guard).has_session(peer);
    return r.ok() && *r;
  }
  // `from`'s next application message to `to`, sealed in their session but
  // naming the epoch after the session's: the receiver reads it as an
  // epoch desync.
  static EncryptedMessage desynced_ciphertext(const Device& from, const std::string& to) {
    auto guard = ProtocolCoreTestAccess::mls_state(*from.core).manager_handle()->read();
    auto enc = (**guard).session_encrypt(to, as_bytes(std::string_view("x")));
    EXPECT_TRUE(enc.ok());
    EncryptedMessage m = std::move(enc).value();
    const std::optional<uint64_t> epoch = rfc9420::peek_message_epoch(m.ciphertext);
    EXPECT_TRUE(epoch.has_value());
    Bytes field(8);
    for (int i = 0; i < 8; ++i) field[size_t(i)] = uint8_t(*epoch >> (56 - 8 * i));
    auto at = std::search(m.ciphertext.begin(), m.ciphertext.end(), field.begin(), field.end());
    EXPECT_NE(at, m.ciphertext.end());
    at[7] = uint8_t(at[7] + 1);
    EXPECT_EQ(rfc9420::peek_message_epoch(m.ciphertext), *epoch + 1);
    return m;
  }
  // A media chunk from `from` to `to` carrying `sealed` in a media envelope.
  Message media_chunk(const Device& from, const Device& to, const EncryptedMessage& sealed) {
    MessageBuilder builder(from.id, to.id, "app");
    builder.with_content_type(ContentType::FileChunk);
    Message m = std::move(builder).build(clock);
    auto env = encode_sealed_envelope(sealed);
    EXPECT_TRUE(env.ok());
    Bytes body = {'M', 'L', 1};
    body.insert(body.end(), env->begin(), env->end());
    m.binary_content = std::move(body);
    return m;
  }
  size_t warnings(const Device& d, SecurityWarningReason reason) const {
    size_t n = 0;
    for (const auto& w : d.events_of<event::SecurityWarning>()) n += w.reason_code == reason;
    return n;
  }
  // A text from A reaches B once the link has carried everything.
  void a_reaches_b(const std::string& text) {
    ASSERT_TRUE(a.core->send_message(b.id, text, SendOptions{}).ok());
    pump();
    bool got = false;
    for (const auto& r : b.events_of<event::MessageReceived>()) got |= r.content == text;
    EXPECT_TRUE(got) << text;
  }

  // Drops what `d` queued on its link; returns the bytes lost.
  std::string lose_queued(Device& d) {
    std::string lost;
    for (;;) {
      auto f = d.ble->get_next_fragment();
      EXPECT_TRUE(f.ok());
      if (!f.ok() || !f.value()) break;
      lost.append(reinterpret_cast<const char*>(f.value()->bytes.data()), f.value()->bytes.size());
    }
    return lost;
  }

  ManualClock clock;
  bool rich = false;        // both devices read and send sealed rich extras
  bool withhold = false;    // undecryptable messages are held for a resend
  bool data_layer = false;  // both devices replicate documents
  Device a, b;
  std::string wire;
};

class SecureTwoDevicesWithholding : public SecureTwoDevices {
 protected:
  void SetUp() override {
    withhold = true;
    SecureTwoDevices::SetUp();
  }
};

class SecureTwoDevicesData : public SecureTwoDevices {
 protected:
  void SetUp() override {
    data_layer = true;
    SecureTwoDevices::SetUp();
  }
};

class SecureTwoDevicesRich : public SecureTwoDevices {
 protected:
  void SetUp() override {
    rich = true;
    SecureTwoDevices::SetUp();
  }
};

TEST_F(SecureTwoDevices, DiscoveryMakesOneConfirmedSessionOnBothSides) {
  establish();
  // Both sides created a session from the other's key package at once: the
  // greater id adopted the other's Welcome, the smaller kept its own.
  const bool a_greater = local_id_wins_tiebreak(a.id, b.id);
  ASSERT_NE(a_greater, local_id_wins_tiebreak(b.id, a.id));
  Device& greater = a_greater ? a : b;
  Device& smaller = a_greater ? b : a;
  ASSERT_EQ(greater.branches().size(), 1u);
  EXPECT_EQ(greater.branches()[0], "had_existing=true branch=adopted err_present=false");
  ASSERT_EQ(smaller.branches().size(), 1u);
  EXPECT_EQ(smaller.branches()[0], "had_existing=true branch=owner_keep err_present=false");
  EXPECT_EQ(smaller.state->load("both_create_awaiting_decrypt", greater.id)->has_value(), false)
      << "the gate ends once the owner's session is confirmed by a decrypt";
  EXPECT_EQ(greater.events_of<event::SecureSessionEstablished>().size(), 1u);
  EXPECT_EQ(smaller.events_of<event::SecureSessionEstablished>().size(), 1u);
  // The adopter joined by Welcome; the owner confirmed by a decryption.
  EXPECT_FALSE(greater.events_of<event::SecureSessionEstablished>()[0].initiated_by_local);
  EXPECT_TRUE(smaller.events_of<event::SecureSessionEstablished>()[0].initiated_by_local);
}

// Telemetry's session-ready notes name how each side's session became ready,
// once per session: the adopter joined by Welcome ("welcome", 4), the owner
// confirmed by the first decryption ("receive", 1). Later traffic and a
// restart that finds the session confirmed note nothing more.
TEST_F(SecureTwoDevices, EachSideNotesItsSessionReadyOnceWithHowItBecameReady) {
  std::map<std::string, std::vector<uint8_t>> ready, started;
  auto watch = [&](Device& d) {
    ProtocolCoreTestAccess::telemetry(*d.core).set_record_hook(
        [&, id = d.id](const telemetry::MlsObservation& r) {
          EXPECT_TRUE(r.peer && r.peer->size() == 32) << "hashed while no pipe is installed";
          if (r.kind == 5) ready[id].push_back(r.b);
          if (r.kind == 4) started[id].push_back(r.b);
        });
  };
  watch(a);
  watch(b);
  establish();
  const bool a_greater = local_id_wins_tiebreak(a.id, b.id);
  const std::string greater = a_greater ? a.id : b.id, smaller = a_greater ? b.id : a.id;
  EXPECT_EQ(ready[greater], std::vector<uint8_t>{4});
  EXPECT_EQ(ready[smaller], std::vector<uint8_t>{1});
  EXPECT_EQ(started[a.id], std::vector<uint8_t>{4}) << "both sides started a session";
  EXPECT_EQ(started[b.id], std::vector<uint8_t>{4});

  ASSERT_TRUE(a.core->send_message(b.id, "one", SendOptions{}).ok());
  ASSERT_TRUE(b.core->send_message(a.id, "two", SendOptions{}).ok());
  pump();
  Device b2;
  b2.secure = b.secure;
  b2.state = b.state;
  ASSERT_TRUE(b.core->stop().ok());
  make(b2);
  watch(b2);
  b.core.reset();
  b2.ble->peer_discovered(BlePeer{a.id, -50, {}, 0, true});
  a.core->on_neighbor_discovered(b2.id, TransportType::Ble);
  b2.core->on_neighbor_discovered(a.id, TransportType::Ble);
  ASSERT_TRUE(b2.core->send_message(a.id, "three", SendOptions{}).ok());
  for (int round = 0; round < 32; ++round)
    if (carry(a, b2) + carry(b2, a) == 0) break;
  EXPECT_EQ(a.events_of<event::MessageReceived>().size(), 2u);
  EXPECT_EQ(ready[a.id].size(), 1u);
  EXPECT_EQ(ready[b.id].size(), 1u);
}

// Document versions are offered when a confirmation moves the session to
// Confirmed, not again when a probe or its answer arrives for a session
// already confirmed.
TEST_F(SecureTwoDevicesData, OnlyTheConfirmationThatChangesTheSessionOffersVersions) {
  establish();
  DataSync& sync = ProtocolCoreTestAccess::data(*a.core).sync();
  const std::optional<MonoTime> offered = sync.TEST_offer_stamp(b.id);
  ASSERT_TRUE(offered.has_value()) << "the session's confirmation offered a's versions";
  clock.advance(std::chrono::seconds(DataSync::kOfferPeriodSecs + 1));
  SecureSessions& secure = ProtocolCoreTestAccess::secure(*a.core);
  secure.handle_confirm_probe(b.id);
  EXPECT_EQ(sync.TEST_offer_stamp(b.id), offered) << "a probe for the confirmed session";
  secure.handle_confirm_ack(b.id);
  EXPECT_EQ(sync.TEST_offer_stamp(b.id), offered) << "a probe's answer";
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(b.id));
}

TEST_F(SecureTwoDevices, TextTravelsSealedBothWays) {
  establish();
  const std::string secret = "the quick brown fox meets the sealed road";
  auto id = a.core->send_message(b.id, secret, SendOptions{});
  ASSERT_TRUE(id.ok()) << id.error().message();
  pump();
  auto got = b.events_of<event::MessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, secret);
  EXPECT_TRUE(got[0].encrypted);
  EXPECT_EQ(got[0].message_id, display_message_id(*id));
  size_t delivered = 0;
  for (const auto& d : a.events_of<event::MessageDelivered>())
    delivered += d.message_id == display_message_id(*id);
  EXPECT_EQ(delivered, 1u);

  auto reply = b.core->send_message(a.id, "and back again", SendOptions{});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  pump();
  auto at_a = a.events_of<event::MessageReceived>();
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].content, "and back again");
  EXPECT_TRUE(at_a[0].encrypted);
  EXPECT_EQ(wire.find(secret), std::string::npos);
  EXPECT_EQ(wire.find("and back again"), std::string::npos);
}

// A send before any session waits in the session-pending queue, starts the
// session from the peer's key package, and leaves once it is confirmed.
TEST_F(SecureTwoDevices, FirstTextWaitsForTheSessionItStarts) {
  // Only A announces itself, so B holds A's key package and B's first
  // text starts the session.
  a.core->on_neighbor_discovered(b.id, TransportType::Ble);
  carry(a, b);
  ASSERT_TRUE(b.core->has_pending_key_package(a.id) ||
              ProtocolCoreTestAccess::sessions(*b.core).lifecycle(a.id) != nullptr);
  auto id = b.core->send_message(a.id, "waiting text", SendOptions{});
  ASSERT_TRUE(id.ok()) << id.error().message();
  pump();
  auto got = a.events_of<event::MessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "waiting text");
  EXPECT_TRUE(got[0].encrypted);
  EXPECT_EQ(got[0].message_id, display_message_id(*id));
  EXPECT_TRUE(ProtocolCoreTestAccess::session_pending(*b.core).empty());
  EXPECT_EQ(wire.find("waiting text"), std::string::npos);
}

// Every sealing notes that encryption was used, once: a text, and each chunk
// of a file, which takes the confirmed encryption alone.
TEST_F(SecureTwoDevices, EverySealingNotesThatEncryptionWasUsed) {
  establish();
  size_t used = 0;
  ProtocolCoreTestAccess::telemetry(*a.core).set_record_hook(
      [&](const telemetry::MlsObservation& r) { used += r.kind == 1; });
  ASSERT_TRUE(a.core->send_message(b.id, "one", SendOptions{}).ok());
  EXPECT_EQ(used, 1u);
  used = 0;
  auto id = a.core->send_media(b.id, Bytes(2000, 0x42), "small.bin", ContentType::File,
                               MediaSendRequest{});
  ASSERT_TRUE(id.ok()) << id.error().message();
  pump_until_b_has_a_file(50);
  ASSERT_EQ(b.events_of<event::FileReceived>().size(), 1u);
  EXPECT_GE(used, 1u) << "the file's chunks were sealed";
}

TEST_F(SecureTwoDevices, FileArrivesWholeAndNoRunOfItCrossesTheLink) {
  establish();
  std::mt19937 rng(11);
  Bytes file(1 << 20);
  for (auto& b : file) b = uint8_t(rng());
  auto id = a.core->send_media(b.id, file, "photo.bin", ContentType::File, MediaSendRequest{});
  ASSERT_TRUE(id.ok()) << id.error().message();
  pump_until_b_has_a_file(200);
  auto got = b.events_of<event::FileReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].file_id, *id);
  EXPECT_EQ(got[0].file_size, file.size());
  auto data = base64_decode(got[0].file_data);
  ASSERT_TRUE(data.ok());
  EXPECT_TRUE(*data == file);
  // No 32-byte run of the file crossed the link in the clear.
  const std::string_view all(wire);
  for (size_t off = 0; off + 32 <= file.size(); off += 4096) {
    const std::string_view run(reinterpret_cast<const char*>(file.data()) + off, 32);
    ASSERT_EQ(all.find(run), std::string_view::npos) << "offset " << off;
  }
}

// A file chunk whose decryption confirms the session releases what waited
// for that session first: the parked message reaches the host before the
// chunk's own file events, as the confirmation came before the chunk could
// be read.
TEST_F(SecureTwoDevices, AChunkThatConfirmsTheSessionReleasesWhatWaitedBeforeItsOwnEvents) {
  establish();
  auto sealed = ProtocolCoreTestAccess::encrypt_outgoing(*a.core, b.id, "waited");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  auto built = ProtocolCoreTestAccess::messages(*a.core).build(
      b.id, *sealed, MessagePriority::Medium, std::nullopt, std::nullopt);
  ASSERT_TRUE(built.ok());
  ProtocolCoreTestAccess::secure(*b.core).queue_undecryptable(a.id, *built, TransportType::Ble);
  // B's session is usable but not yet confirmed in memory: the next
  // decryption, the chunk's, confirms it.
  ProtocolCoreTestAccess::sessions(*b.core).evict_confirmed(a.id);
  b.events.clear();

  auto id =
      a.core->send_media(b.id, Bytes(64, 7), "note.bin", ContentType::File, MediaSendRequest{});
  ASSERT_TRUE(id.ok()) << id.error().message();
  pump_until_b_has_a_file(50);
  ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*b.core).is_confirmed(a.id));
  std::vector<std::string> order;
  for (const auto& e : b.events) {
    if (auto m = e.get_if<event::MessageReceived>()) order.push_back("message " + m->content);
    if (e.get_if<event::FileReceived>()) order.push_back("file");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"message waited", "file"}));
}

// A file's caption, reply and forward details travel sealed in its first
// chunk and reach the host with the file.
TEST_F(SecureTwoDevicesRich, FileArrivesWithItsCaptionReplyAndForwardDetails) {
  establish();
  Bytes file(5000);
  for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i * 7);
  MediaSendRequest req;
  req.caption = "holiday";
  req.reply_to_msg = "00000000-0000-4000-8000-000000000001";
  ReplyContext reply;
  reply.sender = "carol";
  reply.text = "where?";
  req.reply_context = reply;
  req.forward_info = ForwardInfo{"dave", new_message_id(), 7, 1};
  auto id = a.core->send_media(b.id, file, "beach.bin", ContentType::File, req);
  ASSERT_TRUE(id.ok()) << id.error().message();
  pump_until_b_has_a_file(50);
  auto got = b.events_of<event::FileReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].file_id, *id);
  EXPECT_EQ(got[0].caption, req.caption);
  EXPECT_EQ(got[0].reply_to_msg, req.reply_to_msg);
  EXPECT_EQ(got[0].reply_context, req.reply_context);
  EXPECT_EQ(got[0].forward_info, req.forward_info);
  EXPECT_EQ(base64_decode(got[0].file_data).value(), file);
}

// B rebuilt over the same MLS storage still reads A's next message: the
// session lives in MLS storage, not in the core.
TEST_F(SecureTwoDevices, RebuiltDeviceStillDecrypts) {
  establish();
  Device b2;
  b2.secure = b.secure;
  b2.state = b.state;
  make(b2);
  ASSERT_EQ(b2.id, b.id);
  b2.ble->peer_discovered(BlePeer{a.id, -50, {}, 0, true});
  b.core.reset();
  b.ble.reset();
  auto id = a.core->send_message(b2.id, "after the restart", SendOptions{});
  ASSERT_TRUE(id.ok()) << id.error().message();
  for (int round = 0; round < 32; ++round)
    if (carry(a, b2) + carry(b2, a) == 0) break;
  auto got = b2.events_of<event::MessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "after the restart");
  EXPECT_TRUE(got[0].encrypted);
}

// Restarts over the same storages: what waited in either queue of the
// encrypted road comes back from its record and is delivered once.
size_t records_in(const store::MemoryStateStore& s, std::string_view category) {
  return s.count(category);
}

TEST_F(SecureTwoDevices, QueuedMessageSurvivesARestartAndLeavesOnce) {
  auto id = b.core->send_message(a.id, "queued before the restart", SendOptions{});
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_EQ(ProtocolCoreTestAccess::session_pending(*b.core).size(), 1u);
  ASSERT_EQ(records_in(*b.state, "pending_message_entries"), 1u);
  // The record is sealed: the text is not on storage in the clear.
  for (const auto& [key, v] : b.state->records())
    EXPECT_EQ(std::string(v.begin(), v.end()).find("queued before"), std::string::npos);
  ASSERT_TRUE(b.core->stop().ok());

  Device b2;
  b2.secure = b.secure;
  b2.state = b.state;
  make(b2);
  b.core.reset();
  b.ble.reset();
  ASSERT_EQ(ProtocolCoreTestAccess::session_pending(*b2.core).size(), 1u);
  b2.ble->peer_discovered(BlePeer{a.id, -50, {}, 0, true});
  a.core->on_neighbor_discovered(b2.id, TransportType::Ble);
  b2.core->on_neighbor_discovered(a.id, TransportType::Ble);
  for (int round = 0; round < 32; ++round)
    if (carry(a, b2) + carry(b2, a) == 0) break;
  auto got = a.events_of<event::MessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "queued before the restart");
  EXPECT_EQ(got[0].message_id, display_message_id(*id));
  EXPECT_TRUE(got[0].encrypted);
  EXPECT_TRUE(ProtocolCoreTestAccess::session_pending(*b2.core).empty());
  EXPECT_EQ(records_in(*b2.state, "pending_message_entries"), 0u);
}

TEST_F(SecureTwoDevices, CiphertextWaitingForItsSessionSurvivesARestart) {
  establish();
  auto sealed =
      ProtocolCoreTestAccess::encrypt_outgoing(*a.core, b.id, "sealed before the restart");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  auto built = ProtocolCoreTestAccess::messages(*a.core).build(
      b.id, *sealed, MessagePriority::Medium, std::nullopt, std::nullopt);
  ASSERT_TRUE(built.ok());
  // As the receive road parks a message whose session is not usable yet.
  ProtocolCoreTestAccess::secure(*b.core).queue_undecryptable(a.id, *built, TransportType::Ble);
  ASSERT_EQ(records_in(*b.state, "pending_decrypt_entries"), 1u);
  ASSERT_TRUE(b.core->stop().ok());

  Device b2;
  b2.secure = b.secure;
  b2.state = b.state;
  make(b2);  // start() releases what waits for the confirmed session
  b.core.reset();
  auto got = b2.events_of<event::MessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "sealed before the restart");
  EXPECT_EQ(got[0].transport, "delayed");
  EXPECT_TRUE(got[0].encrypted);
  // The same message waits for the host's next poll, marked as decrypted late.
  std::optional<Message> polled = b2.core->receive_message();
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->content, "sealed before the restart");
  EXPECT_EQ(polled->metadata["delayed_decrypt"], "true");
  EXPECT_EQ(polled->metadata["encrypted"], "true");
  EXPECT_EQ(records_in(*b2.state, "pending_decrypt_entries"), 0u);
  EXPECT_EQ(ProtocolCoreTestAccess::decryption_queue(*b2.core).size(), 0u);
  ProtocolCoreTestAccess::replay_parked(*b2.core, a.id);
  EXPECT_EQ(b2.events_of<event::MessageReceived>().size(), 1u);
}

// A message decrypted late, once its session arrived, is given to the host
// like one read at once: its id is in storage before the host has it, so
// a process killed right after (before the seen set's timed write) still
// knows it and answers the sender's resend as a duplicate; the resend
// itself could not be opened again, its key being spent.
TEST_F(SecureTwoDevices, AMessageDecryptedLateIsKnownAfterAKill) {
  establish();
  auto sealed = ProtocolCoreTestAccess::encrypt_outgoing(*a.core, b.id, "decrypted late");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  auto built = ProtocolCoreTestAccess::messages(*a.core).build(
      b.id, *sealed, MessagePriority::Medium, std::nullopt, std::nullopt);
  ASSERT_TRUE(built.ok());
  const std::string id = display_message_id(built->id);
  ProtocolCoreTestAccess::secure(*b.core).queue_undecryptable(a.id, *built, TransportType::Ble);
  ProtocolCoreTestAccess::replay_parked(*b.core, a.id);
  auto got = b.events_of<event::MessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].transport, "delayed");
  EXPECT_EQ(got[0].message_id, id);

  // Killed: nothing more of b reaches its stores.
  Device b2;
  b2.secure = b.secure;
  for (const auto& [where, value] : b.state->records())
    (void)b2.state->store(where.first, where.second, value);
  b.core.reset();
  b.ble.reset();
  make(b2);
  EXPECT_TRUE(ProtocolCoreTestAccess::deduplicator(*b2.core).is_duplicate(id));
}

// A file's sender killed while its host is handed the report of the
// file's end (the recipient has it whole, the descriptor has no more
// reason to stay) hears that report again at its next launch, and only
// that: it was written before the host had it, and the descriptor went
// only after (killed between the two, the launch lets the descriptor go
// instead of announcing the file as cut).
class SecureFileEndKilled : public SecureTwoDevices, public ::testing::WithParamInterface<bool> {};

TEST_P(SecureFileEndKilled, TheSenderHearsHowItsFileEndedAndNothingElse) {
  const bool descriptor_left = GetParam();
  establish();
  Bytes file(10'000, 0x5a);
  auto id = a.core->send_media(b.id, file, "note.bin", ContentType::File, MediaSendRequest{});
  ASSERT_TRUE(id.ok()) << id.error().message();
  const auto while_sending = a.state->records();
  pump_until_b_has_a_file(50);
  pump();
  ASSERT_EQ(b.events_of<event::FileReceived>().size(), 1u);
  ASSERT_EQ(a.events_of<event::MediaSent>().size(), 1u);

  // Killed inside that callback: its stores hold what that call wrote
  // (or, a moment before the descriptor went, the descriptor too).
  Device a2;
  a2.secure = a.secure;
  for (const auto& [where, value] : a.state->records())
    (void)a2.state->store(where.first, where.second, value);
  if (descriptor_left)
    for (const auto& [where, value] : while_sending)
      if (where.first == "media_descriptors")
        (void)a2.state->store(where.first, where.second, value);
  a.core.reset();
  a.ble.reset();
  make(a2);
  const auto sent = a2.events_of<event::MediaSent>();
  EXPECT_TRUE(a2.events_of<event::MediaResendRequired>().empty());
  ASSERT_EQ(sent.size(), 1u) << "the file's end was never heard again";
  EXPECT_EQ(sent[0].file_id, *id);
  EXPECT_EQ(a2.state->count("media_descriptors"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kills, SecureFileEndKilled, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BeforeItsDescriptorWent" : "InTheCallback";
                         });

// A message decrypted late moves the clock past its own value, and the
// clock is stored once it has run 64 or more past the stored one, as on
// arrival: a restart then never builds below what was delivered.
TEST_F(SecureTwoDevices, AMessageDecryptedLateCheckpointsTheLamportClock) {
  establish();
  auto sealed = ProtocolCoreTestAccess::encrypt_outgoing(*a.core, b.id, "late");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  auto built = ProtocolCoreTestAccess::messages(*a.core).build(
      b.id, *sealed, MessagePriority::Medium, std::nullopt, std::nullopt);
  ASSERT_TRUE(built.ok());
  persist::ProtocolPersistence& persistence = ProtocolCoreTestAccess::persistence(*b.core);
  const uint64_t stored = persistence.persisted_lamport_clock();
  built->lamport_clock = ProtocolCoreTestAccess::lamport_clock(*b.core) + 1000;
  // Parked as the receive road parks it, then drained once the session is
  // usable.
  const size_t received = b.events_of<event::MessageReceived>().size();
  ProtocolCoreTestAccess::secure(*b.core).queue_undecryptable(a.id, *built, TransportType::Ble);
  ProtocolCoreTestAccess::replay_parked(*b.core, a.id);
  ASSERT_EQ(b.events_of<event::MessageReceived>().size(), received + 1);
  EXPECT_EQ(ProtocolCoreTestAccess::lamport_clock(*b.core), built->lamport_clock + 1);
  EXPECT_GT(persistence.persisted_lamport_clock(), stored);
  EXPECT_EQ(persistence.persisted_lamport_clock(), built->lamport_clock + 1);
}

TEST_F(SecureTwoDevices, RetryLifetimeActsOnMessagesWaitingForASession) {
  auto first = b.core->send_message(a.id, "first", SendOptions{});
  ASSERT_TRUE(first.ok());
  clock.advance(std::chrono::seconds(10));
  auto second = b.core->send_message(a.id, "second", SendOptions{});
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(ProtocolCoreTestAccess::session_pending(*b.core).size(), 2u);
  RetryConfig retry = b.core->config().retry;

  // Raising the lifetime moves the deadline later.
  retry.pending_message_max_lifetime_ms = 3'600'000;
  ASSERT_TRUE(b.core->update_retry_config(retry).ok());
  const auto deadline = ProtocolCoreTestAccess::session_pending(*b.core).deadline();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_EQ(deadline->seconds, utc_from_ns(clock.wall_unix_ns()).seconds - 10 + 3600);

  // Lowering it below the first message's age settles that one at once.
  retry.pending_message_max_lifetime_ms = 5'000;
  ASSERT_TRUE(b.core->update_retry_config(retry).ok());
  EXPECT_EQ(ProtocolCoreTestAccess::session_pending(*b.core).size(), 1u);
  std::vector<std::string> failed;
  for (const auto& f : b.events_of<event::MessageFailed>())
    if (f.reason == "Pending session lifetime exceeded") failed.push_back(f.message_id);
  EXPECT_EQ(failed, (std::vector<std::string>{display_message_id(*first)}));
  EXPECT_EQ(records_in(*b.state, "pending_message_entries"), 1u);
}

// A sealed message resent after its first copy was lost is sealed again
// for the session as it is now, and arrives once.
// A resend keeps the copy first sealed while B can still open it: sealing
// again on every attempt spends a generation of the session each time, and
// a sender that runs 1,000 generations past B leaves B unable to open
// anything from it. Once B's acknowledgements prove it opened a message
// more than 32 generations newer, the old copy can no longer be opened
// there, and the resend is sealed again.
TEST_F(SecureTwoDevices, AResendKeepsItsCopyUntilThePeerHasOpenedPastIt) {
  establish();
  // Ticks A until it sends again; returns what it sent (B gets it).
  auto next_resend = [&] {
    const std::string before = wire;
    for (int i = 0; i < 120 && wire.size() == before.size(); ++i) {
      clock.advance(std::chrono::seconds(1));
      EXPECT_TRUE(a.core->process_tick().ok());
      carry(a, b);
    }
    return wire.substr(before.size());
  };

  for (const size_t newer_delivered : {size_t(0), size_t(40)}) {
    SCOPED_TRACE(newer_delivered);
    const std::string text = "lost once after " + std::to_string(newer_delivered);
    ASSERT_TRUE(a.core->send_message(b.id, text, SendOptions{}).ok());
    const std::string first = lose_queued(a);
    ASSERT_FALSE(first.empty());
    for (size_t i = 0; i < newer_delivered; ++i) a_reaches_b("newer " + std::to_string(i));
    // B's acknowledgement of the lost text would end the test: B sends
    // nothing back until the resend is seen.
    const std::string resent = next_resend();
    ASSERT_FALSE(resent.empty());
    if (newer_delivered == 0)
      EXPECT_EQ(resent, first) << "a copy B can still open was sealed again";
    else
      EXPECT_NE(resent, first) << "a copy B can no longer open was sent again";
    pump();
    size_t got = 0;
    for (const auto& m : b.events_of<event::MessageReceived>()) got += m.content == text;
    EXPECT_EQ(got, 1u);
  }
  EXPECT_TRUE(b.events_of<event::MessageDecryptionFailed>().empty());
}

// A text whose first copy was lost while 40 newer ones reached B, and A's
// app restarts (stopped, or killed) before the resend: the copy A stored sits
// more than 32 generations behind what B opened, so the restored copy is
// sealed again and arrives once. Resent as stored, it never opened at B and
// ran out of its retries.
TEST_F(SecureTwoDevices, ALostCopyRestoredAfterARestartIsSealedAgainAndArrives) {
  establish();
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "stopped" : "killed");
    const std::string text =
        std::string("lost before the restart, ") + (clean ? "stopped" : "killed");
    auto id = a.core->send_message(b.id, text, SendOptions{});
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_FALSE(lose_queued(a).empty());
    for (int i = 0; i < 40; ++i) a_reaches_b(text + ", newer " + std::to_string(i));

    if (clean) ASSERT_TRUE(a.core->stop().ok());
    a.core.reset();
    a.ble.reset();
    make(a);
    a.ble->peer_discovered(BlePeer{b.id, -50, {}, 0, true});
    discover();
    size_t got = 0;
    for (int s = 0; s < 300 && got == 0; ++s) {
      clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(a.core->process_tick().ok());
      ASSERT_TRUE(b.core->process_tick().ok());
      pump();
      got = 0;
      for (const auto& m : b.events_of<event::MessageReceived>()) got += m.content == text;
    }
    pump();
    EXPECT_EQ(got, 1u) << "the restored copy never opened at B";
    size_t delivered = 0;
    for (const auto& d : a.events_of<event::MessageDelivered>())
      delivered += d.message_id == display_message_id(*id);
    EXPECT_EQ(delivered, 1u);
  }
}

// A file chunk lost on the way while newer texts reach B: its first copy
// falls out of what B can open, so its resend carries it sealed anew, and
// the file arrives whole (resent as first sealed, it never opens at B and
// the file runs out of its retries).
TEST_F(SecureTwoDevices, AChunkLostBeforeNewerTextsArrivedIsSealedAgainAndTheFileArrives) {
  establish();
  const Bytes file(2000, 0x5c);
  auto id = a.core->send_media(b.id, file, "late.bin", ContentType::File, MediaSendRequest{});
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_FALSE(lose_queued(a).empty());
  for (int i = 0; i < 40; ++i) a_reaches_b("newer " + std::to_string(i));
  pump_until_b_has_a_file(1200);
  auto got = b.events_of<event::FileReceived>();
  ASSERT_EQ(got.size(), 1u);
  auto data = base64_decode(got[0].file_data);
  ASSERT_TRUE(data.ok());
  EXPECT_TRUE(*data == file);
  EXPECT_TRUE(b.events_of<event::MessageDecryptionFailed>().empty());
  EXPECT_TRUE(a.events_of<event::MediaSendFailed>().empty());
  EXPECT_EQ(a.events_of<event::MediaSent>().size(), 1u);
}

// A replication frame leaves only sealed for the peer's confirmed session,
// its plaintext kept under the id of the message that carries it (a resend
// seals it again from there); before the session exists it is skipped,
// never sent in the clear.
TEST_F(SecureTwoDevices, ReplicationFrameLeavesSealedWithItsPlaintextKeptBesideIt) {
  const std::string frame = "__DATA_V1__{\"probe\":\"kept beside its sealed copy\"}";
  auto carrying = [&] {
    std::vector<const OutboxEntry*> found;
    const Outbox& outbox = ProtocolCoreTestAccess::outbox(*a.core);
    for (const auto& [id, e] : outbox.entries())
      if (const SentRecord* r = outbox.sent_record(id); r && r->content == frame)
        found.push_back(&e);
    return found;
  };
  auto link_bytes = [&] {
    std::string bytes;
    for (;;) {
      auto f = a.ble->get_next_fragment();
      EXPECT_TRUE(f.ok());
      if (!f.ok() || !f.value()) return bytes;
      bytes.append(reinterpret_cast<const char*>(f.value()->bytes.data()), f.value()->bytes.size());
    }
  };

  ProtocolCoreTestAccess::secure(*a.core).send_sealed_frame(b.id, frame);
  EXPECT_TRUE(carrying().empty()) << "no session yet: nothing is sent";

  establish();
  EXPECT_EQ(wire.find("kept beside"), std::string::npos) << "never in the clear";
  ProtocolCoreTestAccess::secure(*a.core).send_sealed_frame(b.id, frame);
  auto entries = carrying();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->message.recipient, b.id);
  EXPECT_TRUE(entries[0]->message.content.starts_with(kMlsEncMarker));
  const std::string sent = link_bytes();
  EXPECT_FALSE(sent.empty()) << "the sealed frame went to the link";
  EXPECT_EQ(sent.find("kept beside"), std::string::npos) << "only the sealed frame travels";
}

// A replication frame is the library's own: the router carries it (or the
// outbox keeps it when nothing can) without a message_sent or a
// message_deferred the host never asked for; its only report is the
// delivery its acknowledgement settles. A refusal is logged as data sync's.
TEST_F(SecureTwoDevices, ReplicationFrameRaisesOnlyItsDeliveryWithTheLinkUpOrDown) {
  establish();
  pump();
  auto frame_id = [&](const std::string& frame) {
    const Outbox& outbox = ProtocolCoreTestAccess::outbox(*a.core);
    for (const auto& [id, e] : outbox.entries())
      if (const SentRecord* r = outbox.sent_record(id); r && r->content == frame) return id;
    ADD_FAILURE() << "no outbox entry carries " << frame;
    return MessageId{};
  };
  // The delivery events A raised about `id`, in order.
  auto reports = [&](const MessageId& id) { return delivery_reports(a.events, id); };
  auto logged = [](const ScopedLogCapture& logs, LogLevel level, std::string_view text) {
    size_t n = 0;
    for (const auto& e : logs.entries()) n += e.level == level && e.message.starts_with(text);
    return n;
  };
  const size_t switches_before = a.events_of<event::TransportSwitched>().size();

  // The link is up: the frame leaves at once and is acknowledged.
  const std::string up = "__DATA_V1__{\"v\":1,\"k\":\"need_snap\",\"doc\":\"up\"}";
  ProtocolCoreTestAccess::secure(*a.core).send_sealed_frame(b.id, up);
  const MessageId up_id = frame_id(up);
  EXPECT_TRUE(reports(up_id).empty()) << "leaving raises nothing";
  pump();
  EXPECT_EQ(reports(up_id), (std::vector<std::string>{"delivered"}));
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*a.core).find(up_id), nullptr);

  // The link is down: the frame waits in the outbox with its retry.
  a.core->remove_transport(TransportType::Ble);
  const std::string down = "__DATA_V1__{\"v\":1,\"k\":\"need_snap\",\"doc\":\"down\"}";
  {
    ScopedLogCapture logs(LogLevel::Debug);
    ProtocolCoreTestAccess::secure(*a.core).send_sealed_frame(b.id, down);
    EXPECT_EQ(logged(logs, LogLevel::Debug, "Sync frame deferred to the outbox"), 1u);
    EXPECT_EQ(logged(logs, LogLevel::Warn, "Send failed, message deferred"), 0u);
  }
  const MessageId down_id = frame_id(down);
  EXPECT_TRUE(reports(down_id).empty()) << "a refusal raises nothing";
  EXPECT_EQ(ProtocolCoreTestAccess::retry_queue(*a.core).size(), 1u);

  // The link comes back: the retry carries it, and its acknowledgement is
  // its one report.
  a.core->register_transport(TransportType::Ble, a.ble);
  for (int i = 0; i < 30 && ProtocolCoreTestAccess::outbox(*a.core).find(down_id); ++i) {
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(a.core->process_tick().ok());
    pump();
  }
  EXPECT_EQ(reports(down_id), (std::vector<std::string>{"delivered"}));
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*a.core).find(down_id), nullptr);
  EXPECT_EQ(a.events_of<event::TransportSwitched>().size(), switches_before);
}

// An address is written in lower case only: a send that names one with an
// upper-case letter (this device's own, or a peer's) is refused at the
// call, whichever call it is; taken, it waited for nobody until its
// lifetime ended. The same peer's address as written is taken.
TEST_F(SecureTwoDevices, AnAddressInUpperCaseIsRefusedByEveryCallThatNamesARecipient) {
  establish();
  pump();
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
  };
  struct Call {
    const char* name;
    std::function<Result<void, ProtocolError>(const std::string&)> send;
  };
  auto void_of = [](auto r) -> Result<void, ProtocolError> {
    if (!r.ok()) return Err(r.error());
    return {};
  };
  SendOptions rich;
  rich.reply_context = ReplyContext{};
  rich.reply_context->sender = "someone";
  rich.reply_context->text = "earlier";
  const std::vector<Call> calls{
      {"send_message",
       [&](const std::string& to) { return void_of(a.core->send_message(to, "hi", {})); }},
      {"send_message with rich extras",
       [&](const std::string& to) { return void_of(a.core->send_message(to, "hi", rich)); }},
      {"send_media",
       [&](const std::string& to) {
         return void_of(a.core->send_media(to, Bytes(16, 1), "a.bin", ContentType::File, {}));
       }},
      {"send_typing_indicator",
       [&](const std::string& to) {
         return void_of(a.core->send_typing_indicator(to, "c", true));
       }},
      {"send_presence_update",
       [&](const std::string& to) {
         return void_of(a.core->send_presence_update(to, PresenceStatus(0)));
       }},
      {"send_read_receipt",
       [&](const std::string& to) {
         return void_of(a.core->send_read_receipt(to, {"5f0c3a8e-4f34-4f3b-9a57-0b0d6a2e7c11"}));
       }},
      {"send_connection_request",
       [&](const std::string& to) {
         return void_of(a.core->send_connection_request(to, "Ann", std::nullopt, std::nullopt));
       }},
  };
  for (const Call& call : calls) {
    for (const std::string& address : {a.id, b.id}) {
      SCOPED_TRACE(std::string(call.name) +
                   (address == a.id ? ", own address" : ", peer's address"));
      const Result<void, ProtocolError> r = call.send(upper(address));
      ASSERT_FALSE(r.ok()) << "taken";
      EXPECT_EQ(r.error().kind(), ProtocolError::Kind::InvalidInput) << r.error().message();
      EXPECT_NE(r.error().message().find("not lowercase"), std::string::npos)
          << r.error().message();
    }
    SCOPED_TRACE(call.name);
    const Result<void, ProtocolError> taken = call.send(b.id);
    EXPECT_TRUE(taken.ok()) << taken.error().message();
  }
}

// A signal whose arguments the host made too large for any frame to carry
// (a 1 MiB conversation id, message id or sender name) is refused at its
// call, as a text over the bound is; below the bound it is taken. Taken,
// it waited in the outbox and never left.
TEST_F(SecureTwoDevices, ASignalTooLargeToLeaveIsRefusedAtItsCall) {
  establish();
  pump();
  struct Call {
    const char* name;
    std::function<Result<MessageId, ProtocolError>(const std::string&)> send;
  };
  const std::vector<Call> calls{
      {"typing indicator, conversation id",
       [&](const std::string& arg) { return a.core->send_typing_indicator(b.id, arg, true); }},
      {"read receipt, message id",
       [&](const std::string& arg) { return a.core->send_read_receipt(b.id, {arg}); }},
      {"connection request, sender name",
       [&](const std::string& arg) {
         return a.core->send_connection_request(b.id, arg, std::nullopt, std::nullopt);
       }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    const auto refused = call.send(std::string(1 << 20, 'x'));
    ASSERT_FALSE(refused.ok()) << "a 1 MiB argument was taken";
    EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::InvalidInput);
    EXPECT_NE(refused.error().message().find("Signal too large"), std::string::npos)
        << refused.error().message();
    // Under it, what the link carries is taken (what BLE alone could never
    // carry is refused too: OverBleAloneATextArrivesOrIsRefusedAtItsCall).
    const auto taken = call.send(std::string(10'000, 'x'));
    EXPECT_TRUE(taken.ok()) << taken.error().message();
  }
}

// Over BLE alone, what the device's only carrier could never take is
// refused at its call and what it takes arrives: texts of every size up to
// the bound of a text, at the default fragment size and at 512 bytes.
// Taken, a sealed text of 20,000 bytes waited through its resends and never
// arrived.
TEST_F(SecureTwoDevices, OverBleAloneATextArrivesOrIsRefusedAtItsCall) {
  establish();
  pump();
  for (const size_t fragment : {kDefaultFragmentSize, kMaxFragmentSize}) {
    SCOPED_TRACE(std::to_string(fragment) + "-byte fragments");
    a.ble->set_peer_mtu(b.id, uint32_t(fragment));
    b.ble->set_peer_mtu(a.id, uint32_t(fragment));
    size_t arrived = 0, refused = 0;
    for (const size_t size :
         {size_t(1'000), size_t(10'000), size_t(15'000), size_t(20'000), size_t(30'000),
          size_t(60'000), size_t(100'000), size_t(200'000), kMaxContentBytes}) {
      SCOPED_TRACE(size);
      b.events.clear();
      auto sent = a.core->send_message(b.id, std::string(size, 't'), SendOptions{});
      if (!sent.ok()) {
        ++refused;
        EXPECT_EQ(sent.error().kind(), ProtocolError::Kind::InvalidInput);
        EXPECT_NE(sent.error().message().find("too large for this device's transports"),
                  std::string::npos)
            << sent.error().message();
        continue;
      }
      pump();
      bool received = false;
      for (const auto& m : b.events_of<event::MessageReceived>())
        received |= m.content.size() == size;
      EXPECT_TRUE(received) << "taken, and never arrived";
      arrived += received;
    }
    EXPECT_GE(arrived, 2u);
    EXPECT_GE(refused, 1u);
  }
}

// The library's own frames (sealed replication frames, control messages)
// that no transport takes are kept in a reserve beside the host's
// messages: a user outbox full of messages that may still arrive neither
// loses them nor lends them its room, and they never take any of it.
class SecureOwnFrames : public SecureTwoDevices {
 protected:
  enum class Kind { Sealed, Control };
  // Puts `n` user messages to a third peer in A's outbox, each marked as
  // having left (a neighbour took a copy), so none may be failed for room.
  void fill_user_outbox(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto m = ProtocolCoreTestAccess::messages(*a.core).build(
          "carol", "filler " + std::to_string(i), MessagePriority::Medium, std::nullopt,
          std::nullopt);
      ASSERT_TRUE(m.ok()) << m.error().message();
      ProtocolCoreTestAccess::outbox_insert(*a.core, *m);
      ProtocolCoreTestAccess::delivery(*a.core).note_left(m->id);
    }
  }
  // One own frame of `kind` to B; the id of its outbox entry when it was
  // kept or sent, none when it was reported lost. Exactly one of the two
  // outcomes is checked for each frame.
  std::optional<MessageId> send_own(Kind kind, const std::string& tag) {
    const Outbox& outbox = ProtocolCoreTestAccess::outbox(*a.core);
    if (kind == Kind::Sealed) {
      const std::string frame = "__DATA_V1__{\"v\":1,\"k\":\"need_snap\",\"doc\":\"" + tag + "\"}";
      const SealedFrameEnd end =
          ProtocolCoreTestAccess::secure(*a.core).send_sealed_frame(b.id, frame);
      std::optional<MessageId> held;
      for (const auto& [id, e] : outbox.entries())
        if (const SentRecord* r = outbox.sent_record(id); r && r->content == frame) held = id;
      if (end == SealedFrameEnd::Lost) {
        EXPECT_FALSE(held) << tag << ": reported lost, yet the outbox holds it";
        return std::nullopt;
      }
      EXPECT_TRUE(end == SealedFrameEnd::Kept || end == SealedFrameEnd::Sent) << tag;
      EXPECT_TRUE(held) << tag << ": reported kept, yet the outbox lacks it";
      return held;
    }
    auto id = ProtocolCoreTestAccess::carriage(*a.core).carry(
        OutgoingFrame{.kind = OutgoingFrame::Kind::Control,
                      .recipient = b.id,
                      .content = std::string(kReadReceiptMarker) + "{\"tag\":\"" + tag + "\"}",
                      .priority = MessagePriority::Low});
    if (!id.ok()) {
      EXPECT_NE(id.error().message().find("Not kept"), std::string::npos) << id.error().message();
      return std::nullopt;
    }
    EXPECT_NE(outbox.find(*id), nullptr) << tag << ": reported kept, yet the outbox lacks it";
    return *id;
  }
  // The refusal a user send meets now (none when it was taken).
  std::optional<std::string> user_refusal(const std::string& text) {
    auto r = a.core->send_message(b.id, text, SendOptions{});
    if (r.ok()) return std::nullopt;
    return r.error().message();
  }
  size_t own_entries() const {
    size_t n = 0;
    for (const auto& [id, e] : ProtocolCoreTestAccess::outbox(*a.core).entries()) n += e.own_frame;
    return n;
  }
};

TEST_F(SecureOwnFrames, AFullUserOutboxKeepsOwnFramesUntilACarrierTakesThemAndKeepsItsRefusals) {
  establish();
  pump();
  fill_user_outbox(Outbox::kCapacity);
  a.core->remove_transport(TransportType::Ble);
  const std::optional<std::string> refused = user_refusal("one too many");
  ASSERT_TRUE(refused) << "the user outbox is full";
  EXPECT_NE(refused->find("Outbox full"), std::string::npos) << *refused;

  for (Kind kind : {Kind::Sealed, Kind::Control}) {
    SCOPED_TRACE(kind == Kind::Sealed ? "sealed replication frame" : "control frame");
    const std::optional<MessageId> id = send_own(kind, "kept");
    ASSERT_TRUE(id) << "the full user outbox lost the library's own frame";
    // The user's room is what it was: the same refusal, word for word.
    EXPECT_EQ(user_refusal("still one too many"), refused);

    // A carrier comes back: the retry takes the frame, and its
    // acknowledgement is its one report.
    a.core->register_transport(TransportType::Ble, a.ble);
    for (int i = 0; i < 60 && ProtocolCoreTestAccess::outbox(*a.core).find(*id); ++i) {
      clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(a.core->process_tick().ok());
      pump();
    }
    EXPECT_EQ(ProtocolCoreTestAccess::outbox(*a.core).find(*id), nullptr) << "it left and settled";
    EXPECT_EQ(delivery_reports(a.events, *id), (std::vector<std::string>{"delivered"}));
    a.core->remove_transport(TransportType::Ble);
    EXPECT_EQ(user_refusal("and again"), refused);
  }
}

// Each room keeps exactly its capacity of frames that wait: replication
// frames and the host's signals (a read receipt) each fill only their own; each frame of a flood
// past it ends in one true outcome, and the host's room beside them is untouched (the last user
// message still fits, the next is refused).
TEST_F(SecureOwnFrames, AFloodOfOwnFramesFillsOnlyItsRoomAndEachEndsOnce) {
  struct Case {
    Kind kind;
    Outbox::Room room;
    const char* name;
  };
  for (const Case& c : {Case{Kind::Sealed, Outbox::Room::kReplication, "replication frames"},
                        Case{Kind::Control, Outbox::Room::kSignal, "read receipts"}}) {
    SCOPED_TRACE(c.name);
    a = Device{};
    b = Device{};
    SetUp();
    establish();
    pump();
    fill_user_outbox(Outbox::kCapacity - 1);
    a.core->remove_transport(TransportType::Ble);
    const size_t capacity = Outbox::capacity_of(c.room);
    const size_t flood = capacity + 40;
    size_t kept = 0, lost = 0;
    std::set<MessageId> kept_ids;
    for (size_t i = 0; i < flood; ++i) {
      const std::optional<MessageId> id = send_own(c.kind, "flood " + std::to_string(i));
      if (!id) {
        ++lost;
        continue;
      }
      ++kept;
      EXPECT_TRUE(kept_ids.insert(*id).second);
      EXPECT_EQ(lost, 0u) << "frame " << i << " kept after an earlier one was lost for room";
    }
    EXPECT_EQ(kept, capacity);
    EXPECT_EQ(lost, flood - capacity);
    EXPECT_EQ(own_entries(), capacity);
    EXPECT_EQ(ProtocolCoreTestAccess::outbox(*a.core).count_of(c.room), capacity);
    EXPECT_TRUE(a.events_of<event::MessageFailed>().empty())
        << "no message, the host's or the library's, was failed for room";

    // The other room is untouched: one frame of the other kind is kept.
    const Kind other = c.kind == Kind::Sealed ? Kind::Control : Kind::Sealed;
    EXPECT_TRUE(send_own(other, "of the other kind")) << "a full room took another's";

    auto last = a.core->send_message(b.id, "the last that fits", SendOptions{});
    ASSERT_TRUE(last.ok()) << last.error().message();
    ProtocolCoreTestAccess::delivery(*a.core).note_left(*last);
    const std::optional<std::string> refused = user_refusal("one too many");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("Outbox full"), std::string::npos) << *refused;
    EXPECT_EQ(own_entries(), capacity + 1);
  }
}

// Presence and typing signals give way: a frame that must arrive (a
// replication frame, a read receipt) is never refused for room that typing
// indicators hold, however many the host sent. The replication frame has
// room of its own; the read receipt takes the place of the oldest typing
// indicator, which goes with message_failed, as the user outbox fails its
// oldest. Refused, the frame was lost for good (a group commit cut a member
// off).
TEST_F(SecureOwnFrames, FramesThatMustArriveTakeTheRoomOfTypingIndicators) {
  for (const size_t typing : {Outbox::kSignalCapacity, size_t(200)}) {
    SCOPED_TRACE(std::to_string(typing) + " typing indicators");
    a = Device{};
    b = Device{};
    SetUp();
    establish();
    pump();
    a.core->remove_transport(TransportType::Ble);
    for (size_t i = 0; i < typing; ++i) {
      clock.advance(std::chrono::seconds(1));
      auto t = a.core->send_typing_indicator(b.id, "conversation", i % 2 == 0);
      ASSERT_TRUE(t.ok()) << i << ": " << t.error().message();
    }
    EXPECT_EQ(own_entries(), Outbox::kSignalCapacity);
    const std::optional<MessageId> sealed = send_own(Kind::Sealed, "after typing");
    ASSERT_TRUE(sealed) << "the replication frame was lost to typing indicators";
    auto receipt = a.core->send_read_receipt(b.id, {"5f0c3a8e-4f34-4f3b-9a57-0b0d6a2e7c11"});
    ASSERT_TRUE(receipt.ok()) << receipt.error().message();
    EXPECT_EQ(own_entries(), Outbox::kSignalCapacity + 1);
    // What gave way were typing indicators, each reported once.
    size_t failed = 0;
    for (const auto& f : a.events_of<event::MessageFailed>()) {
      EXPECT_EQ(f.reason, "Outbox capacity exceeded");
      ++failed;
    }
    EXPECT_EQ(failed, typing + 1 - Outbox::kSignalCapacity);

    // With the link back both arrive and are acknowledged.
    a.core->register_transport(TransportType::Ble, a.ble);
    const Outbox& outbox = ProtocolCoreTestAccess::outbox(*a.core);
    for (int i = 0; i < 120 && (outbox.find(*sealed) || outbox.find(*receipt)); ++i) {
      clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(a.core->process_tick().ok());
      pump();
    }
    EXPECT_EQ(delivery_reports(a.events, *sealed), (std::vector<std::string>{"delivered"}));
    EXPECT_EQ(delivery_reports(a.events, *receipt), (std::vector<std::string>{"delivered"}));
    EXPECT_EQ(b.events_of<event::ReadReceiptReceived>().size(), 1u);
  }
}

// A typing indicator or presence update that no carrier took ends once it
// is stale instead of holding the reserve for the outbox lifetime: after
// ten minutes of typing to five peers with no carrier, nothing stale is
// held, and a read receipt is taken at the call and arrives. Held for the
// lifetime, the stale signals kept the reserve full for days and the
// receipt was refused.
TEST_F(SecureOwnFrames, StaleSignalsHoldNoRoomAndAReceiptSentAfterThemArrives) {
  establish();
  pump();
  a.core->remove_transport(TransportType::Ble);
  const std::vector<std::string> peers{b.id, "dave", "erin", "frank", "grace"};
  for (int second = 0; second < 600; second += 5) {
    for (const std::string& peer : peers) {
      auto t = a.core->send_typing_indicator(peer, "conversation", true);
      ASSERT_TRUE(t.ok()) << second << " s: " << t.error().message();
    }
    if (second % 30 == 0) {
      auto p = a.core->send_presence_update(b.id, PresenceStatus(0));
      ASSERT_TRUE(p.ok()) << p.error().message();
    }
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(a.core->process_tick().ok());
  }
  const int64_t stale_cut =
      clock.wall_unix_ns() - Outbox::kEphemeralSignalLifetimeMs * 1'000'000 - 5'000'000'000;
  for (const auto& [created, id] : ProtocolCoreTestAccess::outbox(*a.core).ephemeral_by_age())
    EXPECT_GT(created, stale_cut) << "a stale signal still holds room";
  for (const auto& f : a.events_of<event::MessageFailed>())
    EXPECT_TRUE(f.reason == "Outbox lifetime exceeded" || f.reason == "Outbox capacity exceeded")
        << f.reason;

  // An hour on, with ticks, no signal is left at all.
  for (int i = 0; i < 60; ++i) {
    clock.advance(std::chrono::minutes(1));
    ASSERT_TRUE(a.core->process_tick().ok());
  }
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*a.core).ephemeral_by_age().empty());
  EXPECT_EQ(own_entries(), 0u);

  auto receipt = a.core->send_read_receipt(b.id, {"5f0c3a8e-4f34-4f3b-9a57-0b0d6a2e7c11"});
  ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  a.core->register_transport(TransportType::Ble, a.ble);
  for (int i = 0; i < 120 && ProtocolCoreTestAccess::outbox(*a.core).find(*receipt); ++i) {
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(a.core->process_tick().ok());
    pump();
  }
  EXPECT_EQ(delivery_reports(a.events, *receipt), (std::vector<std::string>{"delivered"}));
  EXPECT_EQ(b.events_of<event::ReadReceiptReceived>().size(), 1u);
}

// A typing indicator or presence update to a name no device answers for
// (this device's own address with a space added, a name nobody has) that a
// carrier takes ends 2 minutes after it was sent, as one no carrier takes
// does: message_failed "Outbox lifetime exceeded" once, and no resend after
// it. Its acknowledgement wait ran across every maintenance pass, so the
// signal was resent with message_retrying for as long as the host ran.
TEST_F(SecureOwnFrames, ASignalToANameNobodyAnswersEndsAfterTwoMinutes) {
  enum class Signal { Typing, Presence };
  struct Case {
    Signal signal;
    std::string recipient;
    const char* name;
  };
  establish();
  pump();
  const std::vector<Case> cases{
      {Signal::Typing, a.id + " ", "typing to the own address with a space"},
      {Signal::Presence, a.id + " ", "presence to the own address with a space"},
      {Signal::Typing, "nobody-has-this-name", "typing to a name nobody has"},
      {Signal::Presence, "nobody-has-this-name", "presence to a name nobody has"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.events.clear();
    auto sent = c.signal == Signal::Typing
                    ? a.core->send_typing_indicator(c.recipient, "conversation", true)
                    : a.core->send_presence_update(c.recipient, PresenceStatus(0));
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    const std::string id = display_message_id(*sent);
    const int64_t sent_at = clock.wall_unix_ms();
    std::optional<int64_t> ended_at;
    size_t retries_at_end = 0;
    for (int i = 0; i < 400; ++i) {
      clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(a.core->process_tick().ok());
      pump();
      if (!ended_at && !a.events_of<event::MessageFailed>().empty()) {
        ended_at = clock.wall_unix_ms();
        retries_at_end = a.events_of<event::MessageRetrying>().size();
      }
    }
    ASSERT_TRUE(ended_at) << "no end within 400 s";
    EXPECT_LE(*ended_at - sent_at, Outbox::kEphemeralSignalLifetimeMs + 30'000);
    const auto failed = a.events_of<event::MessageFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message_id, id);
    EXPECT_EQ(failed[0].reason, "Outbox lifetime exceeded");
    EXPECT_EQ(ProtocolCoreTestAccess::outbox(*a.core).find(*sent), nullptr);
    EXPECT_EQ(a.events_of<event::MessageRetrying>().size(), retries_at_end)
        << "resent after its end";
  }
}

// Ten minutes of read receipts to five peers with no carrier fill only the
// room of the host's signals: past it each receipt is refused at its call,
// and a replication frame made after them is kept and arrives once a
// carrier is back. Sharing one reserve with the receipts, which hold their
// room until a carrier takes them, the frame was lost and only data sync
// heard of it.
TEST_F(SecureOwnFrames, ReadReceiptsSentOfflineLoseNoReplicationFrame) {
  establish();
  pump();
  a.core->remove_transport(TransportType::Ble);
  const std::vector<std::string> peers{b.id, "dave", "erin", "frank", "grace"};
  size_t taken = 0, refused = 0;
  for (int second = 0; second < 600; second += 5) {
    for (const std::string& peer : peers) {
      auto r = a.core->send_read_receipt(peer, {"5f0c3a8e-4f34-4f3b-9a57-0b0d6a2e7c11"});
      if (r.ok()) {
        ++taken;
      } else {
        ++refused;
        EXPECT_NE(r.error().message().find("Not kept"), std::string::npos) << r.error().message();
      }
    }
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(a.core->process_tick().ok());
  }
  EXPECT_EQ(taken, Outbox::kSignalCapacity);
  EXPECT_EQ(refused, 600 - Outbox::kSignalCapacity);

  const std::optional<MessageId> sealed = send_own(Kind::Sealed, "after ten minutes");
  ASSERT_TRUE(sealed) << "the replication frame was lost behind read receipts";
  a.core->register_transport(TransportType::Ble, a.ble);
  for (int i = 0; i < 120 && ProtocolCoreTestAccess::outbox(*a.core).find(*sealed); ++i) {
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(a.core->process_tick().ok());
    pump();
  }
  EXPECT_EQ(delivery_reports(a.events, *sealed), (std::vector<std::string>{"delivered"}));
}

// Hours of document writes with no carrier neither hold a group change
// nor run the peer's session away: of 1,600 replication frames to B, the
// room of replication frames keeps its bound and the others are not sealed
// (data sync offers the documents again); the library's room stays free
// for a group change; back on the link, B opens what was kept and the next
// text, with no decryption failure and no security warning. Kept in the
// library's room, the frames filled it (every group change refused), and
// each frame past it was sealed and dropped, a generation B never saw,
// until the next text lay past what B's session opens.
TEST_F(SecureOwnFrames, OfflineReplicationFramesHoldNoGroupChangeAndSpendNoSession) {
  establish();
  pump();
  a.core->remove_transport(TransportType::Ble);
  size_t kept = 0;
  for (size_t i = 0; i < 1600; ++i)
    kept += send_own(Kind::Sealed, "write " + std::to_string(i)).has_value();
  EXPECT_EQ(kept, Outbox::kReplicationCapacity);
  const auto change = ProtocolCoreTestAccess::carriage(*a.core).room_for_library_frames(
      Outbox::kLibraryFrameCapacity);
  EXPECT_TRUE(change.ok()) << change.error().message();

  a.core->register_transport(TransportType::Ble, a.ble);
  const Outbox& outbox = ProtocolCoreTestAccess::outbox(*a.core);
  for (int i = 0; i < 300 && outbox.count_of(Outbox::Room::kReplication) > 0; ++i) {
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(a.core->process_tick().ok());
    pump();
  }
  EXPECT_EQ(outbox.count_of(Outbox::Room::kReplication), 0u);
  auto text = a.core->send_message(b.id, "after the afternoon", SendOptions{});
  ASSERT_TRUE(text.ok()) << text.error().message();
  for (int i = 0; i < 60 && b.events_of<event::MessageReceived>().empty(); ++i) {
    pump();
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(a.core->process_tick().ok());
  }
  const auto received = b.events_of<event::MessageReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].content, "after the afternoon");
  EXPECT_TRUE(b.events_of<event::MessageDecryptionFailed>().empty());
  EXPECT_TRUE(b.events_of<event::SecurityWarning>().empty());
}

// A replication frame lost for want of room is told to data sync, which
// opens the offer gate it had just closed: the peer never got the offer, so
// the next trigger must not be held back for the offer period.
class SecureOwnFramesData : public SecureOwnFrames {
 protected:
  void SetUp() override {
    data_layer = true;
    SecureOwnFrames::SetUp();
  }
};

TEST_F(SecureOwnFramesData, ALostOfferLeavesTheOfferGateOpen) {
  establish();
  pump();
  a.core->remove_transport(TransportType::Ble);
  DataSync& sync = ProtocolCoreTestAccess::data(*a.core).sync();
  // While the reserve has room, an offer is kept and its gate stays closed.
  sync.offer_versions_to_peer(b.id, "kept");
  EXPECT_TRUE(sync.TEST_offer_stamp(b.id).has_value());
  EXPECT_EQ(sync.counters().frames_lost, 0u);
  while (own_entries() < Outbox::kReplicationCapacity)
    ASSERT_TRUE(send_own(Kind::Sealed, "filling " + std::to_string(own_entries())));
  sync.offer_versions_to_peer(b.id, "lost");
  EXPECT_EQ(sync.counters().frames_lost, 1u);
  EXPECT_FALSE(sync.TEST_offer_stamp(b.id).has_value());
  EXPECT_EQ(own_entries(), Outbox::kReplicationCapacity);
}

TEST_F(SecureTwoDevices, PlaintextIsRefusedWhenEncryptionIsRequiredWithoutMls) {
  auto r = ProtocolCore::create(sealed_config(), clock);
  ASSERT_TRUE(r.ok());
  auto core = std::move(r).value();
  ASSERT_TRUE(core->start().ok());
  auto sent = core->send_message(b.id, "hi", SendOptions{});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), ProtocolError::Kind::EncryptionFailed);
}

// A re-key sends the reset key package before it deletes anything: when the
// package cannot leave, the session stays and the window is given back;
// when it leaves, the session goes, and the peer's answer makes a new one.
TEST_F(SecureTwoDevices, RekeyKeepsTheSessionWhenItsResetCannotBeSent) {
  establish();
  ScopedLogCapture logs;
  b.core->remove_transport(TransportType::Ble);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = b.core->rekey_session(a.id);
    ASSERT_FALSE(r.ok()) << "attempt " << attempt << ": the window was given back";
    EXPECT_TRUE(has_session(b, a.id)) << "attempt " << attempt;
  }
  size_t failed = 0;
  for (const auto& e : logs.entries())
    failed += e.message.starts_with("session_rekey_send_failed") && e.level == LogLevel::Warn;
  EXPECT_EQ(failed, 2u);

  b.core->register_transport(TransportType::Ble, b.ble);
  auto r = b.core->rekey_session(a.id);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(has_session(b, a.id));
  size_t triggered = 0;
  for (const auto& e : logs.entries())
    triggered += e.message.starts_with("Triggered 1:1 session re-key");
  EXPECT_EQ(triggered, 1u);
  pump();
  EXPECT_TRUE(has_session(b, a.id)) << "the peer answered the reset with a new session";
  a_reaches_b("after the re-key");
}

// A media chunk that meets an epoch desync is held (not acknowledged) and
// starts the recovery: one warning, the reset package out, the stale
// session gone; the peer's answer makes a session the next text uses.
TEST_F(SecureTwoDevicesWithholding, DesyncedMediaChunkIsHeldAndRecoversTheSession) {
  establish();
  std::vector<telemetry::MlsObservation> notes;
  ProtocolCoreTestAccess::telemetry(*b.core).set_record_hook(
      [&](const telemetry::MlsObservation& r) { notes.push_back(r); });
  const Message chunk = media_chunk(a, b, desynced_ciphertext(a, b.id));
  EXPECT_EQ(ProtocolCoreTestAccess::receive_media_chunk(*b.core, chunk, TransportType::Ble),
            MediaChunkOutcome::Deferred);
  EXPECT_EQ(warnings(b, SecurityWarningReason::SessionRekeyTriggered), 1u);
  EXPECT_FALSE(has_session(b, a.id));
  for (const auto& n : notes) EXPECT_NE(n.kind, 2) << "a desync being recovered is no failure";
  EXPECT_TRUE(b.events_of<event::MessageDecryptionFailed>().empty());
  pump();
  a_reaches_b("after the desync");
}

// With the switch clear the desync is reported and left unacknowledged (the
// message was not read): a failure note naming the session's group, no
// re-key.
TEST_F(SecureTwoDevices, DesyncedTextIsNotedWithItsGroupWhenNotWithheld) {
  establish();
  std::vector<telemetry::MlsObservation> notes;
  ProtocolCoreTestAccess::telemetry(*b.core).set_record_hook(
      [&](const telemetry::MlsObservation& r) { notes.push_back(r); });
  const EncryptedMessage sealed = desynced_ciphertext(a, b.id);
  auto env = encode_sealed_envelope(sealed);
  ASSERT_TRUE(env.ok());
  const Message m = MessageBuilder(a.id, b.id, "app").build(clock);
  const DispatchOutcome out = ProtocolCoreTestAccess::handle_encrypted_message(
      *b.core, a.id, base64_encode(*env), m, TransportType::Ble);
  EXPECT_EQ(out.kind, DispatchOutcome::Kind::Deferred);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, 2);
  EXPECT_EQ(notes[0].b, uint8_t(DecryptFailureKind::CryptoFailure));
  EXPECT_TRUE(notes[0].group.has_value()) << "the note names the decoded group";
  EXPECT_EQ(warnings(b, SecurityWarningReason::SessionRekeyTriggered), 0u);
  EXPECT_TRUE(has_session(b, a.id));
}

// While a message waits for a session the peer never makes, the key
// package is pushed again on a doubling interval: 30, 90, 210, 450 and
// 930 s after the first push, then every 600 s.
TEST_F(SecureTwoDevices, KeyPackageIsPushedAgainOnABackOffWhileAMessageWaits) {
  b.core->on_neighbor_discovered(a.id, TransportType::Ble);  // A never hears it
  ASSERT_TRUE(b.core->send_message(a.id, "waiting", SendOptions{}).ok());
  ASSERT_EQ(ProtocolCoreTestAccess::session_pending(*b.core).size(), 1u);
  ASSERT_NE(ProtocolCoreTestAccess::key_packages(*b.core).push(a.id), nullptr)
      << "the send pushed our key package";
  ScopedLogCapture logs;
  std::vector<int64_t> pushed_at;
  size_t seen = 0;
  for (int64_t t = 2; t <= 1600; t += 2) {
    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(b.core->process_tick().ok());
    const auto entries = logs.entries();
    for (; seen < entries.size(); ++seen)
      if (entries[seen].message.starts_with("Key package produced no session, pushing it again"))
        pushed_at.push_back(t);
  }
  EXPECT_EQ(pushed_at, (std::vector<int64_t>{30, 90, 210, 450, 930, 1530}));
}

// A carrier that alters the outer fields of a sealed text (its id, app id or
// content type) cannot make the receiver raise it with fields its sender
// never gave it: the seal binds them, the altered frame is refused
// unacknowledged (its key left unspent), and the sender's resend arrives
// once, as it was sent. Without the binding the altered id is raised, then
// the resend a second time under the true one.
TEST_F(SecureTwoDevices, ATextAlteredOnTheWayArrivesOnceAsItWasSent) {
  establish();
  struct Row {
    const char* name;
    std::function<void(Message&)> alter;
  };
  const Row rows[] = {
      {"id", [](Message& m) { m.id = new_message_id(); }},
      {"app id", [](Message& m) { m.app_id = "another-app"; }},
      {"content type", [](Message& m) { m.content_type = ContentType::Image; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    a.events.clear();
    b.events.clear();
    const std::string text = std::string("bound: ") + row.name;
    auto id = a.core->send_message(b.id, text, SendOptions{});
    ASSERT_TRUE(id.ok()) << id.error().message();
    std::string app_id;
    size_t altered = 0;
    carry_rewritten(a, b, [&](Message& m) {
      if (m.id != *id) return;
      app_id = m.app_id;
      row.alter(m);
      ++altered;
    });
    ASSERT_EQ(altered, 1u);
    EXPECT_TRUE(b.events_of<event::MessageReceived>().empty());
    pump();
    EXPECT_TRUE(a.events_of<event::MessageDelivered>().empty()) << "nothing was acknowledged";
    // The sender's retries; later ones would be duplicates, acknowledged only.
    run_for(std::chrono::seconds(30), std::chrono::milliseconds(500));
    auto got = b.events_of<event::MessageReceived>();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message_id, display_message_id(*id));
    EXPECT_EQ(got[0].content, text);
    EXPECT_EQ(got[0].app_id, app_id);
    EXPECT_EQ(got[0].content_type, "text");
    auto delivered = a.events_of<event::MessageDelivered>();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].message_id, display_message_id(*id));
    EXPECT_TRUE(b.events_of<event::MessageDecryptionFailed>().empty());
  }
}

// The same for the first chunk of a sealed file: its id, its timestamp (the
// file's) and its app id are bound. Without the binding an altered id opens
// the chunk under the false id, whose acknowledgement means nothing to the
// sender; the resend under the true id cannot be opened again (its key is
// spent), so the file that arrived ends in media_send_failed on its sender.
TEST_F(SecureTwoDevices, AFileWhoseFirstChunkIsAlteredOnTheWayArrivesOnceAndIsReportedSent) {
  establish();
  struct Row {
    const char* name;
    std::function<void(Message&)> alter;
  };
  const Row rows[] = {
      {"id", [](Message& m) { m.id = new_message_id(); }},
      {"timestamp", [](Message& m) { m.timestamp -= 60'000; }},
      {"app id", [](Message& m) { m.app_id = "another-app"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    a.events.clear();
    b.events.clear();
    auto file_id = a.core->send_media(b.id, Bytes(3000, 5), "bound.bin", ContentType::File,
                                      MediaSendRequest{});
    ASSERT_TRUE(file_id.ok()) << file_id.error().message();
    std::optional<Message> sent;
    carry_rewritten(a, b, [&](Message& m) {
      if (m.content_type != ContentType::FileChunk || sent) return;
      sent = m;
      row.alter(m);
    });
    ASSERT_TRUE(sent.has_value());
    run_for(std::chrono::seconds(30), std::chrono::milliseconds(500));
    auto got = b.events_of<event::FileReceived>();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].file_id, *file_id);
    EXPECT_EQ(got[0].timestamp, sent->timestamp);
    EXPECT_EQ(got[0].app_id, sent->app_id);
    EXPECT_EQ(a.events_of<event::MediaSent>().size(), 1u);
    EXPECT_TRUE(a.events_of<event::MediaSendFailed>().empty());
    EXPECT_TRUE(b.events_of<event::MessageDecryptionFailed>().empty());
  }
}

// A peer that binds nothing (its frames carry no authenticated data) is
// read as before: a sealed text and a sealed file chunk built that way
// arrive, and what this device sends carries its binding in the clear
// header where such a peer's MLS layer reads past it.
TEST_F(SecureTwoDevices, FramesSealedWithoutABindingAreStillRead) {
  establish();
  auto sealed = ProtocolCoreTestAccess::encrypt_outgoing(*a.core, b.id, "bound to nothing");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  auto text = ProtocolCoreTestAccess::messages(*a.core).build(
      b.id, *sealed, MessagePriority::Medium, std::nullopt, std::nullopt);
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(a.ble->send(*text).ok());

  const Bytes data(100, 9);
  auto chunks = ProtocolCoreTestAccess::file_transfers(*a.core).split_file("file_unbound",
                                                                           "unbound.bin", data);
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(chunks->size(), 1u);
  auto env = build_media_envelope(MediaEnvelopeParts{}, (*chunks)[0].encode_binary());
  ASSERT_TRUE(env.ok());
  std::optional<EncryptedMessage> sealed_chunk;
  {
    auto guard = ProtocolCoreTestAccess::mls_state(*a.core).manager_handle()->read();
    auto enc = (**guard).session_encrypt(b.id, env->bytes);
    ASSERT_TRUE(enc.ok());
    sealed_chunk = std::move(enc).value();
  }
  const EncryptedMessage& chunk_seal = *sealed_chunk;
  auto aad = rfc9420::peek_private_authenticated_data(chunk_seal.ciphertext);
  ASSERT_TRUE(aad.has_value());
  EXPECT_TRUE(aad->empty());
  ASSERT_TRUE(a.ble->send(media_chunk(a, b, chunk_seal)).ok());
  pump();

  auto got = b.events_of<event::MessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "bound to nothing");
  EXPECT_EQ(got[0].message_id, display_message_id(text->id));
  auto files = b.events_of<event::FileReceived>();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].file_id, "file_unbound");

  // What the send road seals carries its binding where every MLS reader
  // finds authenticated data.
  wire.clear();
  auto id = a.core->send_message(b.id, "bound", SendOptions{});
  ASSERT_TRUE(id.ok());
  bool bound = false;
  carry_rewritten(a, b, [&](Message& m) {
    if (m.id != *id) return;
    const std::string_view payload = std::string_view(m.content).substr(kMlsEncMarker.size());
    std::optional<EncryptedMessage> enc;
    if (payload.starts_with("{")) {
      if (auto j = encrypted_message_from_json(payload); j.ok()) enc = std::move(j).value();
    } else if (auto raw = base64_decode(payload); raw.ok()) {
      if (auto e = decode_sealed_envelope(*raw); e.ok()) enc = std::move(e).value();
    }
    ASSERT_TRUE(enc.has_value());
    auto carried = rfc9420::peek_private_authenticated_data(enc->ciphertext);
    ASSERT_TRUE(carried.has_value());
    bound = check_seal_binding(*carried, m) == SealBindingCheck::Matches;
  });
  EXPECT_TRUE(bound);
  EXPECT_EQ(b.events_of<event::MessageReceived>().size(), 2u);
}

// A chunk whose media envelope a carrier damaged cannot be read. It is left
// unacknowledged whatever report_decryption_failures says: acknowledged, it
// would count as delivered, and its sender would report media_sent for a
// file that never arrived. The intact resend completes the file. The switch
// decides only whether the host hears of the damaged copy.
TEST_F(SecureTwoDevices, AChunkDamagedOnTheWayIsNotAcknowledgedAndItsResendCompletesTheFile) {
  damaged_chunk_is_resent();
}
TEST_F(SecureTwoDevicesWithholding,
       AChunkDamagedOnTheWayIsReportedNotAcknowledgedAndItsResendCompletesTheFile) {
  damaged_chunk_is_resent();
}

// A chunk whose ciphertext a carrier damaged inside an intact envelope
// fails its decryption. Acknowledged and dropped, its sender would count it
// delivered and report media_sent for a file that never arrived here, and
// the intact resend that can still be opened would never come. It is left
// unacknowledged whatever the withhold switch says, and reported to the host.
TEST_F(SecureTwoDevices,
       AChunkThatFailsItsDecryptionIsNotAcknowledgedAndItsResendCompletesTheFile) {
  establish();
  auto file_id = a.core->send_media(b.id, Bytes(3000, 7), "garbled.bin", ContentType::File,
                                    MediaSendRequest{});
  ASSERT_TRUE(file_id.ok()) << file_id.error().message();
  size_t damaged = 0;
  carry_rewritten(a, b, [&](Message& m) {
    if (m.content_type != ContentType::FileChunk || damaged > 0) return;
    m.binary_content->back() ^= 0x01;  // the last byte of the ciphertext
    ++damaged;
  });
  ASSERT_EQ(damaged, 1u);
  pump();
  auto failed = b.events_of<event::MessageDecryptionFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].reason.find("stalled until the sender resends"), std::string::npos)
      << failed[0].reason;
  EXPECT_TRUE(a.events_of<event::MediaSent>().empty()) << "the unread chunk was acknowledged";
  run_for(std::chrono::seconds(30), std::chrono::milliseconds(500));
  EXPECT_EQ(b.events_of<event::FileReceived>().size(), 1u);
  EXPECT_EQ(a.events_of<event::MediaSent>().size(), 1u);
  EXPECT_TRUE(a.events_of<event::MediaSendFailed>().empty());
}

// A receiver that cannot reach its MLS layer (not set up in this run, or its
// lock poisoned by a call that failed part-way) cannot read a sealed chunk.
// The chunk is left unacknowledged: acknowledged, it would count as
// delivered and its sender would report media_sent for a file that never
// arrived. Unacknowledged, the sender's transfer ends in media_send_failed.
TEST_F(SecureTwoDevices, AChunkTheReceiversMlsLayerCannotReachIsNeverReportedSent) {
  establish();
  struct Row {
    const char* name;
    std::function<void()> cut;
  };
  const Row rows[] = {
      {"poisoned MLS lock",
       [this] {
         auto cell = ProtocolCoreTestAccess::mls_state(*b.core).manager_handle();
         try {
           auto w = cell->write();
           throw 0;
         } catch (int) {
         }
         ASSERT_TRUE(cell->is_poisoned());
       }},
      {"no MLS layer",
       [this] {
         // B comes back under its own id but without its MLS layer.
         ASSERT_TRUE(b.core->stop().ok());
         ProtocolConfig c = sealed_config();
         c.local_user_id = b.id;
         auto r = ProtocolCore::create(std::move(c), clock);
         ASSERT_TRUE(r.ok()) << r.error().message();
         b.core = std::move(r).value();
         Device* dp = &b;
         b.core->add_observer([dp](ProtocolEvent e) { dp->events.push_back(std::move(e)); });
         b.ble = std::make_shared<BleTransport>(clock);
         b.core->register_transport(TransportType::Ble, b.ble);
         ASSERT_TRUE(b.core->start().ok());
         b.ble->peer_discovered(BlePeer{a.id, -50, {}, 0, true});
         ASSERT_FALSE(ProtocolCoreTestAccess::mls_state(*b.core).has_manager());
       }},
  };
  // In this order: the poisoned lock is B's own, the second row replaces B.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    a.events.clear();
    b.events.clear();
    row.cut();
    if (HasFatalFailure()) return;
    b.events.clear();
    auto file_id = a.core->send_media(b.id, Bytes(3000, 4), "unread.bin", ContentType::File,
                                      MediaSendRequest{});
    ASSERT_TRUE(file_id.ok()) << file_id.error().message();
    run_for(std::chrono::seconds(320), std::chrono::seconds(2));
    EXPECT_TRUE(b.events_of<event::FileReceived>().empty());
    EXPECT_TRUE(a.events_of<event::MediaSent>().empty()) << "an unread chunk was acknowledged";
    auto failed = a.events_of<event::MediaSendFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].file_id, *file_id);
  }
}

// Sends reported lost are remembered as the file-transfer manager remembers
// the ids it refused: the newest 1,024, in memory and in storage, and a
// restart restores no more. A peer that keeps its sixteen transfers open
// and sends thousands more first chunks (each refused for its quota, and
// lost: a sealed chunk cannot be opened twice) grows neither; the resend of
// a recent lost send is still refused by its id before it is opened, and an
// older one's is not acknowledged either.
TEST_F(SecureTwoDevices, SendsReportedLostAreBoundedInMemoryAndInStorage) {
  establish();
  const size_t kept = persist::ProtocolPersistence::kLostInboundKept;
  const size_t refused = 2500;
  const size_t open = 16;
  auto file_id = [](size_t i) { return "file_" + std::to_string(100000 + i); };
  std::vector<Message> chunks;
  for (size_t i = 0; i < open + refused; ++i) {
    chunks.push_back(sealed_first_chunk(a, b, file_id(i)));
    clock.advance(std::chrono::milliseconds(1));
    const MediaChunkOutcome out =
        ProtocolCoreTestAccess::receive_media_chunk(*b.core, chunks.back(), TransportType::Ble);
    ASSERT_EQ(out, i < open ? MediaChunkOutcome::Consumed : MediaChunkOutcome::Rejected) << i;
  }
  ASSERT_EQ(b.events_of<event::FileReceiveFailed>().size(), refused);
  auto lost_traced = [&](const ProtocolCore& core) {
    size_t n = 0;
    for (size_t i = open; i < open + refused; ++i) {
      const InboundTransferRecord* r = ProtocolCoreTestAccess::media(core).trace(file_id(i));
      if (r == nullptr) continue;
      EXPECT_EQ(r->state, InboundTransferRecord::State::Lost);
      EXPECT_GE(i, open + refused - kept) << "an older lost send outlived a newer one";
      ++n;
    }
    return n;
  };
  EXPECT_EQ(lost_traced(*b.core), kept);
  EXPECT_EQ(records_in(*b.state, "inbound_media"), kept + open);

  // The newest lost send's resend is refused before it is opened (no
  // decryption failure); the oldest's is no longer listed, and, its key
  // spent, is not acknowledged either.
  b.events.clear();
  EXPECT_EQ(ProtocolCoreTestAccess::receive_media_chunk(*b.core, chunks.back(), TransportType::Ble),
            MediaChunkOutcome::Rejected);
  EXPECT_TRUE(b.events_of<event::MessageDecryptionFailed>().empty());
  EXPECT_NE(ProtocolCoreTestAccess::receive_media_chunk(*b.core, chunks[open], TransportType::Ble),
            MediaChunkOutcome::Consumed);

  // A restart restores what the bound kept. The sixteen transfers it cut
  // are reported lost at start, the newest lost sends now, so sixteen of the
  // oldest refused ones go. The resend of a recent lost send is still
  // refused by its id.
  ASSERT_TRUE(b.core->stop().ok());
  Device b2;
  b2.secure = b.secure;
  b2.state = b.state;
  make(b2);
  b.core.reset();
  EXPECT_EQ(b2.events_of<event::FileReceiveFailed>().size(), open) << "the cut transfers";
  EXPECT_EQ(lost_traced(*b2.core), kept - open);
  EXPECT_EQ(records_in(*b2.state, "inbound_media"), kept);
  b2.events.clear();
  EXPECT_EQ(
      ProtocolCoreTestAccess::receive_media_chunk(*b2.core, chunks.back(), TransportType::Ble),
      MediaChunkOutcome::Rejected);
  EXPECT_TRUE(b2.events_of<event::MessageDecryptionFailed>().empty());
}

}  // namespace secure_two_devices_test
}  // namespace brenvik::testing
