// The attachment traffic between two devices: fetches, requests, answers,
// refusals and the reassembly of group pieces. Two AttachmentSync components
// ("alice" and "bob", members of group "g1" and each other's 1:1 peers) are
// joined by a frame link that writes every frame with the data store's
// writer and reads it back before it reaches the other side.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <random>
#include <set>

#include "data_sync_fakes.h"
#include "datastore/attachment_blob.h"
#include "datastore/blob_requests.h"
#include "protocol/data/attachments.h"
#include "protocol/data/data_capabilities.h"
#include "protocol/data/data_events.h"
#include "protocol/data/data_media_path.h"
#include "protocol/events/protocol_event.h"
#include "protocol/records/data_purpose_json.h"
#include "protocol/records/sync_body.h"
#include "util/base64.h"
#include "util/log.h"

namespace attachments_test {

using namespace brenvik;
using datastore::compute_attachment_hash;
using std::chrono::seconds;

constexpr const char* kGroup = "g1";

// Multiplying by 131 varies neighbouring bytes, and the shifted index changes the pattern every
// 512 bytes. Adjacent 32 KiB pieces therefore differ: byte 0 is 7, while byte 32768 is 7 ^ 64 =
// 71. Swapping two adjacent pieces would change the hash.
Bytes pattern_bytes(size_t n, uint8_t seed = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + seed) ^ (i >> 9));
  return b;
}

struct Device;

// One frame in flight: who sent it, to whom, and the frame text.
struct Frame {
  std::string from;
  // The space as the sender names it: the group id or, on a 1:1 session, the id of the other
  // device. deliver() has to translate the second form.
  std::string space;
  SyncRoute route;
  std::string json;
};

// What the component asks outside itself: capabilities, rosters, the media
// path, the events and the data sync's judgement of carried snapshots.
class FakeEnv final : public DataCapabilities,
                      public MapGroupRosters,
                      public DataMediaPath,
                      public DataEvents,
                      public CarriedSnapshots {
 public:
  explicit FakeEnv(std::string me) : me_(std::move(me)) {}

  // Hands this one object over for three interfaces at once. Device passes it twice more to the
  // component, so every outside question ends in the fields below.
  DataSyncShared shared() { return {clock, me_, *this, *this, *this}; }

  bool data_enabled() const override { return enabled; }
  // Reads the same set as peer_data_capable(), so a test grants or withdraws both answers
  // together.
  bool peer_supports_data_layer(const std::string& peer) const override {
    return capable.contains(peer);
  }
  bool peer_advertised_data_version(const std::string&, uint8_t) const override { return false; }
  bool peer_data_capable(const std::string& m) const override { return capable.contains(m); }
  bool attachment_carriage(const std::string& peer) const override {
    return carriage.contains(peer);
  }
  bool lacks_group_carriage(const std::string& m) const override { return lacking.contains(m); }
  bool key_package_pushed(const std::string&) const override { return false; }
  // Recorded sends are never removed from media, so the in_flight flag decides whether a matching
  // one counts as still running. Both the recipient and the purpose must match.
  bool data_transfer_in_flight(const std::string& peer, const DataPurpose& p) const override {
    for (const auto& [to, purpose, bytes] : media)
      if (to == peer && purpose == p && in_flight) return true;
    return false;
  }
  Result<std::string, ProtocolError> send_data_media(const std::string& peer, ByteView bytes,
                                                     const std::string&,
                                                     const DataPurpose& purpose) override {
    // The bytes are only lent through a view, so a copy is kept for the test to inspect or pass to
    // the other device later.
    media.emplace_back(peer, purpose, Bytes(bytes.begin(), bytes.end()));
    return std::string("transfer");
  }
  Result<void, std::string> apply_carried_snapshot(const std::string& peer, const std::string& doc,
                                                   Bytes snapshot) override {
    // Recorded before the refusal is considered, so refused snapshots show up in the list as well.
    snapshots.emplace_back(peer + "/" + doc, snapshot.size());
    if (snapshot_refusal) return Err(*snapshot_refusal);
    return {};
  }
  void raise(ProtocolEvent e) override { events.push_back(std::move(e)); }

  // Picks the events of one type out of the variants and returns copies in the order they were
  // raised.
  template <typename T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const T* t = std::get_if<T>(&e.variant())) out.push_back(*t);
    return out;
  }

  bool enabled = true;
  ManualClock clock{1'700'000'000'000'000'000, std::chrono::nanoseconds(seconds(1000)).count()};
  // Three independent answers about a peer. Someone can be in capable and in lacking at once: such
  // a member takes replication frames in a group but no attachment bytes.
  std::set<std::string> carriage, capable, lacking;
  bool in_flight = false;
  std::vector<std::tuple<std::string, DataPurpose, Bytes>> media;
  std::vector<std::pair<std::string, size_t>> snapshots;
  std::optional<std::string> snapshot_refusal;  // what the data layer says of a carried snapshot
  std::vector<ProtocolEvent> events;

 private:
  std::string me_;
};

// Writes each frame as it would travel and keeps it until delivered.
class LinkSender final : public SyncFrameSender {
 public:
  LinkSender(std::string me, std::deque<Frame>& wire) : me_(std::move(me)), wire_(wire) {}
  void send_sync_frame(const std::string& space, const SyncRoute& route,
                       const SyncBody& body) override {
    // The body becomes text at the moment of sending, so the receiver sees only what survives
    // writing and reading. Both devices append to the same queue, which keeps their frames in
    // sending order.
    wire_.push_back(Frame{me_, space, route, write_sync_frame_json(body)});
  }

 private:
  std::string me_;
  std::deque<Frame>& wire_;
};

struct Device {
  explicit Device(const std::string& id, std::deque<Frame>& wire)
      : env(id), sender(id, wire), sync(env.shared(), env, env, sender) {}
  // Members are initialised in the order they are declared, and sync is built from env and sender,
  // so both must stay above it.
  FakeEnv env;
  LinkSender sender;
  AttachmentSync sync;
};

