#include "bindings/host_log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "util/log.h"

namespace brenvik::ffi {
namespace {

constexpr std::string_view kPipeTarget = "brenvik_protocol::telemetry::pipe";

std::atomic<bool> g_debug_logging{false};

// Writes like the stderr sink, but only the telemetry pipe's records.
class HostLogSink final : public LogSink {
 public:
  bool enabled(LogLevel level, std::string_view target) const override {
    if (!target.starts_with(kPipeTarget)) return false;
    switch (level) {
      case LogLevel::Error:
      case LogLevel::Warn:
      case LogLevel::Info:
        return true;
      case LogLevel::Debug:
        return g_debug_logging.load(std::memory_order_relaxed);
      case LogLevel::Off:
      case LogLevel::Trace:
        return false;
    }
    return false;
  }
  void log(const LogRecord& record) override { out_.log(record); }
  void flush() override { out_.flush(); }

 private:
  StderrLogSink out_;
};

}  // namespace

void install_host_log_sink() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (set_logger(std::make_unique<HostLogSink>())) set_max_log_level(LogLevel::Debug);
  });
}

void set_host_debug_logging(bool on) {
  g_debug_logging.store(on, std::memory_order_relaxed);
}

bool host_debug_logging() {
  return g_debug_logging.load(std::memory_order_relaxed);
}

}  // namespace brenvik::ffi
