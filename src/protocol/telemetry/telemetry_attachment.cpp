/*
 * Ties the telemetry pipe to the protocol core: enabling wraps the pipe in a tap and publishes it
 * through the shared state, and disabling takes both out again. The note methods turn session
 * situations into numbered records and pass them to one private method, which applies the record
 * level, the rate gate, the record hook and the pipe in that order. Identifiers are hashed before
 * that point, with the scrub secret held at the time. The device id comes from a separate copy of
 * the secret, kept only once the secret is declared persistent, so the secret must be set before
 * the identity is refreshed.
 */
#include "protocol/telemetry/telemetry_attachment.h"

#include "protocol/telemetry/pipe_sink.h"
#include "util/log.h"
#include "util/uuid.h"

namespace brenvik {
namespace {

constexpr auto kShutdownBudget = std::chrono::seconds(3);
constexpr std::string_view kInstallIdLabel = "telemetry:install-id";

}  // namespace

// The version and variant bits of a v4 UUID are fixed; the other 122 are
// random, plenty for a keyed hash.
TelemetryAttachment::TelemetryAttachment(SharedStateHandle shared)
    : shared_(std::move(shared)), scrub_secret_(Uuid::random_v4().bytes) {}

Result<void, ProtocolError> TelemetryAttachment::enable(telemetry::PipeConfig config,
                                                        telemetry::AppState state,
                                                        telemetry::PipeDeps deps) {
  // Checked before the old pipe is touched, so an invalid config leaves running telemetry as it
  // was. A failure further down leaves telemetry off.
  if (auto field = telemetry::first_invalid_field(config))
    return Err(ProtocolError::telemetry_config_invalid(std::string(*field)));
  if (auto old = disable()) old->shutdown(kShutdownBudget);
  auto started = telemetry::TelemetryPipe::start(std::move(config), state, std::move(deps));
  if (!started.ok()) return Err(ProtocolError::internal(started.error()));
  std::shared_ptr<telemetry::TelemetryPipe> pipe = std::move(started).value();
  {
    // The tap and pipe members are assigned only after the lock is held, so a poisoned mutex
    // leaves both empty and the new pipe is shut down at once with no time budget.
    auto guard = lock_shared_state(*shared_);
    if (!guard.ok()) {
      BRENVIK_LOG(
          LogLevel::Error, "brenvik_protocol::protocol",
          {"message", "install_telemetry_sink: shared-state mutex poisoned; sink NOT installed"},
          {"error", guard.error().message()});
      pipe->shutdown(std::chrono::milliseconds(0));
      return Err(guard.error());
    }
    auto tap = std::make_shared<TelemetryTap>();
    tap->sink = std::make_shared<PipeSink>(pipe);
    tap->enabled = pipe->enabled_flag();
    tap->snapshot_interval = std::chrono::milliseconds(pipe->config().metrics_interval_ms);
    tap->routing_scores = pipe->config().include_routing_scores;
    (*guard.value()).telemetry_tap = tap;
    tap_ = std::move(tap);
  }
  pipe_ = std::move(pipe);
  // Before the persistent secret has arrived this passes an absent id, and refresh_identity sends
  // the real one later. After a disable and a new enable the secret is still here, so the id is
  // set at once.
  pipe_->set_device_id(install_id());
  return {};
}

std::shared_ptr<telemetry::TelemetryPipe> TelemetryAttachment::disable() {
  if (!pipe_) return nullptr;
  std::shared_ptr<telemetry::TelemetryPipe> out = std::move(pipe_);
  pipe_.reset();
  tap_.reset();
  auto guard = shared_->lock();
  guard->telemetry_tap.reset();
  return out;
}

void TelemetryAttachment::refresh_identity(std::shared_ptr<ProtocolStateStorage> storage,
                                           std::optional<std::array<uint8_t, 32>> record_key,
                                           bool scrub_secret_persistent) {
  // Stored even when no pipe runs, so that a later enable can derive the device id from it.
  per_install_secret_ =
      scrub_secret_persistent ? std::optional<ScrubKey>(scrub_secret_) : std::nullopt;
  if (!pipe_) return;
  if (storage && record_key) {
    telemetry::StorageAttachment a;
    a.storage = std::move(storage);  // one interface: the store area's
    a.record_key = *record_key;
    pipe_->attach_storage(std::move(a));
  }
  pipe_->set_device_id(install_id());
}

std::optional<std::string> TelemetryAttachment::install_id() const {
  if (!per_install_secret_) return std::nullopt;
  return keyed_scrub_hash(*per_install_secret_, kInstallIdLabel);
}

void TelemetryAttachment::request(uint8_t bits) {
  if (pipe_) pipe_->request(bits);
}

std::optional<std::string> TelemetryAttachment::hashed(const std::optional<std::string>& id) const {
  if (!id) return std::nullopt;
  // Without a pipe there is no config to ask, and hashing counts as on, because the record hook
  // can still see the record.
  const bool hash = pipe_ ? pipe_->config().hash_identifiers : true;
  if (!hash) return id;
  return keyed_scrub_hash(scrub_secret_, *id);
}

void TelemetryAttachment::emit(telemetry::MlsObservation r) {
  // Level 0 silences the record hook as well as the pipe. With no pipe the level is not consulted
  // and the rate gate still applies.
  if (pipe_ && pipe_->config().mls_record_level == 0) return;
  if (!(pipe_ && pipe_->config().bypass_rate_limit)) {
    std::optional<std::string> key;
    // Just kinds 2 and 3 get a gate key; the others pass ungated. The peer in the key is already
    // hashed when hashing is on, so a changed scrub secret also starts a new key.
    if (r.kind == 3) key = telemetry::session_missing_gate_key(r.peer.value_or(""));
    if (r.kind == 2)
      key = telemetry::decryption_failed_gate_key(
          log_name(decrypt_failure_kind_from_code(r.b).value_or(DecryptFailureKind::Unknown)),
          r.peer.value_or(""));
    if (key && !gate_.allow(*key, r.ts_ms)) return;
  }
  if (record_hook_) record_hook_(r);
  // A cleared flag stops the pipe alone; the hook has already run.
  if (!pipe_ || !pipe_->enabled_flag()->load()) return;
  pipe_->on_mls(r);
}

void TelemetryAttachment::note_encryption_used(const std::string& peer,
                                               const std::optional<std::string>& group,
                                               int64_t now_ms) {
  // The second value is 0xFF for kinds 1, 4 and 5; kind 2 puts the failure code there and kind 3
  // the pending flag.
  emit({1, 0xFF, 0, 0, now_ms, hashed(group), hashed(peer)});
}
void TelemetryAttachment::note_decryption_failed(const std::string& peer,
                                                 const std::optional<std::string>& group,
                                                 DecryptFailureKind kind, int64_t now_ms) {
  const uint8_t code = decrypt_failure_code_of(kind);
  emit({2, code, code, 1, now_ms, hashed(group), hashed(peer)});
}
void TelemetryAttachment::note_session_missing(const std::string& peer,
                                               const std::optional<std::string>& group,
                                               bool pending, int64_t now_ms) {
  emit({3, uint8_t(pending ? 1 : 0), 3, 0, now_ms, hashed(group), hashed(peer)});
}
void TelemetryAttachment::note_session_started(const std::string& peer,
                                               const std::optional<std::string>& group,
                                               int64_t now_ms) {
  emit({4, 0xFF, 4, 0, now_ms, hashed(group), hashed(peer)});
}
void TelemetryAttachment::note_session_ready(const std::string& peer,
                                             const std::optional<std::string>& group,
                                             uint8_t context, int64_t now_ms) {
  emit({5, 0xFF, context, 0, now_ms, hashed(group), hashed(peer)});
}
void TelemetryAttachment::note_mls_initialized(int64_t now_ms) {
  emit({kMlsInitializedRecord, 0, 0, 0, now_ms, std::nullopt, std::nullopt});
}

}  // namespace brenvik