// Reads a frame back and hands its attachment kind to the receiving device,
// as the dispatcher does: a 1:1 frame arrives with route Peer in the space
// named by its sender, a group frame with route Member(sender).
void deliver(const Frame& f, Device& to) {
  auto parsed = nlohmann::json::parse(f.json);
  auto body = read_sync_body(parsed);
  ASSERT_TRUE(body.ok()) << body.error();
  const bool one_to_one = f.route.kind == SyncRoute::Kind::Peer;
  // Each side names a 1:1 space after the other device. A frame alice sends in space "bob" must
  // therefore arrive at bob in space "alice", while a group id is the same on both sides.
  const std::string space = one_to_one ? f.from : f.space;
  const SyncRoute route = one_to_one ? SyncRoute::peer() : SyncRoute::to_member(f.from);
  if (auto* r = std::get_if<SyncBody::NeedBlob>(&body->v)) {
    to.sync.receive_blob_request(space, route, r->hash, r->to);
  } else if (auto* g = std::get_if<SyncBody::BlobGone>(&body->v)) {
    to.sync.receive_blob_gone(space, f.from, g->hash);
  } else if (auto* c = std::get_if<SyncBody::Chunk>(&body->v)) {
    // A failed ASSERT_ leaves only this function; the test that called deliver() goes on with its
    // next frame.
    ASSERT_FALSE(one_to_one) << "a chunk never travels on a 1:1 session";
    to.sync.receive_blob_chunk(space, f.from, c->hash, c->i, c->n, c->blob);
  } else {
    FAIL() << "not an attachment frame: " << f.json;
  }
}

class AttachmentsTest : public ::testing::Test {
 protected:
  AttachmentsTest() {
    // Carol is on both rosters but has no Device. She serves as another member to ask or to
    // receive requests from, and the tests play her part by calling the component directly.
    for (Device* d : {&alice, &bob}) {
      d->env.groups[kGroup] = {"alice", "bob", "carol"};
      d->env.capable = {"alice", "bob", "carol"};
    }
    // Only alice and bob have advertised carriage to each other. Tests that put a fetch to carol
    // add her to the set first.
    alice.env.carriage = {"bob"};
    bob.env.carriage = {"alice"};
  }
  // Looks at the sender alone, not at the route: a frame from alice to carol would also land at
  // bob. Tests with such frames inspect or drop them instead of delivering them.
  Device& other(const Frame& f) { return f.from == "alice" ? bob : alice; }
  void deliver_all() {
    while (!wire.empty()) {
      // The frame leaves the queue before it is delivered, because handling it may append an
      // answer. The loop runs until no answers are left.
      Frame f = std::move(wire.front());
      wire.pop_front();
      deliver(f, other(f));
    }
  }
  void advance(int64_t secs) {
    // Each device has its own clock, so both move together to keep their fetch and request windows
    // in step.
    alice.env.clock.advance(seconds(secs));
    bob.env.clock.advance(seconds(secs));
  }
  // Empties the wire without delivering, so the other device never learns of these frames.
  std::vector<SyncBody> take_frames() {
    std::vector<SyncBody> out;
    for (const auto& f : wire) out.push_back(*read_sync_body(nlohmann::json::parse(f.json)));
    wire.clear();
    return out;
  }

  // Declared before the devices because their senders hold a reference to it.
  std::deque<Frame> wire;
  Device alice{"alice", wire};
  Device bob{"bob", wire};
};

// ------------------------------------------------------------ group pieces

TEST_F(AttachmentsTest, GroupAttachmentOfOneMebibyteArrivesOnceFromShuffledPiecesWithADuplicate) {
  // The largest size a group accepts: 1048576 / 32768 = 32 full pieces.
  const Bytes bytes = pattern_bytes(1048576);
  const std::string hash = compute_attachment_hash(bytes);
  ASSERT_TRUE(alice.sync.fetch_from(kGroup, "bob", hash).ok());
  deliver_all();
  auto asked = bob.env.events_of<event::DataAttachmentRequested>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (event::DataAttachmentRequested{kGroup, "alice", hash}));

  ASSERT_TRUE(bob.sync.provide(kGroup, "alice", hash, bytes).ok());
  ASSERT_EQ(wire.size(), 32u);
  for (uint32_t i = 0; i < 32; ++i) {
    auto c = std::get<SyncBody::Chunk>(read_sync_body(nlohmann::json::parse(wire[i].json))->v);
    EXPECT_EQ(c.i, i);
    EXPECT_EQ(c.n, 32u);
    EXPECT_EQ(wire[i].route, SyncRoute::to_member("alice"));
  }
  std::vector<Frame> frames(wire.begin(), wire.end());
  wire.clear();
  // Piece 5 now occurs twice among 33 frames. Depending on the shuffle, the second copy replaces a
  // stored piece or arrives after the fetch has ended. Either way there must be one received
  // event.
  frames.push_back(frames[5]);  // one duplicate
  // A constant seed gives the same order on every run, so a failure can be repeated.
  std::mt19937 rng(46);
  std::shuffle(frames.begin(), frames.end(), rng);
  for (const Frame& f : frames) deliver(f, alice);

  auto got = alice.env.events_of<event::DataAttachmentReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].space_id, kGroup);
  EXPECT_EQ(got[0].peer_id, "bob");
  EXPECT_EQ(got[0].hash, hash);
  EXPECT_EQ(base64_decode(got[0].data).value(), bytes);
  EXPECT_TRUE(alice.env.events_of<event::DataAttachmentUnavailable>().empty());
  EXPECT_EQ(alice.sync.TEST_fetch_count(), 0u);
}

