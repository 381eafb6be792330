/*
 * Drives the outbound media path of a core over fake transports and a manual clock, from the
 * checks that refuse a send to the events that end it. A send that is taken leaves an outbound
 * transfer, a descriptor, a pump state and a binding for each chunk message in flight, and the
 * tests follow these until the transfer ends. Acknowledgements free places in the window, and a
 * later tick or pump fills them with the next chunks. A core must be started, with a transport
 * that can carry media, before a send is accepted. The envelope test needs no core and checks the
 * byte layout directly.
 */
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "protocol/media/media_transfer.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace {

// Each test starts with a core that is made but neither started nor given a transport. Tests that
// need another configuration, or a fresh core for each case, call make_core again.
class MediaSendTest : public CoreFixture {
 protected:
  void SetUp() override { make_core(); }

  // On success the value is the transfer's file id, made up by the core unless the request names
  // one. The content is a fixed byte pattern that depends only on the size, so chunk sizes and
  // counts follow from the size argument.
  Result<std::string, ProtocolError> send(const std::string& to, size_t size,
                                          MediaSendRequest req = {},
                                          ContentType type = ContentType::File) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 31 + 7);
    return core->send_media(to, data, "note.bin", type, req);
  }
  // The recipient's acknowledgement of one chunk message.
  void ack(const Message& chunk_message) {
    // The acknowledgement runs from the chunk's recipient back to alice, the local user, and names
    // the chunk message in "ack_for". It is handed straight to the core, so no transport has to
    // deliver it. It does not send the next chunk by itself; that takes a tick or a pump.
    MessageBuilder b(chunk_message.recipient, "alice", "com.example.chat");
    b.with_metadata("ack_for", display_message_id(chunk_message.id));
    ProtocolCoreTestAccess::acknowledge(*core, std::move(b).build(clock));
  }
  static FileChunk chunk_of(const Message& m) {
    auto r = decode_file_chunk(*m.binary_content);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one. A chunk that fails to decode comes back empty. The message must
    // have binary content.
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : FileChunk{};
  }
  // A refused send must not have registered anything: no transfer, pump state, descriptor or
  // binding, and no progress event told to the host.
  bool no_trace() const {
    return ProtocolCoreTestAccess::media(*core).outbound_transfers().empty() &&
           ProtocolCoreTestAccess::media(*core).pump_states().empty() &&
           ProtocolCoreTestAccess::media(*core).descriptors().empty() &&
           ProtocolCoreTestAccess::media(*core).binding_count() == 0 &&
           events_of<event::FileProgress>().empty();
  }
};

TEST_F(MediaSendTest, RefusalsInOrderLeaveNoTrace) {
  auto ble = add_transport(TransportType::Ble);
  // The send has already run when this is called, as its result is an argument. A failed ASSERT
  // here leaves only the lambda, so the test goes on with the next case.
  auto refused = [&](const char* name, Result<std::string, ProtocolError> r, std::string_view text,
                     std::string_view code) {
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(), text) << name;
    EXPECT_EQ(r.error().code(), code) << name;
    EXPECT_TRUE(no_trace()) << name;
    EXPECT_TRUE(ble->sent.empty()) << name;
  };
  // The recipient is empty as well, yet the state is what gets reported: whether the core is
  // running is checked before the arguments.
  refused("stopped, with a bad recipient too", send("", 10), "Protocol not started",
          "protocol_state_invalid");
  start();
  ASSERT_TRUE(core->pause().ok());
  refused("paused", send("bob", 10), "Protocol not started", "protocol_state_invalid");
  ASSERT_TRUE(core->resume().ok());
  // Starting, pausing and resuming may have raised events, and the checks below should see only
  // what the sends cause.
  events.clear();

  MediaSendRequest bad_app;
  bad_app.app_id = "";
  bad_app.file_id = "";
  // Recipient, app id and file id are all bad here, and the recipient is named. With the recipient
  // mended the app id comes next, still before the empty file id.
  auto r = send("", 10, bad_app);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Invalid recipient user ID: "));
  r = send("bob", 10, bad_app);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Invalid app_id: "));

  MediaSendRequest bad_reply;
  // The empty file id stays in place to show that the reply reference is judged before it.
  bad_reply.reply_to_msg = "not-a-uuid";
  bad_reply.file_id = "";
  r = send("bob", 10, bad_reply);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Invalid reply_to_msg: ")) << r.error().message();

  // {"caption":"..."} is 14 bytes around the caption.
  MediaSendRequest big;
  // 32755 characters and the 14 around them make 32769 bytes, one over the limit. The limit counts
  // the serialized form, not the caption.
  big.caption = std::string(32768 - 14 + 1, 'c');
  big.file_id = "";
  refused("extras one byte over, before the file id", send("bob", 10, big),
          "Rich extras too large: 32769 bytes serialized (max 32768)", "invalid_request");

  MediaSendRequest long_id;
  // One byte over the limit. An id of exactly 4096 bytes is accepted, as a later test shows.
  long_id.file_id = std::string(4097, 'f');
  refused("file id too long", send("bob", 10, long_id), "file_id length must be 1..=4096 bytes",
          "invalid_request");
  MediaSendRequest empty_id;
  empty_id.file_id = "";
  refused("file id empty", send("bob", 10, empty_id), "file_id length must be 1..=4096 bytes",
          "invalid_request");

  ProtocolCoreTestAccess::set_user_blocked(*core, "bob", true);
  refused("blocked", send("bob", 10), "User is blocked: bob", "recipient_blocked");
  // Unblocked again, or the cases below would end at the block and never reach their own checks.
  ProtocolCoreTestAccess::set_user_blocked(*core, "bob", false);

  refused("empty file", send("bob", 0), "File is empty", "invalid_request");
  // The transport is still registered but not available, which refuses the send just as having
  // none would.
  ble->set_status(TransportStatus::Unavailable);
  refused("no transport", send("bob", 10), "No available transport for media transfer",
          "transport_send_failed");
}

