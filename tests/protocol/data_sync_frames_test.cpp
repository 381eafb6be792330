// Data-sync frames as the dispatcher reads them, the size bounds of the
// frame handlers, and the two gates mended in the offer paths: inbound
// offers answered at most once per period, and offer stamps pruned.
#include <gtest/gtest.h>

#include "data_sync_rig.h"
#include "datastore/sync_versions.h"
#include "protocol/records/sync_frame_reader.h"
#include "util/base64.h"
#include "util/log.h"

namespace data_sync_frames_test {

using namespace data_sync_rig;

// Flattens either result of a read into one string, so the table can compare frames and refusals
// alike. A frame that reads well is written out again, so the expected text shows what the reader
// made of it: defaults filled in, unknown keys gone, keys in the writer's order.
std::string outcome(std::string_view text) {
  auto r = read_sync_frame(as_bytes(text));
  if (r.ok()) return "ok " + write_sync_frame_json(*r);
  switch (r.error().kind) {
    case SyncFrameError::Kind::Malformed:
      return "malformed";
    case SyncFrameError::Kind::UnsupportedVersion:
      // A version that is missing, negative, or not written as an integer has no number to report
      // and shows as a dash; 1.0 and 1e0 count among these although they equal 1.
      return "version " + (r.error().version ? std::to_string(*r.error().version) : "-");
    case SyncFrameError::Kind::UnreadableBody:
      return "body " + r.error().error;
  }
  // Reached only if the error kind is none of the cases above; the answer matches no row of the
  // table, so such a kind fails the test.
  return "?";
}

// Each row pairs a frame with its outcome. Malformed covers text that is not JSON as a whole: a
// byte that is no UTF-8, a missing end, or anything but whitespace after the object. The text [1]
// is valid JSON, so it fails on its version instead.
TEST(DataSyncFrameReader, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"v":1,"k":"need_snap","doc":"d"})", R"(ok {"v":1,"k":"need_snap","doc":"d"})"},
      {"{\"v\":1,\"k\":\"need_snap\",\"doc\":\"d\"} \t\r\n",
       R"(ok {"v":1,"k":"need_snap","doc":"d"})"},
      {R"({"v":2,"k":"need_snap","doc":"d"})", "version 2"},
      {R"({"v":"1","k":"need_snap","doc":"d"})", "version -"},
      {R"({"v":1.0,"k":"need_snap","doc":"d"})", "version -"},
      {R"({"v":1e0,"k":"need_snap","doc":"d"})", "version -"},
      {R"({"v":-1,"k":"need_snap","doc":"d"})", "version -"},
      {R"({"k":"need_snap","doc":"d"})", "version -"},
      {R"([1])", "version -"},
      {R"({"v":1,"k":"nope","doc":"d"})",
       "body unknown variant `nope`, expected one of `vv`, `delta`, `snap`, `need_snap`, "
       "`need_blob`, `blob_gone`, `chunk`"},
      {R"({"v":1,"k":"vv","reply":true})", "body missing field `docs`"},
      // A repeated key keeps its last occurrence, whichever key it is.
      {R"({"v":1,"k":"need_snap","doc":"a","doc":"b"})", R"(ok {"v":1,"k":"need_snap","doc":"b"})"},
      {R"({"v":1,"k":"need_blob","docs":{},"k":"vv"})",
       R"(ok {"v":1,"k":"vv","reply":false,"partial":false,"docs":{}})"},
      {R"({"v":1,"k":"need_snap","doc":"a","x":1,"x":2})",
       R"(ok {"v":1,"k":"need_snap","doc":"a"})"},
      {R"({"v":1,"k":"chunk","hash":"h","i":-1,"n":1,"blob":""})",
       "body invalid value: integer `-1`, expected u32"},
      {R"({"v":1,"k":"vv","want":["a"],"docs":{},"want":[],"reply":false,"reply":true})",
       R"(ok {"v":1,"k":"vv","reply":true,"partial":false,"docs":{},"want":[]})"},
      {R"({"v":1,"k":"delta","doc":"d","blob":"a","blob":"b"})",
       R"(ok {"v":1,"k":"delta","doc":"d","blob":"b"})"},
      {R"({"v":1,"k":"need_blob","hash":"h","to":"a","to":null})",
       R"(ok {"v":1,"k":"need_blob","hash":"h"})"},
      {R"({"v":1,"k":"chunk","hash":"h","n":1,"i":0,"blob":"","n":2,"i":1})",
       R"(ok {"v":1,"k":"chunk","hash":"h","i":1,"n":2,"blob":""})"},
      {R"({"v":2,"v":1,"k":"chunk","hash":"h","i":0,"n":1,"blob":""})",
       R"(ok {"v":1,"k":"chunk","hash":"h","i":0,"n":1,"blob":""})"},
      {R"({"v":1,"v":2,"k":"need_snap","doc":"d"})", "version 2"},
      // The last value is judged: an earlier good one does not save it.
      {R"({"v":1,"k":"chunk","hash":"h","i":0,"i":-1,"n":1,"blob":""})",
       "body invalid value: integer `-1`, expected u32"},
      {R"({"v":1,"k":5,"doc":"a","doc":"b"})",
       "body invalid type: integer `5`, expected a variant tag string"},
      // Blob bodies, the frame of every remote edit, in any key order; what
      // is not their plain form (a repeated or foreign key, another "k", a
      // value of another type) reads as every other body does.
      {R"({"blob":"QUJD","doc":"d","k":"snap","v":1})",
       R"(ok {"v":1,"k":"snap","doc":"d","blob":"QUJD"})"},
      {R"( { "v" : 1 , "k" : "delta" , "doc" : "d\u00e9\/" , "blob" : "QUJD" } )",
       "ok {\"v\":1,\"k\":\"delta\",\"doc\":\"d\xc3\xa9/\",\"blob\":\"QUJD\"}"},
      {R"({"v":1,"k":"delta","doc":"d","blob":"b","x":[1]})",
       R"(ok {"v":1,"k":"delta","doc":"d","blob":"b"})"},
      {R"({"v":1,"k":"vv","k":"delta","doc":"d","blob":"b"})",
       R"(ok {"v":1,"k":"delta","doc":"d","blob":"b"})"},
      {R"({"v":1,"doc":"d","blob":"b","k":"need_snap"})",
       R"(ok {"v":1,"k":"need_snap","doc":"d"})"},
      {R"({"v":1.0,"k":"delta","doc":"d","blob":"b"})", "version -"},
      {R"({"v":2,"k":"delta","doc":"d","blob":"b"})", "version 2"},
      {R"({"k":"delta","doc":"d","blob":"b"})", "version -"},
      {R"({"v":1,"k":"delta","doc":5,"blob":"b"})",
       "body invalid type: integer `5`, expected a string"},
      {R"({"v":1,"k":"snap","doc":"d"})", "body missing field `blob`"},
      {R"({"v":1,"k":"delta","doc":"d","blob":"b"}x)", "malformed"},
      {"{\"v\":1,\"k\":\"delta\",\"doc\":\"d\",\"blob\":\"\xff\"}", "malformed"},
      {R"({"v":1,"k":"need_snap","doc":"d"} x)", "malformed"},
      {R"({"v":1,"k":"need_snap","doc":"d")", "malformed"},
      {"{\"v\":1,\"k\":\"need_snap\",\"doc\":\"\xff\"}", "malformed"},
      {"", "malformed"},
  };
  // The input is printed on a mismatch, because the rows have no names and several expect the same
  // outcome.
  for (const auto& [in, want] : cases) EXPECT_EQ(outcome(in), want) << in;
}

