// OutOfBound errors of the document's handlers. Their info names where the
// failed check stands ("Position: " and the source file and line), so that a
// report of one leads to the check.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "kesu/common/error.h"

namespace kesu {

inline KesuError out_of_bound_at(uint64_t pos, uint64_t len,
                                 std::source_location at = std::source_location::current()) {
  std::string_view file = at.file_name();
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  return KesuError::out_of_bound(
      pos, len, "Position: " + std::string(file) + ":" + std::to_string(at.line()));
}

}  // namespace kesu
