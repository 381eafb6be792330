// The strict JSON reader and every record reader that takes text from a
// peer or from storage. The first byte picks the reader, the rest is its
// input. Records that have a writer are written back, and what the writer
// gives must read again.
#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "bindings/send_conversions.h"
#include "fuzz_target.h"
#include "json_record_kinds.h"
#include "message_model/address.h"
#include "protocol/media/file_chunk.h"
#include "protocol/mls_state/held_mls_writes.h"
#include "protocol/persist/kept_reach_record.h"
#include "protocol/persist/owed_group_changes.h"
#include "protocol/persist/owed_reports_record.h"
#include "protocol/persist/peer_records.h"
#include "protocol/persist/queue_records.h"
#include "protocol/records/data_purpose_json.h"
#include "protocol/records/data_value_json.h"
#include "protocol/records/encrypted_message_json.h"
#include "protocol/records/group_message_payloads.h"
#include "protocol/records/group_payloads.h"
#include "protocol/records/key_package_payload.h"
#include "protocol/records/media_rich_extras.h"
#include "protocol/records/pending_message.h"
#include "protocol/records/relay_group_records.h"
#include "protocol/records/signal_payloads.h"
#include "protocol/records/sync_body.h"
#include "protocol/records/welcome_message_json.h"
#include "protocol/secure/pending_resets.h"
#include "transport/message_json.h"
#include "util/json_reader.h"
#include "util/rfc3339.h"

