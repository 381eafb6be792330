/*
 * Reads, writes and checks the JSON documents that tie a username to an address, a public key and
 * a Nostr author. parse_discovery_record tells a tombstone from a record and checks the form of
 * the fields; verify_discovery_record must then run before the record is relied on, since it
 * checks the lengths, the queried name, the address, the signature and the publisher. The signed
 * bytes come from discovery_signing_payload, and one field table, the JsonRecord specialization,
 * serves both reading and writing.
 */
#include "mls/discovery_record.h"

#include <algorithm>

#include "message_model/username.h"
#include "mls/identity.h"
#include "sealed/canonical_payload.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/json_reader.h"
#include "util/json_record.h"
#include "util/json_writer.h"

namespace brenvik::mls {
namespace {

// The record's fields with a text form of their own.

// A username in normalized form only.
struct NormalizedUsernameCodec {
  // Writes the name as it stands. A name that is not normalized can therefore be written but not
  // read back.
  void write(JsonWriter& w, const std::string& u) const { w.str(u); }
  JsonStatus read(JsonReader& r, std::string& out) const {
    BRENVIK_TRY(out, r.read_string());
    auto norm = normalize_username(out);
    if (!norm.ok()) return Err(r.error(norm.error().message()));
    // Refuses instead of correcting: "Alice" normalizes to "alice", differs and fails. Quietly
    // replacing it would change text that the signature covers.
    if (norm.value() != out) return Err(r.error("username is not in normalized form"));
    return {};
  }
};

struct AddressTextCodec {
  void write(JsonWriter& w, const Address& a) const { w.str(encode_address(a)); }
  JsonStatus read(JsonReader& r, Address& out) const {
    BRENVIK_TRY(std::string_view text, r.read_string_view());
    auto a = parse_address(text);
    // The parser's own message is passed on through the reader's error.
    if (!a.ok()) return Err(r.error(a.error().message()));
    out = a.value();
    return {};
  }
};

// Standard padded base64.
struct Base64Codec {
  void write(JsonWriter& w, const Bytes& b) const { w.str(base64_encode(b)); }
  JsonStatus read(JsonReader& r, Bytes& out) const {
    BRENVIK_TRY(std::string_view text, r.read_string_view());
    auto b = base64_decode(text);
    if (!b.ok())
      return Err(r.error("invalid base64: " + std::string(codec_error_message(b.error()))));
    out = std::move(b).value();
    return {};
  }
};

// Lower-case hex written; either case read.
struct HexCodec {
  void write(JsonWriter& w, const Bytes& b) const { w.str(hex_encode(b)); }
  JsonStatus read(JsonReader& r, Bytes& out) const {
    BRENVIK_TRY(std::string_view text, r.read_string_view());
    auto h = hex_decode(text);
    if (!h.ok()) return Err(r.error("invalid hex: " + std::string(codec_error_message(h.error()))));
    out = std::move(h).value();
    return {};
  }
};

}  // namespace
}  // namespace brenvik::mls

namespace brenvik {

// Must be declared before read_json_record and write_json_record are used with this type further
// down, and in the namespace of the primary template, which is why mls is closed and reopened
// around it.
template <>
struct JsonRecord<mls::DiscoveryRecordV1> {
  static constexpr std::string_view kName = "struct DiscoveryRecordV1";
  static constexpr auto fields() {
    using T = mls::DiscoveryRecordV1;
    // The codecs for the byte fields accept whatever length decodes; verify_discovery_record
    // checks the sizes.
    return std::tuple{json_field("v", &T::v),
                      json_field("username", &T::username, mls::NormalizedUsernameCodec{}),
                      json_field("address", &T::address, mls::AddressTextCodec{}),
                      json_field("pubkey", &T::pubkey, mls::Base64Codec{}),
                      json_field("nostr_author", &T::nostr_author, mls::HexCodec{}),
                      json_field("issued_at_ms", &T::issued_at_ms),
                      json_field("sig", &T::sig, mls::Base64Codec{})};
  }
};

}  // namespace brenvik

