// Warnings of the change store about blocks it cannot read, and the scopes
// (spans) they are raised in: a warning inside an insertion or an import
// names the operation and its key, "change_store insert_change{id=1@5}: ".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kesu/common/error.h"
#include "util/log.h"

namespace kesu {

inline constexpr std::string_view kStoreLogTarget =
    "kesu_internal::oplog::change_store::mut_inner_kv";

// A named scope of the store, entered for the life of the object. It costs
// one relaxed load when its level is not logged; otherwise the scope's name
// and fields are kept on a per-thread stack that warnings read.
class StoreLogSpan {
 public:
  StoreLogSpan(brenvik::LogLevel level, std::string_view name, std::string_view field = {},
               std::string_view value = {}) {
    if (!brenvik::log_enabled(level)) return;
    std::string text(name);
    if (!field.empty()) text += "{" + std::string(field) + "=" + std::string(value) + "}";
    stack().push_back(std::move(text));
    active_ = true;
  }
  ~StoreLogSpan() {
    if (active_) stack().pop_back();
  }
  StoreLogSpan(const StoreLogSpan&) = delete;
  StoreLogSpan& operator=(const StoreLogSpan&) = delete;

  // "outer: inner: " for the scopes entered on this thread, outermost first.
  static std::string context() {
    std::string out;
    for (const auto& s : stack()) out += s + ": ";
    return out;
  }

 private:
  static std::vector<std::string>& stack() {
    thread_local std::vector<std::string> s;
    return s;
  }
  bool active_ = false;
};

inline constexpr std::string_view kExternalKvLogTarget =
    "kesu_internal::oplog::change_store::mut_external_kv";

inline void log_block_warning(std::string_view message, std::string_view key_field, ID id,
                              const KesuError& err) {
  if (!brenvik::log_enabled(brenvik::LogLevel::Warn)) return;
  std::string text = StoreLogSpan::context() + std::string(message);
  BRENVIK_LOG(brenvik::LogLevel::Warn, kStoreLogTarget, {"message", text},
              {key_field, brenvik::LogValue::display(id.to_string())},
              {"err", brenvik::LogValue::display(err.message())});
}

inline void log_store_warning(std::string_view message) {
  if (!brenvik::log_enabled(brenvik::LogLevel::Warn)) return;
  std::string text = StoreLogSpan::context() + std::string(message);
  BRENVIK_LOG(brenvik::LogLevel::Warn, kStoreLogTarget, {"message", text});
}

}  // namespace kesu
