// The whole-outbox flush (its batch of 20 and the re-parking rule), the
// presence watch list the host asks relays about, and the Nostr watermark
// read, each through the core.
#include <gtest/gtest.h>

#include <string>

#include "core_test_support.h"
#include "message_model/address.h"
#include "mls/mls_storage.h"
#include "nostr/nostr_transport.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"
#include "util/log.h"

namespace brenvik {
namespace peer_flush_test {
namespace {

using namespace std::chrono_literals;
using testing::CoreFixture;

// Runs a core over fake carriers and a clock the tests move by hand, then checks what a flush
// sends, what stays queued and who stays parked. The flush and watch-list tests mostly start from
// deferred_to, which makes a carrier refuse one send so that the message waits for a retry. They
// then call the core once and read the result from the carrier's sent list, the retry queue, the
// outbox, the parks or the captured log. The watermark test sends nothing and only changes which
// transports are registered.
class PeerFlushTest : public CoreFixture {
 protected:
  // A message to `peer` that `carrier` refused, now in the outbox and the
  // retry queue.
  MessageId deferred_to(testing::FakeTransport& carrier, const std::string& peer) {
    // The refusal covers this one send. It is lifted straight after, so the same carrier accepts
    // what a later flush hands it.
    carrier.refuse = TransportError::send_failed("out of range");
    auto id = core->send_message(peer, "hi", SendOptions{});
    carrier.refuse.reset();
    // A refused carrier does not fail the send: the caller still gets an id, because the message
    // is kept for a retry.
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
    return id.ok() ? id.value() : MessageId{};
  }
  static size_t lines_with(const ScopedLogCapture& logs, std::string_view text) {
    size_t n = 0;
    // Adds 0 or 1 per log entry, so an entry holding the text twice still counts once.
    for (const auto& e : logs.entries()) n += e.message.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(PeerFlushTest, TwentyAreSentAtOnceAndTheRestAreRescheduled) {
  make_core();
  auto ble = add_transport(TransportType::Ble);
  start();
  // Five more than one batch holds, so a single flush shows both outcomes: 20 sent and 25 - 20 = 5
  // left in the retry queue.
  for (int i = 0; i < 25; ++i) (void)deferred_to(*ble, "bob");
  ASSERT_EQ(core->retry_queue_length(), 25u);
  ble->sent.clear();

  ScopedLogCapture logs(LogLevel::Debug);
  core->flush_outbox();
  EXPECT_EQ(ble->sent.size(), 20u);
  EXPECT_EQ(core->retry_queue_length(), 5u);
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).entries().size(), 25u)
      << "nothing leaves the outbox";
  // The count is what this flush sent, the total what was waiting before it.
  EXPECT_EQ(lines_with(logs, "Flushing all outbox messages count=20 total=25"), 1u);

  // The 20 sent now wait for their acknowledgement; a second flush takes
  // only the five rescheduled ones.
  ble->sent.clear();
  // The clock has not moved since the first flush, so the five are ready for another flush at
  // once, without waiting out a delay.
  core->flush_outbox();
  EXPECT_EQ(ble->sent.size(), 5u);
  EXPECT_EQ(core->retry_queue_length(), 0u);
}

TEST_F(PeerFlushTest, AParkedRecipientStaysParkedUnlessARelayTookItsMessage) {
  // (carrier that takes the parked message, parked afterwards)
  const std::pair<TransportType, bool> cases[] = {{TransportType::Ble, true},
                                                  {TransportType::Internet, false}};
  for (const auto& [type, stays_parked] : cases) {
    SCOPED_TRACE(transport_type_name(type));
    make_core();
    auto carrier = add_transport(type);
    start();
    const MessageId parked = deferred_to(*carrier, "bob");
    ProtocolCoreTestAccess::park_unreachable_dm(*core, parked, "bob", 1, false);
    // Parking the same message again raises bob's count to 2, which lets the check below tell a
    // kept count from one that restarted at 1.
    ProtocolCoreTestAccess::park_unreachable_dm(*core, parked, "bob", 1, false);
    ASSERT_EQ(ProtocolCoreTestAccess::outbox(*core).parks().at("bob"), 2u);
    carrier->sent.clear();

    core->flush_outbox();
    // Must stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(carrier->sent.size(), 1u);
    EXPECT_EQ(carrier->sent[0].id, parked);
    EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).has_park("bob"), stays_parked);
    if (stays_parked) {
      EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).parks().at("bob"), 2u) << "its old count";
    }
  }
}

