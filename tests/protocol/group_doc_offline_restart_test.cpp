// A group document written offline past the replication room and past a
// compaction, then a restart of the writer, clean or killed: once the
// members meet again, each of them holds the document as the writer has it
// within minutes.
//
// The room keeps the frames of the first writes only, so the members come
// back holding part of the writer's older history and must be caught up on
// the rest. Were the compacted record trimmed to the document's state at
// the compaction, the restarted writer would have lost the changes before
// it: no update could reach a member holding only some of them, the trimmed
// snapshot sent instead could not be joined to its history, and the
// members would stay at the writes the room had carried, offer after offer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core_test_support.h"
#include "group_devices.h"
#include "protocol/data/data_component.h"
#include "protocol/outbox/outbox.h"
#include "protocol_core_test_access.h"
#include "util/log.h"

namespace brenvik::testing {
namespace group_doc_offline_restart_test {

using namespace std::chrono_literals;

// Each write is this long and hardly compresses, so that the delta log
// passes its 64 KiB compaction volume a few writes after the room is full.
constexpr size_t kValueBytes = 1500;
constexpr int kWrites = 48;

ProtocolConfig data_config() {
  ProtocolConfig c = valid_protocol_config();
  c.switches.data_layer_enabled = true;
  return c;
}

datastore::DataLayer& layer(GroupDevice& d) {
  return ProtocolCoreTestAccess::data(*d.core).layer();
}

// Letters from a fixed linear congruential sequence.
std::string letters(uint32_t seed) {
  std::string out(kValueBytes, 'a');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = char('a' + (seed >> 24) % 26);
  }
  return out;
}

struct RestartKind {
  const char* name;
  bool clean;
};

TEST(GroupDocWrittenOffline, ReachesEveryMemberAfterTheWritersRestart) {
  const RestartKind kinds[] = {{"clean restart", true}, {"killed", false}};
  for (const RestartKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    ManualClock clock;
    GroupDevices devs(3, clock, data_config(), /*record_events=*/false, /*state_stores=*/true);
    std::string error;
    const std::string gid = devs.form_group("Notes", &error);
    ASSERT_FALSE(gid.empty()) << error;
    // Each member announces its data layer to the others (a key package).
    for (size_t i = 0; i < devs.size(); ++i)
      for (size_t j = 0; j < devs.size(); ++j)
        if (i != j) {
          ASSERT_TRUE(ProtocolCoreTestAccess::secure(*devs[i].core)
                          .send_key_package(devs[j].id(), false)
                          .ok());
          devs.pump();
        }
    auto step = [&](std::chrono::seconds by) {
      clock.advance(by);
      for (size_t i = 0; i < devs.size(); ++i) (void)devs[i].core->process_tick();
      devs.pump();
    };
    auto write = [&](const std::string& value) {
      ASSERT_TRUE(
          layer(devs[0]).map_set(gid, "notes", "m", "k", DataValue{DataValue::Text{value}}).ok());
      ASSERT_TRUE(layer(devs[0]).flush(gid, "notes").ok());
    };
    auto holds_writers_copy = [&](size_t d) {
      return *layer(devs[d]).doc_json(gid, "notes") == *layer(devs[0]).doc_json(gid, "notes");
    };
    write("before");
    step(5s);
    ASSERT_TRUE(holds_writers_copy(1) && holds_writers_copy(2)) << "the group does not replicate";

    devs[0].link->status_override = TransportStatus::Unavailable;
    size_t compactions = 0;
    {
      ScopedLogCapture logs(LogLevel::Debug);
      for (int w = 0; w < kWrites; ++w) {
        write(letters(uint32_t(w)));
        step(31s);
      }
      for (const auto& e : logs.entries())
        compactions += e.message.starts_with("Compacted document");
    }
    ASSERT_GT(compactions, 0u) << "the writes did not reach a compaction";
    ASSERT_EQ(ProtocolCoreTestAccess::outbox(*devs[0].core).count_of(Outbox::Room::kReplication),
              Outbox::kReplicationCapacity)
        << "every write still has its frames: no member needs catching up";

    if (kind.clean)
      devs.restart(0, /*clean=*/true, /*link_up=*/false);
    else
      devs.kill(0);
    devs[0].link->status_override = TransportStatus::Available;
    for (size_t d = 1; d < devs.size(); ++d) {
      devs[0].core->on_neighbor_discovered(devs[d].id(), TransportType::Internet);
      devs[d].core->on_neighbor_discovered(devs[0].id(), TransportType::Internet);
    }
    for (int s = 0; s < 300 && !(holds_writers_copy(1) && holds_writers_copy(2)); ++s) step(1s);
    EXPECT_NE(layer(devs[0]).doc_json(gid, "notes")->find(letters(kWrites - 1)), std::string::npos)
        << "the writer lost its last write";
    for (size_t d = 1; d < devs.size(); ++d)
      EXPECT_TRUE(holds_writers_copy(d)) << "member " << d << " stayed behind";
  }
}

}  // namespace group_doc_offline_restart_test
}  // namespace brenvik::testing
