// A container of a kind this build does not know is kept in the history and
// carried in updates, but its state cannot be encoded: every export that
// writes container states refuses a document in which one is alive.
#include <gtest/gtest.h>

#include <memory>

#include "kesu/change_store/block_encode.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"

namespace kesu {
namespace export_unknown_container_test {

// Peer 5's one change: a write into the root container "f" of an unknown
// kind, as a newer peer would send it.
Bytes unknown_kind_update() {
  SharedArena arena;
  const ContainerID future = ContainerID::root("f", ContainerType::unknown(0x21));
  auto u = std::make_shared<UnknownOp>();
  u->prop = 3;
  u->kind_byte = uint8_t(ValueKind::I64);
  u->value.kind = ValueKind::I64;
  u->value.i64 = -77;
  Change c;
  c.id = ID{5, 0};
  c.ops.push_back(
      Op{0, arena.register_container(future), std::shared_ptr<const UnknownOp>(std::move(u))});
  auto blob = write_export_blob(EncodeMode::FastUpdates, 0, [&](Bytes& out) {
    write_updates_block(out, encode_change_block({c}, arena));
    return KesuResult<void>();
  });
  return std::move(blob).value();
}

TEST(KesuExport, StateExportsRefuseAnAliveContainerOfUnknownKind) {
  KesuDoc d(DocOptions{PeerID(9)});
  ASSERT_TRUE(d.get_text("t").insert(0, "known").ok());
  d.commit();
  auto r = d.import(unknown_kind_update());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Frontiers at = d.oplog_frontiers();
  const struct {
    const char* name;
    ExportMode mode;
  } cases[] = {
      {"shallow snapshot", ExportMode::shallow_snapshot(at)},
      {"state only", ExportMode::state_only(at)},
      {"snapshot at", ExportMode::snapshot_at(at)},
  };
  for (const auto& c : cases) {
    auto e = d.export_blob(c.mode);
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error().kind(), KesuEncodeErrorKind::UnknownContainer) << c.name;
    EXPECT_EQ(e.error().message(),
              "Cannot export shallow snapshot with unknown container type. Please upgrade the "
              "Kesu version.")
        << c.name;
  }
  // The history still travels: a peer that knows the kind gets it whole.
  auto updates = d.export_updates();
  ASSERT_TRUE(updates.ok());
  KesuDoc copy(DocOptions{PeerID(10)});
  ASSERT_TRUE(copy.import(*updates).ok());
  EXPECT_EQ(copy.oplog_vv(), d.oplog_vv());
}

}  // namespace export_unknown_container_test
}  // namespace kesu
