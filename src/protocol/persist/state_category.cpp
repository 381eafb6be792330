/*
 * Copies the names out of the store's category table at compile time, so the returned span stays
 * valid for the whole run; code lookups go to the store itself.
 */
#include "protocol/persist/state_category.h"

#include <array>

namespace brenvik::persist {
namespace {

constexpr auto kCategoryNames = [] {
  std::array<std::string_view, store::kStateCategories.size()> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = store::kStateCategories[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> state_category_names() {
  return kCategoryNames;
}

uint8_t state_category_code(std::string_view name) {
  return store::state_category_code(name);
}

}  // namespace brenvik::persist
