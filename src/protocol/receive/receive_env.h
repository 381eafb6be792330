// ReceiveEnv: what the receive road hands on to the rest of the protocol and
// cannot be given at construction. The frames for other devices go to the
// forwarding decision, acknowledgements to the send road, file chunks to the
// media road, the 1:1 session kinds to the secure sessions, custody receipts
// to the core's custody side, and the group kinds to the group mesh and its
// relay side, which are built on first use. The core's adapter
// (core/core_receive_env.cpp) implements it, one call per method.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message_model/message.h"
#include "protocol/common/protocol_error.h"
#include "protocol/control/control_gate.h"
#include "protocol/forwarding/mesh_forwarder.h"
#include "protocol/media/media_transfer.h"
#include "protocol/receive/dispatch_outcome.h"
#include "util/result.h"

namespace brenvik {

class GroupMesh;
class GroupRelay;

class ReceiveEnv {
 public:
  virtual ~ReceiveEnv() = default;

  // The forwarding decision for a frame addressed to another device.
  virtual ForwardVerdict forward_for_others(const Message& message) = 0;
  // One inbound file-chunk message; the caller acknowledges only Consumed.
  virtual MediaChunkOutcome receive_media_chunk(const Message& message, TransportType arrival) = 0;

  // The 1:1 session kinds.
  virtual DispatchOutcome handle_encrypted_message(const std::string& sender,
                                                   std::string_view payload, const Message& message,
                                                   std::optional<TransportType> arrival) = 0;
  virtual void handle_key_package(const std::string& sender, std::string_view payload,
                                  const ControlAdmission& admission) = 0;
  virtual DispatchOutcome handle_welcome(const std::string& sender, std::string_view payload) = 0;
  virtual void handle_confirm_probe(const std::string& sender) = 0;
  virtual void handle_confirm_ack(const std::string& sender) = 0;

  // A custodian's receipt for one of our messages, stamped `timestamp_ms`.
  virtual void handle_custody_receipt(const std::string& custodian, std::string_view json,
                                      int64_t timestamp_ms) = 0;

  // The group mesh and its relay side, built on first use; each reference
  // lives as long as the env.
  virtual GroupMesh& group_mesh() = 0;
  virtual GroupRelay& group_relay() = 0;
};

}  // namespace brenvik
