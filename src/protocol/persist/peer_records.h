// The stored forms of what peers announced: a received key package
// (category "peer_key_packages", sealed, key = the peer's user id):
//   {"key_package_data":[0..255,…],"local_expires_at_ms":N}
// the packages of the peer this device built Welcomes from (category
// "spent_key_packages", sealed, key = the peer's user id), oldest first:
//   {"spent":[{"sha256":"<64 hex digits>","spent_at_ms":N},…]}
// and the capability record (category "peer_capabilities", plain) whose
// codec is PeerCapabilities' own.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "protocol/key_packages/peer_key_packages.h"
#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik::persist {

std::string received_key_package_to_json(const ReceivedKeyPackage& kp);
// Both keys required, unknown keys skipped, a repeated key or trailing text
// refused.
Result<ReceivedKeyPackage, JsonError> received_key_package_from_json(ByteView bytes);

std::string spent_key_packages_to_json(std::span<const SpentKeyPackage> marks);
// "spent" required, and both keys of each mark; a digest that is not 64
// hexadecimal digits is refused; unknown keys skipped, a repeated key or
// trailing text refused. Of a longer list the newest kSpentPerPeer stay.
Result<std::vector<SpentKeyPackage>, JsonError> spent_key_packages_from_json(ByteView bytes);

}  // namespace brenvik::persist
