// The quarantine keys blobs by the changes they carry: the same change sent
// again in other bytes (another framing, a delta from another version) is
// still refused, and other changes are not.
#include <gtest/gtest.h>

#include "datastore/change_key.h"
#include "kesu/doc/kesu_doc.h"

namespace change_key_test {

using namespace brenvik;
using namespace brenvik::datastore;

TEST(ChangeIdentityKey, SameChangesInOtherBytesShareTheKey) {
  kesu::KesuDoc doc(kesu::DocOptions{kesu::PeerID(77)});
  auto text = doc.get_text("t");
  ASSERT_TRUE(text.insert(0, "abc").ok());
  doc.commit(kesu::CommitOptions{"", std::string("one"), std::nullopt});
  const kesu::VersionVector after_first = doc.oplog_vv();
  ASSERT_TRUE(text.insert(3, "d").ok());
  doc.commit(kesu::CommitOptions{"", std::string("two"), std::nullopt});

  auto all = doc.export_updates();
  auto first = doc.export_updates_range(kesu::VersionVector(), after_first);
  auto second = doc.export_updates(after_first);
  ASSERT_TRUE(all.ok() && first.ok() && second.ok());
  auto k_all = change_identity_key(*all);
  auto k_first = change_identity_key(*first);
  auto k_second = change_identity_key(*second);
  ASSERT_TRUE(k_all && k_first && k_second);
  EXPECT_EQ(*k_all, "ids:77.0-4");
  EXPECT_EQ(*k_first, "ids:77.0-3");
  EXPECT_EQ(*k_second, "ids:77.3-4");

  struct Case {
    std::string quarantined, incoming;
    bool refused;
  };
  for (const Case& c : {Case{*k_first, *k_all, true}, Case{*k_all, *k_second, true},
                        Case{*k_first, *k_second, false}, Case{"ids:78.0-9", *k_all, false},
                        Case{"0123abcd", *k_all, false}, Case{"0123abcd", "0123abcd", true},
                        Case{"ids:77.x-1", *k_all, false}}) {
    SyncRecord r;
    r.quarantined.push_back(c.quarantined);
    EXPECT_EQ(quarantine_refuses(r, c.incoming), c.refused) << c.quarantined << " / " << c.incoming;
  }

  // Snapshots and unreadable blobs keep their byte fingerprint.
  auto snap = doc.export_snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_FALSE(change_identity_key(*snap).has_value());
  Bytes broken = *all;
  broken.back() ^= 0x5A;
  EXPECT_FALSE(change_identity_key(broken).has_value());
  EXPECT_FALSE(change_identity_key(Bytes{1, 2, 3}).has_value());
  // The spans read once per inbound blob: none of a snapshot, and nothing at
  // all of bytes whose framing or checksum does not read.
  EXPECT_EQ(read_change_spans(*snap), std::vector<ChangeSpan>{});
  EXPECT_FALSE(read_change_spans(broken).has_value());
  EXPECT_EQ(read_change_spans(*second), (std::vector<ChangeSpan>{{77, 3, 4}}));
}

TEST(ChangeIdentityKey, OneSpanPerPeerWithEveryDigitOfItsId) {
  constexpr kesu::PeerID kWide = 18446744073709551614u;  // the widest id a peer may take
  kesu::KesuDoc wide(kesu::DocOptions{kWide});
  ASSERT_TRUE(wide.get_text("t").insert(0, "ab").ok());
  wide.commit();
  kesu::KesuDoc narrow(kesu::DocOptions{kesu::PeerID(5)});
  ASSERT_TRUE(narrow.import(*wide.export_updates()).ok());
  ASSERT_TRUE(narrow.get_text("t").insert(2, "c").ok());
  narrow.commit();
  auto all = narrow.export_updates();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(change_identity_key(*all), "ids:5.0-1,18446744073709551614.0-2");
}

}  // namespace change_key_test