TEST_F(MediaSendTest, RequiredEncryptionWithoutMlsIsRefused) {
  ProtocolConfig c = plaintext_config();
  c.encryption.enabled = true;
  // With encryption required and MLS not set up, the send has to fail and must not fall back to
  // clear text. The internet transport is there so that a missing transport cannot be the cause.
  c.encryption.require_encryption = true;
  make_core(c);
  add_transport(TransportType::Internet);
  start();
  auto r = send("bob", 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "crypto_failed");
  EXPECT_TRUE(r.error().message().starts_with(
      "Failed to encrypt message: MLS encryption is required (the default) but MLS is not "
      "initialized"));
  // The text ends with the setting that allows plaintext media, so the host learns how to permit
  // it. Only the start and the end are compared.
  EXPECT_TRUE(r.error().message().ends_with("require_encryption=false to send plaintext media"));
  EXPECT_TRUE(no_trace());
}

// Media in the clear warns the host as text in the clear does: once per
// recipient.
TEST_F(MediaSendTest, PlaintextMediaWarnsOncePerRecipient) {
  add_transport(TransportType::Internet);
  start();
  ASSERT_TRUE(send("bob", 100).ok());
  ASSERT_TRUE(send("bob", 100).ok());
  ASSERT_TRUE(send("carol", 100).ok());
  std::vector<std::string> warned;
  // Three sends give two warnings, in the order in which the recipients were first sent to. The
  // second send to bob adds none.
  for (const auto& w : events_of<event::SecurityWarning>()) {
    EXPECT_EQ(w.reason_code, SecurityWarningReason::PlaintextSend);
    warned.push_back(w.peer_id);
  }
  EXPECT_EQ(warned, (std::vector<std::string>{"bob", "carol"}));
}

