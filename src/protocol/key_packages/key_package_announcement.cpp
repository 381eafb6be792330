/*
 * Fills the payload that announces this device's key package from the bundle, the clock and the
 * feature switches. A switch that is off leaves its version list at the payload's default, so the
 * feature is not added to the announcement.
 */
#include "protocol/key_packages/key_package_announcement.h"

#include <algorithm>

namespace brenvik {

KeyPackagePayload key_package_announcement(const std::string& local_user_id,
                                           const FeatureSwitches& switches, uint64_t now_ms,
                                           std::optional<std::string> nostr_pubkey,
                                           const mls::KeyPackageBundle& bundle,
                                           bool session_reset) {
  KeyPackagePayload p;
  p.user_id = local_user_id;
  p.key_package_data = bundle.key_package_data;
  // Lifetime and timestamp use the same now_ms, so both describe one moment.
  p.remaining_lifetime_ms = bundle.remaining_lifetime_ms(now_ms);
  p.timestamp_ms = now_ms;
  p.session_reset = session_reset;
  if (switches.compact_wire_enabled) p.wire_versions = {1};
  if (switches.sealed_envelope_enabled) p.env_versions = {1};
  if (switches.rich_payloads_enabled) p.rich_versions = {1};
  if (switches.data_layer_enabled) p.data_versions = {1, 2, 3, 4, 5, 6, 7};
  // Control versions depend on no switch.
  p.ctrl_versions = {2};
  p.nostr_pubkey = std::move(nostr_pubkey);
  return p;
}

}  // namespace brenvik
