/*
 * Writes a space's document names and a document's meta record as JSON and reads them back. Each
 * reader hands `read_record` a field table and a callback that reads one field's value, then calls
 * `finish` on the same reader.
 */
#include "datastore/space_record.h"

#include "datastore/names.h"
#include "util/json_writer.h"

namespace brenvik::datastore {

namespace {
constexpr JsonField kSpaceFields[] = {{"docs", FieldRule::Required}};
// The order matters: `read_doc_meta` takes index 0 as "gone" and any other as "alive".
constexpr JsonField kMetaFields[] = {{"gone", FieldRule::Required},
                                     {"alive", FieldRule::Defaulted}};

// The view shares the bytes without copying, so they must outlive it.
std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
}  // namespace

std::string write_space_record(const SpaceRecord& rec) {
  JsonWriter w(16 + rec.docs.size() * 16);
  w.begin_object().key("docs").begin_array();
  for (const auto& d : rec.docs) w.str(d);
  w.end_array().end_object();
  return w.take();
}

Result<SpaceRecord, JsonError> read_space_record(ByteView body) {
  JsonReader r(as_text(body));
  SpaceRecord rec;
  auto st = read_record(r, "struct SpaceRecord", kSpaceFields, [&](size_t) -> JsonStatus {
    BRENVIK_TRY_VOID(r.begin_array("a sequence"));
    for (;;) {
      BRENVIK_TRY(bool more, r.next_element());
      if (!more) break;
      BRENVIK_TRY(std::string name, r.read_string());
      // A name that breaks the name rules is left out without an error, so one such entry does not
      // cost the rest of the list.
      if (validate_name(name).ok()) rec.docs.insert(std::move(name));
    }
    return {};
  });
  if (st.ok()) st = r.finish();
  if (!st.ok()) return Err(std::move(st).error());
  return rec;
}

std::string write_doc_meta(const DocMeta& meta) {
  JsonWriter w(meta.gone.size() + 32);
  w.begin_object().field_str("gone", meta.gone).field_bool("alive", meta.alive).end_object();
  return w.take();
}

Result<DocMeta, JsonError> read_doc_meta(ByteView body) {
  JsonReader r(as_text(body));
  DocMeta meta;
  auto st = read_record(r, "struct DocMeta", kMetaFields, [&](size_t i) -> JsonStatus {
    if (i == 0) {
      BRENVIK_TRY(meta.gone, r.read_string());
    } else {
      BRENVIK_TRY(meta.alive, r.read_bool());
    }
    return {};
  });
  // `finish` runs only after a good read, so an earlier error is kept; on failure the partly
  // filled `meta` is not returned.
  if (st.ok()) st = r.finish();
  if (!st.ok()) return Err(std::move(st).error());
  return meta;
}

}  // namespace brenvik::datastore
