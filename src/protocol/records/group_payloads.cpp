/*
 * Converts the control payloads of a group between structs and JSON text. Each payload has a
 * JsonRecord specialization naming its keys, members and special codecs; to_json and from_json are
 * thin calls into payload_text and payload_from_text, which run that list in one direction or the
 * other. Roles and commit types have their own read and write functions, plugged into the lists as
 * codec pairs. Nothing here keeps state between calls, and failures come back as a JsonError from
 * the readers.
 */
#include "protocol/records/group_payloads.h"

#include "util/json_record.h"

namespace brenvik {

namespace {

// Indexed by the numeric value of CommitType in both directions, so the order must follow the
// enumerators: an entry out of place would write and read the wrong commit type without any error.
constexpr std::string_view kCommitTypes[] = {"add", "remove", "keyupdate"};

}  // namespace

std::string_view group_role_json_text(GroupRole r) {
  return r == GroupRole::Admin ? "admin" : "member";
}

std::string_view commit_type_json_text(CommitType t) {
  // No range check: t must be a real enumerator with an entry in kCommitTypes.
  return kCommitTypes[static_cast<size_t>(t)];
}

// Peeking leaves the value unread, so the string and object branches each consume it whole. An
// unknown word falls to the lesser role: "owner" or "Admin" reads as Member, never as Admin.
Result<GroupRole, JsonError> read_group_role(JsonReader& r) {
  BRENVIK_TRY(JsonType t, r.peek_type());
  if (t == JsonType::String) {
    BRENVIK_TRY(std::string_view s, r.read_string_view());
    return s == "admin" ? GroupRole::Admin : GroupRole::Member;
  }
  if (t != JsonType::Object) return Err(r.invalid_type("enum GroupRole"));
  BRENVIK_TRY_VOID(r.begin_object("enum GroupRole"));
  std::string_view key;
  BRENVIK_TRY(bool more, r.next_key(key));
  if (!more) return Err(r.error("invalid length 0, expected a single variant key"));
  // The role is settled here because the next next_key call reuses the key variable. For
  // {"admin":null} the key gives Admin, the null is consumed, and the following call must find the
  // end of the object.
  const GroupRole role = key == "admin" ? GroupRole::Admin : GroupRole::Member;
  BRENVIK_TRY_VOID(r.read_null());
  BRENVIK_TRY(bool again, r.next_key(key));
  // Reading stops at the second key, so the message says 2 even if more keys follow.
  if (again) return Err(r.error("invalid length 2, expected a single variant key"));
  return role;
}

Result<CommitType, JsonError> read_commit_type(JsonReader& r) {
  BRENVIK_TRY(size_t i, read_unit_enum(r, "enum CommitType", kCommitTypes));
  // The index found in kCommitTypes is the enumerator's value, the reverse of the lookup in
  // commit_type_json_text.
  return CommitType(i);
}

// Writes the plain string form only; a role that arrived as {"admin":null} goes out again as
// "admin".
void write_group_role(JsonWriter& w, const GroupRole& r) {
  w.str(group_role_json_text(r));
}
void write_commit_type(JsonWriter& w, const CommitType& t) {
  w.str(commit_type_json_text(t));
}

template <>
struct JsonRecord<GroupRenamePayload> {
  static constexpr std::string_view kName = "struct GroupRenamePayload";
  static constexpr auto fields() {
    using T = GroupRenamePayload;
    // The order of the entries is part of the format: it sets the key order in the output and the
    // position of each value in the array form. The same holds for the other field lists.
    return std::tuple{json_field("group_id", &T::group_id), json_field("new_name", &T::new_name),
                      json_field("renamed_by", &T::renamed_by)};
  }
};

template <>
struct JsonRecord<GroupMlsLeavePayload> {
  static constexpr std::string_view kName = "struct GroupMlsLeavePayload";
  static constexpr auto fields() {
    using T = GroupMlsLeavePayload;
    return std::tuple{json_field("group_id", &T::group_id),
                      json_field("leaving_member", &T::leaving_member)};
  }
};

template <>
struct JsonRecord<GroupMlsCommitPayload> {
  static constexpr std::string_view kName = "struct GroupMlsCommitPayload";
  static constexpr auto fields() {
    using T = GroupMlsCommitPayload;
    // The enum fields need an explicit codec to appear as words. For role that codec is wrapped in
    // json_optional, so an absent role is left out instead of being written as member.
    return std::tuple{
        json_field("group_id", &T::group_id),
        json_field("commit_type", &T::commit_type, json_codec(write_commit_type, read_commit_type)),
        json_field("ciphertext", &T::ciphertext),
        json_field("epoch", &T::epoch),
        json_field("affected_member", &T::affected_member),
        json_field("role", &T::role, json_optional(json_codec(write_group_role, read_group_role)),
                   FieldRule::Defaulted),
        json_field("affected_member_rich", &T::affected_member_rich),
        json_field("affected_member_data", &T::affected_member_data),
    };
  }
};

template <>
struct JsonRecord<GroupRoleChangePayload> {
  static constexpr std::string_view kName = "struct GroupRoleChangePayload";
  static constexpr auto fields() {
    using T = GroupRoleChangePayload;
    // new_role has no optional wrapper and no Defaulted rule, unlike role in the commit: a role
    // change without a role makes no sense, and the struct's initial Member is not a substitute
    // for a missing key.
    return std::tuple{
        json_field("group_id", &T::group_id), json_field("target_user_id", &T::target_user_id),
        json_field("new_role", &T::new_role, json_codec(write_group_role, read_group_role)),
        json_field("changed_by", &T::changed_by)};
  }
};

template <>
struct JsonRecord<GroupMemberRemovedPayload> {
  static constexpr std::string_view kName = "struct GroupMemberRemovedPayload";
  static constexpr auto fields() {
    using T = GroupMemberRemovedPayload;
    return std::tuple{json_field("group_id", &T::group_id), json_field("user_id", &T::user_id),
                      json_field("removed_by", &T::removed_by)};
  }
};

template <>
struct JsonRecord<GroupMlsWelcomePayload> {
  static constexpr std::string_view kName = "struct GroupMlsWelcomePayload";
  static constexpr auto fields() {
    using T = GroupMlsWelcomePayload;
    // Shared by member_rich and member_data, whose entries look like "u1":[1,2]. Leaving out an
    // empty map on writing goes together with FieldRule::Defaulted on reading; without that rule
    // the reader would refuse a Welcome written with empty maps.
    constexpr auto versions_by_user = json_omit_empty(json_map(JsonCodec<VersionList>{}));
    return std::tuple{
        json_field("group_id", &T::group_id),
        // Written as null when absent; the object may leave it out, the
        // array form may not.
        json_field("group_name", &T::group_name, json_nullable(JsonCodec<std::string>{}),
                   FieldRule::Optional),
        json_field("welcome_data", &T::welcome_data),
        json_field("member_list", &T::member_list),
        json_field("member_roles", &T::member_roles,
                   json_omit_empty(json_map(json_codec(write_group_role, read_group_role))),
                   FieldRule::Defaulted),
        json_field("member_rich", &T::member_rich, versions_by_user, FieldRule::Defaulted),
        json_field("member_data", &T::member_data, versions_by_user, FieldRule::Defaulted),
        json_field("created_by", &T::created_by),
    };
  }
};

namespace {

// A payload written by its field list into a writer of `reserve` bytes.
template <typename T>
std::string payload_text(const T& p, size_t reserve) {
  // The reserve is an estimate, not a limit; text that outgrows it is still written in full.
  JsonWriter w(reserve);
  write_json_record(w, p);
  return w.take();
}

// T appears only in the result, so callers have to name the payload type explicitly.
template <typename T>
Result<T, JsonError> payload_from_text(std::string_view text) {
  return read_whole_record<T>(text, [](JsonReader& r, T& p) { return read_json_record(r, p); });
}

}  // namespace

// ---- rename ----

std::string GroupRenamePayload::to_json() const {
  return payload_text(*this, 96);
}

Result<GroupRenamePayload, JsonError> GroupRenamePayload::from_json(std::string_view text) {
  return payload_from_text<GroupRenamePayload>(text);
}

// ---- leave ----

std::string GroupMlsLeavePayload::to_json() const {
  // The keys and punctuation of this record take 35 characters, so 64 leaves some room for escaped
  // characters in the two ids.
  return payload_text(*this, 64 + group_id.size() + leaving_member.size());
}

Result<GroupMlsLeavePayload, JsonError> GroupMlsLeavePayload::from_json(std::string_view text) {
  return payload_from_text<GroupMlsLeavePayload>(text);
}

// ---- commit ----

std::string GroupMlsCommitPayload::to_json() const {
  return payload_text(*this, 128 + ciphertext.size());
}

Result<GroupMlsCommitPayload, JsonError> GroupMlsCommitPayload::from_json(std::string_view text) {
  return payload_from_text<GroupMlsCommitPayload>(text);
}

// ---- welcome ----

std::string GroupMlsWelcomePayload::to_json() const {
  // Only the base64 data is counted, as the part expected to dominate; names, member list and maps
  // share the fixed 128.
  return payload_text(*this, 128 + welcome_data.size());
}

Result<GroupMlsWelcomePayload, JsonError> GroupMlsWelcomePayload::from_json(std::string_view text) {
  return payload_from_text<GroupMlsWelcomePayload>(text);
}

// ---- role change ----

std::string GroupRoleChangePayload::to_json() const {
  return payload_text(*this, 128);
}

Result<GroupRoleChangePayload, JsonError> GroupRoleChangePayload::from_json(std::string_view text) {
  return payload_from_text<GroupRoleChangePayload>(text);
}

// ---- member removed ----

std::string GroupMemberRemovedPayload::to_json() const {
  return payload_text(*this, 96);
}

Result<GroupMemberRemovedPayload, JsonError> GroupMemberRemovedPayload::from_json(
    std::string_view text) {
  return payload_from_text<GroupMemberRemovedPayload>(text);
}

}  // namespace brenvik
