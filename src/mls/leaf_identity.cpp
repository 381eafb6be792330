/*
 * Checks that the identity in a group leaf equals the address derived from its signature key, and
 * walks members or proposals on that basis. check_leaf_identity() does the proof and first
 * consults a small per-thread store of pairs that have already passed. The two member walks call
 * it for each leaf and step over those that fail, one with a log line and a count, the other
 * silently. Each walk keeps its own position, so next() resumes where the last call stopped.
 */
#include "mls/leaf_identity.h"

#include <algorithm>
#include <array>
#include <limits>

#include "message_model/address.h"
#include "mls/identity.h"
#include "util/log.h"
#include "util/utf8.h"

namespace brenvik::mls {
namespace {

// Counted in input bytes, not characters.
constexpr size_t kDisplayLimit = 80;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kTruncatedMark = "\xE2\x80\xA6 (truncated)";

// Text with each invalid UTF-8 sequence replaced by U+FFFD (an input that
// ends inside a sequence ends in one U+FFFD).
std::string lossy_utf8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto v = validate_utf8(bytes);
    if (v.ok()) {
      out.append(as_chars(bytes));
      break;
    }
    const Utf8Error& e = v.error();
    out.append(as_chars(bytes.first(e.valid_up_to)));
    out.append(kReplacement);
    // For 'a', 'b', 0xFF, 'c' the valid part is 2 bytes and the error 1, so 3 bytes are skipped
    // and 'c' is read next. An incomplete sequence runs to the end of the input, so nothing
    // remains.
    size_t skip = e.incomplete() ? bytes.size() : e.valid_up_to + e.error_len;
    bytes = bytes.subspan(skip);
  }
  return out;
}

// The source affects only the error text, which is dropped here.
bool proves(const rfc9420::Member& m) {
  return check_leaf_identity(m.identity, m.signature_key, LeafSource::StoredRoster).ok();
}

// The pairs this thread proved last. A proof depends on the two byte
// strings alone, and deriving the address (a hash and a checksummed text)
// is most of its cost, while a member proves the same pair with every
// message it sends. Only pairs that proved are kept, and a pair is taken
// from here only when both strings are equal byte for byte.
class ProvenPairs {
 public:
  bool contains(ByteView identity, ByteView key) const {
    // Slots from used_ on have not been filled; comparing them could match an empty pair that was
    // never proved.
    for (size_t i = 0; i < used_; ++i)
      if (std::ranges::equal(pairs_[i].key, key) &&
          std::ranges::equal(pairs_[i].identity, identity))
        return true;
    return false;
  }
  // Overwrites the slots in turn, oldest first. Call it only with a pair that has just proved.
  void add(ByteView identity, ByteView key) {
    Pair& p = pairs_[next_];
    p.identity.assign(identity.begin(), identity.end());
    p.key.assign(key.begin(), key.end());
    next_ = (next_ + 1) % kSlots;
    // After three adds used_ is 3. The eighth wraps next_ to 0, so used_ becomes 8, and the
    // maximum keeps it there on later adds.
    used_ = std::max(used_, next_ == 0 ? kSlots : next_);
  }

 private:
  static constexpr size_t kSlots = 8;
  struct Pair {
    Bytes identity;
    Bytes key;
  };
  std::array<Pair, kSlots> pairs_;
  size_t used_ = 0;
  size_t next_ = 0;
};

// One instance per thread, so no lock is needed.
ProvenPairs& proven_pairs() {
  thread_local ProvenPairs pairs;
  return pairs;
}

}  // namespace

Result<void, MlsError> check_leaf_identity(ByteView claimed_identity, ByteView signature_key,
                                           LeafSource source) {
  // A hit holds for any `source`, which plays no part in the proof.
  if (proven_pairs().contains(claimed_identity, signature_key)) return {};
  std::string derived;
  auto payload = address_from_public_key(signature_key);
  if (payload.ok()) {
    derived = encode_address(payload.value());
    if (std::ranges::equal(as_bytes(derived), claimed_identity)) {
      proven_pairs().add(claimed_identity, signature_key);
      return {};
    }
  } else {
    derived = "<no address: " + payload.error().message() + ">";
  }
  return Err(MlsError::leaf_address_mismatch(source, truncate_for_display(claimed_identity),
                                             std::move(derived)));
}

std::string truncate_for_display(ByteView bytes) {
  if (bytes.size() <= kDisplayLimit) return lossy_utf8(bytes);
  // The cut may fall inside a multi-byte character, which then shows as one U+FFFD before the
  // mark.
  std::string out = lossy_utf8(bytes.first(kDisplayLimit));
  out.append(kTruncatedMark);
  return out;
}

std::optional<std::string> ProvenMemberWalk::next() {
  while (pos_ < members_.size()) {
    // The position moves on before the check, so a skipped member is not met again.
    const rfc9420::Member& m = members_[pos_++];
    auto proof = check_leaf_identity(m.identity, m.signature_key, LeafSource::StoredRoster);
    if (!proof.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kGroupLogTarget,
                  {"message", "Skipping a group member whose leaf does not prove its own identity"},
                  {"group_id", group_id_}, {"error", proof.error().message()});
      // Stops at the maximum, as wrapping to 0 would read as no member skipped.
      if (skipped_ < std::numeric_limits<uint32_t>::max()) ++skipped_;
      continue;
    }
    if (is_valid_utf8(as_chars(m.identity))) return std::string(as_chars(m.identity));
  }
  return std::nullopt;
}

// `skipped` is added to, not reset, so the caller sets its starting value.
std::vector<std::string> proven_group_members(std::span<const rfc9420::Member> members,
                                              std::string_view group_id, uint32_t& skipped) {
  std::vector<std::string> out;
  ProvenMemberWalk walk(members, group_id, skipped);
  while (auto id = walk.next()) out.push_back(std::move(*id));
  return out;
}

std::optional<std::pair<uint32_t, std::string>> ProvenLeafWalk::next() {
  while (pos_ < members_.size()) {
    const rfc9420::Member& m = members_[pos_++];
    if (proves(m) && is_valid_utf8(as_chars(m.identity)))
      return std::pair{m.leaf_index, std::string(as_chars(m.identity))};
  }
  return std::nullopt;
}

// Yields the identity as the credential states it; the signature key is not compared here.
std::optional<std::string> AddedIdentityWalk::next() {
  while (pos_ < proposals_.size()) {
    const rfc9420::Proposal& p = proposals_[pos_++].proposal;
    const auto* add = std::get_if<rfc9420::Add>(&p.body);
    if (add == nullptr) continue;
    // Null when the credential is not a basic one; such a proposal is passed over.
    const Bytes* identity = (*add->key_package).leaf_node.credential.basic_identity();
    if (identity != nullptr && is_valid_utf8(as_chars(*identity)))
      return std::string(as_chars(*identity));
  }
  return std::nullopt;
}

}  // namespace brenvik::mls
