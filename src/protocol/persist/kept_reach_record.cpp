// The codec of the record a sender keeps of its commits for the members
// that may have missed them.
#include "protocol/persist/kept_reach_record.h"

#include <algorithm>
#include <unordered_set>

#include "util/json_record.h"
#include "util/json_writer.h"

namespace brenvik {

// Stands ahead of the KeptReach table, whose `commits` codec is built on this one: a
// specialization has to be declared before its first use.
template <>
struct JsonRecord<persist::KeptReachCommit> {
  using R = persist::KeptReachCommit;
  static constexpr std::string_view kName = "struct KeptReachCommit";
  static constexpr auto fields() {
    return std::tuple{json_field("from_epoch", &R::from_epoch), json_field("content", &R::content),
                      json_field("kept_at_ms", &R::kept_at_ms)};
  }
};

template <>
struct JsonRecord<persist::KeptReach> {
  using R = persist::KeptReach;
  static constexpr std::string_view kName = "struct KeptReach";
  static constexpr auto fields() {
    return std::tuple{
        json_field("commits", &R::commits, json_array(JsonRecordCodec<persist::KeptReachCommit>{})),
        json_field("members", &R::members)};
  }
};

namespace persist {

std::string kept_reach_to_json(const KeptReach& r) {
  // A starting size for the buffer, with an eighth of each content added for escapes: one commit
  // of 800 bytes and one member of 36 give 32 + 72 + 800 + 100 + 4 + 36 = 1044.
  size_t size = 32;
  for (const KeptReachCommit& c : r.commits) size += 72 + c.content.size() + c.content.size() / 8;
  for (const std::string& m : r.members) size += 4 + m.size();
  JsonWriter w(size);
  write_json_record(w, r);
  return w.take();
}

Result<KeptReach, JsonError> kept_reach_from_json(ByteView bytes) {
  JsonReader r(bytes);
  BRENVIK_TRY(KeptReach k, read_json_record<KeptReach>(r));
  BRENVIK_TRY_VOID(r.finish());
  // kept_reach_to_json makes none of the checks from here on, so a caller that passes it an empty
  // list gets text this reader refuses.
  if (k.commits.empty()) return Err(r.error("invalid value: empty `commits`"));
  if (k.members.empty()) return Err(r.error("invalid value: empty `members`"));
  for (const KeptReachCommit& c : k.commits) {
    // The length test also catches an empty tag, for which all_of alone would hold.
    // "00000000000000ff" passes; "ff" and "00000000000000FF" do not.
    const bool hex = c.from_epoch.size() == 16 && std::ranges::all_of(c.from_epoch, [](char ch) {
                       return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
                     });
    if (!hex) return Err(r.error("invalid value: `from_epoch` is not 16 hex digits"));
    if (c.content.empty()) return Err(r.error("invalid value: empty `content`"));
    if (c.kept_at_ms && *c.kept_at_ms < 0) return Err(r.error("invalid value: negative `kept_at_ms`"));
  }
  std::unordered_set<std::string> seen;
  for (const std::string& m : k.members) {
    if (m.empty()) return Err(r.error("invalid value: empty member"));
    // Names compare byte for byte, so "Ann" and "ann" are two members.
    if (!seen.insert(m).second) return Err(r.error("invalid value: a member twice"));
  }
  return k;
}

}  // namespace persist
}  // namespace brenvik
