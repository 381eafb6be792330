#include "bindings/host_log.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "util/log.h"

namespace brenvik::ffi {
namespace {

std::atomic<bool> g_debug_logging{false};

}  // namespace

void install_host_log_sink() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Every record that passes the process-wide maximum is written; DEBUG
    // is that maximum, so TRACE never is.
    if (set_logger(std::make_unique<StderrLogSink>())) set_max_log_level(LogLevel::Debug);
  });
}

void set_host_debug_logging(bool on) {
  g_debug_logging.store(on, std::memory_order_relaxed);
}

bool host_debug_logging() {
  return g_debug_logging.load(std::memory_order_relaxed);
}

}  // namespace brenvik::ffi
