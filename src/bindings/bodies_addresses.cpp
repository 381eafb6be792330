// Bodies of the address-declaration methods of BrenvikProtocol: the relay's
// and the gateway's reports of the address a connection is bound to (never
// fail: they take `inner` recovering) and the signed gateway proof (takes
// `inner` failing, then the manager's read lock for the signature).
#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"

namespace brenvik::ffi::body {

void brenvikprotocol_internet_address_declared(BrenvikProtocol& self, std::string address) {
  auto g = self.lock_inner_or_recover();
  (*g)->internet_address_declared(address);
}

void brenvikprotocol_internet_address_declaration_refused(BrenvikProtocol& self,
                                                          std::string reason) {
  auto g = self.lock_inner_or_recover();
  (*g)->internet_address_declaration_refused(reason);
}

void brenvikprotocol_reticulum_address_declared(BrenvikProtocol& self, std::string address) {
  auto g = self.lock_inner_or_recover();
  (*g)->reticulum_address_declared(address);
}

void brenvikprotocol_reticulum_address_declaration_refused(BrenvikProtocol& self,
                                                           std::string reason) {
  auto g = self.lock_inner_or_recover();
  (*g)->reticulum_address_declaration_refused(reason);
}

Result<GatewayAddressDeclaration, InterfaceError> brenvikprotocol_gateway_address_declaration(
    BrenvikProtocol& self, Bytes challenge) {
  BRENVIK_TRY(auto g, self.lock_inner());
  BRENVIK_TRY(GatewayAddressProof proof,
              to_interface_result((*g)->gateway_address_declaration(challenge)));
  return GatewayAddressDeclaration{std::move(proof.address), std::move(proof.public_key),
                                   std::move(proof.signature)};
}

}  // namespace brenvik::ffi::body