TEST_F(MediaSendTest, BleTransferGoesOutInWindowsPacedByAcknowledgements) {
  auto ble = add_transport(TransportType::Ble);
  start();
  MediaSendRequest req;
  req.media_metadata = MediaMetadata{};
  req.media_metadata->mime_type = "audio/ogg";
  req.caption = "hi";  // plaintext: extras are dropped, the send goes on
  auto r = send("bob", 10000, req, ContentType::VoiceNote);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string id = r.value();
  // "file_" and a 36-character UUID: 5 + 36 = 41.
  EXPECT_EQ(id.size(), 41u);
  EXPECT_TRUE(id.starts_with("file_"));

  // 10,000 bytes at 4,096 a chunk: three chunks, a window of two.
  ASSERT_EQ(ble->sent.size(), 2u);
  auto progress = events_of<event::FileProgress>();
  ASSERT_EQ(progress.size(), 1u);
  // Progress is reported at once, with 0 of 3 chunks, before anything is acknowledged. The figures
  // count acknowledged chunks, not sent ones: two have already gone out here.
  EXPECT_EQ(progress[0], (event::FileProgress{id, 0, 3, 0}));
  EXPECT_FALSE(ProtocolCoreTestAccess::media(*core).outbound_transfers().at(id).extras.has_value());
  ASSERT_TRUE(ProtocolCoreTestAccess::media(*core).descriptors().contains(id));
  EXPECT_EQ(ProtocolCoreTestAccess::media(*core).descriptors().at(id).file_size, 10000u);

  // Copies, so that both messages can still be acknowledged below while ble->sent grows.
  const Message m0 = ble->sent[0];
  const Message m1 = ble->sent[1];
  for (const Message* m : {&m0, &m1}) {
    EXPECT_EQ(m->content_type, ContentType::FileChunk);
    EXPECT_TRUE(m->content.empty());
    EXPECT_TRUE(m->requires_ack);
    EXPECT_EQ(m->priority, MessagePriority::Medium);
    EXPECT_EQ(m->recipient, "bob");
    // The preference says internet although the transfer runs over BLE, so this entry does not
    // tell which transport a chunk takes.
    EXPECT_EQ(m->metadata.at("transport_preference"), "internet");
  }
  // Chunk 0 alone carries the media metadata and the original content type, as the message's own
  // type is FileChunk. The receiver learns from the first chunk what the file is.
  EXPECT_TRUE(m0.media_metadata.has_value());
  EXPECT_EQ(m0.metadata.at("original_content_type"), "voice_note");
  EXPECT_FALSE(m1.media_metadata.has_value());
  EXPECT_FALSE(m1.metadata.contains("original_content_type"));
  EXPECT_EQ(chunk_of(m0).chunk_index, 0u);
  EXPECT_EQ(chunk_of(m1).chunk_data.size(), 4096u);
  // Each chunk is a message of its own with its own clock value, and the values rise in chunk
  // order.
  EXPECT_GT(m1.lamport_clock, m0.lamport_clock);

  // A full window sends nothing, tick after tick.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(ble->sent.size(), 2u);

  ack(m0);
  progress = events_of<event::FileProgress>();
  ASSERT_EQ(progress.size(), 2u);
  // The acknowledgement raises the progress event itself, without a tick: 1 of 3, cut to 33
  // percent. The place it frees is filled only by the tick that follows.
  EXPECT_EQ(progress[1], (event::FileProgress{id, 1, 3, 33}));
  ASSERT_TRUE(core->process_tick().ok());
  ASSERT_EQ(ble->sent.size(), 3u);
  FileChunk last = chunk_of(ble->sent[2]);
  EXPECT_EQ(last.chunk_index, 2u);
  // The rest of the file, 10000 - 8192 = 1808 bytes.
  EXPECT_EQ(last.chunk_data.size(), 10000u - 2 * 4096);
  // Everything taken: later ticks send nothing more.
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(ble->sent.size(), 3u);

  ack(m1);
  // Two of three are acknowledged and the last chunk is already sent, but only the third
  // acknowledgement ends the transfer.
  EXPECT_TRUE(events_of<event::MediaSent>().empty());
  ack(ble->sent[2]);
  auto sent = events_of<event::MediaSent>();
  ASSERT_EQ(sent.size(), 1u);
  // The event names the type given to send_media, not the FileChunk type of the messages.
  EXPECT_EQ(sent[0], (event::MediaSent{id, "voice_note", "bob"}));
  EXPECT_EQ(events_of<event::FileProgress>().back(), (event::FileProgress{id, 3, 3, 100}));
  EXPECT_TRUE(ProtocolCoreTestAccess::media(*core).outbound_transfers().empty());
  EXPECT_TRUE(ProtocolCoreTestAccess::media(*core).pump_states().empty());
  EXPECT_TRUE(ProtocolCoreTestAccess::media(*core).descriptors().empty());
  EXPECT_EQ(ProtocolCoreTestAccess::media(*core).binding_count(), 0u);
  // The outbox is emptied with the rest. An entry left here could be retried after the host was
  // told that the media was sent.
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).chunks().empty());
}

TEST_F(MediaSendTest, InternetWindowRefillsExactlyTheAcknowledgedCount) {
  auto net = add_transport(TransportType::Internet);
  start();
  // 12 chunks of 262,144 bytes; a window of 8.
  auto r = send("bob", 262144 * 11 + 5);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(net->sent.size(), 8u);
  // Three acknowledgements leave five chunks in flight, so the tick sends three more, with indexes
  // 8, 9 and 10. The last chunk, 11, has to wait for another free place.
  for (int i = 0; i < 3; ++i) ack(net->sent[i]);
  ASSERT_TRUE(core->process_tick().ok());
  ASSERT_EQ(net->sent.size(), 11u);
  EXPECT_EQ(chunk_of(net->sent[8]).chunk_index, 8u);
  EXPECT_EQ(chunk_of(net->sent[10]).chunk_index, 10u);
}