namespace brenvik::mls {
namespace {

// is_tombstone picks the reader by position in this table: 0 is "v" and every other index is read
// as the boolean. Reordering or adding entries means changing its callback too.
constexpr JsonField kTombstoneFields[] = {
    {"v", FieldRule::Required},
    {"retracted", FieldRule::Required},
};

// True when the document reads as a tombstone with "retracted" true.
bool is_tombstone(ByteView document) {
  JsonReader r(document);
  bool retracted = false;
  auto st =
      read_record(r, "struct DiscoveryTombstoneV1", kTombstoneFields, [&](size_t i) -> JsonStatus {
        // The version has to be a number that fits a byte, but its value is not compared, so a
        // tombstone of another version is still recognised.
        if (i == 0) return r.read_u8().ok() ? JsonStatus{} : Err(r.error("v"));
        BRENVIK_TRY(retracted, r.read_bool());
        return {};
      });
  if (st.ok()) st = r.finish();
  // With "retracted" false the document is not a tombstone and goes on to the record reader.
  return st.ok() && retracted;
}

Result<DiscoveryRecordV1, JsonError> read_record_v1(ByteView document) {
  JsonReader r(document);
  BRENVIK_TRY(DiscoveryRecordV1 rec, read_json_record<DiscoveryRecordV1>(r));
  // Runs after the record itself has been read, so a fault in a field is reported first.
  BRENVIK_TRY_VOID(r.finish());
  return rec;
}

DiscoveryRecordError field_length(std::string_view field, size_t length, size_t expected) {
  DiscoveryRecordError e;
  e.kind = DiscoveryRecordError::Kind::FieldLength;
  e.field = std::string(field);
  e.found = length;
  e.expected = expected;
  return e;
}

DiscoveryRecordError simple(DiscoveryRecordError::Kind k) {
  DiscoveryRecordError e;
  e.kind = k;
  return e;
}

}  // namespace

std::string DiscoveryRecordError::message() const {
  // The other members are filled per kind: found and expected for a version or length error, field
  // for a length error, claimed and queried for a name mismatch.
  switch (kind) {
    case Kind::UnsupportedVersion:
      return "discovery record version is " + std::to_string(found) + ", expected " +
             std::to_string(expected);
    case Kind::FieldLength:
      return "discovery record field '" + field + "' is " + std::to_string(found) +
             " bytes, expected " + std::to_string(expected);
    case Kind::UsernameMismatch:
      return "discovery record claims '" + claimed + "' but '" + queried + "' was queried";
    case Kind::AddressMismatch:
      return "discovery record address is not the address its public key derives to";
    case Kind::SignatureInvalid:
      return "discovery record signature does not verify";
    case Kind::ForeignNostrAuthor:
      return "discovery record was published under a foreign Nostr key";
  }
  return {};
}

Result<DiscoveryDocument, MlsError> parse_discovery_record(ByteView document) {
  // The tombstone is tried first and its read error is dropped, so a document that is neither kind
  // is reported with the record reader's message.
  if (is_tombstone(document)) return DiscoveryDocument(DiscoveryTombstone{});
  auto rec = read_record_v1(document);
  if (!rec.ok())
    return Err(MlsError::deserialization("Discovery record is malformed: " + rec.error().message));
  return DiscoveryDocument(std::move(rec).value());
}

Result<void, DiscoveryRecordError> verify_discovery_record(const DiscoveryRecordV1& record,
                                                           std::string_view queried_username,
                                                           ByteView event_author) {
  using K = DiscoveryRecordError::Kind;
  // Comes first, since the later checks assume the layout of this version. The payload below signs
  // the constant and not record.v, which is sound because the two are equal from here on.
  if (record.v != kDiscoveryVersion) {
    DiscoveryRecordError e = simple(K::UnsupportedVersion);
    e.found = record.v;
    e.expected = kDiscoveryVersion;
    return Err(std::move(e));
  }
  // The sizes are settled before the key and signature are used, so a wrong length is reported by
  // field name and not as a failed signature.
  if (record.pubkey.size() != 32) return Err(field_length("pubkey", record.pubkey.size(), 32));
  if (record.nostr_author.size() != 32)
    return Err(field_length("nostr_author", record.nostr_author.size(), 32));
  if (record.sig.size() != 64) return Err(field_length("sig", record.sig.size(), 64));
  // An exact byte comparison. The caller must pass the normalized name: querying "Alice" does not
  // match a record for "alice".
  if (record.username != queried_username) {
    DiscoveryRecordError e = simple(K::UsernameMismatch);
    e.claimed = record.username;
    e.queried = std::string(queried_username);
    return Err(std::move(e));
  }
  // Ties the address to the key. The signature alone would show that the key's holder signed this
  // address, not that the address belongs to that key.
  auto derived = address_from_public_key(record.pubkey);
  if (!derived.ok() || derived.value() != record.address) return Err(simple(K::AddressMismatch));
  auto payload = discovery_signing_payload(record.username, record.address, record.pubkey,
                                           record.nostr_author, record.issued_at_ms);
  // Without a payload there is nothing to verify, so this counts as a failed signature.
  if (!payload.ok()) return Err(simple(K::SignatureInvalid));
  auto ok = verify_ed25519_signature(record.pubkey, payload.value(), record.sig);
  // A verification that could not run and one that answered false are refused alike.
  if (!ok.ok() || !ok.value()) return Err(simple(K::SignatureInvalid));
  // The author is part of the signed payload, so a correctly signed record republished under a
  // different Nostr key stops here.
  if (event_author.size() != 32 || !std::ranges::equal(event_author, record.nostr_author))
    return Err(simple(K::ForeignNostrAuthor));
  return {};
}

// Signer and verifier must build identical bytes, so the label, the order of the parts and their
// encodings are fixed; changing one invalidates existing signatures. The address is signed in its
// text form, the two keys as raw bytes.
Result<Bytes, MlsError> discovery_signing_payload(std::string_view username, const Address& address,
                                                  ByteView pubkey, ByteView nostr_author,
                                                  uint64_t issued_at_ms) {
  // A named local, because the view passed below needs an object to point at.
  const uint8_t version = kDiscoveryVersion;
  const std::string text = encode_address(address);
  Bytes issued;
  // Eight bytes, most significant first: 1 becomes seven zero bytes and then 01.
  put_u64_be(issued, issued_at_ms);
  auto p = canonical_payload(kDiscoveryLabel, {ByteView(&version, 1), as_bytes(username),
                                               as_bytes(text), pubkey, nostr_author, issued});
  if (!p.ok()) return Err(mls_error_from(p.error()));
  return std::move(p).value();
}

// Does no checking and no signing; the caller supplies a record whose sig is already filled in.
std::string write_discovery_record(const DiscoveryRecordV1& record) {
  JsonWriter w(256);
  write_json_record(w, record);
  return w.take();
}

}  // namespace brenvik::mls
