// Bodies of the custody methods of BrenvikProtocol. Both go on when `inner`
// is poisoned: dropping what is held for others, and reading the counters,
// must work whatever state the core was left in.
#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"

namespace brenvik::ffi::body {

Result<void, InterfaceError> brenvikprotocol_erase_custody(BrenvikProtocol& self) {
  auto g = self.lock_inner_or_recover();
  if (auto r = (*g)->erase_custody(); !r.ok()) return Err(to_interface_error(r.error()));
  return {};
}

// The interface keeps its own field names; the fourth and fifth fields
// carry the hand-off counters.
CustodyStats brenvikprotocol_get_custody_stats(BrenvikProtocol& self) {
  auto g = self.lock_inner_or_recover();
  const CustodyStatsSnapshot s = (*g)->custody_stats();
  const CustodyCounters& c = s.counters;
  return CustodyStats{s.held_entries,
                      s.held_bytes,
                      c.accepted,
                      c.handed_off,
                      c.hand_off_failed,
                      c.expired,
                      c.duplicates_absorbed,
                      c.evicted,
                      c.receipts_sent,
                      c.receipts_not_sent,
                      c.receipts_recorded,
                      c.receipts_refused,
                      c.refused_disabled,
                      c.refused_no_request,
                      c.refused_unknown_class,
                      c.refused_not_sealed,
                      c.refused_unproven_peer,
                      c.refused_not_depositor,
                      c.refused_stranger,
                      c.refused_depositor_full,
                      c.refused_store_full,
                      c.refused_battery};
}

}  // namespace brenvik::ffi::body