TEST_F(PeerFlushTest, AnEmptyFlushLogsNothingAndUnparksEveryone) {
  make_core();
  auto ble = add_transport(TransportType::Ble);
  start();
  // The id is random and belongs to no message in the outbox, so the flush finds nothing to send
  // and must still clear erin's park.
  ProtocolCoreTestAccess::park_unreachable_dm(*core, MessageId{Uuid::random_v4().bytes}, "erin", 0,
                                              true);
  ScopedLogCapture logs(LogLevel::Debug);
  core->flush_outbox();
  EXPECT_EQ(lines_with(logs, "Flushing all outbox messages"), 0u);
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).parks().empty());
}

TEST_F(PeerFlushTest, TheWatchListPutsRecentWelcomePeersFirstAndListsEachPeerOnce) {
  make_core();
  auto ble = add_transport(TransportType::Ble);
  ASSERT_TRUE(core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(),
                                           std::make_shared<store::MemoryStateStore>())
                  .ok());
  start();
  Message welcome;
  ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*core)
                  .create_welcome_lifecycle("old", "g-old", welcome, "test")
                  .ok());
  clock.advance(24h * 14);
  ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*core)
                  .create_welcome_lifecycle("fresh", "g-new", welcome, "test")
                  .ok());
  clock.advance(24h);  // "old" is 15 days old, "fresh" one day

  (void)deferred_to(*ble, "fresh");  // in both parts: listed once, first
  (void)deferred_to(*ble, "dave");
  // The carrier accepts again here, so erin's message sits in the outbox awaiting its
  // acknowledgement. Being in the outbox is therefore not enough to be listed.
  auto erin = core->send_message("erin", "hi", SendOptions{});
  ASSERT_TRUE(erin.ok());
  ASSERT_TRUE(ProtocolCoreTestAccess::ack_manager(*core).is_pending(*erin))
      << "in flight: erin is not listed";
  ASSERT_TRUE(ProtocolCoreTestAccess::outbox(*core).entries().contains(*erin));

  const std::vector<std::string> list = core->presence_watchlist();
  // The comparison is ordered and complete: "old" is absent although it had a welcome, and "fresh"
  // precedes "dave".
  EXPECT_EQ(list, (std::vector<std::string>{"fresh", "dave"}));
}

TEST_F(PeerFlushTest, TheNostrWatermarkTellsAMissingTransportFromAMissingMark) {
  using Kind = ProtocolCoreTestAccess::NostrWatermark::Kind;
  make_core();
  add_transport(TransportType::Ble);
  add_transport(TransportType::Internet);
  EXPECT_EQ(ProtocolCoreTestAccess::nostr_receive_watermark(*core).kind, Kind::NoTransport);
  // A host's own carrier under the Nostr type is not a Nostr transport.
  add_transport(TransportType::Nostr);
  EXPECT_EQ(ProtocolCoreTestAccess::nostr_receive_watermark(*core).kind, Kind::NoTransport);

  auto nostr =
      nostr::NostrTransport::create(*derive_address(Bytes(32, 0x77)), nostr::NostrEnv{&clock, {}});
  ASSERT_TRUE(nostr.ok());
  // Registered under the type the fake carrier already holds. The answer changes from NoTransport
  // to NoWatermark, so the lookup now finds this one.
  core->register_transport(TransportType::Nostr, *nostr);
  EXPECT_EQ(ProtocolCoreTestAccess::nostr_receive_watermark(*core).kind, Kind::NoWatermark);
  // Milliseconds become whole seconds, less one minute: a clock at 1,000,000 ms would give 1000 -
  // 60 = 940.
  const int64_t at = clock.wall_unix_ms() / 1000 - 60;
  ASSERT_TRUE((*nostr)->advance_receive_watermark(at));
  EXPECT_EQ(ProtocolCoreTestAccess::nostr_receive_watermark(*core),
            (ProtocolCoreTestAccess::NostrWatermark{Kind::At, uint64_t(at)}));
}

}  // namespace
}  // namespace peer_flush_test
}  // namespace brenvik
