// Bodies of the MeshServices exports: each runs on the core of the protocol
// object it was built from, under that object's `inner`. Registration checks
// the service id first, without the lock, so a refusal never waits on it.
#include <array>

#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/objects.h"
#include "message_model/errors.h"
#include "message_model/message_id.h"
#include "protocol/core/protocol_core.h"
#include "util/utf8.h"

namespace brenvik::ffi::body {

namespace {

constexpr size_t kMaxServiceIdBytes = 256;

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when every character is White_Space. Text that is not UTF-8 is not
// whitespace (the host's strings reach here unchecked).
bool whitespace_only(std::string_view s) {
  if (!is_valid_utf8(s)) return false;
  for (size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b0 : char32_t(b0 & (0x7F >> len));
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_white_space(c)) return false;
    i += len;
  }
  return true;
}

// The four rules on a service id, in order; the first failure wins.
std::optional<std::string> service_id_refusal(std::string_view id) {
  if (id.empty()) return "service ID cannot be empty";
  if (whitespace_only(id)) return "service ID cannot be whitespace-only";
  if (id.size() > kMaxServiceIdBytes)
    return "service ID exceeds maximum length of " + std::to_string(kMaxServiceIdBytes);
  if (id.starts_with("__"))
    return "service ID cannot start with '__' (reserved for protocol internals)";
  return std::nullopt;
}

}  // namespace

Result<void, InterfaceError> meshservices_register_service(
    MeshServices& self, std::string service_id, std::string version,
    std::map<std::string, std::string> capabilities) {
  if (auto refusal = service_id_refusal(service_id))
    return Err(
        InterfaceError::with_message(InterfaceError::Kind::InvalidConfig,
                                     CoreError::invalid_service_id(std::move(*refusal)).message()));
  BRENVIK_TRY(auto g, self.protocol_ref()->lock_inner());
  (*g)->register_service(
      services::ServiceInfo{std::move(service_id), std::move(version), std::move(capabilities)});
  return {};
}

Result<bool, InterfaceError> meshservices_unregister_service(MeshServices& self,
                                                             std::string service_id) {
  BRENVIK_TRY(auto g, self.protocol_ref()->lock_inner());
  return (*g)->unregister_service(service_id);
}

Result<std::string, InterfaceError> meshservices_discover_services(
    MeshServices& self, std::optional<std::string> service_id) {
  BRENVIK_TRY(auto g, self.protocol_ref()->lock_inner());
  auto r = (*g)->discover_services(service_id);
  if (!r.ok()) return Err(to_interface_error(r.error()));
  return std::move(r).value();
}

Result<std::string, InterfaceError> meshservices_send_service_request(MeshServices& self,
                                                                      std::string peer,
                                                                      std::string service_id,
                                                                      std::string method,
                                                                      std::string body) {
  BRENVIK_TRY(auto g, self.protocol_ref()->lock_inner());
  auto r = (*g)->send_service_request(peer, service_id, method, body);
  if (!r.ok()) return Err(map_send_error(r.error()));
  return std::move(r).value();
}

Result<std::string, InterfaceError> meshservices_respond_to_service_request(
    MeshServices& self, std::string request_id, std::string peer, std::string service_id,
    std::string status, std::string body) {
  BRENVIK_TRY(auto g, self.protocol_ref()->lock_inner());
  auto r = (*g)->respond_to_service_request(request_id, peer, service_id, status, body);
  if (!r.ok()) return Err(map_send_error(r.error()));
  return display_message_id(r.value());
}

}  // namespace brenvik::ffi::body
