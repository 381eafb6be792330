#include "protocol/persist/outbox_record.h"

#include "message_model/sub_records_json.h"
#include "protocol/persist/record_codecs.h"
#include "protocol/records/stored_fields.h"
#include "protocol/sessions/welcome_lifecycle.h"
#include "transport/message_json.h"
#include "util/json_record.h"
#include "util/json_writer.h"

namespace brenvik {

template <>
struct JsonRecord<persist::GroupResend> {
  using R = persist::GroupResend;
  static constexpr std::string_view kName = "struct GroupResend";
  static constexpr auto fields() {
    return std::tuple{
        json_field("group_id", &R::group_id),
        json_field("plaintext", &R::plaintext),
        json_field("reply_to", &R::reply_to),
        json_field("forward", &R::forward,
                   json_optional(json_codec(forward_info_to_json, forward_info_from_json)),
                   FieldRule::Defaulted),
    };
  }
};

namespace persist {
namespace {
void write_sent(JsonWriter& w, const PendingMessage& m) {
  m.to_json(w);
}
constexpr auto kSentCodec = json_optional(json_codec(write_sent, PendingMessage::from_json));
constexpr auto kGroupResendCodec = json_optional(JsonRecordCodec<GroupResend>{});
}  // namespace
}  // namespace persist

template <>
struct JsonRecord<persist::OutboxRecord> {
  using R = persist::OutboxRecord;
  static constexpr std::string_view kName = "struct OutboxEntry";
  static constexpr auto fields() {
    return std::tuple{
        json_field("message", &R::message,
                   json_codec(persist::write_stored_message, read_message_json_value)),
        json_field("attempt_count", &R::attempt_count),
        json_field("first_sent_at", &R::first_sent_at,
                   json_codec(write_datetime_field, read_datetime_field)),
        json_field("last_sent_at", &R::last_sent_at,
                   json_codec(write_datetime_field, read_datetime_field)),
        json_field(
            "last_transport", &R::last_transport,
            json_nullable(json_codec(persist::write_transport_name, persist::read_transport_name)),
            FieldRule::Defaulted),
        json_field("relay_pushed", &R::relay_pushed, JsonCodec<bool>{}, FieldRule::Defaulted),
        // Whether the entry is a frame of the library's own: the reserve it
        // counts against survives a restart. Older records read as the user's.
        json_field("own_frame", &R::own_frame, JsonCodec<bool>{}, FieldRule::Defaulted),
        // The room of a replication frame, which gives way to newer ones,
        // and whether a copy left: a restart neither moves a frame into
        // another room nor takes a message that never left for one that
        // may arrive.
        json_field("replication", &R::replication, JsonCodec<bool>{}, FieldRule::Defaulted),
        json_field("left", &R::may_have_left, JsonCodec<bool>{}, FieldRule::Defaulted),
        json_field("sent", &R::sent, persist::kSentCodec, FieldRule::Defaulted),
        json_field("group_resend", &R::group_resend, persist::kGroupResendCodec,
                   FieldRule::Defaulted),
        // Until when a copy that left may still arrive: a copy a neighbour
        // took may be under way long after the sender's own tries ended, and
        // a restart in between must not report it failed before then.
        json_field("copy_out_until", &R::copy_out_until,
                   json_optional(json_codec(write_datetime_field, read_datetime_field)),
                   FieldRule::Defaulted),
    };
  }
};

namespace persist {

namespace {

// The plaintext request kept with a sealed 1:1 entry, in the form the
// session-pending queue stores its messages in.
std::optional<PendingMessage> sent_of(const OutboxEntry& e) {
  if (!e.sent_record) return std::nullopt;
  const SentRecord& s = *e.sent_record;
  PendingMessage m;
  m.content = s.content;
  m.priority = s.priority;
  m.message_id = e.message.id;
  m.reply_to_msg = s.reply_to_msg;
  m.forwarded_from = s.forwarded_from;
  m.content_type = s.content_type;
  if (s.media_metadata) m.media_metadata = *s.media_metadata;
  if (s.rich) m.rich = *s.rich;
  m.queued_at = utc_from_ns(e.first_sent_at_ns);
  return m;
}

std::optional<GroupResend> group_resend_of(const OutboxEntry& e) {
  if (!e.group_seal || !e.group_seal->plain) return std::nullopt;
  const GroupPlaintext& p = *e.group_seal->plain;
  return GroupResend{e.group_seal->group_id, p.text, p.reply_to, p.forward};
}

std::optional<UnixTime> copy_out_until_of(const OutboxEntry& e) {
  if (e.copy_out_until_ns == 0) return std::nullopt;
  return utc_from_ns(e.copy_out_until_ns);
}

}  // namespace

OutboxRecord OutboxRecord::from_entry(const OutboxEntry& e) {
  return OutboxRecord{e.message,
                      e.attempt_count,
                      utc_from_ns(e.first_sent_at_ns),
                      utc_from_ns(e.last_sent_at_ns),
                      e.last_transport,
                      e.relay_pushed,
                      e.own_frame,
                      e.replication,
                      e.may_have_left,
                      sent_of(e),
                      group_resend_of(e),
                      copy_out_until_of(e)};
}

namespace {
int64_t to_ns(const UnixTime& t) {
  // Times beyond the signed 64-bit nanosecond range (years past 2262)
  // saturate; a stored year that far away only ever compares as "late".
  constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  if (t.seconds > kMaxSecs) return INT64_MAX;
  if (t.seconds < -kMaxSecs) return INT64_MIN;
  return t.seconds * 1'000'000'000 + int64_t(t.nanos);
}
}  // namespace

OutboxEntry OutboxRecord::to_entry() const& {
  return OutboxRecord(*this).to_entry();
}

OutboxEntry OutboxRecord::to_entry() && {
  OutboxEntry e;
  e.message = std::move(message);
  e.attempt_count = attempt_count;
  e.first_sent_at_ns = to_ns(first_sent_at);
  e.last_sent_at_ns = to_ns(last_sent_at);
  e.last_transport = last_transport;
  e.relay_pushed = relay_pushed;
  e.own_frame = own_frame;
  e.replication = own_frame && replication;
  e.may_have_left = may_have_left;
  if (copy_out_until) e.copy_out_until_ns = to_ns(*copy_out_until);
  // Where the stored copy sits is not kept: its first resend seals it again.
  if (sent) {
    PendingMessage& m = *sent;
    e.sent_record =
        SentRecord{m.media_metadata ? std::optional(std::move(*m.media_metadata)) : std::nullopt,
                   m.rich ? std::optional(std::move(*m.rich)) : std::nullopt,
                   std::move(m.content),
                   std::move(m.forwarded_from),
                   m.reply_to_msg,
                   m.priority,
                   m.content_type,
                   std::nullopt};
  }
  if (group_resend) {
    GroupResend& g = *group_resend;
    ResealableCopy copy;
    copy.group_id = std::move(g.group_id);
    copy.plain = std::make_shared<const GroupPlaintext>(
        GroupPlaintext{std::move(g.plaintext), std::move(g.reply_to), std::move(g.forward)});
    e.group_seal = std::move(copy);
  }
  return e;
}

std::string outbox_record_to_json(const OutboxRecord& r) {
  JsonWriter w(256 + r.message.content.size());
  write_json_record(w, r);
  return w.take();
}

std::string outbox_entry_to_json(const OutboxEntry& e) {
  // Field for field what the record's table writes; the tests hold the two
  // texts equal. Room for the escapes a content of sealed JSON carries
  // (one per quote), so that the record is not copied again to grow.
  JsonWriter w(512 + e.message.content.size() + e.message.content.size() / 8);
  w.begin_object().key("message");
  write_stored_message(w, e.message);
  w.field_u64("attempt_count", e.attempt_count);
  write_datetime_field(w.key("first_sent_at"), utc_from_ns(e.first_sent_at_ns));
  write_datetime_field(w.key("last_sent_at"), utc_from_ns(e.last_sent_at_ns));
  w.key("last_transport");
  if (e.last_transport)
    write_transport_name(w, *e.last_transport);
  else
    w.null();
  w.field_bool("relay_pushed", e.relay_pushed);
  w.field_bool("own_frame", e.own_frame);
  w.field_bool("replication", e.replication);
  w.field_bool("left", e.may_have_left);
  if (std::optional<PendingMessage> sent = sent_of(e)) {
    w.key("sent");
    sent->to_json(w);
  }
  if (std::optional<GroupResend> group = group_resend_of(e)) {
    w.key("group_resend");
    JsonRecordCodec<GroupResend>{}.write(w, *group);
  }
  if (std::optional<UnixTime> until = copy_out_until_of(e))
    write_datetime_field(w.key("copy_out_until"), *until);
  w.end_object();
  return w.take();
}

Result<OutboxRecord, JsonError> outbox_record_from_json(ByteView bytes) {
  JsonReader r(bytes);
  BRENVIK_TRY(OutboxRecord rec, read_json_record<OutboxRecord>(r));
  BRENVIK_TRY_VOID(r.finish());
  return rec;
}

}  // namespace persist
}  // namespace brenvik
