// The plaintext and encryption-capability policy, asked by the roads that
// seal and open: whether plaintext from a peer may be delivered, the
// once-per-peer warnings, and the set of peers that speak encrypted 1:1
// sessions. The receive road answers it over the control gate.
#pragma once

#include <string>
#include <string_view>

namespace brenvik {

class EncryptionPolicy {
 public:
  virtual ~EncryptionPolicy() = default;

  // PLAINTEXT_SEND, once per recipient for the run.
  virtual void warn_plaintext_send(const std::string& recipient) = 0;
  // Records that the peer speaks encrypted 1:1 sessions (memory only); true
  // when the peer is in the set afterwards.
  virtual bool mark_encryption_capable(const std::string& peer) = 0;
  // Whether a plaintext message from `sender` may be delivered.
  virtual bool plaintext_acceptable_from(const std::string& sender) = 0;
  // PLAINTEXT_RECEIVE_REJECTED, once per sender.
  virtual void check_inbound_encryption_policy(const std::string& sender,
                                               std::string_view detail) = 0;
};

}  // namespace brenvik
