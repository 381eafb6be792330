// The value a detached handler holds, and the edits and reads of it. Only
// the document's handlers use this header.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kesu/doc/kesu_doc.h"
#include "util/thread_annotations.h"

namespace kesu {

struct DetachedValue {
  mutable brenvik::AnnotatedMutex mu;
  // Text (UTF-8), list, map or counter.
  std::variant<std::string, std::vector<KesuValue>, std::map<std::string, KesuValue>, double> v
      GUARDED_BY(mu);
};

struct DetachedAccess {
  static const std::shared_ptr<DetachedValue>& local(const Handler& h) { return h.local_; }
};

namespace detached {

// MisuseDetachedContainer: the operation needs a document.
KesuError misuse();

KesuResult<void> map_insert(DetachedValue& d, std::string_view key, KesuValue value);
void map_erase(DetachedValue& d, std::string_view key);
std::optional<KesuValue> map_get(DetachedValue& d, std::string_view key);
size_t map_len(DetachedValue& d);

KesuResult<void> list_insert(DetachedValue& d, size_t pos, KesuValue value);
KesuResult<void> list_erase(DetachedValue& d, size_t pos, size_t n);
std::optional<KesuValue> list_get(DetachedValue& d, size_t pos);
size_t list_len(DetachedValue& d);

KesuResult<void> text_insert(DetachedValue& d, size_t pos, std::string_view text, TextUnit unit);
KesuResult<void> text_erase(DetachedValue& d, size_t pos, size_t n, TextUnit unit);
std::string text_string(DetachedValue& d);
size_t text_len(DetachedValue& d, TextUnit unit);

void counter_add(DetachedValue& d, double delta);
double counter_value(DetachedValue& d);

KesuValue value(DetachedValue& d);

}  // namespace detached
}  // namespace kesu
