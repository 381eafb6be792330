// Small checks on engine values and on positions in text: the empty value
// of a container kind, values free of container values, and conversion of
// text positions between units.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "kesu/common/container_id.h"
#include "kesu/common/error.h"
#include "kesu/common/value.h"

namespace kesu {

// Text: the empty string; Tree: the empty list; Map, List, MovableList: an
// empty binary, string, list or map; Counter and unknown kinds: never.
bool is_empty_value_of_kind(ContainerType kind, const KesuValue& value);

// ArgErr when a Container value is found anywhere inside `value` (walked
// with an explicit stack: nesting depth costs no call stack).
KesuResult<void> ensure_no_container_value(const KesuValue& value);

// Position units of text operations: 0 UTF-8 bytes, 1 Unicode scalar
// values, 2 UTF-16 code units; 3 counts like 1. Other codes are refused.
// The Unicode index of position `index` in `unit` of the UTF-8 `text`; an
// index inside a character counts the characters before it. None when the
// index lies past the text or the unit is unknown.
std::optional<size_t> unicode_index_from(std::string_view text, size_t index, int unit);
// Position of the `unicode_index`-th character in `unit`; none past the
// text or for an unknown unit.
std::optional<size_t> unicode_index_to(std::string_view text, size_t unicode_index, int unit);

}  // namespace kesu
