// The upload of one batch and what its answer means: the request headers,
// the classification of the collector's answer into an outcome, Retry-After,
// and the backoff between failed attempts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/random_source.h"
#include "telemetry/wire.h"
#include "util/result.h"

namespace brenvik::telemetry {

// The collector's endpoint. Hosts never see or change it; the uploader
// takes another URL only as a construction parameter of tests.
inline constexpr std::string_view kCollectorUrl = "https://ingest.brenvik.dev/v1/events";

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  uint16_t status = 0;
  std::string body;
  std::optional<std::string> retry_after;
};

// Sends one POST. A response of any status is an answer; only a failure to
// get one (connection, TLS, time-out) is an error, with its text.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpResponse, std::string> post(const std::string& url, const HttpHeaders& headers,
                                                 std::string_view body) = 0;
};

struct UploadOutcome {
  enum class Kind { Ok, Retry, Drop, AuthHalt, Disabled };
  Kind kind = Kind::Ok;
  std::optional<uint64_t> accepted;  // Ok
  std::optional<uint64_t> after_ms;  // Retry
  // "Ok { accepted: Some(3) }", "Retry { after_ms: None }", "Drop", ...
  std::string debug_text() const;
  bool operator==(const UploadOutcome&) const = default;
};

// Seconds (digits, optionally after one "+") or an RFC 2822 date; the delay
// from now_ms in milliseconds (saturating, at least 0), or none.
std::optional<uint64_t> parse_retry_after(std::string_view value, int64_t now_ms);

// The outcome of one answer, and the uploader's last error when the answer
// sets one (nullopt leaves it unchanged).
struct Classified {
  UploadOutcome outcome;
  std::optional<std::string> last_error;
};
Classified classify_answer(const Result<HttpResponse, std::string>& answer, int64_t now_ms);

class Uploader {
 public:
  static constexpr uint64_t kMaxDelayMs = 900000;

  // `random` must outlive the uploader.
  Uploader(std::string api_key, std::string app_id, uint8_t os, uint16_t os_major,
           std::unique_ptr<HttpTransport> transport, RandomSource& random,
           std::string url = std::string(kCollectorUrl));

  // Posts the batch and returns its outcome; records the last error.
  UploadOutcome send(const QueuedBatch& batch, int64_t now_ms);
  // Applies an outcome to the backoff state (queue effects are the pipe's).
  void apply(const UploadOutcome& outcome, int64_t now_ms);
  // min(1000 * 2^min(attempts, 20), 900000) + jitter < 1000, or the server's
  // delay capped at 900000 without jitter. A failing random source gives no
  // jitter.
  uint64_t retry_delay_ms(std::optional<uint64_t> after_ms) const;

  HttpHeaders headers_for(const QueuedBatch& batch) const;
  bool halted() const { return halted_; }
  std::optional<int64_t> next_attempt_ms() const { return next_attempt_ms_; }
  uint32_t attempts() const { return attempts_; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  const std::string& user_agent() const { return user_agent_; }

 private:
  std::string authorization_;
  std::string app_id_;
  std::string user_agent_;
  std::string url_;
  std::unique_ptr<HttpTransport> transport_;
  RandomSource& random_;
  std::optional<int64_t> next_attempt_ms_;
  uint32_t attempts_ = 0;
  bool halted_ = false;
  std::optional<std::string> last_error_;
};

}  // namespace brenvik::telemetry
