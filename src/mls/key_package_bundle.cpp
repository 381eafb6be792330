/*
 * Builds key-package pool entries and turns them into their stored JSON text and back. The writer
 * puts out nine keys in a fixed order, and the reader is driven by a field table whose positions
 * select the member to fill. Values pass through one small helper that either moves them into the
 * record or hands the error up, so a failed read yields an error text and no half-filled bundle.
 */
#include "mls/key_package_bundle.h"

#include "util/json_reader.h"
#include "util/json_writer.h"

namespace brenvik::mls {
namespace {
// Row position is the index that the switch in read_key_package_bundle() works on, so a row moved
// or inserted here needs the same change there. A Defaulted row that is absent leaves the member
// at its initial value from the struct.
constexpr JsonField kKeyPackageBundleFields[] = {
    {"package_id", FieldRule::Required},
    {"user_id", FieldRule::Required},
    {"key_package_data", FieldRule::Required},
    {"created_at_ms", FieldRule::Required},
    {"expires_at_ms", FieldRule::Required},
    {"synced", FieldRule::Required},
    {"reserved_for_publication", FieldRule::Defaulted},
    {"assigned_peer", FieldRule::Defaulted},
    {"provider_hash_ref", FieldRule::Defaulted},
};

// Joins a reader result to a member: on error `out` stays as it was and the error is passed on.
template <typename T>
JsonStatus take_bundle_field(Result<T, JsonError> r, T& out) {
  if (!r.ok()) return Err(r.error());
  out = std::move(r).value();
  return {};
}
}  // namespace

KeyPackageBundle KeyPackageBundle::make(std::string package_id, std::string user_id, Bytes data,
                                        uint64_t now_ms, uint64_t lifetime_s) {
  KeyPackageBundle b;
  b.package_id = std::move(package_id);
  b.user_id = std::move(user_id);
  b.key_package_data = std::move(data);
  b.created_at_ms = now_ms;
  // The lifetime comes in seconds while both stamps are in milliseconds: 2'592'000 s adds
  // 2'592'000'000 ms to `now_ms`.
  b.expires_at_ms = now_ms + lifetime_s * 1000;
  return b;
}

std::string write_key_package_bundle(const KeyPackageBundle& b) {
  // The size grows by four for each package byte, with 256 for the other fields: 1000 bytes give
  // 4256.
  JsonWriter w(256 + b.key_package_data.size() * 4);
  w.begin_object();
  w.field_str("package_id", b.package_id);
  w.field_str("user_id", b.user_id);
  w.key("key_package_data").byte_array(b.key_package_data);
  w.field_u64("created_at_ms", b.created_at_ms);
  w.field_u64("expires_at_ms", b.expires_at_ms);
  w.key("synced").boolean(b.synced);
  w.key("reserved_for_publication").boolean(b.reserved_for_publication);
  // No peer is written as an explicit null, so the key is present in both cases.
  if (b.assigned_peer)
    w.field_str("assigned_peer", *b.assigned_peer);
  else
    w.field_null("assigned_peer");
  if (b.provider_hash_ref)
    w.key("provider_hash_ref").byte_array(*b.provider_hash_ref);
  else
    w.field_null("provider_hash_ref");
  w.end_object();
  return w.take();
}

Result<KeyPackageBundle, std::string> read_key_package_bundle(ByteView bytes) {
  JsonReader r(bytes);
  KeyPackageBundle b;
  auto st = read_record(r, "struct KeyPackageBundle", kKeyPackageBundleFields,
                        [&](size_t i) -> JsonStatus {
                          switch (i) {
                            case 0:
                              return take_bundle_field(r.read_string(), b.package_id);
                            case 1:
                              return take_bundle_field(r.read_string(), b.user_id);
                            case 2:
                              return take_bundle_field(r.read_byte_array(), b.key_package_data);
                            case 3:
                              return take_bundle_field(r.read_u64(), b.created_at_ms);
                            case 4:
                              return take_bundle_field(r.read_u64(), b.expires_at_ms);
                            case 5:
                              return take_bundle_field(r.read_bool(), b.synced);
                            case 6:
                              return take_bundle_field(r.read_bool(), b.reserved_for_publication);
                            case 7:
                              return take_bundle_field(r.read_optional_string(), b.assigned_peer);
                            // Index 8, provider_hash_ref. Null has to be told apart from an array
                            // before either is consumed, hence the peek.
                            default: {
                              auto null = r.peek_null();
                              if (!null.ok()) return Err(null.error());
                              if (null.value()) {
                                b.provider_hash_ref.reset();
                                return r.read_null();
                              }
                              Bytes ref;
                              // Read into a local first, so the optional is engaged only once the
                              // whole array has been read.
                              BRENVIK_TRY_VOID(take_bundle_field(r.read_byte_array(), ref));
                              b.provider_hash_ref = std::move(ref);
                              return {};
                            }
                          }
                        });
  // Skipped after a failed record, so the first error is the one reported.
  if (st.ok()) st = r.finish();
  if (!st.ok()) return Err(st.error().to_string());
  return b;
}

}  // namespace brenvik::mls
