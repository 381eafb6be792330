// GCC 12 reports a false -Wrestrict on "literal" + std::string temporaries
// at -O2 and above (GCC PR 105329); the concatenations here are ordinary.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include "kesu/common/container_id.h"

#include <zlib.h>

#include "kesu/columnar/varint.h"

namespace kesu {

// The wire numbering differs from the compact one: 0 is Map here but Text there, so a code must be
// read back by the function of its own form. Codes above 5 become unknown types that keep their
// number.
ContainerType ContainerType::from_wire_code(uint8_t code) {
  switch (code) {
    case 0:
      return Kind::Map;
    case 1:
      return Kind::List;
    case 2:
      return Kind::Text;
    case 3:
      return Kind::Tree;
    case 4:
      return Kind::MovableList;
    case 5:
      return Kind::Counter;
    default:
      return unknown(code);
  }
}

ContainerType ContainerType::from_compact_code(uint8_t code) {
  if (code <= 5) return ContainerType(Kind(code));
  return unknown(code);
}

// Inverse of from_wire_code. An unknown type gives back the code it was made with, so it survives
// being read and written again.
uint8_t ContainerType::wire_code() const {
  switch (kind_) {
    case Kind::Map:
      return 0;
    case Kind::List:
      return 1;
    case Kind::Text:
      return 2;
    case Kind::Tree:
      return 3;
    case Kind::MovableList:
      return 4;
    case Kind::Counter:
      return 5;
    case Kind::Unknown:
      return code_;
  }
  return code_;
}

uint8_t ContainerType::compact_code() const {
  return kind_ == Kind::Unknown ? code_ : uint8_t(kind_);
}

// These spellings are part of to_string(), and through it of the check in mergeable_marker_check:
// changing one would stop existing markers from matching.
std::string ContainerType::name() const {
  switch (kind_) {
    case Kind::Text:
      return "Text";
    case Kind::Map:
      return "Map";
    case Kind::List:
      return "List";
    case Kind::MovableList:
      return "MovableList";
    case Kind::Tree:
      return "Tree";
    case Kind::Counter:
      return "Counter";
    case Kind::Unknown:
      return "Unknown(" + std::to_string(unsigned(code_)) + ")";
  }
  return "Unknown";
}

// An id is either root or normal, so when as_root() gives null the normal part is used without a
// further test.
ContainerType ContainerID::container_type() const {
  if (auto* r = as_root()) return r->type;
  return as_normal()->type;
}

// Gives for example "cid:root-a:Map" for a root and "cid:5@7:Text" for counter 5 of peer 7.
std::string ContainerID::to_string() const {
  if (auto* r = as_root())
    return "cid:root-" + std::string(r->name.as_str()) + ":" + r->type.name();
  auto* n = as_normal();
  return "cid:" + std::to_string(n->counter) + "@" + std::to_string(n->peer) + ":" + n->type.name();
}

std::string ContainerID::debug() const {
  if (auto* r = as_root())
    return "Root(\"" + std::string(r->name.as_str()) + "\" " + r->type.name() + ")";
  auto* n = as_normal();
  return "Normal(" + n->type.name() + " " + std::to_string(n->counter) + "@" +
         std::to_string(n->peer) + ")";
}

// The top bit of the first byte marks a root and the low bits hold the wire code. A root goes on
// with its length-prefixed name; a normal id has a fixed 13 bytes: 1 for the type, 8 for the peer
// and 4 for the counter, both little-endian.
Bytes ContainerID::to_bytes() const {
  Bytes out;
  if (auto* r = as_root()) {
    out.push_back(uint8_t(0x80 | r->type.wire_code()));
    write_str(out, r->name.as_str());
    return out;
  }
  auto* n = as_normal();
  out.reserve(13);
  out.push_back(n->type.wire_code());
  brenvik::put_u64_le(out, n->peer);
  brenvik::put_u32_le(out, uint32_t(n->counter));
  return out;
}

// Reverses to_bytes. The input must be exactly one id: missing or extra bytes fail, with the same
// message for every cause.
brenvik::Result<ContainerID, std::string> ContainerID::from_bytes(ByteView b) {
  const std::string kFailed = "Decode container id failed";
  if (b.empty()) return brenvik::Err(kFailed);
  ContainerType t = ContainerType::from_wire_code(b[0] & 0x7F);
  if (b[0] & 0x80) {
    ByteReader r(b.subspan(1));
    auto len = r.read_uvarint();
    // The name must fill the rest exactly: a length of 3 with 4 bytes left fails.
    if (!len.ok() || *len != r.remaining()) return brenvik::Err(kFailed);
    std::string_view name = brenvik::as_chars(r.rest());
    if (!is_valid_utf8(name)) return brenvik::Err(kFailed);
    return root(name, t);
  }
  if (b.size() != 13) return brenvik::Err(kFailed);
  return normal(brenvik::load_u64_le(b.data() + 1), Counter(brenvik::load_u32_le(b.data() + 9)), t);
}

// Refuses names that start with the prefix of mergeable children, so that a plain root cannot be
// taken for one. A name shorter than the prefix passes this last test.
bool ContainerID::is_valid_root_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  return name.substr(0, kMergeablePrefix.size()) != kMergeablePrefix;
}

