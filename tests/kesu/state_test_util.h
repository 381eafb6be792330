// Helpers of the container-state tests: applying event deltas to plain
// models, and a small builder of local operations.
#pragma once

#include <string>
#include <vector>

#include "kesu/state/container_state.h"

namespace kesu::testing {

// Applies a list event to a vector model.
inline void apply_list_delta(std::vector<KesuValue>& model, const ListDelta& d) {
  size_t pos = 0;
  for (const auto& item : d) {
    if (item.is_retain()) {
      pos += item.as_retain().len;
      continue;
    }
    const auto& r = item.as_replace();
    model.erase(model.begin() + long(pos), model.begin() + long(pos + r.del));
    for (const auto& v : r.value) model.insert(model.begin() + long(pos++), v);
  }
}

// Applies a text event (code points) to a string model of code points.
inline void apply_text_delta(std::u32string& model, const TextDelta& d) {
  size_t pos = 0;
  for (const auto& item : d) {
    if (item.is_retain()) {
      pos += item.as_retain().len;
      continue;
    }
    const auto& r = item.as_replace();
    model.erase(pos, r.del);
    std::string_view t = r.value.text();
    std::u32string ins;
    for (size_t i = 0; i < t.size();) {
      unsigned char c = t[i];
      size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      char32_t cp = n == 1 ? c : c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (t[i + k] & 0x3F);
      ins.push_back(cp);
      i += n;
    }
    model.insert(pos, ins);
    pos += ins.size();
  }
}

inline std::vector<KesuValue> list_of(const KesuValue& v) {
  return std::vector<KesuValue>(v.as_list().begin(), v.as_list().end());
}

inline RawOp raw(ContainerIdx c, IdFull id, OpContent content, std::vector<KesuValue> values = {}) {
  return RawOp{id, c, std::move(content), std::move(values)};
}

inline KesuValue str(std::string_view s) {
  return KesuValue::string(s);
}

}  // namespace kesu::testing
