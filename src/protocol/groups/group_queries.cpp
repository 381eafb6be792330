// Group queries, creation and renaming, and the leaf identity check with
// its rate-limited report.
#include "protocol/groups/group_mesh.h"
#include "protocol/records/group_payloads.h"
#include "util/log.h"

namespace brenvik {

namespace {

// Answers questions about groups from the MLS state and carries out creation and renaming. Role
// questions all go through one metadata lookup, which tells a group without a record from a
// missing group. Methods that need MLS state take a short lease and release it before events,
// relay hooks or sends run. Rosters read along the way land in a shared cache, which creation
// fills directly and the leaf identity check refreshes from MLS. That check also raises a security
// warning when a group holds unproven leaves, and a table of recent reports limits how often the
// warning repeats.
constexpr std::string_view kRenameMarker = "__GRP_RENAME__";

constexpr std::string_view kLocalStateUnprovenReason =
    "This group holds membership state that could not be verified against the keys it claims, "
    "so messages in this group cannot be reliably attributed. The group should be treated as "
    "compromised and abandoned rather than repaired.";

// Unicode White_Space code points.
bool is_unicode_space(uint32_t c) {
  // The range ends at 0x200A, so zero-width characters such as U+200B count as text and a name
  // made only of them is not blank.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Only tests the name: callers go on to store and send it with its outer spaces intact.
bool blank_after_trim(std::string_view s) {
  return trim_unicode_space(s).empty();
}

ProtocolError empty_name() {
  return ProtocolError::invalid_input("Group name cannot be empty");
}

// A name travels in every Welcome and rename frame, each of which must fit
// the smallest carrier (a BLE message of 512 default-sized fragments).
Result<void, ProtocolError> check_name_size(std::string_view name) {
  // The limit counts UTF-8 bytes, not characters, and a name of exactly the maximum passes.
  if (name.size() <= GroupMesh::kMaxGroupNameBytes) return {};
  return Err(ProtocolError::invalid_input("Group name too long: " + std::to_string(name.size()) +
                                          " bytes (max " +
                                          std::to_string(GroupMesh::kMaxGroupNameBytes) + ")"));
}

}  // namespace

// Returns a view into the caller's buffer, so that buffer must outlive the result. White space
// between words stays, since only the outer ends move.
std::string_view trim_unicode_space(std::string_view s) {
  // Walks the code points; a byte that does not start a valid UTF-8
  // sequence counts as text, and four-byte sequences hold no white space.
  size_t first = s.size();
  // While `first` equals the size, no text has been seen; no real position can have that value,
  // because the loop stops before it.
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    uint32_t c = 0;
    size_t len = 1;
    bool space = false;
    if (b < 0x80) {
      space = is_unicode_space(b);
    } else if ((b & 0xE0) == 0xC0 || (b & 0xF0) == 0xE0) {
      // Example: the bytes C2 A0 48 69 start with a two-byte lead, giving c = 0x02, then (0x02 <<
      // 6) | 0x20 = 0xA0, a space of length 2. The text then runs from 2 to 4, and the result is
      // "Hi".
      const size_t want = (b & 0xE0) == 0xC0 ? 2 : 3;
      c = (b & 0xE0) == 0xC0 ? (b & 0x1F) : (b & 0x0F);
      // A sequence cut off by the end of the string is not read past it: its lead byte counts as
      // one byte of text.
      bool valid = i + want <= s.size();
      for (size_t k = 1; valid && k < want; ++k) {
        const auto cb = static_cast<uint8_t>(s[i + k]);
        if ((cb & 0xC0) != 0x80) valid = false;
        c = (c << 6) | (cb & 0x3F);
      }
      if (valid) {
        len = want;
        space = is_unicode_space(c);
      }
    }
    if (!space) {
      if (first == s.size()) first = i;
      // Moves on at each piece of text, so it ends up just past the last one and trailing spaces
      // fall outside.
      end = i + len;
    }
    i += len;
  }
  if (first == s.size()) return {};
  return s.substr(first, end - first);
}

Result<std::vector<std::string>, ProtocolError> GroupMesh::list_groups() {
  BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
  auto ids = mls->list_groups();
  if (!ids.ok()) return Err(group_mls_error(ids.error()));
  return std::move(ids).value();
}

Result<std::optional<mls::MlsGroupInfo>, ProtocolError> GroupMesh::get_group_info(
    const std::string& group_id) {
  BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
  BRENVIK_TRY_VOID(validate_group_id(group_id));
  auto info = mls->group_info(group_id);
  if (!info.ok()) return Err(group_mls_error(info.error()));
  return std::move(info).value();
}

// Three outcomes: the metadata, an empty optional for a group that exists without a record, or an
// error. Callers choose their own default for the empty case.
Result<std::optional<mls::GroupMetadata>, ProtocolError> GroupMesh::role_lookup(
    const std::string& group_id) {
  BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
  BRENVIK_TRY_VOID(validate_group_id(group_id));
  auto md = mls->group_metadata(group_id);
  if (!md.ok()) return Err(group_mls_error(md.error()));
  if (md.value()) return std::move(md).value();
  // No metadata: a group without a record, or no group at all.
  auto info = mls->group_info(group_id);
  if (!info.ok()) return Err(group_mls_error(info.error()));
  if (!info.value()) return Err(ProtocolError::group_not_found(group_id));
  return std::optional<mls::GroupMetadata>();
}

Result<std::map<std::string, mls::GroupRole>, ProtocolError> GroupMesh::get_group_roles(
    const std::string& group_id) {
  BRENVIK_TRY(auto md, role_lookup(group_id));
  if (!md) return std::map<std::string, mls::GroupRole>();
  return std::move(md->roles);
}

Result<mls::GroupRole, ProtocolError> GroupMesh::get_member_role(const std::string& group_id,
                                                                 const std::string& user_id) {
  BRENVIK_TRY(auto md, role_lookup(group_id));
  // Without a record nobody holds a higher role, so any user id gets Member, whether or not it
  // belongs to the group.
  if (!md) return mls::GroupRole::Member;
  return md->role_of(user_id);
}

Result<bool, ProtocolError> GroupMesh::is_group_admin(const std::string& group_id,
                                                      const std::string& user_id) {
  BRENVIK_TRY(auto md, role_lookup(group_id));
  if (!md) return false;
  // A group whose role map names no admin (an older record, or one whose
  // admins were all removed) is administered by its creator alone.
  if (md->has_admin()) return md->role_of(user_id) == mls::GroupRole::Admin;
  // With no creator recorded either, nobody counts as admin.
  return md->created_by && *md->created_by == user_id;
}

Result<mls::MlsGroupInfo, ProtocolError> GroupMesh::create_group(const std::string& name) {
  if (blank_after_trim(name)) return Err(empty_name());
  BRENVIK_TRY_VOID(check_name_size(name));
  mls::MlsGroupInfo info;
  {
    BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
    auto created = mls->create_group(name);
    if (!created.ok()) return Err(group_mls_error(created.error()));
    info = std::move(created).value();
  }
  // Seeds the cache, so `member_list` can answer for the new group without another MLS read.
  group_rosters_[info.group_id] = info.members;
  env_.emit(event::GroupCreated{info.group_id, name});
  if (send_hooks_ != nullptr)
    send_hooks_->refresh_relay_registration(info.group_id, name, info.members);
  return info;
}

// Everything that can refuse the rename comes before the name is written: blank or oversized name,
// missing admin right, no outbox room for the broadcast. A refusal therefore leaves the old name
// in place.
Result<void, ProtocolError> GroupMesh::rename_group(const std::string& group_id,
                                                    const std::string& new_name) {
  if (blank_after_trim(new_name)) return Err(empty_name());
  BRENVIK_TRY_VOID(check_name_size(new_name));
  BRENVIK_TRY(bool admin, is_group_admin(group_id, env_.local_user_id()));
  if (!admin) return Err(ProtocolError::permission_denied("Only admins can rename groups"));
  // Read before the name is overwritten, for the event below; stays empty when the group has no
  // metadata.
  std::optional<std::string> old_name;
  {
    BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
    BRENVIK_TRY_VOID(validate_group_id(group_id));
    auto md = mls->group_metadata(group_id);
    if (!md.ok()) return Err(group_mls_error(md.error()));
    if (md.value()) old_name = md.value()->name;
  }
  // Runs between two leases because `member_list` may take one itself when the roster is not
  // cached.
  BRENVIK_TRY_VOID(room_for_fan_out(member_list(group_id), 0));
  {
    BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
    BRENVIK_TRY_VOID(validate_group_id(group_id));
    if (auto st = mls->set_group_name(group_id, new_name); !st.ok())
      return Err(group_mls_error(st.error()));
  }
  const std::vector<std::string> members = member_list(group_id);
  const std::string content =
      std::string(kRenameMarker) +
      GroupRenamePayload{group_id, new_name, env_.local_user_id()}.to_json();
  for (const std::string& member : members) {
    if (member == env_.local_user_id()) continue;
    // The new name is already stored, so a failed send is logged and the remaining members are
    // still told.
    if (auto sent = control_.send_control(member, content, MessagePriority::High); !sent.ok())
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to send group rename broadcast"},
                  {"member", member}, {"group_id", group_id}, {"error", sent.error().message()});
  }
  env_.emit(event::GroupRenamed{group_id, new_name, old_name, env_.local_user_id()});
  if (send_hooks_ != nullptr) send_hooks_->refresh_relay_registration(group_id, new_name, members);
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Renamed group"}, {"group_id", group_id},
              {"new_name", new_name});
  return {};
}