TEST_F(AttachmentsTest, PiecesAssembleInIndexOrderAndARepeatDoesNotCountTwice) {
  const Bytes bytes = pattern_bytes(2 * 32768 + 100);
  const std::string hash = compute_attachment_hash(bytes);
  ASSERT_TRUE(alice.sync.fetch_from(kGroup, "bob", hash).ok());
  // Alice's request is dropped on purpose: provide() needs no earlier request on bob's side.
  wire.clear();
  ASSERT_TRUE(bob.sync.provide(kGroup, "alice", hash, bytes).ok());
  std::vector<Frame> f(wire.begin(), wire.end());
  wire.clear();
  ASSERT_EQ(f.size(), 3u);
  // The last piece, 100 bytes long, goes first. A receiver that joined pieces in order of arrival
  // would get a different hash here.
  deliver(f[2], alice);
  deliver(f[0], alice);
  deliver(f[0], alice);  // replaces piece 0; still two of three
  EXPECT_TRUE(alice.env.events.empty());
  deliver(f[1], alice);
  auto got = alice.env.events_of<event::DataAttachmentReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(base64_decode(got[0].data).value(), bytes);
}

TEST_F(AttachmentsTest, APieceWithAnotherCountIsDroppedAndTheFetchKeepsItsPiecesAndTimeout) {
  const Bytes bytes = pattern_bytes(3 * 32768);
  const std::string hash = compute_attachment_hash(bytes);
  ASSERT_TRUE(alice.sync.fetch_from(kGroup, "bob", hash).ok());
  wire.clear();
  const auto pieces = datastore::cut_attachment(bytes);
  // Calls the receiver directly, since provide() computes the count itself and would not send
  // pieces that disagree about it.
  auto piece = [&](uint32_t i, uint32_t n) {
    alice.sync.receive_blob_chunk(kGroup, "bob", hash, i, n, base64_encode(pieces[i]));
  };
  piece(0, 3);
  advance(800);
  piece(1, 4);  // contradicts n = 3: dropped, but counts as activity
  advance(800);
  // 1,600 s have passed since the fetch but only 800 s since the contradicting piece. Without that
  // restart the 900 s limit would have ended the fetch here.
  alice.sync.expire_fetches();
  EXPECT_TRUE(alice.sync.TEST_has_fetch(kGroup, hash)) << "the dropped piece restarted the timeout";
  // Piece 1 has to come again because its first copy was dropped with its wrong count. Piece 0 is
  // still held, so this and piece 2 complete the set.
  piece(1, 3);
  piece(2, 3);
  auto got = alice.env.events_of<event::DataAttachmentReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(base64_decode(got[0].data).value(), bytes);
}

TEST_F(AttachmentsTest, WrongBytesEndTheFetchWithHashMismatchAndALatePieceIsUnasked) {
  const Bytes bytes = pattern_bytes(40000);
  const std::string hash = compute_attachment_hash(bytes);
  ASSERT_TRUE(alice.sync.fetch_from(kGroup, "bob", hash).ok());
  wire.clear();
  Bytes wrong = bytes;
  // Flips one bit in the last byte. The pieces keep their proper lengths, 32768 and 7232 bytes, so
  // only the hash over the whole can tell.
  wrong[39999] ^= 1;
  const auto pieces = datastore::cut_attachment(wrong);
  for (uint32_t i = 0; i < 2; ++i)
    alice.sync.receive_blob_chunk(kGroup, "bob", hash, i, 2, base64_encode(pieces[i]));
  auto ended = alice.env.events_of<event::DataAttachmentUnavailable>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], (event::DataAttachmentUnavailable{kGroup, "bob", hash, "hash_mismatch"}));
  EXPECT_TRUE(alice.env.events_of<event::DataAttachmentReceived>().empty());
  // The fetch ended with the mismatch, so a correctly shaped piece is now unasked for. It neither
  // raises a second event nor opens a new fetch.
  alice.sync.receive_blob_chunk(kGroup, "bob", hash, 0, 2, base64_encode(pieces[0]));
  EXPECT_EQ(alice.env.events.size(), 1u);
  EXPECT_FALSE(alice.sync.TEST_has_fetch(kGroup, hash));
}