namespace {

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";

// Digits come out lowest first, so each is put in front: 36 gives "0", then "10". Leading zeros
// never appear, which parse_base36 relies on.
std::string base36(uint64_t v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), kDigits[v % 36]);
    v /= 36;
  }
  return s;
}

// Makes a name or key fit between '>' separators. '/' and NUL become letter and digit escapes,
// since escapes_ok refuses both as raw characters.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '>':
        out += "\\>";
        break;
      case '/':
        out += "\\s";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reverses escape(); the input has been checked to hold only valid escapes.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      // An escaped backslash or '>' stands for itself; only "s" and "0" are translated.
      out += n == 's' ? '/' : (n == '0' ? '\0' : n);
    } else {
      out += s[i];
    }
  }
  return out;
}

// Position of the first (or last) '>' not preceded by an escaping backslash.
size_t find_unescaped_gt(std::string_view s, bool last) {
  size_t found = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    // Skipping the escaped character along with its backslash keeps pairs straight: in a\>b>c the
    // separator is at 4, while in a\\>b the backslash itself is escaped and the '>' at 3 counts.
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '>') {
      found = i;
      if (!last) return i;
    }
  }
  return found;
}

// Checks that every backslash escapes one of `allowed`, and that there is no
// NUL and no '/'.
bool escapes_ok(std::string_view s, std::string_view allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\0' || c == '/') return false;
    if (c == '\\') {
      // A backslash at the very end escapes nothing and fails.
      if (i + 1 >= s.size() || allowed.find(s[i + 1]) == std::string_view::npos) return false;
      ++i;
    }
  }
  return true;
}

std::optional<uint64_t> parse_base36(std::string_view s, bool allow_zero_only_single) {
  if (s.empty()) return std::nullopt;
  // Refuses leading zeros, so "0" is valid but "05" is not and each number has a single spelling.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  (void)allow_zero_only_single;
  uint64_t v = 0;
  for (char c : s) {
    size_t d = kDigits.find(c);
    if (d == std::string_view::npos) return std::nullopt;
    // Tests for overflow before multiplying, as v * 36 + d could already have wrapped around.
    if (v > (UINT64_MAX - d) / 36) return std::nullopt;
    v = v * 36 + d;
  }
  return v;
}

// "@" peer ":" counter (without the "@").
std::optional<ID> parse_normal_part(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto peer = parse_base36(s.substr(0, colon), true);
  if (!peer) return std::nullopt;
  std::string_view c = s.substr(colon + 1);
  bool neg = !c.empty() && c[0] == '-';
  if (neg) c.remove_prefix(1);
  auto mag = parse_base36(c, true);
  if (!mag) return std::nullopt;
  if (neg) {
    // Negative magnitudes run from 1 to 2^31, the range of a negative 32-bit counter. "-0" is
    // refused because zero is written without a sign.
    if (*mag < 1 || *mag > (uint64_t(1) << 31)) return std::nullopt;
    return ID{*peer, Counter(-int64_t(*mag))};
  }
  if (*mag >= (uint64_t(1) << 31)) return std::nullopt;
  return ID{*peer, Counter(*mag)};
}

