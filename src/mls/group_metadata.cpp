/*
 * Converts group metadata to and from its JSON form and answers questions about member roles.
 * Reading is driven by a field table whose positions are the case numbers in the read callback, so
 * the table and the switch must change together. Roles in the older form stay in "custom" after a
 * read, and role_of() and has_admin() do not see them until the caller runs
 * migrate_legacy_roles().
 */
#include "mls/group_metadata.h"

#include <vector>

#include "util/json_reader.h"
#include "util/json_writer.h"

namespace brenvik::mls {
namespace {

constexpr std::string_view kLegacyRolePrefix = "role:";

bool is_legacy_role_key(std::string_view key) {
  return key.size() > 4 && key.starts_with(kLegacyRolePrefix);
}

// The array form uses this order too. A field inserted in the middle would shift the case numbers
// and change which array position fills which field.
constexpr JsonField kGroupMetadataFields[] = {
    {"name", FieldRule::Optional},
    {"created_at_ms", FieldRule::Required},
    {"last_activity_ms", FieldRule::Required},
    {"custom", FieldRule::Defaulted},
    {"created_by", FieldRule::Defaulted},
    {"roles", FieldRule::Defaulted},
};

// A map of strings; a repeated inner key keeps the last value, as maps do.
JsonStatus read_string_map(JsonReader& r, std::map<std::string, std::string>& out) {
  BRENVIK_TRY_VOID(r.begin_object());
  std::string_view key;
  for (;;) {
    BRENVIK_TRY(bool more, r.next_key(key));
    if (!more) return {};
    // Copied before the value is read, so that the map key does not depend on the reader's view
    // once the reader moves on.
    std::string k(key);
    BRENVIK_TRY(std::string v, r.read_string());
    out[std::move(k)] = std::move(v);
  }
}

// Exactly "admin" is admin; any other string is member; another JSON type
// is not a role at all.
JsonStatus read_roles(JsonReader& r, std::map<std::string, GroupRole>& out) {
  BRENVIK_TRY_VOID(r.begin_object());
  std::string_view key;
  for (;;) {
    BRENVIK_TRY(bool more, r.next_key(key));
    if (!more) return {};
    std::string k(key);
    BRENVIK_TRY(JsonType t, r.peek_type());
    // The type is looked at first so that a number or null is reported as a missing variant
    // identifier, not as a plain string error.
    if (t != JsonType::String) return Err(r.invalid_type("variant identifier"));
    BRENVIK_TRY(std::string_view v, r.read_string_view());
    out[std::move(k)] = v == "admin" ? GroupRole::Admin : GroupRole::Member;
  }
}

}  // namespace

std::string_view group_role_text(GroupRole r) {
  switch (r) {
    case GroupRole::Admin:
      return "admin";
    case GroupRole::Member:
      return "member";
  }
  return {};
}

GroupMetadata GroupMetadata::new_group(std::optional<std::string> name, uint64_t now_ms) {
  GroupMetadata m;
  m.name = std::move(name);
  m.created_at_ms = now_ms;
  m.last_activity_ms = now_ms;
  return m;
}

GroupMetadata GroupMetadata::new_for_creator(std::optional<std::string> name, std::string creator,
                                             uint64_t now_ms) {
  GroupMetadata m = new_group(std::move(name), now_ms);
  // emplace copies the creator and the next line moves it. Swapped, the admin entry would be made
  // from a moved-from string.
  m.roles.emplace(creator, GroupRole::Admin);
  m.created_by = std::move(creator);
  return m;
}

GroupRole GroupMetadata::role_of(std::string_view user_id) const {
  // The map compares std::string keys only, so the view has to be turned into a string for the
  // lookup.
  auto it = roles.find(std::string(user_id));
  return it == roles.end() ? GroupRole::Member : it->second;
}

bool GroupMetadata::has_admin() const {
  for (const auto& [user, role] : roles)
    if (role == GroupRole::Admin) return true;
  return false;
}

bool GroupMetadata::has_legacy_role_keys() const {
  for (const auto& [k, v] : custom)
    if (is_legacy_role_key(k)) return true;
  return false;
}

void GroupMetadata::migrate_legacy_roles() {
  // The keys are gathered first because erasing from "custom" inside a range loop over it would
  // invalidate the iterator.
  std::vector<std::string> keys;
  for (const auto& [k, v] : custom)
    if (is_legacy_role_key(k)) keys.push_back(k);
  for (const std::string& key : keys) {
    std::string user = key.substr(kLegacyRolePrefix.size());
    // Example: "custom" holds role:ann = "ADMIN" and role:bob = "owner", and "roles" lists bob as
    // admin. Ann becomes admin, bob stays admin, and both keys leave "custom".
    if (!roles.contains(user)) {
      std::string value = custom[key];
      // Only the older form ignores case; read_roles() takes "ADMIN" for member.
      for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      roles.emplace(std::move(user), value == "admin" ? GroupRole::Admin : GroupRole::Member);
    }
    custom.erase(key);
  }
}

// Both maps iterate in sorted key order, so equal records give identical text.
std::string write_group_metadata(const GroupMetadata& m) {
  JsonWriter w(128);
  w.begin_object();
  w.key("name");
  if (m.name)
    w.str(*m.name);
  else
    w.null();
  w.field_u64("created_at_ms", m.created_at_ms);
  w.field_u64("last_activity_ms", m.last_activity_ms);
  w.key("custom").begin_object();
  for (const auto& [k, v] : m.custom) w.field_str(k, v);
  w.end_object();
  w.key("created_by");
  if (m.created_by)
    w.str(*m.created_by);
  else
    w.null();
  // Leaving out an empty map loses nothing: the field is defaulted on reading and comes back
  // empty.
  if (!m.roles.empty()) {
    w.key("roles").begin_object();
    for (const auto& [user, role] : m.roles) w.field_str(user, group_role_text(role));
    w.end_object();
  }
  w.end_object();
  return w.take();
}

Result<GroupMetadata, std::string> read_group_metadata(ByteView bytes) {
  JsonReader r(bytes);
  GroupMetadata m;
  auto st =
      read_record(r, "struct GroupMetadata", kGroupMetadataFields, [&](size_t i) -> JsonStatus {
        switch (i) {
          case 0: {
            BRENVIK_TRY(m.name, r.read_optional_string());
            return {};
          }
          case 1: {
            BRENVIK_TRY(m.created_at_ms, r.read_u64());
            return {};
          }
          case 2: {
            BRENVIK_TRY(m.last_activity_ms, r.read_u64());
            return {};
          }
          case 3:
            return read_string_map(r, m.custom);
          case 4: {
            BRENVIK_TRY(m.created_by, r.read_optional_string());
            return {};
          }
          case 5:
            return read_roles(r, m.roles);
        }
        return {};
      });
  // Called only when the record itself was read, so the first error is the one reported.
  if (st.ok()) st = r.finish();
  if (!st.ok()) return Err(st.error().to_string());
  return m;
}

}  // namespace brenvik::mls
