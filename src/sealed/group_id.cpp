/*
 * Builds group ids from text that has passed the length and character checks, and derives the id
 * two users share. session_group_id only orders and joins the two user ids, then hands the text to
 * create(), so a derived name obeys the same limits as a given one.
 */
#include "sealed/group_id.h"

#include "message_model/address.h"
#include "message_model/identifier.h"

namespace brenvik {

Result<GroupId, SealedError> GroupId::create(std::string text) {
  if (text.empty()) return Err(SealedError::invalid_group_id("Group ID cannot be empty"));
  if (text.size() > kMaxGroupIdLength) {
    return Err(SealedError::invalid_group_id("Group ID length " + std::to_string(text.size()) +
                                             " exceeds maximum " +
                                             std::to_string(kMaxGroupIdLength)));
  }
  std::string_view rest = text;
  // Segments are cut at each colon, so "a::b" is checked as "a", "" and "b". The break must come
  // before remove_prefix: npos + 1 wraps to 0 and the loop would never end.
  for (;;) {
    size_t colon = rest.find(':');
    auto seg = rest.substr(0, colon);
    auto r = check_identifier_chars(seg, "Group ID segment");
    if (!r.ok()) return Err(SealedError::invalid_group_id(r.error().message()));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return GroupId(std::move(text));
}

}  // namespace brenvik

namespace brenvik {

Result<GroupId, SealedError> session_group_id(std::string_view user_a, std::string_view user_b) {
  auto a = parse_address(user_a);
  auto b = parse_address(user_b);
  // Both ends must agree: order by address payload when both are addresses,
  // otherwise by the texts' bytes. Ties keep user_a first.
  bool swap = (a.ok() && b.ok()) ? b->bytes < a->bytes : user_b < user_a;
  std::string_view first = swap ? user_b : user_a;
  std::string_view second = swap ? user_a : user_b;
  std::string text;
  // 9 is the 8 bytes of "session:" plus the colon between the ids.
  text.reserve(9 + first.size() + second.size());
  text.append("session:").append(first).append(":").append(second);
  return GroupId::create(std::move(text));
}

}  // namespace brenvik