TEST_F(AttachmentsTest, PieceShapesSendersAndSizesThatAreRefused) {
  // A well-formed hash that none of the test bytes have. A completed set therefore always ends in
  // a mismatch event, which is how the test sees that a piece was taken.
  const std::string hash(64, 'a');
  // The size limit applies to the decoded bytes. 32768 and 32769 bytes both encode to 43692 base64
  // characters, so the length of the text alone could not separate the two cases.
  struct Case {
    const char* what;
    std::string sender;
    std::string hash;
    uint32_t i, n;
    std::string blob;
    bool stored;  // the piece was taken: a single-piece set completes (and hashes wrong)
  } cases[] = {
      {"n = 0", "bob", hash, 0, 0, base64_encode(Bytes(1)), false},
      {"n = 33", "bob", hash, 0, 33, base64_encode(Bytes(1)), false},
      {"i = n", "bob", hash, 1, 1, base64_encode(Bytes(1)), false},
      {"upper-case hash", "bob", std::string(64, 'A'), 0, 1, base64_encode(Bytes(1)), false},
      {"another member", "carol", hash, 0, 1, base64_encode(Bytes(1)), false},
      {"not base64", "bob", hash, 0, 1, "!!!!", false},
      {"32769 bytes", "bob", hash, 0, 1, base64_encode(Bytes(32769)), false},
      {"32768 bytes", "bob", hash, 0, 1, base64_encode(Bytes(32768)), true},
      {"n = 32, i = 31", "bob", hash, 31, 32, base64_encode(Bytes(1)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The component is cleared first and the events after it, so each case starts with no fetch
    // and an empty list.
    alice.sync.clear();
    alice.env.events.clear();
    ASSERT_TRUE(alice.sync.fetch_from(kGroup, "bob", hash).ok());
    alice.sync.receive_blob_chunk(kGroup, c.sender, c.hash, c.i, c.n, c.blob);
    const bool completed = !alice.env.events.empty();
    const bool waiting = alice.sync.TEST_has_fetch(kGroup, hash);
    // Only a stored single piece ends the fetch at once. A refused piece and piece 31 of 32 look
    // alike here, with the fetch still waiting; the loop after the cases tells them apart. That
    // loop uses the state the last case leaves behind, so that case must stay last.
    if (c.n == 1 && c.stored) {
      EXPECT_TRUE(completed);
    } else {
      EXPECT_FALSE(completed);
      EXPECT_TRUE(waiting);
    }
  }
  // n = 32, i = 31 was stored: the other 31 pieces still complete the set.
  for (uint32_t i = 0; i < 31; ++i)
    alice.sync.receive_blob_chunk(kGroup, "bob", hash, i, 32, base64_encode(Bytes(1)));
  ASSERT_EQ(alice.env.events_of<event::DataAttachmentUnavailable>().size(), 1u);
  EXPECT_EQ(alice.env.events_of<event::DataAttachmentUnavailable>()[0].reason, "hash_mismatch");
  wire.clear();
}

TEST_F(AttachmentsTest, APieceNothingAskedForIsDiscarded) {
  // The piece is valid in shape, sender and size. What it lacks is a fetch, and receiving it must
  // not create one.
  alice.sync.receive_blob_chunk(kGroup, "bob", std::string(64, 'b'), 0, 1, base64_encode(Bytes(3)));
  EXPECT_TRUE(alice.env.events.empty());
  EXPECT_EQ(alice.sync.TEST_fetch_count(), 0u);
}

// -------------------------------------------------------- 1:1 media path

TEST_F(AttachmentsTest, OneToOneBytesTravelOverTheMediaPath) {
  const Bytes bytes = pattern_bytes(5'000'000);  // over the group limit: fine on a session
  const std::string hash = compute_attachment_hash(bytes);
  ASSERT_TRUE(alice.sync.fetch("bob", hash).ok());
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].route, SyncRoute::peer());
  deliver_all();
  // Bob sees both the space and the peer as "alice", whereas alice's own request named the space
  // "bob".
  ASSERT_EQ(bob.env.events_of<event::DataAttachmentRequested>(),
            (std::vector<event::DataAttachmentRequested>{{"alice", "alice", hash}}));

  ASSERT_TRUE(bob.sync.provide("alice", "alice", hash, bytes).ok());
  EXPECT_TRUE(wire.empty()) << "no chunk frame on a 1:1 session";
  ASSERT_EQ(bob.env.media.size(), 1u);
  // These are references into bob's list of sends. They hold only while nothing is appended, which
  // the second provide() below must not do.
  auto& [to, purpose, carried] = bob.env.media[0];
  EXPECT_EQ(to, "alice");
  EXPECT_EQ(purpose, (DataPurpose{DataPurpose::Attachment{hash}}));
  // While that transfer is under way a second provide starts nothing.
  bob.env.in_flight = true;
  ASSERT_TRUE(bob.sync.provide("alice", "alice", hash, bytes).ok());
  EXPECT_EQ(bob.env.media.size(), 1u);

  // The media path takes the bytes only from the peer the fetch waits on.
  EXPECT_TRUE(alice.sync.awaits_bytes("bob", hash));
  EXPECT_FALSE(alice.sync.awaits_bytes("carol", hash));
  EXPECT_FALSE(alice.sync.awaits_bytes("bob", compute_attachment_hash(pattern_bytes(9))));
  // Plays the receiving end of the media path by handing alice the very bytes bob's fake recorded.
  alice.sync.receive_data_transfer("bob", purpose, carried);
  EXPECT_FALSE(alice.sync.awaits_bytes("bob", hash));
  auto got = alice.env.events_of<event::DataAttachmentReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].space_id, "bob");
  EXPECT_EQ(got[0].peer_id, "bob");
  EXPECT_EQ(base64_decode(got[0].data).value(), bytes);

  // The same bytes again: no fetch waits any more, so nothing is raised.
  alice.sync.receive_data_transfer("bob", purpose, carried);
  EXPECT_EQ(alice.env.events.size(), 1u);
}

TEST_F(AttachmentsTest, OneToOneBytesThatHashWrongEndTheFetch) {
  const std::string hash = compute_attachment_hash(pattern_bytes(10));
  ASSERT_TRUE(alice.sync.fetch("bob", hash).ok());
  // Eleven bytes arrive under the hash of ten. The purpose names the fetch, but the bytes are
  // hashed again before anything is delivered.
  alice.sync.receive_data_transfer("bob", DataPurpose{DataPurpose::Attachment{hash}},
                                   pattern_bytes(11));
  EXPECT_EQ(alice.env.events_of<event::DataAttachmentUnavailable>(),
            (std::vector<event::DataAttachmentUnavailable>{{"bob", "bob", hash, "hash_mismatch"}}));
  EXPECT_EQ(alice.sync.TEST_fetch_count(), 0u);
}

TEST_F(AttachmentsTest, CarriedSnapshotsUpToTheRecordLimitAreApplied) {
  const DataPurpose snap{DataPurpose::Snapshot{"notes"}};
  // 4194304 bytes is still allowed and one byte more is not. The larger snapshot is dropped before
  // it reaches the data layer, so the fake records a single call.
  alice.sync.receive_data_transfer("bob", snap, Bytes(4194304));
  alice.sync.receive_data_transfer("bob", snap, Bytes(4194305));
  ASSERT_EQ(alice.env.snapshots.size(), 1u);
  EXPECT_EQ(alice.env.snapshots[0], (std::pair<std::string, size_t>{"bob/notes", 4194304}));
  // With the data layer switched off even a small snapshot is dropped.
  alice.env.enabled = false;
  alice.sync.receive_data_transfer("bob", snap, Bytes(10));
  EXPECT_EQ(alice.env.snapshots.size(), 1u);
}

