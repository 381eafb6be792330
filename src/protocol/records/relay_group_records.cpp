/*
 * Parses the relay's group records from JSON text into plain structs. Each from_json opens the
 * whole text, and a field table tells the record reader which keys exist and which may be missing;
 * the reader then calls back with the index of the field whose value comes next. The callback must
 * read exactly that value and store it, so the order of a table and the index tests in its
 * callback have to change together. Lists go through one shared loop that calls a small reader for
 * each entry.
 */
#include "protocol/records/relay_group_records.h"

#include "protocol/records/field_assign.h"

namespace brenvik {

namespace {

// The position in each of these tables is the index the callbacks receive, and also the place of
// the value in the array form. Defaulted fields may be left out and then keep the member's initial
// value.
constexpr JsonField kErrorFields[] = {{"reason", FieldRule::Required},
                                      {"group_id", FieldRule::Defaulted}};
constexpr JsonField kGroupsFields[] = {{"groups", FieldRule::Required}};
constexpr JsonField kSummaryFields[] = {{"group_id", FieldRule::Required},
                                        {"name", FieldRule::Required},
                                        {"created_at", FieldRule::Required}};
constexpr JsonField kInfoFields[] = {{"group_id", FieldRule::Required},
                                     {"name", FieldRule::Required},
                                     {"created_by", FieldRule::Required},
                                     {"created_at", FieldRule::Required},
                                     {"members", FieldRule::Required}};
constexpr JsonField kMemberFields[] = {{"user_id", FieldRule::Required},
                                       {"role", FieldRule::Required},
                                       {"joined_at", FieldRule::Required}};
constexpr JsonField kReportFields[] = {{"group_id", FieldRule::Required},
                                       {"message_id", FieldRule::Required},
                                       {"delivered", FieldRule::Defaulted},
                                       {"missed", FieldRule::Defaulted},
                                       {"pushed", FieldRule::Defaulted}};
constexpr JsonField kMissFields[] = {{"username", FieldRule::Required},
                                     {"reason", FieldRule::Required}};

// A record whose fields are all strings, in declared order.
template <size_t N>
JsonStatus read_string_record(JsonReader& r, std::string_view expecting,
                              const JsonField (&fields)[N], std::string* const (&out)[N]) {
  // Field i is stored through out[i], so both arrays must have the same order. Their lengths share
  // N, so a missing pointer fails to compile, but two swapped pointers would compile and fill the
  // wrong members. For a summary, index 1 is "name" and lands in s.name.
  return read_record(r, expecting, fields,
                     [&](size_t i) { return assign_field(r.read_string(), *out[i]); });
}

// Reads a JSON array into a vector, keeping order and duplicates; an empty array gives an empty
// vector. No limit on the number of entries is applied here.
template <typename T, typename ReadOne>
Result<std::vector<T>, JsonError> read_list(JsonReader& r, ReadOne read_one) {
  std::vector<T> out;
  BRENVIK_TRY_VOID(r.begin_array("a sequence"));
  for (;;) {
    BRENVIK_TRY(bool more, r.next_element());
    if (!more) break;
    // A fresh item for each round, so nothing carries over from the entry before.
    T item{};
    // One bad entry returns its error from here and drops the entries already read, which is how
    // it refuses the whole record.
    BRENVIK_TRY_VOID(read_one(r, item));
    out.push_back(std::move(item));
  }
  return out;
}

JsonStatus read_summary(JsonReader& r, UserGroupSummaryPayload& s) {
  return read_string_record(r, "struct UserGroupSummaryPayload", kSummaryFields,
                            {&s.group_id, &s.name, &s.created_at});
}

JsonStatus read_member(JsonReader& r, GroupInfoMemberPayload& m) {
  return read_string_record(r, "struct GroupInfoMemberPayload", kMemberFields,
                            {&m.user_id, &m.role, &m.joined_at});
}

JsonStatus read_miss(JsonReader& r, RelayGroupDeliveryMiss& m) {
  return read_string_record(r, "struct RelayGroupDeliveryMiss", kMissFields,
                            {&m.username, &m.reason});
}

// Wraps the string reader in the (reader, item) form that read_list calls, for lists of plain
// strings.
JsonStatus read_text(JsonReader& r, std::string& s) {
  return assign_field(r.read_string(), s);
}

}  // namespace

Result<GroupErrorPayload, JsonError> GroupErrorPayload::from_json(std::string_view text) {
  return read_whole_record<GroupErrorPayload>(text, [](JsonReader& r, GroupErrorPayload& p) {
    return read_record(r, "struct GroupErrorPayload", kErrorFields, [&](size_t i) {
      // Index 0 is "reason", which must be a string; the only other index is "group_id", read
      // through the optional form.
      return i == 0 ? assign_field(r.read_string(), p.reason)
                    : assign_field(r.read_optional_string(), p.group_id);
    });
  });
}

Result<UserGroupsPayload, JsonError> UserGroupsPayload::from_json(std::string_view text) {
  return read_whole_record<UserGroupsPayload>(text, [](JsonReader& r, UserGroupsPayload& p) {
    // The index is ignored because the table has a single field.
    return read_record(r, "struct UserGroupsPayload", kGroupsFields, [&](size_t) {
      return assign_field(read_list<UserGroupSummaryPayload>(r, read_summary), p.groups);
    });
  });
}

Result<GroupInfoPayload, JsonError> GroupInfoPayload::from_json(std::string_view text) {
  return read_whole_record<GroupInfoPayload>(text, [](JsonReader& r, GroupInfoPayload& p) {
    // Targets of the first four fields in table order. A new string field before "members" needs
    // an entry here and a higher limit in the test below.
    std::string* texts[] = {&p.group_id, &p.name, &p.created_by, &p.created_at};
    return read_record(r, "struct GroupInfoPayload", kInfoFields, [&](size_t i) {
      if (i < 4) return assign_field(r.read_string(), *texts[i]);
      return assign_field(read_list<GroupInfoMemberPayload>(r, read_member), p.members);
    });
  });
}

Result<RelayGroupDeliveryReport, JsonError> RelayGroupDeliveryReport::from_json(
    std::string_view text) {
  return read_whole_record<RelayGroupDeliveryReport>(
      text, [](JsonReader& r, RelayGroupDeliveryReport& p) {
        return read_record(
            r, "struct RelayGroupDeliveryReport", kReportFields, [&](size_t i) -> JsonStatus {
              switch (i) {
                case 0:
                  return assign_field(r.read_string(), p.group_id);
                case 1:
                  return assign_field(r.read_string(), p.message_id);
                case 2:
                  return assign_field(read_list<std::string>(r, read_text), p.delivered);
                case 3:
                  return assign_field(read_list<RelayGroupDeliveryMiss>(r, read_miss), p.missed);
                // Stands for index 4, "pushed". A sixth field added to the table would also end up
                // here and be read into the wrong list unless it gets its own case.
                default:
                  return assign_field(read_list<std::string>(r, read_text), p.pushed);
              }
            });
      });
}

}  // namespace brenvik
