/*
 * Turns the JSON of a received Nostr event into a ReceivedEvent and checks its id and Schnorr
 * signature. read_plain_event scans the raw text for the common simple shape; when it gives up,
 * the text can go through the general parser and received_event_fields instead. Both write the
 * tags back as compact JSON, because the id is a hash over that form. prepare_signature_check
 * recomputes the id and packs id, key and signature into one block, on which check_event_signature
 * does the curve work. The order matters, as the second step does not compare ids.
 */
#include "nostr/received_event.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "nostr/nostr_event.h"
#include "nostr/nostr_keys.h"
#include "util/hex.h"
#include "util/json_writer.h"

namespace brenvik::nostr {
namespace {

// Received tags are rewritten before hashing; a peer controls their shape,
// so the rewrite refuses nesting deeper than any tag list needs.
constexpr int kMaxTagDepth = 32;

bool append_json_value(std::string& out, const nlohmann::json& v, int depth) {
  // The tag list itself is depth 0, a tag 1 and its strings 2; a value at depth 32 still passes
  // and one at 33 is refused. On failure `out` keeps partial text, which received_event_fields
  // discards.
  if (depth > kMaxTagDepth) return false;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out.append("null");
      return true;
    case nlohmann::json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return true;
    case nlohmann::json::value_t::string:
      json_append_string(out, v.get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::number_integer:
      json_append_i64(out, v.get<int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      json_append_u64(out, v.get<uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float:
      json_append_f64(out, v.get<double>());
      return true;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_json_value(out, item, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        json_append_string(out, k);
        out.push_back(':');
        if (!append_json_value(out, item, depth + 1)) return false;
      }
      out.push_back('}');
      return true;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
  }
  return false;
}

// The pointer leads into `obj` and holds only while that value lives unchanged. A missing member
// and one of another type both give null.
const std::string* received_string_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A cursor over the plain shape read_plain_event accepts. Every method
// answers false on anything outside that shape; the caller then gives up.
class PlainEventReader {
 public:
  explicit PlainEventReader(std::string_view text) : s_(text) {}

  // JSON whitespace, as every conforming parser skips it.
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  // On a mismatch only whitespace is consumed, so a caller can go on to try another character, as
  // tags() does after testing for ']'.
  bool take(char c) {
    skip_space();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool at_end() {
    skip_space();
    return i_ == s_.size();
  }
  // A string of bytes 0x20..0x7F with no escape: its text is its value, and
  // the compact writer copies it unchanged.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const size_t begin = i_;
    for (; i_ < s_.size(); ++i_) {
      const uint8_t c = uint8_t(s_[i_]);
      if (c == '"') {
        out = s_.substr(begin, i_ - begin);
        ++i_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }
  // "0" or 1 to 18 digits without a leading zero, not followed by a
  // fraction or an exponent: below 10^18, so it fits either integer type.
  bool small_unsigned(uint64_t& out) {
    skip_space();
    const size_t begin = i_;
    uint64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') v = v * 10 + uint64_t(s_[i_++] - '0');
    const size_t digits = i_ - begin;
    // Tested before `out` is written, so a value that wrapped on a long run of digits is never
    // used. "007" is refused, and so is "-5", which does not start with a digit.
    if (digits == 0 || digits > 18 || (digits > 1 && s_[begin] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    out = v;
    return true;
  }
  // An array of arrays of plain strings, appended to `out` as compact JSON.
  bool tags(std::string& out) {
    if (!take('[')) return false;
    out.push_back('[');
    if (take(']')) {
      out.push_back(']');
      return true;
    }
    do {
      // A size of 1 means just the opening bracket is there, hence no comma. This needs `out` to
      // be empty on entry. The input [ ["p", "ab"] , [] ] comes out as [["p","ab"],[]].
      if (out.size() > 1) out.push_back(',');
      if (!take('[')) return false;
      out.push_back('[');
      if (!take(']')) {
        bool first = true;
        do {
          std::string_view item;
          if (!string(item)) return false;
          if (!first) out.push_back(',');
          first = false;
          out.push_back('"');
          out.append(item);
          out.push_back('"');
        } while (take(','));
        if (!take(']')) return false;
      }
      out.push_back(']');
    } while (take(','));
    if (!take(']')) return false;
    out.push_back(']');
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// An empty result means only that the text is outside the plain shape, not that the event is bad.
// The string fields of the result are views into `text`, which must outlive it; tags_json is built
// anew.
std::optional<ReceivedEvent> read_plain_event(std::string_view text) {
  PlainEventReader r(text);
  ReceivedEvent e;
  enum : unsigned {
    kId = 1,
    kPubkey = 2,
    kCreatedAt = 4,
    kKind = 8,
    kTags = 16,
    kContent = 32,
    kSig = 64
  };
  unsigned seen = 0;
  if (!r.take('{')) return std::nullopt;
  do {
    std::string_view key;
    if (!r.string(key) || !r.take(':')) return std::nullopt;
    unsigned member = 0;
    bool ok = false;
    if (key == "id") {
      member = kId, ok = r.string(e.id);
    } else if (key == "pubkey") {
      member = kPubkey, ok = r.string(e.pubkey);
    } else if (key == "content") {
      member = kContent, ok = r.string(e.content);
    } else if (key == "sig") {
      member = kSig, ok = r.string(e.sig);
    } else if (key == "kind") {
      member = kKind, ok = r.small_unsigned(e.kind);
    } else if (key == "created_at") {
      uint64_t v = 0;
      member = kCreatedAt, ok = r.small_unsigned(v);
      e.created_at = int64_t(v);
    } else if (key == "tags") {
      member = kTags, ok = r.tags(e.tags_json);
    }
    // An unknown or repeated member is left to the general parser.
    if (!ok || (seen & member) != 0) return std::nullopt;
    seen |= member;
  } while (r.take(','));
  if (!r.take('}') || !r.at_end()) return std::nullopt;
  if (seen != (kId | kPubkey | kCreatedAt | kKind | kTags | kContent | kSig)) return std::nullopt;
  return e;
}

std::optional<ReceivedEvent> received_event_fields(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  const std::string* id = received_string_member(event, "id");
  const std::string* pubkey = received_string_member(event, "pubkey");
  const std::string* content = received_string_member(event, "content");
  const std::string* sig = received_string_member(event, "sig");
  if (!id || !pubkey || !content || !sig) return std::nullopt;
  // The four strings are kept as views into `event`, which must outlive the result.
  ReceivedEvent e;
  e.id = *id;
  e.pubkey = *pubkey;
  e.content = *content;
  e.sig = *sig;
  auto kind_it = event.find("kind");
  // The parser marks an integer unsigned only when it has no minus sign, so -1 and 1.0 are both
  // refused.
  if (kind_it == event.end() || !kind_it->is_number_unsigned()) return std::nullopt;
  e.kind = kind_it->get<uint64_t>();
  auto created_it = event.find("created_at");
  if (created_it == event.end()) return std::nullopt;
  // Unsigned has to be asked first, because is_number_integer() is also true for unsigned values.
  // Above the int64 maximum the cast would turn the time negative, so such a value is refused.
  if (created_it->is_number_unsigned()) {
    const uint64_t v = created_it->get<uint64_t>();
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    e.created_at = int64_t(v);
  } else if (created_it->is_number_integer()) {
    e.created_at = created_it->get<int64_t>();
  } else {
    return std::nullopt;
  }
  auto tags_it = event.find("tags");
  if (tags_it == event.end()) return std::nullopt;
  if (!append_json_value(e.tags_json, *tags_it, 0)) return std::nullopt;
  return e;
}

std::optional<EventSignatureCheck> prepare_signature_check(const ReceivedEvent& event) {
  // 2. A 32-byte public key.
  auto pk = decode_hex32(event.pubkey);
  if (!pk.ok()) return std::nullopt;
  // 3. The id over the tags written back compactly.
  const crypto::Digest32 digest =
      nostr_event_id(event.pubkey, event.created_at, event.kind, event.tags_json, event.content);
  // 4. Same id, letter case aside.
  static constexpr char kHexDigits[] = "0123456789abcdef";
  // The length check keeps digest[i / 2] in range. Even positions are compared with the high half
  // of a byte and odd ones with the low half: a digest byte of 0xa3 matches "a3" or "A3".
  if (event.id.size() != 2 * digest.size()) return std::nullopt;
  for (size_t i = 0; i < event.id.size(); ++i) {
    char c = event.id[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    const uint8_t b = digest[i / 2];
    if (c != kHexDigits[i % 2 == 0 ? b >> 4 : b & 0x0f]) return std::nullopt;
  }
  // The signature's bytes (their validity is step 5).
  auto sig = hex_decode(event.sig);
  if (!sig.ok() || sig->size() != crypto::kSchnorrSignatureSize) return std::nullopt;
  EventSignatureCheck check;
  // The block holds the id at 0, the public key at 32 and the signature at 64, 128 bytes in total.
  // The copies rely on the size checks above.
  std::memcpy(check.bytes.data(), digest.data(), 32);
  std::memcpy(check.bytes.data() + 32, pk->data(), 32);
  std::memcpy(check.bytes.data() + 64, sig->data(), 64);
  return check;
}

bool check_event_signature(const EventSignatureCheck& check,
                           std::optional<crypto::XOnlyPoint>* author) {
  auto point = crypto::XOnlyPoint::parse(check.public_key());
  if (!point.ok()) return false;
  const bool ok = crypto::schnorr_verify(*point, check.id(), check.signature());
  // The author is filled even when the signature fails, so a caller has to go by the return value.
  // If the key does not parse, `author` is left as it was; null is accepted.
  if (author) author->emplace(*point);
  return ok;
}

}  // namespace brenvik::nostr