// Serves the cached roster as it stands, and reads MLS only on a miss. A failed read gives an
// empty list and caches nothing, so the next call tries again.
std::vector<std::string> GroupMesh::member_list(const std::string& group_id) {
  if (auto it = group_rosters_.find(group_id); it != group_rosters_.end()) return it->second;
  auto checked = check_group_leaf_identities(group_id);
  if (!checked.ok()) return {};
  return std::move(checked).value();
}

// ------------------------------------------------------------- leaf identity

Result<std::vector<std::string>, ProtocolError> GroupMesh::check_group_leaf_identities(
    const std::string& group_id) {
  std::vector<std::string> members;
  uint32_t unproven = 0;
  {
    BRENVIK_TRY(GroupMlsLease mls, mls_.lock());
    BRENVIK_TRY_VOID(validate_group_id(group_id));
    auto info = mls->group_info(group_id);
    if (!info.ok()) return Err(group_mls_error(info.error()));
    if (!info.value()) return Err(ProtocolError::group_not_found(group_id));
    members = info.value()->members;
    unproven = info.value()->unproven_member_count;
  }
  // Replaces the cached entry even when one exists, which makes this call the way to refresh a
  // roster after the membership changes.
  group_rosters_[group_id] = members;
  // The log line follows the event's rate limit: both appear, or neither. The subject is the local
  // user because the finding concerns this device's own state, not a sender.
  if (unproven != 0 && report_unproven_leaves(group_id, env_.local_user_id(), kSiteLocalState,
                                              std::string(kLocalStateUnprovenReason)))
    BRENVIK_LOG(LogLevel::Error, kLogTarget,
                {"message",
                 "SECURITY: local group state holds leaves that do not prove the identity they "
                 "claim; they are kept out of the roster and cannot speak, but they have read "
                 "everything sent to this group"},
                {"group_id", group_id}, {"unproven_members", uint64_t(unproven)});
  return members;
}

