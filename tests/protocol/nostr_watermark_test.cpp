// The Nostr receive watermark across a restart: while events arrive it is
// written in 300-second steps, so pause, stop and the release of the core
// write the live mark; a device restored over the same storage then asks
// its relays from there, not from the last step.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core_test_support.h"
#include "message_model/address.h"
#include "mls/mls_storage.h"
#include "nostr/nostr_transport.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"

namespace brenvik::testing {
namespace nostr_watermark_test {

class NostrWatermarkPersist : public CoreFixture {
 protected:
  // A core over the shared storages with a Nostr transport registered
  // before its MLS initialisation (which restores the watermark).
  std::shared_ptr<nostr::NostrTransport> make_device() {
    make_core();
    auto t = nostr::NostrTransport::create(*derive_address(Bytes(32, 0x77)),
                                           nostr::NostrEnv{&clock, {}});
    EXPECT_TRUE(t.ok());
    core->register_transport(TransportType::Nostr, *t);
    EXPECT_TRUE(core->restore_protocol_state(secure, state).ok());
    return *t;
  }
  // Accepts an event of time `at` the way the Nostr ingress does.
  void accept_event_at(int64_t at) {
    ProtocolCoreTestAccess::nostr(*core).advance_watermark(
        ProtocolCoreTestAccess::transports(*core), state.get(), at);
  }
  std::optional<int64_t> stored() const {
    auto r = state->load("nostr_watermark", "current");
    if (!r.ok() || !*r || (*r)->size() != 8) return std::nullopt;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | (**r)[size_t(i)];
    return int64_t(v);
  }

  std::shared_ptr<mls::MemoryMlsStorage> secure = std::make_shared<mls::MemoryMlsStorage>();
  std::shared_ptr<store::MemoryStateStore> state = std::make_shared<store::MemoryStateStore>();
  const int64_t first = clock.wall_unix_ms() / 1000 - 3600;
};

TEST_F(NostrWatermarkPersist, PauseStopAndReleaseWriteTheLiveMarkThatARestoreReadsBack) {
  struct Case {
    const char* name;
    std::function<void()> step;
    int64_t live;  // the mark the step leaves stored
  };
  const std::vector<Case> cases = {
      {"pause", [this] { ASSERT_TRUE(core->pause().ok()); }, first + 100},
      {"a refused pause (already paused)",
       [this] {
         ASSERT_TRUE(core->pause().ok());
         accept_event_at(first + 200);
         EXPECT_EQ(core->pause().error().message(), "Protocol not started");
       },
       first + 200},
      {"stop", [this] { ASSERT_TRUE(core->stop().ok()); }, first + 100},
      {"release of the core", [this] { core.reset(); }, first + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<store::MemoryStateStore>();
    make_device();
    start();
    accept_event_at(first);
    ASSERT_EQ(stored(), first) << "the first mark is written at once";
    accept_event_at(first + 100);
    ASSERT_EQ(stored(), first) << "less than 300 s later: not yet";
    c.step();
    const int64_t live = c.live;
    EXPECT_EQ(stored(), live);

    core.reset();
    auto again = make_device();
    EXPECT_EQ(again->receive_watermark(), live);
    EXPECT_EQ(ProtocolCoreTestAccess::nostr_receive_watermark(*core),
              (ProtocolCoreTestAccess::NostrWatermark{
                  ProtocolCoreTestAccess::NostrWatermark::Kind::At, uint64_t(live)}));
    core.reset();
  }
}

TEST_F(NostrWatermarkPersist, AMarkAlreadyWrittenIsNotWrittenAgainAndNoMarkWritesNothing) {
  make_device();
  start();
  ASSERT_TRUE(core->pause().ok());
  EXPECT_EQ(state->count("nostr_watermark"), 0u) << "no event yet: nothing to write";
  ASSERT_TRUE(core->resume().ok());
  accept_event_at(first);
  ASSERT_EQ(stored(), first);
  // The record goes behind the core's back; the live mark is the one it
  // wrote, so stop has nothing to write.
  ASSERT_TRUE(state->delete_("nostr_watermark", "current").ok());
  ASSERT_TRUE(core->stop().ok());
  EXPECT_EQ(state->count("nostr_watermark"), 0u);
}

}  // namespace nostr_watermark_test
}  // namespace brenvik::testing
