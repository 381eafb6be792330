/*
 * Maps enumeration names in peer records to enum values, and MLS types back to names. Each reader
 * gets an index into a name table and casts it straight to the enum.
 */
#include "protocol/records/receive_enums.h"

namespace brenvik {

namespace {
// Table order must match the order of the enumerators: "away" is index 1 and becomes
// PresenceStatus(1).
constexpr std::string_view kPresenceWireNames[] = {"online", "away", "offline"};
constexpr std::string_view kMlsTypes[] = {"Application", "Welcome", "Commit", "Proposal"};
}  // namespace

std::string_view mls_message_type_name(MlsMessageType t) {
  // A value past the table gives "?" instead of reading outside the array.
  auto i = static_cast<size_t>(t);
  return i < std::size(kMlsTypes) ? kMlsTypes[i] : std::string_view("?");
}

Result<TransportType, JsonError> read_transport_type(JsonReader& r) {
  BRENVIK_TRY(size_t i, read_unit_enum(r, "enum TransportType", kTransportTypeNames));
  return TransportType(i);
}

Result<PresenceStatus, JsonError> read_presence_status(JsonReader& r) {
  BRENVIK_TRY(size_t i, read_unit_enum(r, "enum PresenceStatus", kPresenceWireNames));
  return PresenceStatus(i);
}

Result<MlsMessageType, JsonError> read_mls_message_type(JsonReader& r) {
  BRENVIK_TRY(size_t i, read_unit_enum(r, "enum MlsMessageType", kMlsTypes));
  return MlsMessageType(i);
}

}  // namespace brenvik
