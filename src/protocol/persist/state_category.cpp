#include "protocol/persist/state_category.h"

#include <array>

#include "datastore/record_keys.h"

namespace brenvik::persist {
namespace {

constexpr auto kCategoryNames = [] {
  std::array<std::string_view, store::kStateCategories.size()> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = store::kStateCategories[i].name;
  return names;
}();

// The data layer sits below the protocol and beside the stores, so it names
// its categories itself; they must be the table's.
static_assert(datastore::data_category::kDocs == category::kDataDocs);
static_assert(datastore::data_category::kDeltaLog == category::kDataDeltaLog);
static_assert(datastore::data_category::kSpaces == category::kDataSpaces);
static_assert(datastore::data_category::kSync == category::kDataSync);
static_assert(datastore::data_category::kDocMeta == category::kDataDocMeta);

}  // namespace

std::span<const std::string_view> state_category_names() {
  return kCategoryNames;
}

uint8_t state_category_code(std::string_view name) {
  return store::state_category_code(name);
}

}  // namespace brenvik::persist