TEST_F(MediaSendTest, RefusedChunkIsDeferredAndRetriedOnTheTransfersTransport) {
  auto ble = add_transport(TransportType::Ble);
  start();
  ble->refuse = TransportError::send_failed("radio busy");
  auto r = send("bob", 5000);
  ASSERT_TRUE(r.ok()) << "a refused chunk is not a failed send";
  // 5000 bytes make two BLE chunks, which fill the window. Both were offered and refused, so each
  // keeps its binding and its outbox entry to be tried again.
  EXPECT_EQ(ble->send_calls, 2);
  EXPECT_EQ(ProtocolCoreTestAccess::media(*core).binding_count(), 2u);
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).chunks().size(), 2u);
  for (const auto& [mid, _] : ProtocolCoreTestAccess::outbox(*core).chunks())
    EXPECT_EQ(ProtocolCoreTestAccess::media_transfer_transport(*core, mid), TransportType::Ble);
  // Another transport appears; the retry still goes to BLE.
  auto net = add_transport(TransportType::Internet);
  ble->refuse.reset();
  // Moves past the retry delay, so that both chunks are due in the next tick.
  advance_ms(60'000);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(ble->sent.size(), 2u);
  // Internet would win a fresh choice over BLE, so nothing sent here means that the retry did not
  // choose again.
  EXPECT_TRUE(net->sent.empty());
}

// The relay cannot reach a chunk's recipient: the chunk goes to the
// neighbours to carry, while its transfer goes on; a chunk is never parked
// as a direct message is.
TEST_F(MediaSendTest, AChunkTheRelayCannotDeliverGoesToTheNeighboursUnparked) {
  auto ble = add_transport(TransportType::Ble);
  start();
  auto r = send("bob", 5000);
  ASSERT_TRUE(r.ok());
  const Message chunk = ble->sent.at(0);
  ASSERT_EQ(chunk.content_type, ContentType::FileChunk);
  ble->peers = {ConnectedPeer{"carol", -40}};
  // Drops earlier sends to peers, so that the count below shows only what the failure report sets
  // off.
  ble->peer_sends.clear();

  // The report is about the internet, although this chunk went out over BLE. It is matched to the
  // chunk by the message id.
  ASSERT_TRUE(core->report_send_failed(display_message_id(chunk.id), "recipient_unreachable",
                                       TransportType::Internet)
                  .ok());
  ASSERT_EQ(ble->peer_sends.size(), 1u);
  EXPECT_EQ(ble->peer_sends[0].first, "carol");
  // The neighbour gets the same message, with its id unchanged, so an acknowledgement of it still
  // matches the binding.
  EXPECT_EQ(ble->peer_sends[0].second.id, chunk.id);
  EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*core).has_park("bob"));
  EXPECT_EQ(ProtocolCoreTestAccess::media(*core).outbound_transfers().size(), 1u);
  auto undeliverable = events_of<event::MessageUndeliverable>();
  ASSERT_EQ(undeliverable.size(), 1u);
  // The event carries the file id, so the host can tell that a chunk of this transfer is meant and
  // not a text message.
  EXPECT_EQ(undeliverable[0].file_id, r.value());
}

TEST_F(MediaSendTest, ChunkThatFailsForGoodAbortsTheTransfer) {
  auto ble = add_transport(TransportType::Ble);
  start();
  auto r = send("bob", 5000);
  ASSERT_TRUE(r.ok());
  const std::string id = r.value();
  // Aborting something no transfer is known for changes nothing and reports nothing.
  ProtocolCoreTestAccess::media_road(*core).abort_outbound_media_transfer("unknown", "whatever");
  EXPECT_TRUE(events_of<event::MediaSendFailed>().empty());
  EXPECT_EQ(ProtocolCoreTestAccess::media(*core).outbound_transfers().size(), 1u);

  (void)ProtocolCoreTestAccess::fail(*core, ble->sent[0].id, "max retries exceeded");
  auto failed = events_of<event::MediaSendFailed>();
  ASSERT_EQ(failed.size(), 1u);
  // One chunk given up ends the whole file, since the recipient could not complete it without that
  // chunk. The event passes on the reason the chunk failed with.
  EXPECT_EQ(failed[0], (event::MediaSendFailed{id, "bob", "max retries exceeded"}));
  EXPECT_TRUE(ProtocolCoreTestAccess::media(*core).outbound_transfers().empty());
  EXPECT_TRUE(ProtocolCoreTestAccess::media(*core).pump_states().empty());
  EXPECT_TRUE(ProtocolCoreTestAccess::media(*core).descriptors().empty());
  // Both bindings go, also that of the second chunk, which had not failed.
  EXPECT_EQ(ProtocolCoreTestAccess::media(*core).binding_count(), 0u);
  // The other chunk's late acknowledgement finds no transfer.
  ack(ble->sent[1]);
  EXPECT_TRUE(events_of<event::MediaSent>().empty());
  // The id is free again.
  MediaSendRequest again;
  again.file_id = id;
  EXPECT_TRUE(send("bob", 5000, again).ok());
}