// Records each call as one line of text in arrival order, so a single comparison of the vector
// checks the kinds, the arguments, the order, and that nothing else was called.
struct FakeAttachments : AttachmentFrames {
  std::vector<std::string> calls;
  void receive_blob_request(const std::string& space, const SyncRoute& route,
                            const std::string& hash,
                            const std::optional<std::string>& to) override {
    // Of the route only the member is kept, which for a group frame is the device that sent it. A
    // request without an addressee ends in a dash.
    calls.push_back("need_blob " + space + " " + route.member + " " + hash + " " +
                    to.value_or("-"));
  }
  void receive_blob_gone(const std::string& space, const std::string& sender,
                         const std::string& hash) override {
    calls.push_back("blob_gone " + space + " " + sender + " " + hash);
  }
  void receive_blob_chunk(const std::string& space, const std::string& sender,
                          const std::string& hash, uint32_t i, uint32_t n,
                          const std::string& blob) override {
    // Index and count are joined as i/n, so a swap of the two would show: index 1 of 2 reads 1/2.
    calls.push_back("chunk " + space + " " + sender + " " + hash + " " + std::to_string(i) + "/" +
                    std::to_string(n) + " " + blob);
  }
};

// Matches a part of the message, so callers need not repeat text around it. The capture must have
// been opened before the dispatch whose message is looked for.
bool logged(const ScopedLogCapture& logs, std::string_view message) {
  for (const auto& e : logs.entries())
    if (e.message.find(message) != std::string::npos) return true;
  return false;
}