bool starts_with_prefix(std::string_view s) {
  return s.substr(0, kMergeablePrefix.size()) == kMergeablePrefix;
}

}  // namespace

// Derives the child's id from parent and key alone, so the same inputs always name the same
// container. The name is the prefix, the parent's form, '>' and the escaped key: key "k" under the
// map with peer 36 and counter 5 gives "@10:5>k" after the prefix.
ContainerID ContainerID::new_mergeable_child_id(const ContainerID& parent, std::string_view key,
                                                ContainerType t) {
  if (!(parent.container_type() == ContainerType::Kind::Map))
    throw InternalError("mergeable child parent must be a map");
  std::string name(kMergeablePrefix);
  if (auto* n = parent.as_normal()) {
    name += "@" + base36(n->peer) + ":";
    // Widened to 64 bits before negating, since -2^31 has no positive 32-bit counterpart.
    if (n->counter < 0)
      name += "-" + base36(uint64_t(-int64_t(n->counter)));
    else
      name += base36(uint64_t(n->counter));
  } else if (parent.is_mergeable_child()) {
    // A mergeable parent adds its own path without a second prefix or escaping, so nesting stays
    // flat: key "c" under "$a>b" gives "$a>b>c".
    name += parent.as_root()->name.as_str().substr(kMergeablePrefix.size());
  } else {
    name += "$" + escape(parent.as_root()->name.as_str());
  }
  name += ">" + escape(key);
  return root(InternalString::intern(name), t);
}

// Accepts only names of the form new_mergeable_child_id builds. The other functions here rely on
// this check before they take a name apart.
bool ContainerID::is_mergeable_child() const {
  auto* r = as_root();
  if (!r) return false;
  std::string_view name = r->name.as_str();
  if (name.size() < kMergeablePrefix.size() || !starts_with_prefix(name)) return false;
  std::string_view rest = name.substr(kMergeablePrefix.size());
  // The first separator ends the outermost parent; the keys follow. "$a>b>c" splits into "$a" and
  // "b>c". An empty parent is refused, so parent[0] below exists.
  size_t gt = find_unescaped_gt(rest, false);
  if (gt == std::string_view::npos || gt == 0) return false;
  std::string_view parent = rest.substr(0, gt), tail = rest.substr(gt + 1);
  if (parent[0] == '@') {
    if (!parse_normal_part(parent.substr(1))) return false;
  } else if (parent[0] == '$') {
    std::string_view pname = parent.substr(1);
    if (pname.empty() || starts_with_prefix(pname)) return false;
    // A parent's root name may escape only '>' and backslash, as root names hold no '/' or NUL;
    // keys may use all four escapes.
    if (!escapes_ok(pname, ">\\")) return false;
  } else {
    return false;
  }
  return escapes_ok(tail, ">\\s0");
}

// Splits off the last key and returns the direct parent, always as a map, since only maps have
// mergeable children.
std::optional<std::pair<ContainerID, std::string>> ContainerID::parse_mergeable_child() const {
  if (!is_mergeable_child()) return std::nullopt;
  std::string_view rest = as_root()->name.as_str().substr(kMergeablePrefix.size());
  // The last separator this time: "$a>b>c" gives key "c" and parent path "$a>b".
  size_t gt = find_unescaped_gt(rest, true);
  std::string key = unescape(rest.substr(gt + 1));
  std::string_view before = rest.substr(0, gt);
  // A separator still left means the parent is itself a mergeable child. Its path stays escaped,
  // because that is how its name is stored.
  if (find_unescaped_gt(before, false) != std::string_view::npos) {
    std::string pname(kMergeablePrefix);
    pname += before;
    return std::make_pair(root(InternalString::intern(pname), ContainerType::Kind::Map), key);
  }
  std::string p = unescape(before);
  if (!p.empty() && p[0] == '@') {
    auto id = parse_normal_part(std::string_view(p).substr(1));
    if (!id) return std::nullopt;
    return std::make_pair(normal(*id, ContainerType::Kind::Map), key);
  }
  if (!p.empty() && p[0] == '$') {
    std::string_view pname = std::string_view(p).substr(1);
    // Tested again on the unescaped name, which can differ from the escaped text that
    // is_mergeable_child looked at.
    if (pname.empty() || starts_with_prefix(pname) || pname.find('\0') != std::string_view::npos ||
        pname.find('/') != std::string_view::npos)
      return std::nullopt;
    return std::make_pair(root(pname, ContainerType::Kind::Map), key);
  }
  return std::nullopt;
}