// A carried snapshot that the data layer refuses is named in one WARN line;
// one it takes is not.
TEST_F(AttachmentsTest, ACarriedSnapshotTheDataLayerRefusesIsLogged) {
  const DataPurpose snap{DataPurpose::Snapshot{"notes"}};
  ScopedLogCapture logs(LogLevel::Warn);
  // Counts matching lines from the start of the capture, so the second result of 1 covers both
  // transfers.
  auto refused = [&] {
    size_t n = 0;
    for (const auto& e : logs.entries())
      n += e.message.find("A carried snapshot was refused") != std::string::npos &&
           e.level == LogLevel::Warn;
    return n;
  };
  alice.sync.receive_data_transfer("bob", snap, Bytes(10));
  EXPECT_EQ(refused(), 0u);
  alice.env.snapshot_refusal = "the snapshot cannot merge into this replica";
  alice.sync.receive_data_transfer("bob", snap, Bytes(10));
  EXPECT_EQ(refused(), 1u);
  // Both snapshots reached the data layer; only its answer differed.
  EXPECT_EQ(alice.env.snapshots.size(), 2u);
}

// A media transfer that will not complete ends the fetch it answers at
// once, with the transfer's reason; progress keeps an answered fetch from
// timing out while its bytes are still crossing.
TEST_F(AttachmentsTest, AFailedOrSlowMediaTransferSettlesTheFetchItAnswers) {
  const std::string hash = compute_attachment_hash(pattern_bytes(10));
  const DataPurpose purpose{DataPurpose::Attachment{hash}};
  ASSERT_TRUE(alice.sync.fetch("bob", hash).ok());
  advance(800);
  // Progress restarts the 900 s timeout just as a group piece does.
  alice.sync.transfer_progressed("bob", purpose);
  advance(800);  // 1,600 s after the fetch, 800 s after the last chunk
  alice.sync.expire_fetches();
  ASSERT_TRUE(alice.sync.TEST_has_fetch("bob", hash));

  // (who, purpose, reason, event raised)
  const DataPurpose other{DataPurpose::Attachment{std::string(64, '9')}};
  const DataPurpose snapshot{DataPurpose::Snapshot{"notes"}};
  alice.sync.transfer_failed("carol", purpose, "stale_timeout");  // not the peer asked
  alice.sync.transfer_failed("bob", other, "stale_timeout");      // nothing asked for it
  alice.sync.transfer_failed("bob", snapshot, "stale_timeout");   // logged only
  EXPECT_TRUE(alice.env.events.empty());
  // The first failure that fits both peer and hash ends the fetch and passes its reason on
  // unchanged. The one after it finds no fetch and raises nothing.
  alice.sync.transfer_failed("bob", purpose, "cancelled");
  alice.sync.transfer_failed("bob", purpose, "stale_timeout");  // the fetch already ended
  EXPECT_EQ(alice.env.events_of<event::DataAttachmentUnavailable>(),
            (std::vector<event::DataAttachmentUnavailable>{{"bob", "bob", hash, "cancelled"}}));
  EXPECT_EQ(alice.sync.TEST_fetch_count(), 0u);
}

// ------------------------------------------------------- host operations

