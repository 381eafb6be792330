// Type tests shared by the generic record and event codecs.
#pragma once

#include <optional>
#include <type_traits>

namespace brenvik {

// True for std::optional<T>: the codecs write such a member only when set.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace brenvik