TEST_F(MediaSendTest, CallerChosenFileIdIsKeptAndMayNotRunTwice) {
  add_transport(TransportType::Internet);
  start();
  MediaSendRequest req;
  // Exactly the longest id allowed, and it comes back unchanged.
  req.file_id = std::string(4096, 'x');
  auto r = send("bob", 10, req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), *req.file_id);
  // Another recipient makes no difference: an active id is unique over all outbound transfers. The
  // first one is still active because nobody has acknowledged its chunk.
  auto again = send("carol", 10, req);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "file_id " + *req.file_id + " already has an active outbound transfer");
  auto a = send("bob", 10);
  auto b = send("bob", 10);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
}

TEST_F(MediaSendTest, TransportChoiceForATransfer) {
  struct Row {
    const char* name;
    std::vector<TransportType> available;
    bool wifi_link;
    std::optional<TransportType> current;  // set by one earlier text send
    std::optional<TransportType> expected;
  };
  using T = TransportType;
  // The first row lists BLE ahead of the internet, so the order of adding does not decide. Nostr
  // is not picked in a fresh choice, as the row with Reticulum shows, but it is kept when it is
  // already the current transport.
  std::vector<Row> rows = {
      {"internet before BLE", {T::Ble, T::Internet}, false, {}, T::Internet},
      {"Wi-Fi Direct without a link is skipped", {T::Ble, T::WifiDirect}, false, {}, T::Ble},
      {"Wi-Fi Direct with a link", {T::Ble, T::WifiDirect}, true, {}, T::WifiDirect},
      {"only Reticulum and Nostr", {T::Reticulum, T::Nostr}, false, {}, std::nullopt},
      {"the current transport first", {T::Internet, T::Nostr}, false, T::Nostr, T::Nostr},
  };
  for (const Row& row : rows) {
    // A new core for each row, or transports and the current choice would carry over from the row
    // before.
    make_core();
    std::map<T, std::shared_ptr<FakeTransport>> fakes;
    for (T t : row.available) {
      fakes[t] = add_transport(t);
      // Wi-Fi Direct counts as linked when bob is among its connected peers; being available is
      // not enough.
      if (row.wifi_link && t == T::WifiDirect) fakes[t]->peers.push_back({"bob", std::nullopt});
    }
    start();
    if (row.current) {
      // A text message carried over the given transport is what makes it the current one.
      MessageBuilder b("alice", "bob", "com.example.chat");
      b.with_content("x");
      ASSERT_TRUE(
          ProtocolCoreTestAccess::carriage(*core)
              .carry(OutgoingFrame{.transport = *row.current, .built = std::move(b).build(clock)})
              .ok());
    }
    auto chosen = ProtocolCoreTestAccess::media_road(*core).choose_media_transport("bob");
    if (row.expected) {
      ASSERT_TRUE(chosen.ok()) << row.name;
      EXPECT_EQ(chosen.value(), *row.expected) << row.name;
    } else {
      // Transports are available in this row, but none that a media transfer may start on, so the
      // error reads the same as with no transport.
      ASSERT_FALSE(chosen.ok()) << row.name;
      EXPECT_EQ(chosen.error().message(), "No available transport for media transfer");
    }
  }
}

