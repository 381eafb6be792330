// The core's side of telemetry, as one component: it installs the pipe's
// sink into the event path, builds the protocol-side MLS records (with
// identifiers hashed) behind the record level and the rate gate, binds the
// pipe to the protocol-state storage and the install id, and detaches it.
// Runs under the facade's `inner` lock; takes the shared-state lock only to
// install or clear the sink.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/common/protocol_error.h"
#include "protocol/emit/shared_state.h"
#include "protocol/helpers/scrub_hash.h"
#include "protocol/mls_state/state_storage.h"
#include "telemetry/decrypt_failure_kind.h"
#include "telemetry/pipe.h"
#include "telemetry/rate_gate.h"

namespace brenvik {

// Context numbers of MLS records: send 0, receive 1, initialize 2,
// session_lookup 3, welcome 4.
inline constexpr uint8_t kTelemetryContextSend = 0;
inline constexpr uint8_t kTelemetryContextReceive = 1;
inline constexpr uint8_t kTelemetryContextInitialize = 2;
inline constexpr uint8_t kTelemetryContextWelcome = 4;

class TelemetryAttachment {
 public:
  // Starts with a random scrub secret of this core's own (see scrub_secret()).
  explicit TelemetryAttachment(SharedStateHandle shared);
  TelemetryAttachment(const TelemetryAttachment&) = delete;
  TelemetryAttachment& operator=(const TelemetryAttachment&) = delete;

  // Validates, takes out and shuts down any pipe, starts a new one and puts
  // its sink into the shared state. Errors: TelemetryConfigInvalid with the
  // field; Internal "telemetry random source failed: ...", "telemetry
  // thread could not start: ..." or the shared state's poison error.
  Result<void, ProtocolError> enable(telemetry::PipeConfig config, telemetry::AppState state,
                                     telemetry::PipeDeps deps = {});
  // Takes the pipe out (the caller shuts it down); none when there is none.
  std::shared_ptr<telemetry::TelemetryPipe> disable();
  // The scrub secret identifiers are hashed with: random for this core until
  // the restore hands in the per-install one (set_scrub_secret), which the
  // persistence component loads or creates.
  const ScrubKey& scrub_secret() const { return scrub_secret_; }
  void set_scrub_secret(const ScrubKey& secret) { scrub_secret_ = secret; }
  // After the restore: the storage with its record key go into the pipe's
  // storage slot (when both are ready), and the device id is derived from
  // the scrub secret once it is the persistent per-install one; absent
  // before.
  void refresh_identity(std::shared_ptr<ProtocolStateStorage> storage,
                        std::optional<std::array<uint8_t, 32>> record_key,
                        bool scrub_secret_persistent);
  // keyed_scrub_hash(secret, "telemetry:install-id"); absent without one.
  std::optional<std::string> install_id() const;

  // The MLS record builders. Identifiers are hashed with the scrub secret in
  // force at the time of the call whenever hashing is on, so none leaves in
  // the clear before the per-install secret is in place (one peer then
  // hashes differently before and after the switch).
  void note_encryption_used(const std::string& peer, const std::optional<std::string>& group,
                            int64_t now_ms);
  void note_decryption_failed(const std::string& peer, const std::optional<std::string>& group,
                              DecryptFailureKind kind, int64_t now_ms);
  void note_session_missing(const std::string& peer, const std::optional<std::string>& group,
                            bool session_pending, int64_t now_ms);
  void note_session_started(const std::string& peer, const std::optional<std::string>& group,
                            int64_t now_ms);
  void note_session_ready(const std::string& peer, const std::optional<std::string>& group,
                          uint8_t context, int64_t now_ms);
  // "mls.initialized": the MLS layer came up. A record with no peer and no
  // group, which only the record hook sees: the pipe keeps nothing for it.
  static constexpr uint8_t kMlsInitializedRecord = 0;
  void note_mls_initialized(int64_t now_ms);

  // Asks the worker to flush (the tick's connectivity nudge, bit 0x08).
  void request(uint8_t bits);
  // The core's record hook: sees every MLS record the level and the rate
  // gate let through, whether or not a pipe takes it (tests and embedders
  // watch the protocol's notes with it). An empty hook drops them; the
  // default. Called on the recording thread, before the pipe.
  using RecordHook = std::function<void(const telemetry::MlsObservation&)>;
  void set_record_hook(RecordHook hook) { record_hook_ = std::move(hook); }
  std::shared_ptr<telemetry::TelemetryPipe> pipe() const { return pipe_; }
  // The tap installed by the last enable (none while disabled), which the
  // metrics step of the tick shares with event delivery.
  std::shared_ptr<TelemetryTap> tap() const { return tap_; }
  telemetry::RateGate& rate_gate() { return gate_; }

 private:
  void emit(telemetry::MlsObservation record);
  std::optional<std::string> hashed(const std::optional<std::string>& id) const;

  SharedStateHandle shared_;
  std::shared_ptr<telemetry::TelemetryPipe> pipe_;
  std::shared_ptr<TelemetryTap> tap_;
  ScrubKey scrub_secret_{};
  std::optional<ScrubKey> per_install_secret_;
  telemetry::RateGate gate_;
  RecordHook record_hook_;
};

}  // namespace brenvik
