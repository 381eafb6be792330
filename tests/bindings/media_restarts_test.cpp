// Files across restarts and link cuts, through the C interface: whatever
// cuts a transfer, each file ends in one final report on each side, and
// media_sent means the file arrived. Two in-process devices over the
// simulated BLE link with stores that outlive them, moved by the manual
// clock.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "facade_fixture.h"
#include "mls_host_stores.h"
#include "protocol/media/file_chunk.h"
#include "transport/ble_transport.h"

namespace brenvik::ffi {
namespace media_restarts_test {

using testing::Device;
using testing::HandleStores;
using testing::init_mls;
using testing::link;
using testing::of_type;
using testing::plain_config;
using testing::pump;

// Every event a device raised, kept across its restarts.
using Log = std::vector<nlohmann::json>;

size_t count_for(const Log& log, std::string_view type, const std::string& file_id) {
  size_t n = 0;
  for (const auto& e : of_type(log, type)) n += e.at("file_id") == file_id;
  return n;
}

class MediaRestarts : public ::testing::Test {
 protected:
  static constexpr uint64_t kAliceStores = 500, kBobStores = 510;

  void SetUp() override {
    HandleStores::reset();
    a = make("alice", kAliceStores);
    b = make("bob", kBobStores);
    link(*a, *b);
    settle();
  }

  BrenvikProtocolConfig config(std::string id) const {
    BrenvikProtocolConfig c = plain_config(std::move(id));
    if (sealed) {
      c.encryption_enabled = true;
      c.auto_key_exchange = true;
      c.auto_establish_sessions = true;
      c.require_encryption = true;
    }
    return c;
  }
  std::unique_ptr<Device> make(const std::string& name, uint64_t stores) {
    auto d = std::make_unique<Device>(config(name), clock);
    init_mls(*d, stores);
    return d;
  }
  // The device goes down and comes back from the same stores, in reach of
  // its peer again. The events it raised until then stay in its log.
  void restart(std::unique_ptr<Device>& d, uint64_t stores, Log& log) {
    collect();
    const std::string name = d.get() == a.get() ? "alice" : "bob";
    d.reset();
    d = make(name, stores);
    ASSERT_TRUE(body::brenvikprotocol_start(**d).ok());
    ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(**a, b->id, -50).ok());
    ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(**b, a->id, -50).ok());
    for (auto& e : d->drain_events()) log.push_back(std::move(e));
  }
  void collect() {
    for (auto& e : a->drain_events()) at_a.push_back(std::move(e));
    for (auto& e : b->drain_events()) at_b.push_back(std::move(e));
  }
  // Moves what alice sends through `alice_to_bob` (which may drop a message)
  // and what bob sends as it is, until both are quiet.
  void settle() {
    for (int i = 0; i < 16; ++i) {
      size_t moved = carry_from_alice();
      moved += pump(*b, *a, !drop_from_bob);
      if (moved == 0) break;
    }
    collect();
  }
  size_t carry_from_alice() {
    size_t n = 0;
    while (auto f = body::brenvikprotocol_ble_get_next_fragment(**a).read()) {
      ++n;
      (void)tap_in.on_fragment_received_from(a->id, std::move(f->data));
    }
    while (auto m = tap_in.receive()) {
      if (!m.value()) break;
      Message msg = std::move(**m);
      if (drop_from_alice && drop_from_alice(msg)) continue;
      tap_out.peer_discovered(BlePeer{b->id, -40});
      EXPECT_TRUE(tap_out.send_to_peer(b->id, msg).ok());
      while (auto f = tap_out.get_next_fragment()) {
        if (!f.value()) break;
        EXPECT_TRUE(body::brenvikprotocol_ble_fragment_received(**b, a->id, (*f)->bytes).ok());
      }
    }
    return n;
  }
  // One tick of both devices after `dt`, then the link.
  void step(std::chrono::milliseconds dt = std::chrono::milliseconds(500)) {
    clock.advance(dt);
    ASSERT_TRUE(body::brenvikprotocol_process(**a).ok());
    ASSERT_TRUE(body::brenvikprotocol_process(**b).ok());
    settle();
  }
  // Steps until alice has `acked` chunks acknowledged.
  void run_until_acked(const std::string& file_id, uint32_t acked) {
    for (int i = 0; i < 20000 && acked_chunks(file_id) < acked; ++i) step();
    ASSERT_GE(acked_chunks(file_id), acked);
  }
  uint32_t acked_chunks(const std::string& file_id) const {
    uint32_t n = 0;
    for (const auto& e : of_type(at_a, "file_progress"))
      if (e.at("file_id") == file_id) n = std::max(n, e.at("chunks_sent").get<uint32_t>());
    return n;
  }
  std::string send_file(const Bytes& data, std::optional<std::string> file_id = std::nullopt) {
    RichMediaOptions o;
    o.file_id = std::move(file_id);
    auto r = body::brenvikprotocol_send_media_rich(**a, b->id, data, "f.bin", ContentType::File, o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : std::string();
  }
  // One file, one final report on each side, and a true one.
  void expect_one_true_report(const std::string& file_id) {
    const size_t sent = count_for(at_a, "media_sent", file_id);
    const size_t send_failed = count_for(at_a, "media_send_failed", file_id);
    const size_t got = count_for(at_b, "file_received", file_id);
    const size_t lost = count_for(at_b, "file_receive_failed", file_id);
    EXPECT_EQ(sent + send_failed, 1u) << "the sender's final reports";
    EXPECT_EQ(got + lost, 1u) << "the receiver's final reports";
    EXPECT_EQ(sent, got) << "media_sent must mean the file arrived";
  }

  bool sealed = false;
  ManualClock clock;
  std::unique_ptr<Device> a, b;
  Log at_a, at_b;
  std::function<bool(const Message&)> drop_from_alice;
  bool drop_from_bob = false;
  BleTransport tap_in{clock}, tap_out{clock};

 public:
  MediaRestarts() {
    (void)tap_in.start();
    (void)tap_out.start();
  }
};

Bytes file_of(size_t size, uint8_t seed) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 7 + (i >> 9) + seed);
  return data;
}

