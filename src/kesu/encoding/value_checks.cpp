/*
 * Answers questions about engine values and UTF-8 text without changing them. The functions share
 * no state and can be called in any order. The value checks look at the type first and then only
 * at emptiness or at the children. The position functions walk the text from its start, one
 * character at a time, reading just the lead byte of each, so they rely on valid UTF-8 and cost
 * more the further the position lies.
 */
#include "kesu/encoding/value_checks.h"

#include <vector>

namespace kesu {

namespace {

// Bytes of the UTF-8 character that starts with `lead` (the text is valid).
size_t utf8_width(uint8_t lead) {
  // Callers must step from one character start to the next: a continuation byte such as 0x82 would
  // be taken for a lead of width 2. For example 0xE2 is not below 0xE0 but is below 0xF0, which
  // gives 3.
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

}  // namespace

bool is_empty_value_of_kind(ContainerType kind, const KesuValue& v) {
  switch (kind.kind()) {
    case ContainerType::Kind::Text:
      return v.type() == ValueType::String && v.as_string().empty();
    case ContainerType::Kind::Tree:
      return v.type() == ValueType::List && v.as_list().size() == 0;
    case ContainerType::Kind::Map:
    case ContainerType::Kind::List:
    case ContainerType::Kind::MovableList:
      // Null, booleans and numbers are not empty here, so a stored 0 or null is not mistaken for
      // an empty container.
      switch (v.type()) {
        case ValueType::Binary:
          return v.as_binary().empty();
        case ValueType::String:
          return v.as_string().empty();
        case ValueType::List:
          return v.as_list().size() == 0;
        case ValueType::Map:
          return v.as_map().size() == 0;
        default:
          return false;
      }
    case ContainerType::Kind::Counter:
    case ContainerType::Kind::Unknown:
      return false;
  }
  return false;
}

KesuResult<void> ensure_no_container_value(const KesuValue& value) {
  // Scalars return before the stack is allocated.
  if (value.type() != ValueType::List && value.type() != ValueType::Map &&
      value.type() != ValueType::Container)
    return {};
  // The pointers lead into the caller's value, so nothing is copied. Visiting order does not
  // matter, since one container anywhere decides the result.
  std::vector<const KesuValue*> stack{&value};
  while (!stack.empty()) {
    const KesuValue* v = stack.back();
    stack.pop_back();
    switch (v->type()) {
      case ValueType::List:
        for (const auto& x : v->as_list()) stack.push_back(&x);
        break;
      case ValueType::Map:
        for (const auto& [k, x] : v->as_map()) stack.push_back(&x);
        break;
      case ValueType::Container:
        // clang-format off
        return Err(KesuError::with_text(KesuErrorKind::ArgErr, "Cannot use a KesuValue::Container as a regular value. To create a child container, use insert_container/set_container, or ensure_mergeable_* on maps for mergeable children"));
        // clang-format on
      default:
        break;
    }
  }
  return {};
}

std::optional<size_t> unicode_index_from(std::string_view text, size_t index, int unit) {
  switch (unit) {
    case 0: {
      if (index > text.size()) return std::nullopt;
      size_t chars = 0;
      for (size_t at = 0; at < text.size();) {
        const size_t w = utf8_width(uint8_t(text[at]));
        // With a first character of 3 bytes, index 2 stops here and gives 0.
        if (at + w > index) break;
        at += w;
        ++chars;
      }
      return chars;
    }
    case 2: {
      // Needed for the empty text: the loop would not run and index 0 would end as none.
      if (index == 0) return 0;
      size_t units = 0, chars = 0;
      for (size_t at = 0; at < text.size();) {
        const size_t w = utf8_width(uint8_t(text[at]));
        const size_t u = w == 4 ? 2 : 1;
        // A 4-byte character takes two units, so index 1 in a text that starts with one gives 0.
        if (units + u > index) return chars;  // inside a surrogate pair
        units += u;
        ++chars;
        at += w;
        if (units == index) return chars;
      }
      return std::nullopt;
    }
    case 1:
    case 3: {
      size_t chars = 0;
      for (size_t at = 0; at < text.size() && chars < index; at += utf8_width(uint8_t(text[at])))
        ++chars;
      if (chars < index) return std::nullopt;
      return index;
    }
    default:
      return std::nullopt;
  }
}

std::optional<size_t> unicode_index_to(std::string_view text, size_t k, int unit) {
  // Must come first, because the last switch hands back k for whatever unit it does not name.
  if (unit != 0 && unit != 1 && unit != 2 && unit != 3) return std::nullopt;
  size_t at = 0, units = 0, chars = 0;
  // Bytes and units are counted together. For characters of 1, 2 and 4 bytes and k = 3, at is 7
  // and units is 4; k equal to the character count gives the end of the text.
  while (chars < k) {
    if (at >= text.size()) return std::nullopt;
    const size_t w = utf8_width(uint8_t(text[at]));
    units += w == 4 ? 2 : 1;
    at += w;
    ++chars;
  }
  switch (unit) {
    case 0:
      return at;
    case 2:
      return units;
    default:
      return k;
  }
}

}  // namespace kesu
