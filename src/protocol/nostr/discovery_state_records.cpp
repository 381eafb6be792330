/*
 * Turns the claim state and the publication slots into JSON text and back. The writers put the
 * text together by hand in a fixed member order; the readers accept only the exact shape the
 * writers produce, in any member order, and answer anything else with an error text, so a damaged
 * record is refused whole and never half read.
 */
#include "protocol/nostr/discovery_state_records.h"

#include <nlohmann/json.hpp>

#include "util/json_writer.h"

namespace brenvik {
namespace {

// The last argument turns exceptions off: malformed input comes back as a discarded value, which
// both readers test first.
nlohmann::json parse_object_or_array(ByteView stored) {
  return nlohmann::json::parse(stored.begin(), stored.end(), nullptr, false);
}

}  // namespace

std::string DiscoveryClaimState::to_json() const {
  std::string out = "{\"claim\":";
  if (claim)
    json_append_string(out, *claim);
  else
    out += "null";
  out += ",\"retracting\":[";
  for (size_t i = 0; i < retracting.size(); ++i) {
    if (i) out += ',';
    json_append_string(out, retracting[i]);
  }
  out += "]}";
  return out;
}

Result<DiscoveryClaimState, std::string> DiscoveryClaimState::from_json(ByteView stored) {
  nlohmann::json j = parse_object_or_array(stored);
  if (j.is_discarded() || !j.is_object()) return Err(std::string("not a JSON object"));
  // Two members, and both names present, leaves no room for an unknown one. It also means the
  // lookups below find existing members and insert nothing.
  if (j.size() != 2 || !j.contains("claim") || !j.contains("retracting"))
    return Err(std::string("expected exactly the members claim and retracting"));
  DiscoveryClaimState s;
  const nlohmann::json& claim = j["claim"];
  // Null stands for no claim and leaves s.claim empty, matching what to_json() writes.
  if (claim.is_string())
    s.claim = claim.get<std::string>();
  else if (!claim.is_null())
    return Err(std::string("claim is neither text nor null"));
  const nlohmann::json& r = j["retracting"];
  if (!r.is_array()) return Err(std::string("retracting is not an array"));
  for (const auto& name : r) {
    if (!name.is_string()) return Err(std::string("retracting holds a non-text entry"));
    s.retracting.push_back(name.get<std::string>());
  }
  return s;
}

std::string write_publication_slots(const std::vector<NostrPublicationSlot>& slots) {
  std::string out = "[";
  for (size_t i = 0; i < slots.size(); ++i) {
    // The comma goes before each entry but the first, so an empty list gives "[]", which the
    // reader accepts.
    if (i) out += ',';
    out += "{\"slot_id\":";
    json_append_string(out, slots[i].slot_id);
    out += ",\"package_id\":";
    json_append_string(out, slots[i].package_id);
    out += '}';
  }
  out += ']';
  return out;
}

Result<std::vector<NostrPublicationSlot>, std::string> read_publication_slots(ByteView stored) {
  nlohmann::json j = parse_object_or_array(stored);
  if (j.is_discarded() || !j.is_array()) return Err(std::string("not a JSON array"));
  // Checked before any slot is copied; the writer itself sets no limit.
  if (j.size() > kPublicationSlotCount) return Err(std::string("more than 5 slots"));
  std::vector<NostrPublicationSlot> out;
  for (const auto& e : j) {
    if (!e.is_object() || e.size() != 2)
      return Err(std::string("a slot is not a two-member object"));
    auto id = e.find("slot_id");
    auto pkg = e.find("package_id");
    // The type checks come before get(), which throws on a value that is not text.
    if (id == e.end() || pkg == e.end() || !id->is_string() || !pkg->is_string())
      return Err(std::string("a slot lacks its text slot_id or package_id"));
    out.push_back({id->get<std::string>(), pkg->get<std::string>()});
  }
  return out;
}

}  // namespace brenvik