bool is_chunk(const Message& m) {
  return m.content_type == ::brenvik::ContentType::FileChunk;
}

// The chunk a plaintext chunk message carries; none for anything else.
std::optional<FileChunk> plain_chunk(const Message& m) {
  if (!is_chunk(m)) return std::nullopt;
  if (m.binary_content) {
    auto c = decode_file_chunk(*m.binary_content);
    return c.ok() ? std::optional(std::move(c).value()) : std::nullopt;
  }
  auto c = file_chunk_from_json(m.content);
  return c.ok() ? std::optional(std::move(c).value()) : std::nullopt;
}

// Thirty two-chunk files to one peer while the link is down; when it comes
// back the resends arrive interleaved, every file's first chunk before any
// second chunk, so the receiver has more new transfers from one sender than
// the sixteen it takes at once. A first chunk it has no room for is not
// acknowledged, so its resend is taken once room frees: every file arrives,
// and no file is reported sent that did not.
TEST_F(MediaRestarts, ABurstPastTheReceiversLimitsArrivesWholeAfterALinkCut) {
  constexpr size_t kFiles = 30;
  drop_from_alice = [](const Message& m) { return is_chunk(m); };
  std::vector<std::string> ids;
  for (size_t i = 0; i < kFiles; ++i) ids.push_back(send_file(file_of(4096 + 100, uint8_t(i))));
  for (int i = 0; i < 4; ++i) step();
  // Healed, but second chunks are lost until every first chunk has arrived.
  std::set<std::string> firsts;
  drop_from_alice = [&](const Message& m) {
    std::optional<FileChunk> c = plain_chunk(m);
    if (!c) return false;
    if (c->chunk_index == 0) {
      firsts.insert(c->file_id);
      return false;
    }
    return firsts.size() < kFiles;
  };
  auto reported = [&] {
    size_t n = 0;
    for (const std::string& id : ids)
      n += count_for(at_a, "media_sent", id) + count_for(at_a, "media_send_failed", id) > 0;
    return n;
  };
  for (int i = 0; i < 4000 && reported() < kFiles; ++i) step();
  ASSERT_EQ(firsts.size(), kFiles);
  for (int i = 0; i < 600; ++i) step();  // for any later report
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    expect_one_true_report(id);
    EXPECT_EQ(count_for(at_b, "file_received", id), 1u) << "room freed, and the resend came";
  }
  EXPECT_TRUE(of_type(at_b, "file_receive_failed").empty());
}