TEST_F(AttachmentsTest, OperationsRefuseWhatTheRulesForbid) {
  const std::string h(64, 'c');
  // Removes what alice knows about carol. She is still a member of g1, so the refusal must come
  // from the unknown capability and not from the roster.
  alice.env.capable.erase("carol");
  alice.env.groups["g2"] = {"alice", "bob"};
  alice.env.lacking = {"bob"};  // bob takes group frames but no attachment bytes
  // The messages also pin the order of the checks. Bytes{1} does not hash to h, yet providing it
  // to dave is refused for membership and providing it in the wrong 1:1 space for the space. Empty
  // bytes are likewise refused as empty before any hash is compared.
  struct Case {
    const char* what;
    // Stored as a function so that each operation runs inside the loop, after the capabilities
    // above are set and with its own case name at hand.
    std::function<Result<void, ProtocolError>()> op;
    std::string message;
  } cases[] = {
      {"upper-case hash", [&] { return alice.sync.fetch("bob", std::string(64, 'C')); },
       "invalid attachment: hash must be lowercase hex"},
      {"63 characters", [&] { return alice.sync.fetch("bob", std::string(63, 'c')); },
       "invalid attachment: hash must be exactly 64 characters"},
      {"fetch in a group", [&] { return alice.sync.fetch(kGroup, h); },
       "space g1 is a group: a reference names bytes and not who holds them, so ask a member "
       "with data_fetch_attachment_from"},
      {"peer without carriage", [&] { return alice.sync.fetch("dave", h); },
       "peer dave did not advertise attachment carriage"},
      {"fetch_from on a 1:1 space", [&] { return alice.sync.fetch_from("bob", "bob", h); },
       "space bob is not a group; use data_fetch_attachment"},
      {"not a member", [&] { return alice.sync.fetch_from(kGroup, "dave", h); },
       "dave is not a member of g1"},
      {"this device", [&] { return alice.sync.fetch_from(kGroup, "alice", h); },
       "a group fetch names another member to ask, and a device is not a peer of itself"},
      {"unknown capability", [&] { return alice.sync.fetch_from(kGroup, "carol", h); },
       "nothing is known about whether member carol receives replication frames inside a group, "
       "and a question they cannot intercept would be shown to them as text"},
      {"no group carriage", [&] { return alice.sync.fetch_from("g2", "bob", h); },
       "member bob does not carry attachment bytes inside a group"},
      {"no bytes", [&] { return alice.sync.provide("bob", "bob", h, {}); },
       "an attachment must have bytes"},
      {"provide to a non-member", [&] { return alice.sync.provide(kGroup, "dave", h, Bytes{1}); },
       "dave is not a member of g1"},
      {"provide in another 1:1 space",
       [&] { return alice.sync.provide("bob", "carol", h, Bytes{1}); },
       "space bob is not the 1:1 space with carol"},
      {"bytes of another hash",
       [&] {
         return alice.sync.provide("bob", "bob", h, Bytes{'a', 'b', 'c'});
       },
       "these bytes hash to ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad, not "
       "to " +
           h},
      {"over the group limit",
       [&] {
         // One byte over the limit and passed with its correct hash, so only the size can be the
         // reason.
         Bytes big = pattern_bytes(1048577);
         return alice.sync.provide(kGroup, "bob", compute_attachment_hash(big), big);
       },
       "an attachment carried inside a group is at most 1048576 bytes, and these are 1048577: "
       "send it over a 1:1 session instead"},
      {"decline to a non-member", [&] { return alice.sync.decline(kGroup, "dave", h); },
       "dave is not a member of g1"},
      {"decline without carriage", [&] { return alice.sync.decline("dave", "dave", h); },
       "peer dave did not advertise attachment carriage"},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code(), "invalid_request") << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // A refusal leaves no trace: no frame, no transfer and no fetch waiting for an answer.
  EXPECT_TRUE(wire.empty());
  EXPECT_TRUE(alice.env.media.empty());
  EXPECT_EQ(alice.sync.TEST_fetch_count(), 0u);

  alice.env.enabled = false;
  // Some of these would be refused anyway, such as asking bob while he lacks group carriage or
  // providing bytes with the wrong hash. That all four give the same message shows the switch is
  // tested first.
  for (auto r :
       {alice.sync.fetch("bob", h), alice.sync.fetch_from(kGroup, "bob", h),
        alice.sync.provide("bob", "bob", h, Bytes{1}), alice.sync.decline("bob", "bob", h)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Data layer is disabled");
  }
}

TEST_F(AttachmentsTest, GroupProvideCutsIntoPiecesOf32KiB) {
  // Each row gives the size, the number of pieces and the length of the last one. 32769 bytes make
  // one full piece and one of a single byte, while an exact multiple such as 1048576 leaves no
  // empty piece at the end.
  for (auto [size, pieces, last] : {std::tuple<size_t, size_t, size_t>{1, 1, 1},
                                    {32768, 1, 32768},
                                    {32769, 2, 1},
                                    {1048576, 32, 32768}}) {
    Bytes b = pattern_bytes(size);
    ASSERT_TRUE(bob.sync.provide(kGroup, "alice", compute_attachment_hash(b), b).ok());
    auto frames = take_frames();
    ASSERT_EQ(frames.size(), pieces) << size;
    auto c = std::get<SyncBody::Chunk>(frames.back().v);
    EXPECT_EQ(c.n, pieces);
    EXPECT_EQ(base64_decode(c.blob)->size(), last);
  }
}

TEST_F(AttachmentsTest, DeclineTravelsAlongTheRouteOfTheSpace) {
  const std::string h(64, 'd');
  // Bob has no recorded request for this hash. Declining depends on membership and carriage, not
  // on having been asked.
  ASSERT_TRUE(bob.sync.decline(kGroup, "alice", h).ok());
  ASSERT_TRUE(bob.sync.decline("alice", "alice", h).ok());
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0].route, SyncRoute::to_member("alice"));
  EXPECT_EQ(wire[1].route, SyncRoute::peer());
  // The frame carries only the hash. Who declined, and in which space, the receiver learns from
  // the session it came over.
  EXPECT_EQ(wire[1].json, R"({"v":1,"k":"blob_gone","hash":")" + h + R"("})");
}

// ------------------------------------------------------ fetch bookkeeping

TEST_F(AttachmentsTest, AFetchRepeatedInsideItsWindowIsNotAskedAgain) {
  const std::string h(64, 'e');
  ASSERT_TRUE(alice.sync.fetch("bob", h).ok());
  advance(10);
  // Ten seconds in, the repeat succeeds but sends nothing.
  ASSERT_TRUE(alice.sync.fetch("bob", h).ok());
  EXPECT_EQ(wire.size(), 1u);
  // The window counts from the request that was sent, not from the repeat. Had the repeat
  // restarted it, only 20 s would have passed and no second frame would go out.
  advance(20);  // 30 s after the first
  ASSERT_TRUE(alice.sync.fetch("bob", h).ok());
  EXPECT_EQ(wire.size(), 2u);
  EXPECT_TRUE(alice.env.events.empty()) << "the older entry is replaced without an event";
  EXPECT_EQ(alice.sync.TEST_fetch_count(), 1u);
}

TEST_F(AttachmentsTest, AFullTableMakesRoomAndARepeatedKeyDoesNot) {
  // Pads the decimal number with zeros to 64 digits, which is also valid lower-case hex: 7 becomes
  // 63 zeros and a 7.
  auto hash_of = [](int i) {
    std::string h = std::to_string(i);
    return std::string(64 - h.size(), '0') + h;
  };
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(alice.sync.fetch("bob", hash_of(i)).ok());
    // One second between fetches gives each its own age and makes number 0 the oldest.
    advance(1);
  }
  // The table holds its full 64 entries, but this key is already among them, so no room is needed.
  ASSERT_TRUE(alice.sync.fetch("bob", hash_of(63)).ok());  // waiting key: no eviction
  EXPECT_TRUE(alice.env.events.empty());
  ASSERT_TRUE(alice.sync.fetch("bob", hash_of(64)).ok());
  auto ended = alice.env.events_of<event::DataAttachmentUnavailable>();
  ASSERT_EQ(ended.size(), 1u);
  // The host hears of the fetch that had to give way, so it is not left waiting for bytes that
  // nothing tracks any more.
  EXPECT_EQ(ended[0], (event::DataAttachmentUnavailable{"bob", "bob", hash_of(0), "evicted"}));
  EXPECT_EQ(alice.sync.TEST_fetch_count(), 64u);
  EXPECT_TRUE(alice.sync.TEST_has_fetch("bob", hash_of(64)));
}

