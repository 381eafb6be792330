/*
 * Turns a Welcome into one JSON record and back. Writing uses a fixed key order. Reading lets
 * read_record() drive a callback that gets a field's index and fills a local, and the locals
 * become a WelcomeMessage only once the whole input has been read without an error.
 */
#include "mls/pending_welcome.h"

#include <optional>

#include "util/json_reader.h"
#include "util/json_writer.h"

namespace brenvik::mls {
namespace {
// The order is tied to the switch in read_pending_welcome(): index 0 is group_id, index 3 is
// group_name. Moving an entry means moving its case.
constexpr JsonField kPendingWelcomeFields[] = {
    {"group_id", FieldRule::Required},     {"welcome_data", FieldRule::Required},
    {"inviter_id", FieldRule::Required},   {"group_name", FieldRule::Optional},
    {"timestamp_ms", FieldRule::Required},
};

template <typename T>
JsonStatus take_field(Result<T, JsonError> r, T& out) {
  if (!r.ok()) return Err(r.error());
  out = std::move(r).value();
  return {};
}
}  // namespace

std::string write_pending_welcome(const WelcomeMessage& m) {
  // A byte takes at most four characters, as in "255,", so 100 bytes of Welcome ask for 96 + 400 =
  // 496.
  JsonWriter w(96 + m.welcome_data.size() * 4);
  w.begin_object();
  w.field_str("group_id", m.group_id.str());
  w.key("welcome_data").byte_array(m.welcome_data);
  w.field_str("inviter_id", m.inviter_id);
  if (m.group_name)
    w.field_str("group_name", *m.group_name);
  else
    w.key("group_name").null();
  w.field_u64("timestamp_ms", m.timestamp_ms);
  w.end_object();
  return w.take();
}

Result<WelcomeMessage, std::string> read_pending_welcome(ByteView bytes) {
  JsonReader r(bytes);
  std::optional<GroupId> gid;
  Bytes welcome_data;
  std::string inviter_id;
  std::optional<std::string> group_name;
  uint64_t timestamp_ms = 0;
  auto st =
      read_record(r, "struct WelcomeMessage", kPendingWelcomeFields, [&](size_t i) -> JsonStatus {
        switch (i) {
          case 0: {
            std::string text;
            BRENVIK_TRY_VOID(take_field(r.read_string(), text));
            auto g = GroupId::create(std::move(text));
            // Reported through the reader, so that a malformed id reaches the caller in the same
            // form as a JSON error.
            if (!g.ok()) return Err(r.error(g.error().message()));
            gid = std::move(g).value();
            return {};
          }
          case 1:
            return take_field(r.read_byte_array(), welcome_data);
          case 2:
            return take_field(r.read_string(), inviter_id);
          case 3:
            return take_field(r.read_optional_string(), group_name);
          default:
            return take_field(r.read_u64(), timestamp_ms);
        }
      });
  if (st.ok()) st = r.finish();
  if (!st.ok()) return Err(st.error().to_string());
  // gid is set by now: group_id is Required, so a record without it has already failed.
  return WelcomeMessage{std::move(*gid), std::move(welcome_data), std::move(inviter_id),
                        std::move(group_name), timestamp_ms};
}

}  // namespace brenvik::mls