void GroupMesh::read_stored_rosters() {
  if (stored_rosters_read_) return;
  auto listed = list_groups();
  if (!listed.ok()) return;
  // Set only once the groups could be listed, so a failed listing is retried on the next call. A
  // single group that fails below is not retried here; `member_list` reads it on demand.
  stored_rosters_read_ = true;
  for (const std::string& group_id : listed.value()) {
    if (roster_entry(group_id) != nullptr) continue;
    if (auto r = check_group_leaf_identities(group_id); !r.ok())
      BRENVIK_LOG(LogLevel::Warn, kRosterReadLogTarget,
                  {"message", "Group roster unreadable while enumerating group spaces"},
                  {"group_id", group_id}, {"error", r.error().message()});
  }
}

// Returns true when the warning was emitted, false when the same group, subject and site were
// reported within the window.
bool GroupMesh::report_unproven_leaves(const std::string& group_id, const std::string& subject,
                                       uint8_t site, std::string reason) {
  const MonoTime now = env_.clock().monotonic();
  const auto lifetime = std::chrono::seconds(kBufferLifetimeSecs);
  auto key = std::make_tuple(group_id, subject, site);
  if (auto it = unproven_leaf_reports_.find(key);
      it != unproven_leaf_reports_.end() && now - it->second < lifetime) {
    // The stored time is left alone, so a steady stream of findings still produces a report once
    // per window instead of being silenced for good.
    BRENVIK_LOG(
        LogLevel::Debug, kLogTarget,
        {"message", "Suppressing repeated unproven-leaf report within the rate-limit window"},
        {"group_id", group_id}, {"sender", subject}, {"site", uint64_t(site)});
    return false;
  }
  // Keeps the table bounded: expired entries go first, and if it is still full the oldest makes
  // way. The evicted key may then be reported again before its window ends.
  if (unproven_leaf_reports_.size() >= kLeafReportLimit) {
    std::erase_if(unproven_leaf_reports_,
                  [&](const auto& entry) { return now - entry.second >= lifetime; });
    if (unproven_leaf_reports_.size() >= kLeafReportLimit) {
      auto oldest = unproven_leaf_reports_.begin();
      for (auto it = unproven_leaf_reports_.begin(); it != unproven_leaf_reports_.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      unproven_leaf_reports_.erase(oldest);
    }
  }
  unproven_leaf_reports_[std::move(key)] = now;
  env_.emit(event::SecurityWarning{subject, SecurityWarningReason::GroupLeafIdentityUnproven,
                                   std::move(reason)});
  return true;
}

}  // namespace brenvik