TEST_F(AttachmentsTest, AGroupFetchPutToAnotherMemberEvictsTheFirst) {
  const std::string h(64, 'f');
  ASSERT_TRUE(alice.sync.fetch_from(kGroup, "bob", h).ok());
  alice.env.carriage.insert("carol");
  // A fetch is filed under its space and hash, without the member asked, so this one takes the
  // place of bob's. Unlike a repeat to the same member it raises an event, which names bob as the
  // one no longer being asked.
  ASSERT_TRUE(alice.sync.fetch_from(kGroup, "carol", h).ok());
  EXPECT_EQ(alice.env.events_of<event::DataAttachmentUnavailable>(),
            (std::vector<event::DataAttachmentUnavailable>{{kGroup, "bob", h, "evicted"}}));
  auto frames = take_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::get<SyncBody::NeedBlob>(frames[1].v).to, "carol");
}

TEST_F(AttachmentsTest, AFetchUntouchedFor900SecondsTimesOut) {
  const std::string h(64, '1');
  ASSERT_TRUE(alice.sync.fetch_from(kGroup, "bob", h).ok());
  // The limit is inclusive: a fetch idle for 899 s stays and one idle for 900 s ends.
  advance(899);
  alice.sync.expire_fetches();
  EXPECT_TRUE(alice.env.events.empty());
  advance(1);
  alice.sync.expire_fetches();
  EXPECT_EQ(alice.env.events_of<event::DataAttachmentUnavailable>(),
            (std::vector<event::DataAttachmentUnavailable>{{kGroup, "bob", h, "timeout"}}));
}

TEST_F(AttachmentsTest, ARefusalFromTheMemberAskedEndsTheFetchAndOthersAreIgnored) {
  const std::string h(64, '2');
  ASSERT_TRUE(alice.sync.fetch_from(kGroup, "bob", h).ok());
  // None of these three may end the fetch: carol was not the one asked, the second hash belongs to
  // no fetch, and the third is not a hash at all.
  alice.sync.receive_blob_gone(kGroup, "carol", h);
  alice.sync.receive_blob_gone(kGroup, "bob", std::string(64, '3'));
  alice.sync.receive_blob_gone(kGroup, "bob", "not a hash");
  EXPECT_TRUE(alice.env.events.empty());
  EXPECT_TRUE(alice.sync.TEST_has_fetch(kGroup, h));
  // Removes alice's own request, so that the refusal is the only frame delivered.
  wire.clear();
  ASSERT_TRUE(bob.sync.decline(kGroup, "alice", h).ok());
  deliver_all();
  EXPECT_EQ(alice.env.events_of<event::DataAttachmentUnavailable>(),
            (std::vector<event::DataAttachmentUnavailable>{{kGroup, "bob", h, "declined"}}));
}

TEST_F(AttachmentsTest, ForgettingAPeerEndsItsFetchesWithPeerGone) {
  const std::string h1(64, '4'), h2(64, '5'), h3(64, '6');
  alice.env.carriage.insert("carol");
  ASSERT_TRUE(alice.sync.fetch("bob", h1).ok());               // bob's 1:1 space
  ASSERT_TRUE(alice.sync.fetch_from(kGroup, "bob", h2).ok());  // put to bob in the group
  ASSERT_TRUE(alice.sync.fetch_from(kGroup, "carol", h3).ok());
  // Fetches are chosen by the peer asked, not by the space, so bob's fetch in the group ends while
  // carol's in the same group goes on.
  alice.sync.end_fetches_for_peer("bob");
  auto ended = alice.env.events_of<event::DataAttachmentUnavailable>();
  // Collected in a set because the order in which the fetches end is not part of what is tested.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> got;
  for (auto& e : ended) got.emplace(e.space_id, e.peer_id, e.hash, e.reason);
  EXPECT_EQ(got, (std::set<std::tuple<std::string, std::string, std::string, std::string>>{
                     {"bob", "bob", h1, "peer_gone"}, {kGroup, "bob", h2, "peer_gone"}}));
  EXPECT_TRUE(alice.sync.TEST_has_fetch(kGroup, h3));
  EXPECT_EQ(alice.sync.TEST_fetch_count(), 1u);
}

// ---------------------------------------------------------------- requests

TEST_F(AttachmentsTest, RequestsAreFilteredByRouteAndAddressee) {
  const std::string h(64, '7');
  // All cases share one hash and no time passes between them. The two dropped group requests come
  // from carol, as the last one does, so they must not be recorded: otherwise that last request
  // would count as a repeat and raise nothing.
  struct Case {
    const char* what;
    std::string space;
    SyncRoute route;
    std::optional<std::string> to;
    bool raised;
  } cases[] = {
      {"1:1 without carriage", "carol", SyncRoute::peer(), std::nullopt, false},
      {"1:1 with carriage", "alice", SyncRoute::peer(), std::nullopt, true},
      {"group without to", kGroup, SyncRoute::to_member("carol"), std::nullopt, false},
      {"group to another member", kGroup, SyncRoute::to_member("carol"), "alice", false},
      {"group to this device", kGroup, SyncRoute::to_member("carol"), "bob", true},
  };
  for (const auto& c : cases) {
    bob.env.events.clear();
    bob.sync.receive_blob_request(c.space, c.route, h, c.to);
    auto raised = bob.env.events_of<event::DataAttachmentRequested>();
    ASSERT_EQ(raised.size(), c.raised ? 1u : 0u) << c.what;
    if (c.raised) {
      EXPECT_EQ(raised[0].space_id, c.space);
      // On a 1:1 session the requester is the peer the space is named after. In a group it is the
      // member given by the route.
      EXPECT_EQ(raised[0].peer_id, c.route.kind == SyncRoute::Kind::Peer ? c.space : "carol");
    }
  }
  bob.env.events.clear();
  // Alice has carriage here, so the malformed hash is the only reason to drop the request.
  bob.sync.receive_blob_request("alice", SyncRoute::peer(), std::string(64, 'G'), std::nullopt);
  EXPECT_TRUE(bob.env.events.empty());
}

