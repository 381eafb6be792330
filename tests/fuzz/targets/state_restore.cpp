// The protocol-state restore of MLS initialisation over damaged records.
// A first core initialises over a secure and a protocol-state storage and
// a blocked user "keeper" is stored; then the input writes records, each a
// control byte (low five bits: the category by code; bit 7: the bytes go to
// the storage as they are instead of through the record store, which seals
// them where the category is sealed), its key and its body (u16 lengths).
// A second core initialises over the same storages: whatever the records
// hold, the restore neither crashes nor fails, keeps the identity, and
// keeps every record the input did not overwrite (the keeper stays blocked).
#include <set>

#include "fuzz_input.h"
#include "fuzz_support.h"
#include "fuzz_target.h"
#include "protocol/core/protocol_core.h"
#include "protocol/persist/state_category.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"

namespace state_restore_fuzz {

using namespace brenvik;
namespace category = persist::category;

constexpr const char* kKeeper = "keeper";

ProtocolConfig config() {
  ProtocolConfig c;
  c.app_id = "com.example.fuzz";
  c.local_user_id = "fuzz-user";
  c.initial_ttl = 8;
  c.transports.ble = true;
  c.encryption.enabled = true;
  c.encryption.pending_queue.max_pending_per_peer = 32;
  c.encryption.pending_queue.max_pending_global = 256;
  c.encryption.pending_queue.pending_ttl_ms = 60'000;
  c.group.max_group_members = 64;
  return c;
}

std::unique_ptr<ProtocolCore> core_over(const std::shared_ptr<mls::MemoryMlsStorage>& secure,
                                        const std::shared_ptr<store::MemoryStateStore>& state) {
  auto core = ProtocolCore::create(config(), fuzz::mls_clock());
  fuzz::fuzz_check(core.ok(), "the fixed configuration builds a core");
  auto restored = (*core)->restore_protocol_state(secure, state);
  fuzz::fuzz_check(restored.ok(), "the restore succeeds over damaged records");
  return std::move(core).value();
}

BRENVIK_FUZZ_TARGET(state_restore) {
  fuzz::use_deterministic_random(61);
  auto secure = std::make_shared<mls::MemoryMlsStorage>();
  auto state = std::make_shared<store::MemoryStateStore>();
  std::string identity;
  {
    auto first = core_over(secure, state);
    identity = first->local_user_id();
    (void)state->store(category::kBlockedUsers, kKeeper, ByteView{});
    fuzz::InputReader in(input);
    for (int n = 0; n < 64 && !in.empty(); ++n) {
      const uint8_t ctl = in.u8();
      const std::string_view cat =
          persist::state_category_names()[(ctl & 0x1f) % persist::state_category_names().size()];
      const std::string key(as_chars(in.chunk()));
      const ByteView body = in.chunk();
      if (cat == category::kBlockedUsers && key == kKeeper) {
        // The keeper is what must survive; the input damages the rest.
        continue;
      }
      if (ctl & 0x80)
        (void)state->store(cat, key, body);
      else
        (void)ProtocolCoreTestAccess::persistence(*first).records().store(*state, cat, key, body);
    }
    (void)first->stop();
  }
  auto second = core_over(secure, state);
  fuzz::fuzz_check(second->local_user_id() == identity, "the identity survives the restore");
  fuzz::fuzz_check(second->is_user_blocked(kKeeper), "a record the input left alone survives");
  (void)second->stop();
}

}  // namespace state_restore_fuzz
