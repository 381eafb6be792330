// An invite whose invitee's key package is no longer in the memory table
// (a bounded cache) reads the persisted record instead: a fresh one is used
// and consumed, an expired one refuses the invite and stays for the next
// try, and no record means no key package.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "group_devices.h"
#include "mls/mls_storage.h"
#include "protocol/groups/group_mesh.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"

namespace brenvik::testing {
namespace group_invite_stored_kp_test {

constexpr int64_t kHourMs = 3'600'000;

std::unique_ptr<ProtocolCore> make_device(const Clock& clock, const std::string& user,
                                          std::shared_ptr<store::MemoryStateStore> state) {
  ProtocolConfig c = plaintext_config();
  c.local_user_id = user;
  auto core = ProtocolCore::create(std::move(c), clock).value();
  EXPECT_TRUE(
      core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), std::move(state))
          .ok());
  core->register_transport(TransportType::Internet, std::make_shared<HubTransport>());
  EXPECT_TRUE(core->start().ok());
  return core;
}

TEST(GroupInviteStoredKeyPackage, TheInviteFallsBackToTheRecordAndKeepsAnExpiredOne) {
  struct Case {
    const char* name;
    std::optional<int64_t> expires_in_ms;  // none: no record
    std::string error;                     // empty: the invite succeeds
  };
  const Case cases[] = {
      {"fresh record", kHourMs, ""},
      {"expires now", 0, "Key package for $ has expired"},
      {"expired", -1, "Key package for $ has expired"},
      {"no record", std::nullopt, "No key package available for recipient: $"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto state = std::make_shared<store::MemoryStateStore>();
    auto inviter = make_device(clock, "device0", state);
    auto invitee = make_device(clock, "device1", nullptr);
    auto group = ProtocolCoreTestAccess::groups(*inviter).create_group("trip");
    ASSERT_TRUE(group.ok()) << group.error().message();
    const std::string gid = group.value().group_id;
    const std::string who = invitee->local_user_id();
    if (c.expires_in_ms) {
      auto kp = (*ProtocolCoreTestAccess::mls_state(*invitee).manager_handle()->read())
                    ->generate_key_package(false);
      ASSERT_TRUE(kp.ok());
      ProtocolCoreTestAccess::persistence(*inviter).store_peer_key_package(
          state.get(), who,
          ReceivedKeyPackage{kp->key_package_data,
                             uint64_t(clock.wall_unix_ms() + *c.expires_in_ms)});
    }
    ASSERT_EQ(ProtocolCoreTestAccess::key_packages(*inviter).find(who), nullptr);

    // Twice: a refused invite changes nothing, so the second one meets the
    // same record and fails the same way.
    for (int attempt = 0; attempt < (c.error.empty() ? 1 : 2); ++attempt) {
      auto r = ProtocolCoreTestAccess::groups(*inviter).invite_to_group(gid, who);
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().message();
      } else {
        ASSERT_FALSE(r.ok());
        std::string want = c.error;
        want.replace(want.find('$'), 1, who);
        EXPECT_EQ(r.error().message(), want);
      }
    }
    auto info =
        (*ProtocolCoreTestAccess::mls_state(*inviter).manager_handle()->read())->group_info(gid);
    ASSERT_TRUE(info.ok() && info.value());
    EXPECT_EQ(info.value()->members.size(), c.error.empty() ? 2u : 1u);
    // Used up on success; kept when expired.
    EXPECT_EQ(state->count("peer_key_packages"), c.expires_in_ms && !c.error.empty() ? 1u : 0u);
  }
}

}  // namespace group_invite_stored_kp_test
}  // namespace brenvik::testing
