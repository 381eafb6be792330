/*
 * Judges what the internet relay and the Reticulum gateway report about a connection's address,
 * and signs the proof that answers a gateway challenge. A reported binding is compared by ours()
 * with the local address and the MLS identity state; a match ends in an Info line, while a
 * mismatch or a refusal ends in a Warn line and an event from warn_host. Gateway reports also pass
 * through first_chars and allow_event, whose two stamps are the only members changed here.
 * gateway_declaration takes a separate path: it locks the MLS manager, reads its public key and
 * signs the payload, leaving those stamps alone.
 */
#include "protocol/addresses/address_declarations.h"

#include "mls/mls_manager.h"
#include "protocol/mls_state/mls_call.h"
#include "sealed/canonical_payload.h"
#include "util/log.h"

namespace brenvik {

namespace {

// The text a poisoned lock reports, as the facade's locks do.
constexpr std::string_view kPoisonedLockError = "poisoned lock: another task failed inside";

// The two mismatch texts are for a node whose identity is established; the two never-declared
// texts are for one without an identity. Both share one reason code per carrier, so the detail is
// what tells the host the cases apart.
constexpr std::string_view kRelayMismatchDetail =
    "relay bound this connection to an address that is not this device's: its frames are "
    "attributed to an identity we cannot prove, so receivers will reject our security-gated "
    "control traffic";
constexpr std::string_view kRelayNeverDeclaredDetail =
    "relay bound this connection to an address while this device has no established identity "
    "to declare: no declaration was sent from here";
constexpr std::string_view kRelayRefusedDetail =
    "relay refused this connection's address declaration: frames stay attributed by account "
    "name, so new encrypted sessions cannot be established over the relay until a later "
    "connection declares successfully";
constexpr std::string_view kGatewayMismatchDetail =
    "gateway bound this connection to an address that is not this device's: it will attribute "
    "our frames to an identity we cannot prove, and answer presence about an address we do not "
    "hold";
constexpr std::string_view kGatewayNeverDeclaredDetail =
    "gateway bound this connection to an address while this device has no established identity "
    "to declare: no declaration was sent from here";
constexpr std::string_view kGatewayRefusedDetail =
    "gateway refused this connection's address declaration: the session can be told verdicts "
    "but is never a recipient, so the carrier is not offered for sending until a later "
    "connection declares successfully";

}  // namespace

// Copies both views into the event, so the event does not depend on the caller's buffers.
void AddressDeclarations::warn_host(std::string_view peer, SecurityWarningReason reason,
                                    std::string_view detail) {
  events_.emit(
      ProtocolEvent(event::SecurityWarning{std::string(peer), reason, std::string(detail)}));
}

// Without an established identity this is false even when the text equals the local address, which
// leads the callers to their never-declared warning. The comparison is byte for byte, so a
// difference in letter case counts as a mismatch.
bool AddressDeclarations::ours(std::string_view declared) const {
  return mls_.identity_established() && declared == local_user_id_;
}

// Counts the bytes that start a character and cuts just before the start that would exceed the
// limit, so a valid multi-byte character is not split. With limit 2, the bytes 61 C3 A9 62 give
// starts at index 0 and 1, A9 is skipped as a continuation byte, and index 3 ends the loop with
// the first three bytes. The result is a view into `text`, not a copy.
std::string_view AddressDeclarations::first_chars(std::string_view text, size_t limit) {
  size_t starts = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (starts == limit) return text.substr(0, i);
    ++starts;
  }
  return text;
}

// An empty slot allows the event at once. After a stamp at 0 s, a call at 299 s is refused and
// leaves the stamp alone, so a call at 300 s passes: refused calls do not lengthen the wait.
bool AddressDeclarations::allow_event(std::optional<MonoTime>& slot, MonoTime now) {
  if (slot && now - *slot < kGatewayEventInterval) return false;
  slot = now;
  return true;
}

void AddressDeclarations::internet_declared(std::string_view declared) {
  if (ours(declared)) {
    BRENVIK_LOG(LogLevel::Info, kLogTarget,
                {"message",
                 "Relay bound this connection to our address; frames are attributed by "
                 "address"},
                {"address", declared});
    return;
  }
  if (mls_.identity_established()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Relay acknowledged an address that is not ours"},
                {"declared", declared}, {"local", local_user_id_});
    warn_host(declared, SecurityWarningReason::RelayAddressBindingMismatch, kRelayMismatchDetail);
    return;
  }
  BRENVIK_LOG(LogLevel::Warn, kLogTarget,
              {"message", "Relay acknowledged an address declaration this node never made"},
              {"declared", declared});
  warn_host(declared, SecurityWarningReason::RelayAddressBindingMismatch,
            kRelayNeverDeclaredDetail);
}

