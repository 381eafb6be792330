/*
 * Reads and writes the records about a peer's encryption abilities: its announced key package, its
 * stored capabilities, when it was last seen, and whether a session is confirmed. The first three
 * go through JsonRecord field lists, while the confirmation state is a bare JSON string looked up
 * in a name table. All readers insist that nothing but whitespace follows the value.
 */
#include "protocol/records/key_package_payload.h"

#include <algorithm>

#include "util/json_record.h"
#include "util/json_writer.h"

namespace brenvik {

// A plain linear search, so the list needs no order and may hold duplicates; an empty list
// supports no version.
bool lists_version(const VersionList& versions, uint8_t v) {
  return std::find(versions.begin(), versions.end(), v) != versions.end();
}

namespace {
// The position is the numeric value of SessionConfirmationState, used by the writer as index and
// by the reader as result. Reordering would turn stored "Pending" entries into confirmed ones.
constexpr std::string_view kConfirmationStates[] = {"Pending", "Confirmed"};

// A whole text holding one record, then only whitespace.
template <typename T>
Result<T, JsonError> read_whole(JsonReader& r) {
  BRENVIK_TRY(T value, read_json_record<T>(r));
  // Without this check a valid record followed by other text, such as {...}x, would be accepted.
  BRENVIK_TRY_VOID(r.finish());
  return value;
}
}  // namespace

// Everything but the sender and its package may be left out; an older peer
// announces fewer version lists.
template <>
struct JsonRecord<KeyPackagePayload> {
  static constexpr std::string_view kName = "struct KeyPackagePayload";
  static constexpr auto fields() {
    using T = KeyPackagePayload;
    // Fields added later should be defaulted as well, or announcements from peers that do not send
    // them would be refused.
    return std::tuple{
        json_field("user_id", &T::user_id),
        json_field("key_package_data", &T::key_package_data),
        json_defaulted("remaining_lifetime_ms", &T::remaining_lifetime_ms),
        json_defaulted("timestamp_ms", &T::timestamp_ms),
        json_defaulted("session_reset", &T::session_reset),
        json_defaulted("wire_versions", &T::wire_versions),
        json_defaulted("env_versions", &T::env_versions),
        json_defaulted("rich_versions", &T::rich_versions),
        json_defaulted("data_versions", &T::data_versions),
        json_defaulted("ctrl_versions", &T::ctrl_versions),
        json_field("nostr_pubkey", &T::nostr_pubkey),
    };
  }
};

// Only what is known is stored: an empty list is left out.
template <>
struct JsonRecord<PeerCapabilities> {
  static constexpr std::string_view kName = "struct PeerCapabilities";
  static constexpr auto fields() {
    using T = PeerCapabilities;
    // Used with FieldRule::Defaulted on each list: the writer drops the key of an empty list, and
    // the rule lets the reader take the missing key as an empty list again.
    constexpr auto list = json_omit_empty(JsonCodec<VersionList>{});
    return std::tuple{
        json_field("env_versions", &T::env_versions, list, FieldRule::Defaulted),
        json_field("rich_versions", &T::rich_versions, list, FieldRule::Defaulted),
        json_field("data_versions", &T::data_versions, list, FieldRule::Defaulted),
        json_field("attested_rich_versions", &T::attested_rich_versions, list,
                   FieldRule::Defaulted),
        json_field("attested_data_versions", &T::attested_data_versions, list,
                   FieldRule::Defaulted),
        json_field("ctrl_versions", &T::ctrl_versions, list, FieldRule::Defaulted),
        json_field("nostr_pubkey", &T::nostr_pubkey),
    };
  }
};

template <>
struct JsonRecord<EncryptionCapableEntry> {
  static constexpr std::string_view kName = "struct EncryptionCapableEntry";
  static constexpr auto fields() {
    using T = EncryptionCapableEntry;
    // Only last_seen_ms must be present; an entry stored without the other two still loads, with
    // their default values.
    return std::tuple{json_field("last_seen_ms", &T::last_seen_ms),
                      json_defaulted("ctrl_freshness_proved", &T::ctrl_freshness_proved),
                      json_defaulted("last_reset_ms", &T::last_reset_ms)};
  }
};

std::string KeyPackagePayload::to_json() const {
  // Allows four output characters for each element of the key package, plus a fixed part for the
  // rest.
  JsonWriter w(64 + key_package_data.size() * 4);
  write_json_record(w, *this);
  return w.take();
}

Result<KeyPackagePayload, JsonError> KeyPackagePayload::from_json(std::string_view text) {
  JsonReader r(text);
  return read_whole<KeyPackagePayload>(r);
}

std::string PeerCapabilities::to_json() const {
  JsonWriter w(64);
  write_json_record(w, *this);
  return w.take();
}

Result<PeerCapabilities, JsonError> PeerCapabilities::from_json(ByteView stored) {
  JsonReader r(stored);
  return read_whole<PeerCapabilities>(r);
}

Bytes EncryptionCapableEntry::to_json() const {
  JsonWriter w(80);
  write_json_record(w, *this);
  const std::string_view t = w.text();
  // The text is a view into the writer, so it is copied into the result before w is destroyed.
  return Bytes(t.begin(), t.end());
}

Result<EncryptionCapableEntry, JsonError> EncryptionCapableEntry::from_json(ByteView stored) {
  JsonReader r(stored);
  return read_whole<EncryptionCapableEntry>(r);
}

// The result is a complete JSON value with its quotes, "Pending" or "Confirmed", so the reader
// below can parse it as a whole text.
std::string write_session_confirmation_state(SessionConfirmationState s) {
  std::string out;
  json_append_string(out, kConfirmationStates[static_cast<size_t>(s)]);
  return out;
}

Result<SessionConfirmationState, JsonError> read_session_confirmation_state(ByteView stored) {
  JsonReader r(stored);
  BRENVIK_TRY(size_t idx, read_unit_enum(r, "enum SessionConfirmationState", kConfirmationStates));
  BRENVIK_TRY_VOID(r.finish());
  // The cast cannot leave the enum's range, because read_unit_enum reports an error for a name
  // that is not in the table.
  return SessionConfirmationState(idx);
}

}  // namespace brenvik