TEST_F(MediaSendTest, PerPeerLimitCountsEveryTransferByExactId) {
  add_transport(TransportType::Internet);
  start();
  EXPECT_EQ(ProtocolCoreTestAccess::media_road(*core).count_active_media_transfers_to("bob"), 0u);
  EXPECT_TRUE(
      ProtocolCoreTestAccess::media_road(*core).check_media_transfer_limit("bob", false).ok());
  // Clear-text sends are never limited, but they count for sealed ones.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send("bob", 10).ok());
  // Ids are compared exactly, so "Bob" is another peer with a count of his own and takes nothing
  // from bob's three.
  ASSERT_TRUE(send("Bob", 10).ok());
  EXPECT_EQ(ProtocolCoreTestAccess::media_road(*core).count_active_media_transfers_to("bob"), 3u);
  EXPECT_EQ(ProtocolCoreTestAccess::media_road(*core).count_active_media_transfers_to("Bob"), 1u);
  // Plain media is not counted as a data transfer; the two kinds are counted apart.
  EXPECT_EQ(ProtocolCoreTestAccess::media_road(*core).count_active_data_transfers_to("bob"), 0u);
  // With three active transfers the limit is reached and a fourth is refused. The three sends
  // above went through because sends in the clear do not ask this check.
  auto limited = ProtocolCoreTestAccess::media_road(*core).check_media_transfer_limit("bob", false);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().message(),
            "Too many concurrent media transfers to bob; retry after an active transfer completes");
  EXPECT_EQ(limited.error().code(), "media_transfer_limit");
  EXPECT_TRUE(
      ProtocolCoreTestAccess::media_road(*core).check_media_transfer_limit("Bob", false).ok());
}

TEST(MediaEnvelope, FlagsVersionsAndLimits) {
  FileChunk c{"f", "n", 3, 1, 0, Bytes{1, 2, 3}, "s"};
  Bytes encoded = c.encode_binary();
  MediaMetadata meta;
  meta.mime_type = "image/png";
  MediaRichExtras extras;
  extras.caption = "cap";
  DataPurpose purpose{DataPurpose::Snapshot{"doc"}};

  struct Row {
    const char* name;
    MediaEnvelopeParts parts;
    uint8_t flags;
    uint8_t version;
  };
  // Each part present adds its bit: 1 for metadata, 2 for the content type, 4 for extras, 8 for
  // the data purpose, so the last row is 2 + 4 + 8 = 0x0E. The version is the lowest that knows
  // the parts used: 1 without extras, 2 with them, 3 with a purpose.
  std::vector<Row> rows = {
      {"a later chunk", {}, 0x00, 1},
      {"content type only", {nullptr, ContentType::Image, nullptr, nullptr}, 0x02, 1},
      {"with metadata", {&meta, ContentType::Image, nullptr, nullptr}, 0x03, 1},
      {"with extras", {nullptr, ContentType::File, &extras, nullptr}, 0x06, 2},
      {"data layer", {nullptr, ContentType::File, &extras, &purpose}, 0x0E, 3},
  };
  for (const Row& row : rows) {
    auto env = build_media_envelope(row.parts, encoded);
    ASSERT_TRUE(env.ok()) << row.name;
    const Bytes& b = env.value().bytes;
    EXPECT_EQ(b[0], row.flags) << row.name;
    EXPECT_EQ(env.value().version, row.version) << row.name;
    // The chunk is always the tail, without a length.
    ASSERT_GE(b.size(), encoded.size() + 1);
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), b.end() - encoded.size())) << row.name;
  }
  auto typed = build_media_envelope({nullptr, ContentType::Image, nullptr, nullptr}, encoded);
  const Bytes& t = typed.value().bytes;
  // One flag byte, one length byte, the five letters of "image", then the chunk.
  ASSERT_EQ(t.size(), 1 + 1 + 5 + encoded.size());
  EXPECT_EQ(t[1], 5);
  EXPECT_EQ(std::string(t.begin() + 2, t.begin() + 7), "image");

  MediaMetadata huge;
  // The thumbnail alone has as many characters as the limit allows, so the JSON around it takes
  // the metadata over. The limit is the one the reading side applies.
  huge.thumbnail_base64 = std::string(262144, 'A');
  auto too_big = build_media_envelope({&huge, ContentType::Image, nullptr, nullptr}, encoded);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().code(), "serialization_failed");
  EXPECT_TRUE(too_big.error().message().starts_with("Serialization error: media metadata length "));
  EXPECT_TRUE(
      too_big.error().message().ends_with(" exceeds maximum 262144 (thumbnail too large?)"));
}