namespace {

// The low 24 bits of the CRC-32 (zlib's) of the marker label, `parent_form`
// and `key`, each with its LEB128 length, and the child's wire code.
uint32_t marker_check_over(ByteView parent_form, std::string_view key, ContainerType child) {
  static constexpr std::string_view kLabel = "kesu.mergeable.marker.v1";
  Bytes buf(kLabel.begin(), kLabel.end());
  // The lengths written with parent and key keep them apart: without them "ab" with "c" would hash
  // like "a" with "bc".
  write_bytes(buf, parent_form);
  write_str(buf, key);
  buf.push_back(child.wire_code());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, buf.data(), uInt(buf.size()));
  // A marker has three bytes for the check, so the top byte of the CRC is dropped.
  return uint32_t(crc) & 0xFFFFFF;
}

// Compares the check, high byte first, with bytes 5 to 7; the caller must have made sure that b
// holds 8 bytes.
bool check_bytes_are(ByteView b, uint32_t check) {
  return b[5] == uint8_t(check >> 16) && b[6] == uint8_t(check >> 8) && b[7] == uint8_t(check);
}

}  // namespace

uint32_t mergeable_marker_check(const ContainerID& parent, std::string_view key,
                                ContainerType child) {
  const std::string text = parent.to_string();
  return marker_check_over(brenvik::as_bytes(text), key, child);
}

// Differs from mergeable_marker_check only in hashing the parent's binary form instead of its
// text. It is used for recognising markers; mergeable_marker does not write it.
uint32_t legacy_mergeable_marker_check(const ContainerID& parent, std::string_view key,
                                       ContainerType child) {
  return marker_check_over(parent.to_bytes(), key, child);
}

// Builds 8 bytes: four fixed ones, the child's wire code, and the check with its high byte first.
// The order must match parse_mergeable_marker and check_bytes_are.
Bytes mergeable_marker(const ContainerID& parent, std::string_view key, ContainerType child) {
  uint32_t check = mergeable_marker_check(parent, key, child);
  return Bytes{
      0x00,          0x4B, 0x4D, 0x01, child.wire_code(), uint8_t(check >> 16), uint8_t(check >> 8),
      uint8_t(check)};
}

// Returns the child's type only if the bytes were made for this very parent and key; a marker
// copied to another key normally fails the check. Type codes above 5 are refused.
std::optional<ContainerType> parse_mergeable_marker(const ContainerID& parent, std::string_view key,
                                                    ByteView b) {
  if (b.size() != 8 || b[0] != 0x00 || b[1] != 0x4B || b[2] != 0x4D || b[3] != 0x01 || b[4] > 5)
    return std::nullopt;
  ContainerType t = ContainerType::from_wire_code(b[4]);
  if (check_bytes_are(b, mergeable_marker_check(parent, key, t)) ||
      check_bytes_are(b, legacy_mergeable_marker_check(parent, key, t)))
    return t;
  return std::nullopt;
}

}  // namespace kesu

// Mixes the same fields that tell ids apart: type and name for a root, type, peer and counter
// otherwise. The cast keeps a negative counter from being sign-extended to 64 bits.
size_t std::hash<kesu::ContainerID>::operator()(const kesu::ContainerID& id) const {
  size_t h = std::hash<kesu::ContainerType>()(id.container_type());
  if (auto* r = id.as_root()) return kesu::hash_mix(h, std::hash<kesu::InternalString>()(r->name));
  auto* n = id.as_normal();
  return kesu::hash_mix(kesu::hash_mix(h, n->peer), uint32_t(n->counter));
}