namespace json_records_fuzz {

using namespace brenvik;

namespace {

// The view borrows the bytes and carries their length, so embedded zero bytes stay in the text and
// no terminator may be assumed. It is good only while the input buffer lives.
std::string_view text_of(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// T::from_json(text); what reads is written with to_json and must read again.
template <typename T>
void record_round_trip(ByteView in) {
  // A refused input ends the run without a check, since hostile text may fail to read. Only what
  // reads is held to the round trip.
  auto v = T::from_json(text_of(in));
  if (!v.ok()) return;
  // This asks only that the second read succeeds, not that it gives an equal value, so a field
  // lost in writing goes unnoticed as long as the text still reads.
  fuzz::fuzz_check(T::from_json(v->to_json()).ok(), "a record written reads again");
}

// Text that does not parse never reaches `then`. The parsed value lives only for the duration of
// the call, so a callback must not keep a reference to it.
void generic_json(ByteView in, const std::function<void(const nlohmann::json&)>& then) {
  auto j = parse_json(text_of(in));
  if (j.ok()) then(*j);
}

// In the order of JsonReaderKind.
const std::array<void (*)(ByteView), fuzz::kJsonReaderCount>& readers() {
  // The table is built on the first call and kept for the process. std::to_array takes the length
  // from the list itself, so a forgotten entry changes the type and stops the build; an array
  // declared with the count would fill the gap with a null pointer. Lambdas here must capture
  // nothing, or they would not convert to plain function pointers.
  static const auto all = std::to_array<void (*)(ByteView)>({
      [](ByteView in) { generic_json(in, [](const nlohmann::json& j) { (void)j.dump(); }); },
      [](ByteView in) { (void)read_message_json(in); },
      [](ByteView in) {
        auto v = encrypted_message_from_json(in);
        if (v.ok())
          fuzz::fuzz_check(encrypted_message_from_json(encrypted_message_to_json(*v)).ok(),
                           "an encrypted message written reads again");
      },
      [](ByteView in) {
        auto v = welcome_message_from_json(in);
        if (v.ok())
          fuzz::fuzz_check(welcome_message_from_json(welcome_message_to_json(*v)).ok(),
                           "a welcome message written reads again");
      },
      [](ByteView in) { (void)read_rich_extras_json(in); },
      [](ByteView in) { (void)read_media_metadata_document(in); },
      [](ByteView in) { (void)read_data_purpose_json(in); },
      [](ByteView in) { (void)read_data_value_json(in); },
      [](ByteView in) { (void)parse_presence_payload(text_of(in)); },
      [](ByteView in) { (void)parse_typing_payload(text_of(in)); },
      [](ByteView in) { (void)parse_read_receipt_payload(text_of(in)); },
      [](ByteView in) { (void)file_chunk_from_json(text_of(in)); },
      [](ByteView in) { (void)decode_file_chunk(in); },
      record_round_trip<GroupRenamePayload>,
      record_round_trip<GroupMlsCommitPayload>,
      record_round_trip<GroupMlsWelcomePayload>,
      record_round_trip<GroupRoleChangePayload>,
      record_round_trip<GroupMemberRemovedPayload>,
      record_round_trip<KeyPackagePayload>,
      [](ByteView in) { (void)PeerCapabilities::from_json(in); },
      [](ByteView in) { (void)EncryptionCapableEntry::from_json(in); },
      [](ByteView in) { (void)read_session_confirmation_state(in); },
      [](ByteView in) {
        auto v = PendingMessage::from_json_text(text_of(in));
        if (v.ok())
          fuzz::fuzz_check(PendingMessage::from_json_text(v->to_json_text()).ok(),
                           "a pending message written reads again");
      },
      [](ByteView in) { (void)GroupErrorPayload::from_json(text_of(in)); },
      [](ByteView in) { (void)UserGroupsPayload::from_json(text_of(in)); },
      [](ByteView in) { (void)GroupInfoPayload::from_json(text_of(in)); },
      [](ByteView in) { (void)RelayGroupDeliveryReport::from_json(text_of(in)); },
      [](ByteView in) {
        // read_sync_body takes a parsed JSON value instead of text, so the input passes through
        // generic_json first and malformed JSON stops there.
        generic_json(in, [](const nlohmann::json& j) { (void)read_sync_body(j); });
      },
      [](ByteView in) { (void)parse_rfc3339(text_of(in)); },
      [](ByteView in) { (void)parse_address(text_of(in)); },
      [](ByteView in) { (void)ffi::body::parse_original_message(text_of(in)); },
      record_round_trip<GroupMlsMessagePayload>,
      record_round_trip<GroupRelayRegistrationPayload>,
      record_round_trip<GroupMlsLeavePayload>,
      [](ByteView in) {
        auto v = persist::received_key_package_from_json(in);
        if (!v.ok()) return;
        // The written text is a temporary that lasts until the end of this statement, long enough
        // for the read. The check below tests back.ok() first, so a failed second read is reported
        // without touching the missing value.
        auto back = persist::received_key_package_from_json(
            as_bytes(persist::received_key_package_to_json(*v)));
        fuzz::fuzz_check(back.ok() && *back == *v, "a stored key package written reads back equal");
      },
      [](ByteView in) {
        auto v = persist::pending_message_record_from_json(in);
        if (v.ok())
          fuzz::fuzz_check(persist::pending_message_record_from_json(
                               as_bytes(persist::pending_message_record_to_json(*v)))
                               .ok(),
                           "a pending-message record written reads again");
      },
      [](ByteView in) { (void)persist::legacy_pending_queue_from_json(in); },
      [](ByteView in) {
        auto v = persist::pending_decrypt_record_from_json(in);
        if (v.ok())
          fuzz::fuzz_check(persist::pending_decrypt_record_from_json(
                               as_bytes(persist::pending_decrypt_record_to_json(*v)))
                               .ok(),
                           "a pending-decryption record written reads again");
      },
      [](ByteView in) {
        auto v = persist::given_events_from_json(in);
        if (!v.ok()) return;
        // The writer takes the events and the ids as separate arguments, so both are compared
        // after the second read; checking one alone would miss a loss in the other.
        auto back = persist::given_events_from_json(
            as_bytes(persist::given_events_to_json(v->events, v->ids)));
        fuzz::fuzz_check(back.ok() && back->events == v->events && back->ids == v->ids,
                         "kept events written read back equal");
      },
      [](ByteView in) {
        auto v = HeldMlsWrites::decode_journal(in);
        if (!v) return;
        // The encoding is compared with the input itself, which is stricter than comparing values.
        // Each accepted journal must have exactly one byte form: a decoder that tolerated a
        // trailing byte or a second spelling of a field would fail here.
        const Bytes again = HeldMlsWrites::encode_journal(*v);
        fuzz::fuzz_check(Bytes(in.begin(), in.end()) == again,
                         "an MLS write journal that reads is written back byte for byte");
      },
      [](ByteView in) {
        auto v = persist::spent_key_packages_from_json(in);
        if (!v.ok()) return;
        // The bound is checked on the first read, before anything is written, so it holds the
        // reader to the limit for whatever storage contains. Checked only after the round trip, it
        // could be met by a writer that trims.
        fuzz::fuzz_check(v->size() <= PeerKeyPackages::kSpentPerPeer,
                         "a spent-package record reads at most kSpentPerPeer marks");
        auto back = persist::spent_key_packages_from_json(
            as_bytes(persist::spent_key_packages_to_json(*v)));
        fuzz::fuzz_check(back.ok() && *back == *v, "spent-package marks written read back equal");
      },
      [](ByteView in) {
        auto v = persist::owed_group_change_from_json(in);
        if (!v.ok()) return;
        auto back =
            persist::owed_group_change_from_json(as_bytes(persist::owed_group_change_to_json(*v)));
        fuzz::fuzz_check(back.ok() && *back == *v, "an owed group change written reads back equal");
      },
      [](ByteView in) {
        auto v = PendingResets::read_record(in);
        if (!v.ok()) return;
        // record_bytes feeds read_record directly, without the as_bytes step the JSON text writers
        // need.
        auto back = PendingResets::read_record(PendingResets::record_bytes(*v));
        fuzz::fuzz_check(back.ok() && *back == *v,
                         "a session reset record written reads back equal");
      },
      [](ByteView in) {
        auto v = persist::kept_reach_from_json(in);
        if (!v.ok()) return;
        // Both lists must be non-empty: a record with commits but no members, or members but no
        // commits, has to be refused by the reader instead of coming back as a partial value.
        fuzz::fuzz_check(!v->commits.empty() && !v->members.empty(),
                         "a kept-reach record that reads keeps a commit and a member");
        auto back = persist::kept_reach_from_json(as_bytes(persist::kept_reach_to_json(*v)));
        fuzz::fuzz_check(back.ok() && *back == *v, "a kept-reach record written reads back equal");
      },
  });
  // This compares the number of entries, not their order. Two swapped entries still compile but
  // answer to each other's kind, so a new reader goes at the position its JsonReaderKind has.
  static_assert(std::tuple_size_v<decltype(all)> == fuzz::kJsonReaderCount);
  return all;
}

}  // namespace

// The empty check comes first because both input[0] and subspan(1) need at least one byte. A
// one-byte input is valid and hands the chosen reader an empty body.
BRENVIK_FUZZ_TARGET(json_records) {
  if (input.empty()) return;
  const auto& all = readers();
  // The remainder maps every byte value to an entry, so no input is wasted on an unknown kind.
  // With the 44 entries above, byte 1 and byte 45 both pick index 1, read_message_json, and byte
  // 100 picks index 12, decode_file_chunk. Adding an entry changes the divisor, so saved inputs
  // with a first byte of 44 or more then reach different readers.
  all[input[0] % all.size()](input.subspan(1));
}

}  // namespace json_records_fuzz