TEST_F(MediaSendTest, ClearTransferCarriesAThumbnailTooLargeForAnEnvelope) {
  auto net = add_transport(TransportType::Internet);
  start();
  MediaSendRequest req;
  req.media_metadata = MediaMetadata{};
  req.media_metadata->thumbnail_base64 = std::string(262144, 'A');
  ASSERT_TRUE(send("bob", 100, req, ContentType::Image).ok());
  ASSERT_EQ(net->sent.size(), 1u);
  // The same thumbnail that is too large for an envelope goes out here whole. In a clear transfer
  // the metadata travels as a field of the message, so the envelope's limit does not touch it.
  EXPECT_EQ(net->sent[0].media_metadata->thumbnail_base64->size(), 262144u);
}

// Outgoing media that keeps moving is kept however long it takes; one that
// stops is given up five minutes after its last acknowledged chunk, and the
// host hears of it.
TEST_F(MediaSendTest, OutgoingMediaIsGivenUpFiveMinutesAfterItStopsMoving) {
  auto ble = add_transport(TransportType::Ble);
  start();
  // Sixteen BLE chunks, two in flight: at one acknowledgement a minute the
  // transfer needs far longer than five minutes.
  auto id = send("bob", 4096 * 16);
  ASSERT_TRUE(id.ok()) << id.error().message();
  size_t acked = 0;
  for (int minute = 1; minute <= 7; ++minute) {
    clock.advance(std::chrono::seconds(60));
    // Each round acknowledges the oldest open chunk, and the pump sends one more in its place, so
    // there should always be a next one to acknowledge. This guards the index in case the refill
    // fails.
    ASSERT_LT(acked, ble->sent.size());
    ack(ble->sent[acked++]);
    ProtocolCoreTestAccess::media_road(*core).pump_media_chunks();
    // Maintenance is what gives up idle transfers. It runs every round so that a deadline counted
    // from the start would show at minute six.
    ProtocolCoreTestAccess::impl(*core).run_maintenance();
  }
  // Seven minutes after its start, still moving: kept.
  ASSERT_TRUE(ProtocolCoreTestAccess::media(*core).outbound_transfers().contains(*id));
  EXPECT_TRUE(ProtocolCoreTestAccess::media(*core).descriptors().contains(*id));
  EXPECT_TRUE(events_of<event::MediaSendFailed>().empty());

  // No acknowledgement any more: exactly five minutes after the last one,
  // kept; a nanosecond later, given up.
  clock.advance(std::chrono::seconds(300));
  // The last acknowledgement came just before the seventh maintenance run, so exactly 300 seconds
  // have passed. The limit itself is still allowed.
  ProtocolCoreTestAccess::impl(*core).run_maintenance();
  ASSERT_TRUE(ProtocolCoreTestAccess::media(*core).outbound_transfers().contains(*id));
  EXPECT_TRUE(events_of<event::MediaSendFailed>().empty());
  clock.advance(std::chrono::nanoseconds(1));
  ProtocolCoreTestAccess::impl(*core).run_maintenance();
  EXPECT_FALSE(ProtocolCoreTestAccess::media(*core).outbound_transfers().contains(*id));
  EXPECT_FALSE(ProtocolCoreTestAccess::media(*core).pump_states().contains(*id));
  EXPECT_FALSE(ProtocolCoreTestAccess::media(*core).descriptors().contains(*id));
  EXPECT_EQ(ProtocolCoreTestAccess::media(*core).binding_count(), 0u);
  auto failed = events_of<event::MediaSendFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].file_id, *id);
  EXPECT_EQ(failed[0].recipient, "bob");
  EXPECT_EQ(failed[0].reason, "stale_timeout");
  // The transfer is gone, so another run finds nothing to give up and the host is told only once.
  ProtocolCoreTestAccess::impl(*core).run_maintenance();
  EXPECT_EQ(events_of<event::MediaSendFailed>().size(), 1u);
}