class DataSyncDispatch : public ::testing::Test {
 protected:
  // B is added last, and the test with the data layer off relies on that when it takes the last
  // device of the rig.
  void SetUp() override {
    a = &net.add("A");
    net.add("B");
    net.befriend_all();
    net.make_group("G");
  }
  // Delivers to A as if over the 1:1 session with B. A names that space after the other device, so
  // B appears both as the space and as the sender.
  void dispatch_peer(std::string_view json) {
    a->sync->dispatch_sync_frame("B", SyncRoute::peer(), "B", as_bytes(json));
  }
  // Delivers to A as if B had sent it into group G. Here the space and the sender differ, and the
  // route is not passed in.
  void dispatch_group(std::string_view json) {
    a->sync->receive_sync_frame("G", "B", as_bytes(json));
  }
  Net net;
  Device* a = nullptr;
};

// The frame without a handler comes first, since the handler stays set once given. The capture
// around it sits in its own block, so its messages cannot satisfy the later check.
TEST_F(DataSyncDispatch, AttachmentKindsGoToTheirHandlersExceptChunksOnA1to1Session) {
  FakeAttachments fake;
  {
    ScopedLogCapture logs(LogLevel::Debug);
    dispatch_group(R"({"v":1,"k":"need_blob","hash":"h","to":"A"})");
    EXPECT_TRUE(logged(logs, "Attachment frame dropped: no attachment handler"));
  }
  a->sync->set_attachment_frames(&fake);
  dispatch_group(R"({"v":1,"k":"need_blob","hash":"h","to":"A"})");
  dispatch_peer(R"({"v":1,"k":"blob_gone","hash":"h"})");
  dispatch_group(R"({"v":1,"k":"chunk","hash":"h","i":1,"n":2,"blob":"AA=="})");
  ScopedLogCapture logs(LogLevel::Debug);
  // The same chunk that the group path just handed on. Four frames are dispatched with the handler
  // set but three calls are expected, so this one must be logged and go no further.
  dispatch_peer(R"({"v":1,"k":"chunk","hash":"h","i":1,"n":2,"blob":"AA=="})");
  EXPECT_TRUE(
      logged(logs, "A blob chunk arrived on a 1:1 session, where bytes ride the media path"));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"need_blob G B h A", "blob_gone B B h",
                                                  "chunk G B h 1/2 AA=="}));
}

