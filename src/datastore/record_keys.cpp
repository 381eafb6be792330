/*
 * Builds the slash-separated record keys and takes them apart again. The builders nest: a delta
 * key extends the delta prefix, which extends the document key. None of them looks for '/' in its
 * arguments, so callers must pass parts without it.
 */
#include "datastore/record_keys.h"

namespace brenvik::datastore {

std::string doc_key(std::string_view space, std::string_view doc) {
  std::string k;
  k.reserve(space.size() + doc.size() + 1);
  k.append(space).push_back('/');
  k.append(doc);
  return k;
}

std::string delta_prefix(std::string_view space, std::string_view doc) {
  std::string k = doc_key(space, doc);
  k.push_back('/');
  return k;
}

std::string delta_key(std::string_view space, std::string_view doc, uint64_t seq) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string k = delta_prefix(space, doc);
  // Highest digit first with leading zeros, so byte order is number order: 255 ends in 00ff and
  // sorts before 256, which ends in 0100.
  for (int shift = 60; shift >= 0; shift -= 4) k.push_back(kHex[(seq >> shift) & 0xF]);
  return k;
}

std::string space_prefix(std::string_view space) {
  std::string k(space);
  k.push_back('/');
  return k;
}

std::optional<uint64_t> parse_delta_seq(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // The value is tested, not the digit count, so leading zeros never overflow.
    if (v >> 60) return std::nullopt;  // one more digit would overflow
    v = (v << 4) | d;
  }
  return v;
}

std::string_view space_of_key(std::string_view key) {
  const size_t slash = key.find('/');
  return slash == std::string_view::npos ? key : key.substr(0, slash);
}

std::optional<std::string_view> doc_of_key(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  // Without another '/' the whole rest is kept, so under "s/" both "s/a" and "s/a/0f" give "a".
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace brenvik::datastore
