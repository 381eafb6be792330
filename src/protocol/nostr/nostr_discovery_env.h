// What username discovery and the Nostr publications need of the rest of
// the protocol: the configuration and clock, the Nostr transport, the MLS
// component with the sealed record store, events, and the receive road's
// dispatcher. The core implements it with one call per method
// (core/core_nostr_env.cpp); the records they publish are built and signed
// through OwnMessages.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "message_model/message.h"
#include "protocol/common/protocol_error.h"
#include "protocol/config/protocol_config.h"
#include "protocol/emit/shared_state.h"
#include "protocol/events/protocol_event.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/persist/record_store.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

namespace nostr {
class NostrTransport;
}

class NostrDiscoveryEnv {
 public:
  virtual ~NostrDiscoveryEnv() = default;

  virtual const Clock& clock() const = 0;
  virtual const ProtocolConfig& config() const = 0;
  virtual const std::string& local_user_id() const = 0;
  virtual Result<LifecycleState, ProtocolError> lifecycle() const = 0;
  // The registered Nostr transport; none when the Nostr type holds another
  // carrier or nothing.
  virtual std::shared_ptr<nostr::NostrTransport> nostr_transport() const = 0;
  // Delivered now whatever the lifecycle / now when Running, else deferred.
  virtual void emit_event(ProtocolEvent event) = 0;
  virtual void emit_or_defer_event(ProtocolEvent event) = 0;
  bool mls_initialized() const { return mls_state().has_manager(); }
  virtual const MlsState& mls_state() const = 0;
  // The sealed record store of the protocol-state storage.
  virtual persist::StateRecordStore& records() = 0;
  virtual bool is_user_blocked(const std::string& user_id) const = 0;
  // Hands a message to the receive road's dispatcher as if it arrived over
  // `arrival`.
  virtual void dispatch_message(Message& message, TransportType arrival) = 0;
};

}  // namespace brenvik
