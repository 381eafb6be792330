// The first chunk of an inbound transfer decides what the transfer is; one
// that would start a document-layer transfer nobody asked for, or change the
// purpose of a transfer under way, is refused before any byte is buffered.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "protocol/data/data_component.h"
#include "protocol/media/media_transfer.h"
#include "protocol/persist/persistence.h"
#include "protocol/records/data_purpose_json.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"
#include "util/log.h"

namespace brenvik::testing {
namespace {

using Access = ProtocolCoreTestAccess;

const DataPurpose kSnapshot{DataPurpose::Snapshot{"notes.today"}};
const DataPurpose kOtherSnapshot{DataPurpose::Snapshot{"notes.other"}};
const DataPurpose kAttachment{DataPurpose::Attachment{std::string(64, 'a')}};

class MediaReceiveTest : public CoreFixture {
 protected:
  void make(bool data_layer) {
    ProtocolConfig config = plaintext_config();
    config.switches.data_layer_enabled = data_layer;
    events.clear();
    make_core(config);
    if (!data_layer) return;
    ProtocolCoreTestAccess::persistence(*core).records().install_record_key(Bytes(32, 9));
    ASSERT_TRUE(ProtocolCoreTestAccess::data(*core)
                    .with_storage(std::make_shared<store::MemoryStateStore>())
                    .ok());
  }
  // The chunks of a small two-chunk file.
  std::vector<FileChunk> chunks(const std::string& file_id) {
    auto split = Access::file_transfers(*core).split_file(file_id, "f.bin", Bytes(200, 3), 100);
    EXPECT_TRUE(split.ok());
    return split.ok() ? split.value() : std::vector<FileChunk>{};
  }
  MediaChunkOutcome feed(const std::string& sender, FileChunk c,
                         std::optional<DataPurpose> purpose = {}) {
    return Access::track_inbound_chunk(*core, sender, std::move(c), std::move(purpose));
  }
  bool buffered(const std::string& file_id) {
    return Access::file_transfers(*core).progress(file_id).has_value();
  }
};

bool logged(const ScopedLogCapture& logs, const std::string& text) {
  for (const auto& e : logs.entries())
    if (e.message.starts_with(text)) return true;
  return false;
}

bool any_refusal_logged(const ScopedLogCapture& logs) {
  for (const auto& e : logs.entries())
    if (e.message.starts_with("Refusing a")) return true;
  return false;
}

TEST_F(MediaReceiveTest, FirstChunksThatStartAnUnaskedDocumentTransferAreRefused) {
  struct Case {
    const char* name;
    bool data_layer;
    std::optional<std::vector<std::string>> interest;  // of the space "bob"
    std::optional<DataPurpose> earlier;  // purpose of an earlier accepted chunk 0 (none: no chunk)
    bool earlier_plain;                  // an earlier accepted chunk 0 without a purpose
    std::optional<DataPurpose> purpose;
    uint64_t declared;    // 0: the real size
    const char* refusal;  // null: accepted
  };
  const Case cases[] = {
      {"media while the data layer is off", false, {}, {}, false, {}, 0, nullptr},
      {"snapshot while the data layer is off",
       false,
       {},
       {},
       false,
       kSnapshot,
       0,
       "Refusing a document-layer transfer: the data layer is off"},
      {"attachment nobody fetched",
       true,
       {},
       {},
       false,
       kAttachment,
       0,
       "Refusing attachment bytes for a fetch this device never made"},
      {"snapshot outside the space's interest",
       true,
       std::vector<std::string>{"tasks.*"},
       {},
       false,
       kSnapshot,
       0,
       "Refusing a carried snapshot for a document outside this space's interest"},
      {"snapshot inside the space's interest",
       true,
       std::vector<std::string>{"notes.*"},
       {},
       false,
       kSnapshot,
       0,
       nullptr},
      {"snapshot declared one byte over 4 MiB",
       true,
       {},
       {},
       false,
       kSnapshot,
       4'194'305,
       "Refusing a carried snapshot larger than a record can hold"},
      {"snapshot declared at 4 MiB", true, {}, {}, false, kSnapshot, 4'194'304, nullptr},
      {"a media transfer turned into a snapshot",
       true,
       {},
       {},
       true,
       kSnapshot,
       0,
       "Refusing a chunk 0 that reclassifies a transfer already under way"},
      {"a snapshot turned into plain media",
       true,
       {},
       kSnapshot,
       false,
       {},
       0,
       "Refusing a chunk 0 that reclassifies a transfer already under way"},
      {"a snapshot turned into another snapshot",
       true,
       {},
       kSnapshot,
       false,
       kOtherSnapshot,
       0,
       "Refusing a chunk 0 that reclassifies a transfer already under way"},
      {"a snapshot's first chunk again", true, {}, kSnapshot, false, kSnapshot, 0, nullptr},
      {"a media transfer's first chunk again", true, {}, {}, true, {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.data_layer);
    if (c.interest) {
      auto set = ProtocolCoreTestAccess::data(*core).layer().set_interest("bob", *c.interest);
      ASSERT_TRUE(set.ok()) << set.error().message();
    }
    std::vector<FileChunk> parts = chunks("t1");
    ASSERT_EQ(parts.size(), 2u);
    if (c.earlier || c.earlier_plain) {
      feed("bob", parts[0], c.earlier);
      ASSERT_TRUE(buffered("t1"));
      ASSERT_TRUE(Access::media(*core).has_inbound("t1"));
    }
    FileChunk first = parts[0];
    if (c.declared != 0) first.file_size = c.declared;
    ScopedLogCapture logs(LogLevel::Debug);
    feed("bob", first, c.purpose);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(any_refusal_logged(logs));
      EXPECT_FALSE(Access::file_transfers(*core).has_failed("t1"));
      if (c.declared == 0) {
        EXPECT_TRUE(buffered("t1"));
        EXPECT_TRUE(Access::media(*core).has_inbound("t1"));
      }
      continue;
    }
    EXPECT_TRUE(logged(logs, c.refusal));
    EXPECT_FALSE(buffered("t1"));
    EXPECT_FALSE(Access::media(*core).has_inbound("t1"));
    EXPECT_EQ(Access::file_transfers(*core).active_transfers(), 0u);
    // The id is remembered as failed: the rest of the transfer is dropped.
    feed("bob", parts[1]);
    EXPECT_FALSE(buffered("t1"));
    EXPECT_TRUE(Access::file_transfers(*core).has_failed("t1"));
    EXPECT_TRUE(events_of<event::FileReceived>().empty());
    EXPECT_TRUE(events_of<event::FileReceiveFailed>().empty());
  }
}

// A first chunk from another sender under the same id is not judged against
// the transfer under way (the manager refuses it as a sender mismatch).
TEST_F(MediaReceiveTest, AnotherSendersFirstChunkDoesNotReclassify) {
  make(true);
  std::vector<FileChunk> parts = chunks("t1");
  feed("bob", parts[0]);
  ScopedLogCapture logs(LogLevel::Debug);
  feed("carol", parts[0], kSnapshot);
  EXPECT_FALSE(logged(logs, "Refusing a chunk 0 that reclassifies a transfer already under way"));
  EXPECT_FALSE(Access::file_transfers(*core).has_failed("t1"));
  feed("bob", parts[1]);
  ASSERT_EQ(events_of<event::FileReceived>().size(), 1u);
  EXPECT_EQ(events_of<event::FileReceived>()[0].sender, "bob");
}

// A file whose bytes fail their checksum did not arrive: the chunk that
// completed it is not acknowledged, nor is any resend of the send's chunks,
// so the sender's transfer ends in a failure instead of media_sent. The
// receiver's host hears of it once.
TEST_F(MediaReceiveTest, AFileThatFailsItsChecksumIsNotAcknowledgedAsArrived) {
  make(false);
  std::vector<FileChunk> parts = chunks("t1");
  ASSERT_EQ(parts.size(), 2u);
  FileChunk broken = parts[1];
  broken.chunk_data[0] ^= 0x01;
  EXPECT_EQ(feed("bob", parts[0]), MediaChunkOutcome::Consumed);
  ScopedLogCapture logs(LogLevel::Debug);
  EXPECT_EQ(feed("bob", broken), MediaChunkOutcome::Rejected);
  EXPECT_TRUE(logged(logs, "File transfer marked complete but reassembly or integrity checks"));
  ASSERT_EQ(events_of<event::FileReceiveFailed>().size(), 1u);
  EXPECT_EQ(events_of<event::FileReceiveFailed>()[0].reason, "integrity_check_failed");
  // The sender's resends of the send: refused, with no second report.
  for (const FileChunk& again : {parts[0], parts[1], broken})
    EXPECT_EQ(feed("bob", again), MediaChunkOutcome::Rejected);
  EXPECT_EQ(events_of<event::FileReceiveFailed>().size(), 1u);
  EXPECT_TRUE(events_of<event::FileReceived>().empty());
}

// The sends reported lost are kept per sender: a flood of one sender's
// failed files cannot push out the record that refuses another sender's
// resend. Pushed out, carol's resent chunk would be taken afresh and
// acknowledged, and her host would hear media_sent for a file this device
// reported lost.
TEST_F(MediaReceiveTest, OneSendersFloodOfLostFilesKeepsAnotherSendersLostFileRefused) {
  make(false);
  auto fail_checksum = [&](const std::string& sender, const std::string& file_id) {
    std::vector<FileChunk> parts = chunks(file_id);
    FileChunk broken = parts[1];
    broken.chunk_data[0] ^= 0x01;
    EXPECT_EQ(feed(sender, parts[0]), MediaChunkOutcome::Consumed);
    EXPECT_EQ(feed(sender, broken), MediaChunkOutcome::Rejected);
    clock.advance(std::chrono::milliseconds(1));
    return parts;
  };
  const std::vector<FileChunk> carols = fail_checksum("carol", "c1");
  const size_t per_sender = persist::ProtocolPersistence::kLostInboundKept;
  const size_t flood = per_sender + 76;
  for (size_t i = 0; i < flood; ++i) fail_checksum("bob", "b" + std::to_string(i));
  if (HasFatalFailure()) return;
  ASSERT_EQ(events_of<event::FileReceiveFailed>().size(), flood + 1);

  for (const FileChunk& again : carols)
    EXPECT_EQ(feed("carol", again), MediaChunkOutcome::Rejected) << "carol's resend";
  size_t bobs_kept = 0;
  for (size_t i = 0; i < flood; ++i)
    if (Access::media(*core).trace("b" + std::to_string(i)) != nullptr) ++bobs_kept;
  EXPECT_EQ(bobs_kept, per_sender) << "bob's own losses stay bounded";
  EXPECT_EQ(Access::media(*core).trace("b0"), nullptr) << "the oldest go first";
  EXPECT_TRUE(events_of<event::FileReceived>().empty());
}

// However many senders lose a file after it, a sender's file reported lost
// stays refused: with the senders bounded, a seventeenth sender's loss
// dropped the first sender's record, both its resent chunks were taken and
// acknowledged, and its device reported the file sent.
TEST_F(MediaReceiveTest, ALostFileStaysRefusedWhateverTheNumberOfSendersAfterIt) {
  make(false);
  auto fail_checksum = [&](const std::string& sender, const std::string& file_id) {
    std::vector<FileChunk> parts = chunks(file_id);
    FileChunk broken = parts[1];
    broken.chunk_data[0] ^= 0x01;
    EXPECT_EQ(feed(sender, parts[0]), MediaChunkOutcome::Consumed);
    EXPECT_EQ(feed(sender, broken), MediaChunkOutcome::Rejected);
    clock.advance(std::chrono::milliseconds(1));
    return parts;
  };
  const std::vector<FileChunk> firsts = fail_checksum("sender-0", "first");
  for (int i = 1; i <= 40; ++i)
    (void)fail_checksum("sender-" + std::to_string(i), "file-" + std::to_string(i));
  if (HasFatalFailure()) return;
  for (const FileChunk& again : firsts)
    EXPECT_EQ(feed("sender-0", again), MediaChunkOutcome::Rejected) << "the first sender's resend";
  EXPECT_TRUE(events_of<event::FileReceived>().empty());
}

// The bound itself: per sender the newest, then of all senders together the
// newest; other states are not counted.
TEST(LostSendsBound, KeepsTheNewestOfEachSenderThenTheNewestOfAll) {
  using State = InboundTransferRecord::State;
  struct Rec {
    std::string file_id;
    std::string sender;
    int64_t at;
    State state;
  };
  struct Case {
    const char* name;
    std::vector<Rec> records;
    size_t per_sender, total;
    std::vector<std::string> over;
  };
  const Case cases[] = {
      {"within the bound", {{"a1", "a", 1, State::Lost}, {"b1", "b", 2, State::Lost}}, 2, 2, {}},
      {"one sender over its own bound",
       {{"a1", "a", 1, State::Lost},
        {"b1", "b", 2, State::Lost},
        {"b2", "b", 3, State::Lost},
        {"b3", "b", 4, State::Lost}},
       2,
       3,
       {"b1"}},
      {"more records than the whole bound: the oldest goes, whoever sent it",
       {{"a1", "a", 5, State::Lost},
        {"a2", "a", 1, State::Lost},
        {"b1", "b", 2, State::Lost},
        {"c1", "c", 3, State::Lost}},
       2,
       3,
       {"a2"}},
      {"a sender's share is counted before the whole bound",
       {{"a1", "a", 1, State::Lost},
        {"b1", "b", 2, State::Lost},
        {"b2", "b", 3, State::Lost},
        {"b3", "b", 4, State::Lost}},
       2,
       2,
       {"a1", "b1"}},
      // Sixteen later senders losing one file each do not push out the
      // first sender's record: its resend must stay refused.
      {"seventeen senders, one loss each, under the real bounds",
       [] {
         std::vector<Rec> r{{"first", "s0", 1, State::Lost}};
         for (int i = 1; i <= 16; ++i)
           r.push_back({"f" + std::to_string(i), "s" + std::to_string(i), 1 + i, State::Lost});
         return r;
       }(),
       persist::ProtocolPersistence::kLostInboundKept,
       persist::ProtocolPersistence::kLostInboundTotal,
       {}},
      {"other states are not counted",
       {{"a1", "a", 1, State::Lost},
        {"a2", "a", 2, State::Completed},
        {"a3", "a", 3, State::Receiving}},
       1,
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InboundTransferRecord> records;
    for (const Rec& r : c.records) {
      InboundTransferRecord t;
      t.file_id = r.file_id;
      t.sender = r.sender;
      t.recorded_at_ns = r.at;
      t.state = r.state;
      records.push_back(t);
    }
    std::vector<const InboundTransferRecord*> view;
    for (const InboundTransferRecord& r : records) view.push_back(&r);
    EXPECT_EQ(lost_sends_over_bound(view, c.per_sender, c.total), c.over);
  }
}

}  // namespace
}  // namespace brenvik::testing
