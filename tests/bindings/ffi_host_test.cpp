// The host helper (tools/ffi_host.h) against the library: a failed call
// names its InterfaceError variant, and the records it writes and reads are
// the ones the library expects, to the last byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ffi_host.h"

namespace {

using brenvik_host::CallError;
using brenvik_host::Device;

TEST(FfiHost, AFailedCallNamesItsVariantAndTheLibrarysText) {
  Device d("alice", "alice"), idle("bob", "bob");
  d.start();
  struct Case {
    const char* name;
    std::function<void()> call;
    int8_t code;
    std::string_view variant;
    std::string text;  // what the message starts with
  };
  brenvik_host::RetryConfig backwards;
  backwards.initial_delay_ms = backwards.max_delay_ms + 1;
  const std::vector<Case> cases = {
      {"a second start", [&] { d.start(); }, 1, "AlreadyStarted", "Protocol already started"},
      {"a send before start", [&] { idle.send(d, "hello"); }, 1, "NotStarted",
       "Protocol not started"},
      {"a retry record whose first delay exceeds its largest",
       [&] { d.update_retry_config(backwards); }, 1, "InvalidConfig", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "the call succeeded";
    } catch (const CallError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.variant_name(), c.variant) << e.what();
      EXPECT_EQ(e.message().rfind(c.text, 0), 0u) << e.message();
      EXPECT_NE(std::string(e.what()).find(std::string(c.variant)), std::string::npos);
    }
  }
}

TEST(FfiHost, RecordsTravelWholeBothWays) {
  Device d("alice", "alice");
  d.initialize_mls(brenvik_host::MemoryHostStorage::new_store(),
                   brenvik_host::MemoryHostStorage::new_store());
  d.start();
  EXPECT_NO_THROW(d.update_retry_config(brenvik_host::RetryConfig{}));
  const brenvik_host::KeyPackageInfo k = d.generate_key_package();
  EXPECT_EQ(k.user_id, d.id());
  EXPECT_FALSE(k.key_package_data.empty());
  EXPECT_LT(k.created_at_ms, k.expires_at_ms);
  Device stranger("bob", "bob");
  EXPECT_EQ(d.establishment_state(stranger), brenvik_host::EstablishmentState::NoKeyPackage);
  EXPECT_FALSE(d.has_pending_key_package(stranger));
  EXPECT_EQ(d.mesh_relay_stats().forwarded, 0u);
  d.shutdown();
  EXPECT_NO_THROW(d.shutdown()) << "a second shutdown finds nothing to do";
}

}  // namespace
