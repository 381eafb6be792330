// What the session machinery needs of the rest of the protocol core: the
// clock, the MLS session table, the transports' state, the encrypted road's
// queues and the event path (its frames leave through the send path below
// it, SessionMachine::Sends). The core hands in one implementation; tests
// hand in their own with a moved clock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/protocol_error.h"
#include "protocol/events/protocol_event.h"
#include "protocol/mls_state/state_storage.h"
#include "reliability/retry_queue.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

using SessionPeerList = std::shared_ptr<const std::vector<std::string>>;

class SessionEnv {
 public:
  virtual ~SessionEnv() = default;

  virtual const Clock& clock() const = 0;
  virtual const RetryConfig& retry_config() const = 0;
  // Whether an MLS manager is installed, whether it holds a 1:1 session with
  // `peer`, and the peers of every 1:1 session it holds (never null). A
  // poisoned manager lock is the error "MLS lock poisoned". While the
  // sessions do not change, the same list may be handed back again: the
  // probe scan then knows it unchanged without comparing it.
  virtual bool mls_installed() const = 0;
  virtual Result<bool, ProtocolError> has_mls_session(const std::string& peer) = 0;
  virtual Result<SessionPeerList, ProtocolError> list_mls_sessions() = 0;
  // Whether an unexpired key package of `peer` is held (cached or stored).
  virtual bool peer_key_package_held(const std::string& peer) = 0;

  // The transports that can carry a frame now; the one that carried the
  // last successful send.
  virtual std::vector<TransportType> available_transports() = 0;
  virtual std::optional<TransportType> current_transport() = 0;
  virtual void record_peer_reachability(const std::string& peer, TransportType type, bool reachable,
                                        bool from_presence) = 0;

  // Neighbour discovery of the core (which re-arms the peer's Welcome).
  virtual void neighbor_discovered(const std::string& peer, TransportType type) = 0;

  // Drops the messages queued until a session with `peer` exists, one
  // MessageFailed each with `reason`; returns how many.
  virtual size_t drop_pending_messages_for_peer(const std::string& peer,
                                                std::string_view reason) = 0;

  // The recipients with messages waiting in the session-pending queue, and
  // the key-package re-push for one of them (which keeps its own back-off).
  virtual bool session_pending_empty() = 0;
  virtual std::vector<std::string> session_pending_peers() = 0;
  virtual void repush_key_package(const std::string& peer) = 0;

  // A confirmation retry for `peer` succeeded (`changed`: it confirmed the
  // session now): what waited for it may leave, and a newly confirmed peer
  // is offered our versions.
  virtual void session_released(const std::string& peer, bool changed) = 0;
  // Telemetry's note of a session this device initiated becoming ready;
  // `confirmed_by_peer` when the peer's probe or acknowledgement did it.
  virtual void session_ready(const std::string& peer, const std::string& group_id,
                             bool confirmed_by_peer) = 0;

  // Hands an event to the host now (lost when the shared state is poisoned).
  virtual void emit(ProtocolEvent event) = 0;
};

}  // namespace brenvik