void AddressDeclarations::internet_refused(std::string_view reason) {
  BRENVIK_LOG(LogLevel::Warn, kLogTarget,
              {"message", "Relay refused our address declaration; staying in account-name space"},
              {"reason", reason});
  warn_host(local_user_id_, SecurityWarningReason::RelayAddressDeclarationRefused,
            kRelayRefusedDetail);
}

void AddressDeclarations::reticulum_declared(std::string_view whole) {
  // Cut first, so that neither the log lines nor the events below carry gateway text beyond the
  // limit.
  const std::string_view declared = first_chars(whole, kGatewayTextLimit);
  if (ours(declared)) {
    BRENVIK_LOG(LogLevel::Info, kLogTarget,
                {"message", "Gateway bound this connection to our address"}, {"address", declared});
    return;
  }
  // Asked once, ahead of the identity test, because both warnings below share this slot: a
  // mismatch event at 0 s also holds back a never-declared event at 100 s.
  const bool allowed = allow_event(relay_binding_event_at_, clock_.monotonic());
  if (mls_.identity_established()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Gateway acknowledged an address that is not ours"},
                {"declared", declared}, {"local", local_user_id_});
    if (allowed)
      warn_host(declared, SecurityWarningReason::GatewayAddressBindingMismatch,
                kGatewayMismatchDetail);
    return;
  }
  BRENVIK_LOG(LogLevel::Warn, kLogTarget,
              {"message", "Gateway acknowledged an address declaration this node never made"},
              {"declared", declared});
  if (allowed)
    warn_host(declared, SecurityWarningReason::GatewayAddressBindingMismatch,
              kGatewayNeverDeclaredDetail);
}

void AddressDeclarations::reticulum_refused(std::string_view reason) {
  BRENVIK_LOG(LogLevel::Warn, kLogTarget,
              {"message", "Gateway refused our address declaration; the carrier stays unavailable"},
              {"reason", first_chars(reason, kGatewayTextLimit)});
  // Refusals have their own slot, so a recent binding event does not hold back the first refusal
  // event.
  if (allow_event(relay_refusal_event_at_, clock_.monotonic()))
    warn_host(local_user_id_, SecurityWarningReason::GatewayAddressDeclarationRefused,
              kGatewayRefusedDetail);
}

Result<GatewayAddressProof, ProtocolError> AddressDeclarations::gateway_declaration(
    ByteView challenge) const {
  if (challenge.size() != kChallengeBytes)
    return Err(ProtocolError::invalid_input("gateway challenge must be " +
                                            std::to_string(kChallengeBytes) + " bytes, got " +
                                            std::to_string(challenge.size())));
  if (!mls_.identity_established() || !mls_.manager_handle())
    return Err(ProtocolError::mls_not_initialized());
  // A manager that went away after the identity was established reads as a
  // poisoned lock, as it does everywhere the facade holds one.
  auto lease = lock_mls_manager(mls_);
  if (!lease.ok()) {
    switch (lease.error()) {
      case MlsAccessError::Absent:
      case MlsAccessError::Poisoned:
        return Err(
            ProtocolError::internal("MLS lock poisoned: " + std::string(kPoisonedLockError)));
    }
  }
  // The reference is good only while `lease` lives. The lease is held until the function returns,
  // so the key and the signature come from the same manager under one hold of the lock.
  const mls::MlsManager& manager = **lease;
  auto public_key = manager.identity_public_key();
  if (!public_key.ok())
    return Err(ProtocolError::internal("failed to get identity public key: " +
                                       public_key.error().message()));
  const std::string& address = local_user_id_;
  // Built from the same `address` that the result carries, so the signed address and the reported
  // one cannot differ.
  auto payload = gateway_address_payload(address, challenge);
  if (!payload.ok())
    return Err(
        ProtocolError::internal("failed to build the gateway proof: " + payload.error().message()));
  auto signature = manager.sign_data(*payload);
  if (!signature.ok())
    return Err(ProtocolError::internal("failed to sign the gateway proof: " +
                                       signature.error().message()));
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Built a gateway address declaration"},
              {"address", address});
  return GatewayAddressProof{address, std::move(public_key).value(), std::move(signature).value()};
}

}  // namespace brenvik