TEST_F(AttachmentsTest, RequestWindowBudgetAndCap) {
  datastore::BlobRequestTable t;
  using V = datastore::BlobRequestTable::Verdict;
  MonoTime t0{seconds(50)};
  const std::string h(64, '8');
  EXPECT_EQ(t.admit("p", h, t0), V::Accepted);
  EXPECT_EQ(t.admit("p", h, t0 + seconds(29)), V::Repeated);
  // The window ends at exactly 30 s, and the accepted request starts a new one from there.
  EXPECT_EQ(t.admit("p", h, t0 + seconds(30)), V::Accepted);
  // A clock that went back counts as no time elapsed.
  EXPECT_EQ(t.admit("p", h, t0), V::Repeated);

  datastore::BlobRequestTable budget;
  auto nth = [](int i) {
    std::string s = std::to_string(i);
    return std::string(64 - s.size(), 'a') + s;
  };
  // Different hashes at the same instant use up the requester's budget of 32 without any of them
  // being a repeat.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(budget.admit("p", nth(i), t0), V::Accepted);
  EXPECT_EQ(budget.admit("p", nth(32), t0), V::OverBudget);
  // The budget belongs to one requester: q is accepted with the very hash p was refused.
  EXPECT_EQ(budget.admit("q", nth(32), t0), V::Accepted);

  // A new requester for each entry keeps the budget out of play, so only the limit of 256 entries
  // is tested. The milliseconds between them settle which is the oldest.
  datastore::BlobRequestTable cap;
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(cap.admit("r" + std::to_string(i), h, t0 + std::chrono::milliseconds(i)),
              V::Accepted);
  // The 257th entry pushes out r0, the oldest, so the size stays at 256.
  EXPECT_EQ(cap.admit("late", h, t0 + seconds(1)), V::Accepted);
  EXPECT_EQ(cap.size(), 256u);
  EXPECT_EQ(cap.admit("r0", h, t0 + seconds(1)), V::Accepted) << "the oldest made room";
  // Letting r0 back in pushed out r1, which was the oldest by then, so r1 is accepted as new too.
  EXPECT_EQ(cap.admit("r1", h, t0 + seconds(1)), V::Accepted);
  // Admitted 745 ms earlier and never pushed out, so it is still inside its window.
  EXPECT_EQ(cap.admit("r255", h, t0 + seconds(1)), V::Repeated);
}

TEST_F(AttachmentsTest, RequestsThroughTheComponentAreThrottledPerRequester) {
  // Carol sends 33 different hashes and her budget covers 32, so the last raises nothing. Alice's
  // request after the loop has its own budget and brings the total back to 33.
  for (int i = 0; i < 33; ++i) {
    std::string s = std::to_string(i);
    bob.sync.receive_blob_request(kGroup, SyncRoute::to_member("carol"),
                                  std::string(64 - s.size(), 'b') + s, "bob");
  }
  bob.sync.receive_blob_request(kGroup, SyncRoute::to_member("alice"), std::string(64, 'b'), "bob");
  auto raised = bob.env.events_of<event::DataAttachmentRequested>();
  ASSERT_EQ(raised.size(), 33u);
  EXPECT_EQ(raised.back().peer_id, "alice");
  // The request over budget leaves no entry: 32 from carol and one from alice.
  EXPECT_EQ(bob.sync.TEST_request_count(), 33u);
  // At 29 s alice's request is still a repeat; one second later it is raised again.
  advance(29);
  bob.sync.receive_blob_request(kGroup, SyncRoute::to_member("alice"), std::string(64, 'b'), "bob");
  EXPECT_EQ(bob.env.events.size(), 33u);
  advance(1);
  bob.sync.receive_blob_request(kGroup, SyncRoute::to_member("alice"), std::string(64, 'b'), "bob");
  EXPECT_EQ(bob.env.events.size(), 34u);
  bob.sync.clear();
  EXPECT_EQ(bob.sync.TEST_request_count(), 0u);
}

// ------------------------------------------------------------ pure pieces

TEST(AttachmentBlob, HashKeyAndPieces) {
  // The SHA-256 of empty input. Hashing accepts it, although provide() refuses an attachment
  // without bytes.
  EXPECT_EQ(compute_attachment_hash({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Bytes abc{'a', 'b', 'c'};
  EXPECT_EQ(compute_attachment_hash(abc),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string key = datastore::blob_fetch_key("space:x", "h");
  // The separator is the byte 0x01, so a space id may contain a colon. The escape ends before h
  // because h is not a hex digit.
  EXPECT_EQ(key, std::string("space:x\x01h"));
  auto parts = datastore::split_blob_fetch_key(key);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first, "space:x");
  EXPECT_EQ(parts->second, "h");
  EXPECT_FALSE(datastore::split_blob_fetch_key("no separator"));
  // No bytes give no pieces, not one empty piece.
  EXPECT_TRUE(datastore::cut_attachment({}).empty());
  EXPECT_TRUE(datastore::blob_chunk_shape_ok(31, 32));
  // The index equals the count and the count is far above 32. At this value a comparison written
  // with i + 1 would wrap to 0.
  EXPECT_FALSE(datastore::blob_chunk_shape_ok(0xFFFFFFFFu, 0xFFFFFFFFu));
}

}  // namespace attachments_test