// Chunk 0 is lost on the air while later chunks arrive and are acknowledged;
// the receiver restarts. The resent chunk 0 belongs to the send the receiver
// reported lost: it must not reopen the transfer, or the sender would count
// the file as sent on acknowledgements of chunks the receiver no longer has.
// A receiver that restarts twice keeps refusing that send (its refusal is
// stored, not only in memory).
struct CutCase {
  const char* name;
  bool lose_first_chunk;
  int receiver_restarts;
};

class CutByReceiverRestart : public MediaRestarts, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutByReceiverRestart, EndsInOneTrueReportOnEachSide) {
  const CutCase& c = GetParam();
  bool first_lost = false;
  if (c.lose_first_chunk)
    drop_from_alice = [&](const Message& m) {
      if (!is_chunk(m) || first_lost) return false;
      return first_lost = true;
    };
  const std::string file_id = send_file(file_of(4096 * 12 + 77, 1));
  run_until_acked(file_id, 5);
  ASSERT_TRUE(first_lost || !c.lose_first_chunk);
  ASSERT_LT(acked_chunks(file_id), 13u);
  for (int r = 0; r < c.receiver_restarts; ++r) {
    restart(b, kBobStores, at_b);
    for (int i = 0; i < 6; ++i) step();
  }
  for (int i = 0; i < 2 * 1800; ++i) step();
  expect_one_true_report(file_id);
  EXPECT_EQ(count_for(at_b, "file_receive_failed", file_id), 1u);
  auto failed = of_type(at_b, "file_receive_failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].at("reason"), "interrupted_by_restart");
}

INSTANTIATE_TEST_SUITE_P(Cases, CutByReceiverRestart,
                         ::testing::Values(CutCase{"ChunkZeroLostBeforeTheRestart", true, 1},
                                           CutCase{"TwoRestartsMidFile", false, 2},
                                           CutCase{"ChunkZeroLostAndTwoRestarts", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Seventeen outgoing files cut off by the sender's restart: sixteen are
// kept for a resend and announced at every start until the host resends
// them; the oldest is not kept and ends once, in media_send_failed.
TEST_F(MediaRestarts, SeventeenFilesCutByARestartAreAnnouncedUntilResent) {
  drop_from_alice = [](const Message& m) { return is_chunk(m); };
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) {
    ids.push_back(send_file(file_of(1000 + i, uint8_t(i))));
    clock.advance(std::chrono::milliseconds(5));
  }
  settle();
  restart(a, kAliceStores, at_a);
  restart(a, kAliceStores, at_a);
  EXPECT_EQ(count_for(at_a, "media_send_failed", ids[0]), 1u);
  EXPECT_EQ(count_for(at_a, "media_resend_required", ids[0]), 0u);
  for (size_t i = 1; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(count_for(at_a, "media_resend_required", ids[i]), 2u) << "one per start";
    EXPECT_EQ(count_for(at_a, "media_send_failed", ids[i]), 0u);
  }
  auto failed = of_type(at_a, "media_send_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("reason"), "interrupted_by_restart");

  // Resent under its id, a file arrives once and is announced no more.
  drop_from_alice = nullptr;
  EXPECT_EQ(send_file(file_of(1000 + 5, 5), ids[5]), ids[5]);
  for (int i = 0; i < 20 && count_for(at_a, "media_sent", ids[5]) == 0; ++i) step();
  EXPECT_EQ(count_for(at_b, "file_received", ids[5]), 1u);
  EXPECT_EQ(count_for(at_a, "media_sent", ids[5]), 1u);
  restart(a, kAliceStores, at_a);
  EXPECT_EQ(count_for(at_a, "media_resend_required", ids[5]), 2u);
  EXPECT_EQ(count_for(at_a, "media_resend_required", ids[6]), 3u);
}

// Sixteen files cut by the sender's restart are announced; one more file is
// cut by the next restart, and the oldest of the seventeen is not kept. It
// had its report (media_resend_required) and is let go without a second
// one; sent again under its id it is a new transfer, and arrives.
TEST_F(MediaRestarts, AnAnnouncedFilePushedPastTheSixteenKeptHasNoSecondReport) {
  drop_from_alice = [](const Message& m) { return is_chunk(m); };
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(send_file(file_of(1000 + i, uint8_t(i))));
    clock.advance(std::chrono::milliseconds(5));
  }
  settle();
  restart(a, kAliceStores, at_a);
  clock.advance(std::chrono::milliseconds(5));
  ids.push_back(send_file(file_of(1000 + 16, 16)));
  settle();
  restart(a, kAliceStores, at_a);
  EXPECT_EQ(count_for(at_a, "media_resend_required", ids[0]), 1u);
  EXPECT_EQ(count_for(at_a, "media_send_failed", ids[0]), 0u) << "a second report of one send";
  for (size_t i = 1; i < 16; ++i)
    EXPECT_EQ(count_for(at_a, "media_resend_required", ids[i]), 2u) << ids[i];
  EXPECT_EQ(count_for(at_a, "media_resend_required", ids[16]), 1u);
  EXPECT_TRUE(of_type(at_a, "media_send_failed").empty());

  drop_from_alice = nullptr;
  EXPECT_EQ(send_file(file_of(1000, 0), ids[0]), ids[0]);
  for (int i = 0; i < 20 && count_for(at_a, "media_sent", ids[0]) == 0; ++i) step();
  EXPECT_EQ(count_for(at_b, "file_received", ids[0]), 1u);
  EXPECT_EQ(count_for(at_a, "media_sent", ids[0]), 1u);
  restart(a, kAliceStores, at_a);
  EXPECT_EQ(count_for(at_a, "media_resend_required", ids[0]), 1u) << "delivered, not cut";
}

// A file whose chunks are all lost: both chunks in the window run out of
// resends in the same tick. The first to fail ends the transfer and takes
// its sibling out with it; the sibling raises nothing afterwards, so the
// host hears one message_failed and one media_send_failed.
TEST_F(MediaRestarts, AChunkTakenOutWithItsFailedTransferRaisesNothing) {
  ASSERT_TRUE(body::brenvikprotocol_update_retry_config(
                  **a, RetryConfig{2, 1000, 300'000, 2.0f, 604'800'000, 604'800'000, false})
                  .ok());
  drop_from_alice = [](const Message& m) { return is_chunk(m); };
  const std::string file_id = send_file(file_of(4096 + 100, 1));
  for (int i = 0; i < 600 && count_for(at_a, "media_send_failed", file_id) == 0; ++i) step();
  for (int i = 0; i < 120; ++i) step();
  EXPECT_EQ(count_for(at_a, "media_send_failed", file_id), 1u);
  auto failed = of_type(at_a, "message_failed");
  ASSERT_EQ(failed.size(), 1u) << nlohmann::json(failed).dump();
  EXPECT_EQ(failed[0].at("reason"), "Max retries exceeded");
}

// The sender restarts after the receiver took the whole file but before the
// last acknowledgements reached it; its host resends under the same file_id
// as media_resend_required asks. The receiver (restarted meanwhile or not)
// hands the file to its host once, and the sender hears that it arrived.
class ResendUnderTheSameId : public MediaRestarts, public ::testing::WithParamInterface<bool> {};

TEST_P(ResendUnderTheSameId, IsDeliveredOnceAndReportedSent) {
  const Bytes data = file_of(4096 * 5 + 9, 3);
  const std::string file_id = send_file(data);
  for (int i = 0; i < 2000 && count_for(at_b, "file_received", file_id) == 0; ++i) {
    clock.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(body::brenvikprotocol_process(**a).ok());
    ASSERT_TRUE(body::brenvikprotocol_process(**b).ok());
    carry_from_alice();
    collect();
    drop_from_bob = count_for(at_b, "file_received", file_id) > 0;
    pump(*b, *a, !drop_from_bob);
    collect();
  }
  ASSERT_EQ(count_for(at_b, "file_received", file_id), 1u);
  ASSERT_EQ(count_for(at_a, "media_sent", file_id), 0u);
  restart(a, kAliceStores, at_a);
  if (GetParam()) restart(b, kBobStores, at_b);
  drop_from_bob = false;
  ASSERT_EQ(count_for(at_a, "media_resend_required", file_id), 1u);
  EXPECT_EQ(send_file(data, file_id), file_id);
  for (int i = 0; i < 200; ++i) step();
  EXPECT_EQ(count_for(at_b, "file_received", file_id), 1u) << "the file was handed over twice";
  EXPECT_EQ(count_for(at_a, "media_sent", file_id), 1u);
  EXPECT_EQ(count_for(at_a, "media_send_failed", file_id), 0u);
}

INSTANTIATE_TEST_SUITE_P(ReceiverRestarted, ResendUnderTheSameId, ::testing::Bool());

// A clean link, a sealed 3 MB file, and the receiver restarts half-way. The
// receiver reports the file lost at once and refuses the rest of that send
// without opening it again; the sender has no frame that tells it so, and
// learns the outcome when its transfer has gone five minutes without an
// acknowledgement, or sooner when the host's retry settings end a chunk's
// retries first.
struct CleanLinkCase {
  const char* name;
  std::optional<RetryConfig> retry;
  int64_t at_most_secs;
};

// Two devices whose sealed session has carried a first message.
class SealedMediaRestarts : public MediaRestarts {
 protected:
  void SetUp() override {
    sealed = true;
    MediaRestarts::SetUp();
    auto id = body::brenvikprotocol_send_message(**a, b->id, "hello", MessagePriority::Medium, {});
    ASSERT_TRUE(id.ok()) << id.error().display();
    for (int i = 0; i < 10 && of_type(at_b, "message_received").empty(); ++i) step();
    ASSERT_FALSE(of_type(at_b, "message_received").empty()) << "the session works";
  }
};

class ReceiverRestartOnACleanLink : public SealedMediaRestarts,
                                    public ::testing::WithParamInterface<CleanLinkCase> {};

TEST_P(ReceiverRestartOnACleanLink, TheSenderLearnsTheOutcomeInTime) {
  const CleanLinkCase& c = GetParam();
  if (c.retry) {
    ASSERT_TRUE(body::brenvikprotocol_update_retry_config(**a, *c.retry).ok());
  }
  const Bytes data = file_of(3 * 1024 * 1024, 5);
  const std::string file_id = send_file(data);
  const uint32_t total = uint32_t((data.size() + 4095) / 4096);
  run_until_acked(file_id, total / 2);
  restart(b, kBobStores, at_b);
  EXPECT_EQ(count_for(at_b, "file_receive_failed", file_id), 1u) << "reported at once";
  const int64_t restarted_ms = clock.wall_unix_ms();
  std::optional<int64_t> learned_ms;
  // Until the sender knows, and two minutes more for any later report.
  for (int i = 0; i < 1800 && (!learned_ms || clock.wall_unix_ms() - *learned_ms < 120'000); ++i) {
    step(std::chrono::seconds(1));
    if (!learned_ms &&
        count_for(at_a, "media_send_failed", file_id) + count_for(at_a, "media_sent", file_id) > 0)
      learned_ms = clock.wall_unix_ms();
  }
  expect_one_true_report(file_id);
  ASSERT_TRUE(learned_ms.has_value()) << "the sender never learned the outcome";
  EXPECT_LE(*learned_ms - restarted_ms, c.at_most_secs * 1000);
  EXPECT_TRUE(of_type(at_b, "message_decryption_failed").empty())
      << "the refused send's resends are refused without being opened";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiverRestartOnACleanLink,
                         ::testing::Values(CleanLinkCase{"DefaultRetries", std::nullopt, 310},
                                           CleanLinkCase{
                                               "TwoRetries",
                                               RetryConfig{2, 1000, 300'000, 2.0f, 604'800'000,
                                                           604'800'000, false},
                                               60}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sealed file cut by the receiver's restart, and the receiver restarts
// once more. The resends of the refused chunks come after the second
// restart too: each is refused by its id before it is opened (its key was
// spent when it was first read), so the receiver raises no decryption
// failure that promises a resend would help. And once the sender has
// reported the file failed, none of that send's chunks leaves it again.
class SealedCutByTwoReceiverRestarts : public SealedMediaRestarts {};

TEST_F(SealedCutByTwoReceiverRestarts, RefusesTheResendsAndTheSenderStopsSendingThem) {
  const std::string file_id = send_file(file_of(4096 * 40 + 5, 9));
  run_until_acked(file_id, 6);
  size_t chunks_after_failure = 0;
  drop_from_alice = [&](const Message& m) {
    if (is_chunk(m) && count_for(at_a, "media_send_failed", file_id) > 0) ++chunks_after_failure;
    return false;
  };
  restart(b, kBobStores, at_b);
  for (int i = 0; i < 20; ++i) step();
  restart(b, kBobStores, at_b);
  for (int i = 0; i < 1800; ++i) step(std::chrono::seconds(1));
  expect_one_true_report(file_id);
  EXPECT_EQ(count_for(at_a, "media_send_failed", file_id), 1u);
  EXPECT_EQ(count_for(at_b, "file_receive_failed", file_id), 1u);
  EXPECT_TRUE(of_type(at_b, "message_decryption_failed").empty())
      << of_type(at_b, "message_decryption_failed").size() << " decryption failures";
  EXPECT_EQ(chunks_after_failure, 0u) << "chunks of the failed send left again";
}

// Sealed files find no room on the receiver: the sender keeps at most two
// in flight to it, but files cut by the sender's restarts that its host
// never resent stay half-assembled on the receiver for 300 s, and eight
// restarts leave sixteen of them. The next file's first chunk is refused for
// the sender's quota. A sealed chunk cannot be opened a second time, so that
// send cannot arrive: the receiver reports it lost once and refuses its
// chunks (by id, before opening them), and the sender's transfer fails
// instead of reporting a file that never arrived.
class SealedPastTheSendersQuota : public SealedMediaRestarts {};

TEST_F(SealedPastTheSendersQuota, EndsInOneTrueReportOnEachSide) {
  for (int cycle = 0; cycle < 8; ++cycle) {
    // Each file's first window arrives; the restart cuts the rest off.
    for (int i = 0; i < 2; ++i) send_file(file_of(4096 * 4, uint8_t(10 * cycle + i)));
    settle();
    restart(a, kAliceStores, at_a);
    settle();
  }
  ASSERT_EQ(of_type(at_a, "media_send_failed").size(), 0u);
  ASSERT_TRUE(body::brenvikprotocol_update_retry_config(
                  **a, RetryConfig{2, 1000, 300'000, 2.0f, 604'800'000, 604'800'000, false})
                  .ok());
  const std::string file_id = send_file(file_of(4096 * 4, 99));
  for (int i = 0;
       i < 600 &&
       count_for(at_a, "media_send_failed", file_id) + count_for(at_a, "media_sent", file_id) == 0;
       ++i)
    step();
  for (int i = 0; i < 120; ++i) step();
  expect_one_true_report(file_id);
  EXPECT_EQ(count_for(at_a, "media_send_failed", file_id), 1u);
  ASSERT_EQ(count_for(at_b, "file_receive_failed", file_id), 1u);
  for (const auto& e : of_type(at_b, "file_receive_failed"))
    if (e.at("file_id") == file_id) EXPECT_EQ(e.at("reason"), "sender_quota_exceeded");
  EXPECT_TRUE(of_type(at_b, "message_decryption_failed").empty());
}

}  // namespace media_restarts_test
}  // namespace brenvik::ffi
