// The first chunk of an inbound transfer decides what the transfer is; one
// that would start a document-layer transfer nobody asked for, or change the
// purpose of a transfer under way, is refused before any byte is buffered.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "protocol/data/data_component.h"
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

}  // namespace
}  // namespace brenvik::testing
