// What the internet relay and the Reticulum gateway report about the address
// a connection is attributed to, and the signed proof the gateway asks for.
//
// The bindings themselves live with the host's transport code; this
// component only checks each report against what the node is, logs it and
// raises a SecurityWarning when something is wrong. Its only state is the
// two instants that keep a misbehaving gateway from flooding the host with
// events: at most one binding event and one refusal event per 300 s
// (monotonic clock). The relay's reports are never limited. Log lines are
// written every time; only the events are limited.
//
// Every operation runs under the facade's `inner` lock (the core's caller).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/common/protocol_error.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/mls_state/mls_state.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

// The signed proof for one gateway challenge.
struct GatewayAddressProof {
  std::string address;  // the local address
  Bytes public_key;     // the MLS identity's Ed25519 public key (32 bytes)
  Bytes signature;      // Ed25519 over gateway_address_payload(address, challenge)
};

class AddressDeclarations {
 public:
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::security";
  static constexpr std::chrono::seconds kGatewayEventInterval{300};
  // The gateway's texts are cut to this many Unicode scalar values.
  static constexpr size_t kGatewayTextLimit = 256;
  static constexpr size_t kChallengeBytes = 32;

  // REQUIRES: every argument outlives this component (the core owns them
  // all). Warnings leave through `events` at once, whatever the lifecycle.
  AddressDeclarations(const std::string& local_user_id, const Clock& clock, const MlsState& mls,
                      EventEmitter& events)
      : local_user_id_(local_user_id), clock_(clock), mls_(mls), events_(events) {}
  AddressDeclarations(const AddressDeclarations&) = delete;
  AddressDeclarations& operator=(const AddressDeclarations&) = delete;

  // The relay bound the connection to `declared`: INFO when it is our
  // address and the identity is established, otherwise a WARN and
  // RELAY_ADDRESS_BINDING_MISMATCH with peer = `declared` (used whole).
  void internet_declared(std::string_view declared);
  // The relay refused our declaration: WARN and
  // RELAY_ADDRESS_DECLARATION_REFUSED with peer = the local address.
  void internet_refused(std::string_view reason);
  // As internet_declared for the gateway, over the first 256 characters of
  // `declared`; GATEWAY_ADDRESS_BINDING_MISMATCH at most once per 300 s. A
  // report of our own address neither consults nor stamps the allowance.
  void reticulum_declared(std::string_view declared);
  // WARN with the reason cut to 256 characters;
  // GATEWAY_ADDRESS_DECLARATION_REFUSED at most once per 300 s.
  void reticulum_refused(std::string_view reason);
  // The gateway connection came back (possibly to another gateway): its
  // first binding and refusal answers are reported at once.
  void gateway_reconnected() {
    relay_binding_event_at_.reset();
    relay_refusal_event_at_.reset();
  }

  // Signs the gateway proof for `challenge`. Refuses, in this order: a
  // challenge that is not 32 bytes (InvalidInput, before MLS is touched),
  // no established identity or no manager (MlsNotInitialized), a poisoned
  // manager lock, a failed key read, payload or signature (Internal, whose
  // code is transport_send_failed). Stores nothing.
  Result<GatewayAddressProof, ProtocolError> gateway_declaration(ByteView challenge) const;

  // The longest prefix of `text` holding at most `limit` Unicode scalar
  // values (bytes that are not continuation bytes count as starts, so
  // invalid input is cut without crashing).
  static std::string_view first_chars(std::string_view text, size_t limit);

 private:
  // Whether an event may go out now; stamps `slot` when it may.
  static bool allow_event(std::optional<MonoTime>& slot, MonoTime now);
  void warn_host(std::string_view peer, SecurityWarningReason reason, std::string_view detail);
  // The report names this device's address and its identity is established.
  bool ours(std::string_view declared) const;

  const std::string& local_user_id_;
  const Clock& clock_;
  const MlsState& mls_;
  EventEmitter& events_;

  std::optional<MonoTime> relay_binding_event_at_;
  std::optional<MonoTime> relay_refusal_event_at_;
};

}  // namespace brenvik
