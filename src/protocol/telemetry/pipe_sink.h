// The pipe's TelemetrySink: every event is looked at in place and consumed;
// the kinds telemetry counts go to the pipe.
#pragma once

#include <memory>

#include "protocol/emit/shared_state.h"
#include "telemetry/pipe.h"

namespace brenvik {

class PipeSink final : public TelemetrySink {
 public:
  explicit PipeSink(std::shared_ptr<telemetry::TelemetryPipe> pipe) : pipe_(std::move(pipe)) {}
  void record(TelemetryInput input) override;
  bool observe(const ProtocolEvent& event) override;

 private:
  std::shared_ptr<telemetry::TelemetryPipe> pipe_;
};

// The pipe's upload trigger for the metrics step: a transport coming up asks
// the worker for a connectivity flush.
class PipeFlush final : public TelemetryFlush {
 public:
  explicit PipeFlush(std::shared_ptr<telemetry::TelemetryPipe> pipe) : pipe_(std::move(pipe)) {}
  void request_flush(uint8_t mask) override { pipe_->request(mask); }

 private:
  std::shared_ptr<telemetry::TelemetryPipe> pipe_;
};

}  // namespace brenvik