TEST_F(DataSyncDispatch, BlobAndFloorBounds) {
  // Texts of exactly the limit pass the size check and fail later (they
  // are no Kesu blob / no valid removal); one byte more is refused early.
  struct Case {
    std::string json;
    std::string refusal;
    // Whether the refusal text must appear in the log. False does not mean the frame is accepted,
    // just that this particular check let it pass.
    bool refused;
  };
  const std::string text_at = std::string(43'692, 'A') + "==";  // 43694 characters
  const std::string text_over = std::string(43'695, 'A');
  // 32,768 and 32,769 bytes both encode to 43,692 characters, as each needs 10,923 groups of four.
  // That is under the text limit of 43,694, so the check on the text cannot tell them apart and
  // the decoded size has to be checked too.
  const std::string decoded_at = base64_encode(Bytes(32'768, 1));
  const std::string decoded_over = base64_encode(Bytes(32'769, 1));
  const std::string floor_at = std::string(87'385, 'A');
  const std::string floor_over = std::string(87'386, 'A');
  const Case cases[] = {
      {R"({"v":1,"k":"delta","doc":"d","blob":")" + text_at + "\"}",
       "Sync frame carries an oversized blob", false},
      {R"({"v":1,"k":"delta","doc":"d","blob":")" + text_over + "\"}",
       "Sync frame carries an oversized blob", true},
      {R"({"v":1,"k":"snap","doc":"d","blob":")" + decoded_at + "\"}",
       "Sync blob over the frame budget", false},
      {R"({"v":1,"k":"snap","doc":"d","blob":")" + decoded_over + "\"}",
       "Sync blob over the frame budget", true},
      {R"({"v":1,"k":"vv","docs":{},"gone":{"d":")" + floor_at + "\"}}",
       "Oversized removal floor in a sync frame", false},
      {R"({"v":1,"k":"vv","docs":{},"gone":{"d":")" + floor_over + "\"}}",
       "Oversized removal floor in a sync frame", true},
      {R"({"v":1,"k":"delta","doc":"bad name","blob":"AA=="})",
       "Sync frame names an invalid document", true},
      {R"({"v":1,"k":"delta","doc":"d","blob":"!!"})", "Undecodable blob in a sync frame", true},
  };
  // A new capture for each row keeps a message logged by one frame from counting for the next.
  for (const Case& c : cases) {
    ScopedLogCapture logs(LogLevel::Debug);
    dispatch_peer(c.json);
    // The frames run to tens of thousands of characters, so a failure prints just the start,
    // enough to show the kind.
    EXPECT_EQ(logged(logs, c.refusal), c.refused) << c.json.substr(0, 60);
  }
  // Nothing a refused frame carried was stored, not even bookkeeping.
  auto& mem = static_cast<MemStorage&>(*a->storage);
  // Counted once after the loop, because the rows ran against the same device. It therefore also
  // covers the frames at the limit, which passed the size check and failed later.
  EXPECT_EQ(mem.count("data_delta_log"), 0u);
}

TEST_F(DataSyncDispatch, DataLayerOffDropsFramesBeforeReading) {
  Device& off = *net.devices.back();
  // Starts B again without a data layer; A, named as the sender below, is left as it was.
  off.start(/*data_layer_on=*/false);
  ScopedLogCapture logs(LogLevel::Debug);
  off.sync->dispatch_sync_frame("A", SyncRoute::peer(), "A",
                                as_bytes(std::string_view("not json")));
  EXPECT_TRUE(logged(logs, "Sync frame dropped: the data layer is off"));
  // The payload is no JSON, so reading it would have logged this message. Its absence shows that
  // the switch is checked before the parser runs.
  EXPECT_FALSE(logged(logs, "Malformed sync frame"));
}

// ---- mended faults

std::string kind_of(const Link& l) {
  // Searches the text instead of parsing it, which relies on frames being written without spaces.
  // The pattern is five characters long: in "k":"snap" found at 0, the value starts at 5, its
  // closing quote is at 9, and the length is 9 - 0 - 5 = 4. A link without the tag counts as
  // media.
  auto at = l.frame.find("\"k\":\"");
  if (at == std::string::npos) return "media";
  auto end = l.frame.find('"', at + 5);
  std::string kind = l.frame.substr(at + 5, end - at - 5);
  // Offers and replies share the kind vv and differ in the reply flag, so the flag becomes part of
  // the name and the two can be counted apart.
  if (kind == "vv")
    kind += l.frame.find("\"reply\":true") != std::string::npos ? " reply" : " offer";
  return kind;
}

TEST(DataSyncInboundGate, HundredOffersGetOneReplyNowAndOneOwedReplyLater) {
  Net net;
  Device& a = net.add("A");
  Device& b = net.add("B");
  net.befriend_all();
  for (const char* doc : {"d1", "d2", "d3"}) {
    ASSERT_TRUE(a.layer->create_doc("B", doc).ok());
    ASSERT_TRUE(a.layer->text_insert("B", doc, "t", 0, doc).ok());
    ASSERT_TRUE(a.layer->flush("B", doc).ok());
  }
  net.tick(std::chrono::seconds(3));  // the quiet-commit offer of those flushes
  // Drops what the setup sent, so the counts below hold only answers to B's offers.
  net.queue.clear();
  // B offers nothing 100 times within 30 s: catch-up from nothing each time.
  const std::string offer = R"({"v":1,"k":"vv","reply":false,"partial":false,"docs":{}})";
  for (int i = 0; i < 100; ++i) {
    a.sync->dispatch_sync_frame("B", SyncRoute::peer(), "B", as_bytes(offer));
    // Moves the clock without ticking the devices, so no deferred work runs during the loop. The
    // last offer arrives at 24.75 s and the loop ends at 25 s, inside the 30 s window opened by
    // the first.
    net.clock.advance(std::chrono::milliseconds(250));
  }
  std::map<std::string, int> sent;
  for (const Link& l : net.queue) ++sent[kind_of(l)];
  EXPECT_EQ(sent["vv reply"], 1);
  EXPECT_EQ(sent["snap"], 3);  // one catch-up per unchanged document
  // The first of the 100 offers is answered and the other 99 are deferred. Each of those also
  // skips the three documents, which makes 297 skipped catch-ups.
  EXPECT_EQ(a.sync->counters().replies_deferred, 99u);
  EXPECT_EQ(a.sync->counters().catch_ups_skipped, 99u * 3);
  net.queue.clear();
  net.tick(std::chrono::seconds(4));  // 29 s: still inside the window
  EXPECT_TRUE(net.queue.empty());
  net.tick(std::chrono::seconds(1));
  // At 30 s the window is over. The 99 deferred offers have merged into one owed reply, not one
  // each.
  ASSERT_EQ(net.queue.size(), 1u);
  EXPECT_EQ(kind_of(net.queue.front()), "vv reply");
  net.queue.clear();
  // Two more windows pass without an offer: the owed reply was paid once and does not repeat.
  net.tick(std::chrono::seconds(60));
  EXPECT_TRUE(net.queue.empty());
  // A changed version is caught up at once, whatever the window.
  ASSERT_TRUE(b.layer->create_doc("A", "d1").ok());
  // B's own empty d1 has a version, where the earlier offers named no document at all. To A this
  // is a change in what B holds.
  auto v = b.layer->doc_version("A", "d1");
  const std::string changed =
      R"({"v":1,"k":"vv","reply":false,"partial":true,"docs":{"d1":")" + *v + "\"}}";
  a.sync->dispatch_sync_frame("B", SyncRoute::peer(), "B", as_bytes(changed));
  // Repeats the version just answered, so it must not bring a second delta.
  a.sync->dispatch_sync_frame("B", SyncRoute::peer(), "B", as_bytes(changed));
  sent.clear();
  for (const Link& l : net.queue) ++sent[kind_of(l)];
  EXPECT_EQ(sent["delta"], 1);
}

// The peers here exist as names only; asking whether an offer is due is enough to leave a stamp.
TEST(DataSyncOfferStamps, StayBoundedOverManyPeersAndKeepTheGate) {
  Net net;
  Device& a = net.add("A");
  // The gate: 29 s suppressed, 30 s due.
  EXPECT_TRUE(a.sync->version_offer_due("P"));
  net.clock.advance(std::chrono::seconds(29));
  // A refused question must not renew the stamp: one second later the offer is due, counted from
  // the first question and not from this one.
  EXPECT_FALSE(a.sync->version_offer_due("P"));
  net.clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(a.sync->version_offer_due("P"));
  // 10,000 peers met over simulated hours, one a second, ticking as a host does.
  size_t most = 0;
  for (int i = 0; i < 10'000; ++i) {
    // The answer is ignored, as the call is made for the stamp it leaves.
    a.sync->version_offer_due("peer" + std::to_string(i));
    a.sync->offer_versions_to_member("G", "m" + std::to_string(i), "peer_rediscovered");
    net.tick(std::chrono::seconds(1));
    // Taken after each tick and kept as a maximum, so growth that a later tick would clear away
    // still shows.
    most = std::max(most, a.sync->TEST_offer_stamp_count());
  }
  // One new peer a second over a 30 s window leaves about 30 live stamps, with one more for the
  // edge, against 10,000 peers met.
  EXPECT_LE(most, 31u);
  // A stamp the tick kept still gates; forgetting the peer drops it.
  EXPECT_FALSE(a.sync->version_offer_due("peer9999"));
  a.sync->forget_peer("peer9999");
  // The stamp was one second old when the peer was forgotten, so this can be due only because the
  // stamp is gone.
  EXPECT_TRUE(a.sync->version_offer_due("peer9999"));
}

TEST(DataSyncHostileFrames, MutatedFramesNeverCrashAndTablesStayCapped) {
  Net net;
  Device& a = net.add("A");
  Device& b = net.add("B");
  net.befriend_all();
  net.make_group("G");
  ASSERT_TRUE(b.layer->create_doc("A", "d").ok());
  ASSERT_TRUE(b.layer->text_insert("A", "d", "t", 0, "seed text").ok());
  ASSERT_TRUE(b.layer->flush("A", "d").ok());
  // A frame the rig itself produced, with the marker cut off because the dispatcher takes the bare
  // JSON. It gives the mutations a payload to start from that reads well.
  const std::string delta = net.queue.front().frame.substr(kDataMarker.size());
  const std::vector<std::string> seeds = {
      delta,
      R"({"v":1,"k":"vv","reply":false,"partial":false,"docs":{"d":"AQUC","e":"AA=="},"gone":{"f":"AQEK"},"want":["d*"]})",
      R"({"v":1,"k":"snap","doc":"d","blob":"AAECAwQFBgc="})",
      R"({"v":1,"k":"need_snap","doc":"d"})",
      R"({"v":1,"k":"need_blob","hash":"h","to":"A"})",
      R"({"v":1,"k":"blob_gone","hash":"h"})",
      R"({"v":1,"k":"chunk","hash":"h","i":0,"n":1,"blob":"AA=="})",
  };
  // The fixed seed makes each run try the same frames, so a failing round can be repeated.
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    std::string f = seeds[rng() % seeds.size()];
    // Makes one to four changes to a frame. The loop stops once erasing has emptied it, since the
    // position is taken modulo the length and zero would be a division by zero.
    for (int m = 1 + int(rng() % 4); m > 0 && !f.empty(); --m) {
      const size_t at = rng() % f.size();
      switch (rng() % 3) {
        case 0:
          f[at] = char(rng());
          break;
        case 1:
          f.erase(at, 1 + rng() % 3);
          break;
        default: {
          // Brackets, quotes and separators disturb the structure, the digits, e and minus disturb
          // numbers, and the last byte is never valid in UTF-8.
          static constexpr std::string_view kJsonBytes = "{}[]\",:01e-\xff";
          f.insert(at, 1, kJsonBytes[rng() % kJsonBytes.size()]);
          break;
        }
      }
    }
    if (rng() % 2)
      a.sync->receive_sync_frame("G", "B", as_bytes(f));
    else
      a.sync->dispatch_sync_frame("B", SyncRoute::peer(), "B", as_bytes(f));
    (void)ds::check_version(as_bytes(f));
    // Answers are thrown away undelivered, so B never reacts and the queue cannot grow over the
    // rounds.
    net.queue.clear();
    // Six ticks in all, at rounds 0, 500 and so on up to 2500. Each goes past the 30 s window, so
    // deferred replies and the pruning of stamps run between damaged frames as well.
    if (round % 500 == 0) net.tick(std::chrono::seconds(31));
  }
  // Damaged names and versions may have created documents or quarantine entries in either space;
  // the listing must still work and both tables must keep to their limits.
  for (const char* space : {"B", "G"}) {
    auto docs = a.layer->list_docs(space);
    ASSERT_TRUE(docs.ok());
    EXPECT_LE(docs->size(), ds::kSpaceDocCeiling);
    EXPECT_LE(a.layer->load_sync_record(space).quarantined.size(), ds::kQuarantineLimit);
  }
  EXPECT_LE(a.sync->TEST_offer_stamp_count(), 2u);
}

}  // namespace data_sync_frames_test
