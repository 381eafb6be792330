// The persisted categories of the protocol-state storage as the protocol
// names them: the one table in store/state_categories.h (names, codes, and
// which hold values that must never reach the storage in the clear).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "store/state_categories.h"

namespace brenvik::persist {

inline constexpr uint8_t kUnknownCategory = store::kUnknownStateCategory;

// Category names, in code order (code = index).
namespace category = store::state_category;

// The code of `name` by exact byte comparison; 255 for any other name.
uint8_t state_category_code(std::string_view name);
// Every category name, in code order (the code of names()[i] is i).
std::span<const std::string_view> state_category_names();
// Whether a category code is sealed; false for 255.
constexpr bool category_code_sealed(uint8_t code) {
  return store::state_category_code_sealed(code);
}
inline bool category_sealed(std::string_view name) {
  return category_code_sealed(state_category_code(name));
}

}  // namespace brenvik::persist
