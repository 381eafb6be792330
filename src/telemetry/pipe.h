// The telemetry pipe: a record buffer with the session pairer, the batch
// queue, the uploader and one worker thread that cuts, persists and uploads.
// Everything the protocol reports reaches it through the input methods
// below, which never block on the network: they take the buffer mutex only.
//
// Locks, never nested except as stated: the buffer mutex (records, pairer);
// the storage-slot mutex; the device-id mutex; the store mutex, and under it
// the uploader mutex and briefly the last-error mutex; the wake mutex, alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/batch_queue.h"
#include "telemetry/metrics_bucket.h"
#include "telemetry/random_source.h"
#include "telemetry/record.h"
#include "telemetry/uploader.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik::telemetry {

// The pipe's configuration, defaults filled in.
struct PipeConfig {
  std::string api_key;
  std::string app_id;
  uint8_t os = 5;  // TelemetryOs value less 1
  uint16_t os_major = 0;
  std::string app_version = "0.0.0";
  bool debug_logging = false;
  uint64_t flush_interval_ms = 30000;
  uint64_t max_batch_bytes = 262144;
  uint64_t max_buffered_records = 4096;
  bool include_device_id = false;
  bool hash_identifiers = true;
  uint8_t mls_record_level = 1;
  uint64_t metrics_interval_ms = 5000;
  bool include_routing_scores = false;
  bool bypass_rate_limit = false;
};

// The name of the first field that breaks its rule, in the fixed order
// api_key, app_id, app_version, max_batch_bytes, max_buffered_records,
// flush_interval_ms; none when the configuration is valid.
std::optional<std::string_view> first_invalid_field(const PipeConfig& config);

enum class AppState : uint8_t { Foreground = 1, Background = 2, Unspecified = 3 };

struct PipeStats {
  uint64_t buffered_records = 0;
  uint64_t events_sent = 0;
  uint64_t events_accepted = 0;
  uint64_t events_dropped = 0;
  std::string session_id;
  std::optional<std::string> last_error;
  std::optional<uint64_t> last_upload_ms;
};

// A protocol event as the pipe sees it (the core converts its events).
struct PipeEvent {
  enum class Kind : uint8_t { Nothing, MessageSent, NeighborChange, Measured };
  Kind kind = Kind::Nothing;
  std::optional<RecordBody> record;  // Measured: kinds 0..6
};

// A protocol-side MLS record (kinds 1..5), identifiers already hashed.
struct MlsObservation {
  uint8_t kind = 0;  // 1 encryption used .. 5 session ready
  uint8_t a = 0, b = 0, c = 0;
  int64_t ts_ms = 0;
  std::optional<std::string> group;
  std::optional<std::string> peer;
};

// Request bits of the worker.
inline constexpr uint8_t kRequestDeadline = 0x01;
inline constexpr uint8_t kRequestThreshold = 0x02;
inline constexpr uint8_t kRequestExplicit = 0x04;
inline constexpr uint8_t kRequestConnectivity = 0x08;
inline constexpr uint8_t kRequestBackground = 0x10;
inline constexpr uint8_t kRequestShutdown = 0x20;
inline constexpr uint8_t kRequestStorage = 0x40;

// What a test may replace when it builds a pipe.
struct PipeDeps {
  const Clock* clock = nullptr;              // default: the system clock
  std::shared_ptr<RandomSource> random;      // default: the OS source
  std::unique_ptr<HttpTransport> transport;  // default: libcurl
  std::string url = std::string(kCollectorUrl);
};

class TelemetryPipe {
 public:
  static constexpr std::string_view kThreadName = "brenvik-protocol-telemetry";
  // Linux keeps 15 bytes of a thread's name.
  static constexpr const char* kOsThreadName = "brenvik-telemet";

  // Builds the pipe and starts its worker. Errors: "telemetry random source
  // failed: <cause>" (no session id could be drawn), "telemetry thread could
  // not start: <text>".
  static Result<std::shared_ptr<TelemetryPipe>, std::string> start(PipeConfig config,
                                                                   AppState app_state,
                                                                   PipeDeps deps = {});
  // Shuts down with a zero deadline when not shut down yet.
  ~TelemetryPipe();
  TelemetryPipe(const TelemetryPipe&) = delete;
  TelemetryPipe& operator=(const TelemetryPipe&) = delete;

  const PipeConfig& config() const;
  // The switch the sink reads; shared with the core's tap.
  std::shared_ptr<std::atomic<bool>> enabled_flag() const;

  // ---- inputs (any thread; buffer mutex only) ----
  void on_event(const PipeEvent& event);
  void on_mls(const MlsObservation& record);
  void on_sample(const MetricsSample& sample);
  void on_record(RecordBody body, int64_t ts_ms);  // kinds 7, 8, 9 (counted)
  // Battery picture for the flush deferral (and the capability record).
  void note_battery(std::optional<uint8_t> level, bool charging);

  // ---- control ----
  void request(uint8_t bits);
  void flush() { request(kRequestExplicit); }
  // True once a flush pass that started after this call has finished
  // within the timeout; false when stopped, timed out or the worker ended
  // first. True says the pass ran, not that the collector took the batches:
  // batches it kept stay queued for later passes, and stats() tells what
  // the collector answered.
  bool flush_blocking(std::chrono::milliseconds timeout);
  void set_enabled(bool enabled);
  void notify_app_state(AppState state);
  void end_session();
  PipeStats stats();
  // Stops the worker after a last flush; true when it was joined within the
  // timeout (otherwise it is detached and finishes on its own).
  bool shutdown(std::chrono::milliseconds timeout);

  // ---- binding (from the core) ----
  // Puts an attachment in the storage slot and wakes the worker to claim it.
  void attach_storage(StorageAttachment attachment);
  void set_device_id(std::optional<std::string> device_id);

  // Test hooks.
  std::optional<std::string> TEST_device_id();
  size_t TEST_queued_batches();
  bool TEST_backgrounded();
  std::string TEST_session_id();

  struct Shared;

 private:
  explicit TelemetryPipe(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace brenvik::telemetry