// Once a transfer has ended in media_send_failed, none of its chunk
// messages leaves again: they go from the outbox, the acknowledgement waits
// and the retry queue with it, however it ended (a chunk that failed for
// good, a transfer that stopped moving).
TEST_F(MediaSendTest, AFailedTransferSendsNoChunkAgain) {
  for (const char* how : {"chunk failed", "stale"}) {
    SCOPED_TRACE(how);
    // Each way of failing gets its own core and an empty event list, so the single failure counted
    // below belongs to this round.
    make_core();
    events.clear();
    auto ble = add_transport(TransportType::Ble);
    start();
    // Six chunks with a window of two: at the failure two are in flight and four have never been
    // sent. Neither kind may leave afterwards.
    auto id = send("bob", 4096 * 6);
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_EQ(ble->sent.size(), 2u);
    if (std::string_view(how) == "chunk failed") {
      (void)ProtocolCoreTestAccess::fail(*core, ble->sent[0].id, "max retries exceeded");
    } else {
      // One second past the 300 allowed without an acknowledgement.
      clock.advance(std::chrono::seconds(301));
      ProtocolCoreTestAccess::impl(*core).run_maintenance();
    }
    ASSERT_EQ(events_of<event::MediaSendFailed>().size(), 1u);
    EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).chunks().empty());
    const size_t sent_at_failure = ble->sent.size();
    // Sixty steps of 30 seconds cover half an hour, so that a retry left waiting would come due
    // within the loop.
    for (int i = 0; i < 60; ++i) {
      clock.advance(std::chrono::seconds(30));
      ASSERT_TRUE(core->process_tick().ok());
    }
    // Only chunks are looked at, as the core may send messages of other kinds during its ticks.
    for (size_t i = sent_at_failure; i < ble->sent.size(); ++i)
      EXPECT_NE(ble->sent[i].content_type, ContentType::FileChunk)
          << "a chunk of the failed transfer left again";
    EXPECT_EQ(events_of<event::MediaSendFailed>().size(), 1u);
  }
}

// A send its own call refuses has that refusal as its one outcome. Here the
// outbox's chunk table is full and the host's wall clock stepped back, so
// that making room for the second chunk evicts the transfer's own first
// one: the call fails with "could not be scheduled", and the host hears
// nothing more of that file id (no file_progress, no media_send_failed), and
// none of its chunks is sent again.
TEST_F(MediaSendTest, ASendRefusedByItsCallLeavesNothingThatReportsLater) {
  auto ble = add_transport(TransportType::Ble);
  // With each chunk refused and none acknowledged, the entries stay in the outbox and fill its
  // chunk table.
  ble->refuse = TransportError::send_failed("out of range");
  start();
  clock.advance(std::chrono::seconds(3600));
  // 99 chunk entries: 49 two-chunk files and one of a single chunk.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(send("peer" + std::to_string(i), i < 49 ? 5000 : 10).ok());
  // 49 x 2 + 1 = 99 entries. The next send's first chunk still fits as the hundredth, and its
  // second one needs room made for it.
  ASSERT_EQ(ProtocolCoreTestAccess::outbox(*core).chunks().size(), 99u);
  events.clear();
  // One minute back, so the new chunks carry earlier wall times than the 99 already there. The
  // oldest entry goes first, and that is now the send's own first chunk.
  clock.set_wall_unix_ns(clock.wall_unix_ns() - 60'000'000'000);

  MediaSendRequest req;
  req.file_id = "refused";
  auto r = send("bob", 5000, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Media transfer refused could not be scheduled for reliable delivery");
  // Counts both kinds of event that could mention the refused id; each comparison adds 0 or 1.
  auto about_it = [&] {
    size_t n = 0;
    for (const auto& p : events_of<event::FileProgress>()) n += p.file_id == "refused";
    for (const auto& f : events_of<event::MediaSendFailed>()) n += f.file_id == "refused";
    return n;
  };
  EXPECT_EQ(about_it(), 0u);
  EXPECT_FALSE(ProtocolCoreTestAccess::media(*core).outbound_transfers().contains("refused"));
  EXPECT_FALSE(ProtocolCoreTestAccess::media(*core).descriptors().contains("refused"));
  // Neither of the refused send's chunks stays behind, and no other transfer lost an entry to make
  // room for them.
  const size_t entries = ProtocolCoreTestAccess::outbox(*core).chunks().size();
  EXPECT_EQ(entries, 99u) << "the refused send's chunks left the outbox";

  ble->refuse.reset();
  // Ten minutes of ticks with a working transport: any leftover of the refused send would now be
  // retried or reported. The other transfers must move on, or the silence about this one would
  // prove nothing.
  const size_t before = ble->sent.size();
  for (int i = 0; i < 20; ++i) {
    clock.advance(std::chrono::seconds(30));
    ASSERT_TRUE(core->process_tick().ok());
  }
  EXPECT_GT(ble->sent.size(), before) << "the other transfers' chunks go on";
  EXPECT_EQ(about_it(), 0u);
  // The id is free: the host may send the file again under it.
  EXPECT_TRUE(send("bob", 5000, req).ok());
}

}  // namespace
}  // namespace brenvik::testing
