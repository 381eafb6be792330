// Final delivery reports written down before the host is given them, and
// given again by the next launch when the process died first.
#include <algorithm>

#include "protocol/events/kept_event_json.h"
#include "protocol/persist/owed_reports_record.h"
#include "protocol/persist/persistence.h"
#include "util/log.h"

namespace brenvik::persist {

// Writes events down before the host gets them, so that a launch after a crash can give them
// again. keep_reports stores final delivery reports; an ended outbox entry's record waits for it
// in ended_unreported_, unless owed_ids_ shows the report is already down. keep_given gathers
// received events and media outcomes in one open record. forget_given_reports counts ticks, closes
// that record and deletes those old enough for the host to have their events. restore_owed_reports
// reads what was left, returns its events and queues the records for the same deletion.
void ProtocolPersistence::outbox_entry_ended(ProtocolStateStorage* state, const std::string& id) {
  if (owed_ids_.contains(id)) {
    delete_outbox_record(state, id);
    return;
  }
  ended_unreported_.insert(id);
}

// Puts the reports of one batch into a single record. An id whose report is already down, or that
// came earlier in the batch, is skipped, so the first report for a message stands. With nothing
// new or no store, the ended ids stay in ended_unreported_ until settle_ended.
void ProtocolPersistence::keep_reports(ProtocolStateStorage* state,
                                       std::span<const ProtocolEvent> events) {
  OwedReportsRecord rec;
  std::vector<std::string> ids;
  for (const ProtocolEvent& e : events) {
    std::optional<OwedReport> r = OwedReport::of(e);
    if (!r || owed_ids_.contains(r->message_id)) continue;
    if (std::find(ids.begin(), ids.end(), r->message_id) != ids.end()) continue;
    ids.push_back(r->message_id);
    rec.reports.push_back(std::move(*r));
  }
  if (rec.reports.empty() || state == nullptr) return;
  // Reports and given events draw on one counter, so sorting by number at the next launch puts
  // both kinds in the order their records were started.
  const std::string key = std::string(kOwedReportPrefix) + std::to_string(next_owed_record_++);
  const std::string value = owed_reports_to_json(rec);
  if (auto st = records_.store(*state, category::kOwedReports, key, as_bytes(value)); !st.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to persist delivery reports"},
                {"count", uint64_t(ids.size())}, {"error", st.error().message()});
  } else {
    for (const std::string& id : ids) owed_ids_.insert(id);
    owed_records_.push_back(OwedRecord{key, ticks_, ids, {}, {}, 0});
  }
  // The entries' records go only now that their reports are down.
  for (const std::string& id : ids)
    if (ended_unreported_.erase(id) > 0) delete_outbox_record(state, id);
}

namespace {

// What tells one kept event from another: its kind and the id it carries
// (a read receipt: its sender, time and the ids it reads).
std::string kept_identity(const ProtocolEvent& e) {
  std::string id(e.tag());
  id += '\n';
  if (const auto* m = e.get_if<event::MessageReceived>()) return id + m->message_id;
  if (const auto* g = e.get_if<event::GroupMessageReceived>())
    return id + g->group_id + '\n' + g->message_id;
  if (const auto* f = e.get_if<event::FileReceived>()) return id + f->file_id;
  if (const auto* s = e.get_if<event::MediaSent>()) return id + s->file_id + '\n' + s->recipient;
  if (const auto* f = e.get_if<event::MediaSendFailed>())
    return id + f->file_id + '\n' + f->recipient;
  if (const auto* r = e.get_if<event::ReadReceiptReceived>()) {
    id += r->sender + '\n' + std::to_string(r->timestamp);
    for (const std::string& m : r->message_ids) id += '\n' + m;
  }
  // A kind without a case above is told apart by its tag alone, so two of its events would count
  // as one; a kind newly kept needs its own case.
  return id;
}

}  // namespace

// forget_given_reports deletes from owed_records_ alone, so an open record has to move there
// first. Its event and id text is dropped, since a closed record is not written again.
void ProtocolPersistence::close_open_given() {
  if (!open_given_) return;
  owed_records_.push_back(std::move(open_given_->record));
  open_given_.reset();
}

void ProtocolPersistence::keep_given(ProtocolStateStorage* state,
                                     std::span<const ProtocolEvent> events) {
  if (state == nullptr) return;
  std::vector<ProtocolEvent> kept;
  std::vector<std::string> identities;
  for (const ProtocolEvent& e : events) {
    if (!is_kept_given(e)) continue;
    std::string identity = kept_identity(e);
    if (given_kept_.contains(identity) ||
        std::find(identities.begin(), identities.end(), identity) != identities.end())
      continue;
    identities.push_back(std::move(identity));
    kept.push_back(e);
  }
  if (kept.empty()) return;
  // The size is checked before the new events are added, so a record may pass kGivenRecordBytes by
  // its last batch.
  if (open_given_ && open_given_->events.size() + open_given_->ids.size() >= kGivenRecordBytes)
    close_open_given();
  if (!open_given_) {
    OwedRecord record;
    record.key = std::string(kGivenPrefix) + std::to_string(next_owed_record_++);
    record.tick = ticks_;
    open_given_ = OpenGiven{std::move(record), {}, {}};
  }
  OpenGiven& open = *open_given_;
  const size_t events_before = open.events.size(), ids_before = open.ids.size();
  for (const ProtocolEvent& e : kept) append_given_event(open.events, e);
  // The ids the pass gave so far ride in the same write.
  for (const SeenId& id : given_in_pass_) append_given_id(open.ids, id);
  const std::string value = given_record_json(open.events, open.ids);
  if (auto st = records_.store(*state, category::kOwedReports, open.record.key, as_bytes(value));
      !st.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to keep what was received"},
                {"count", uint64_t(kept.size())}, {"error", st.error().message()});
    // What the record held before still stands; the pass's ids go their
    // own way at its close.
    open.events.resize(events_before);
    open.ids.resize(ids_before);
    // A record that held no events before was never stored, so there is nothing to keep open.
    if (events_before == 0) open_given_.reset();
    return;
  }
  open.record.seen.insert(open.record.seen.end(), given_in_pass_.begin(), given_in_pass_.end());
  given_in_pass_.clear();
  // The stamp is the count of whole seen-set writes so far: with 5 here, the record's ids count as
  // covered once whole_set_writes_ reaches 6.
  open.record.set_writes = whole_set_writes_;
  for (std::string& identity : identities) {
    given_kept_.insert(identity);
    open.record.given.push_back(std::move(identity));
  }
}

// During a pass the completion is held until settle_ended, and a newer record for the same file
// replaces the held one; outside a pass it is stored at once.
void ProtocolPersistence::inbound_completed(ProtocolStateStorage* state, InboundTransferRecord r) {
  if (!in_pass()) {
    store_inbound_record(state, r);
    return;
  }
  std::erase_if(completed_inbound_,
                [&](const InboundTransferRecord& c) { return c.file_id == r.file_id; });
  completed_inbound_.push_back(std::move(r));
}

// Belongs after keep_reports: run earlier, it would delete outbox records whose reports are not
// yet down. The ids still in ended_unreported_ by then were matched by no report, so their records
// go without one.
void ProtocolPersistence::settle_ended(ProtocolStateStorage* state) {
  for (const InboundTransferRecord& r : completed_inbound_) store_inbound_record(state, r);
  completed_inbound_.clear();
  for (const std::string& file_id : ended_descriptors_)
    delete_media_descriptor_record(state, file_id);
  ended_descriptors_.clear();
  if (ended_unreported_.empty()) return;
  for (const std::string& id : ended_unreported_) delete_outbox_record(state, id);
  ended_unreported_.clear();
}

void ProtocolPersistence::forget_given_reports(ProtocolStateStorage* state,
                                               const Deduplicator* dedup, MonoTime now) {
  ++ticks_;
  // The passes of a new tick start a record of their own.
  close_open_given();
  if (owed_records_.empty()) return;
  // Written before the previous tick began: the call that raised its
  // events has returned, and its events have reached the host.
  auto due = [&](const OwedRecord& r) { return r.tick + 2 <= ticks_; };
  // The ids a record of given events holds go into the seen set first,
  // unless a whole write of the set came after the record's last write.
  auto uncovered = [&](const OwedRecord& r) {
    return !r.seen.empty() && r.set_writes >= whole_set_writes_;
  };
  std::vector<SeenId> ids;
  for (const OwedRecord& r : owed_records_)
    if (due(r) && uncovered(r)) ids.insert(ids.end(), r.seen.begin(), r.seen.end());
  if (!ids.empty() && dedup != nullptr && state != nullptr)
    persist_seen_set(state, *dedup, now, seen_set_changes_, ids);
  size_t kept = 0;
  for (size_t i = 0; i < owed_records_.size(); ++i) {
    OwedRecord& r = owed_records_[i];
    // Surviving records are packed to the front in their order, and the resize after the loop
    // drops the rest. r may have been moved from once this has run.
    auto keep = [&] {
      if (kept != i) owed_records_[kept] = std::move(r);
      ++kept;
    };
    // Coverage is tested again after the write above: while whole_set_writes_ has not risen past
    // the stamp, the record stays, so that its ids are not lost with it.
    if (!due(r) || uncovered(r)) {
      keep();
      continue;
    }
    if (state != nullptr) {
      if (auto st = state->delete_(category::kOwedReports, r.key); !st.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to delete delivery reports"},
                    {"key", r.key}, {"error", st.error().message()});
        keep();
        continue;
      }
    }
    for (const std::string& id : r.ids) owed_ids_.erase(id);
    for (const std::string& g : r.given) given_kept_.erase(g);
  }
  owed_records_.resize(kept);
}

// Moves the count far enough that every record is due, even one still open. Records with uncovered
// seen ids still wait for the seen set.
void ProtocolPersistence::forget_all_reports(ProtocolStateStorage* state, const Deduplicator* dedup,
                                             MonoTime now) {
  ticks_ += 2;
  forget_given_reports(state, dedup, now);
}

std::vector<ProtocolEvent> ProtocolPersistence::restore_owed_reports(
    ProtocolStateStorage* state, DeleteShare& share, std::vector<SeenId>* given_ids) {
  std::vector<ProtocolEvent> events;
  if (state == nullptr) return events;
  auto keys = state->list_keys(category::kOwedReports);
  if (!keys.ok()) return events;
  // Oldest first: the record number after the prefix.
  std::vector<std::pair<uint64_t, std::string>> numbered;
  for (const std::string& key : keys.value()) {
    uint64_t n = 0;
    const std::string_view prefix =
        key.starts_with(kGivenPrefix) ? kGivenPrefix : kOwedReportPrefix;
    // At most 19 digits, since the largest such number, 9999999999999999999, still fits in 64 bits
    // and n cannot overflow.
    bool readable =
        key.starts_with(prefix) && key.size() > prefix.size() && key.size() <= prefix.size() + 19;
    for (size_t i = prefix.size(); readable && i < key.size(); ++i) {
      if (key[i] < '0' || key[i] > '9')
        readable = false;
      else
        n = n * 10 + uint64_t(key[i] - '0');
    }
    if (!readable) {
      if (consume_delete_budget(&share)) (void)state->delete_(category::kOwedReports, key);
      continue;
    }
    numbered.emplace_back(n, key);
    if (numbered.size() >= kListingCap) break;
  }
  // Sorted by value, as text would place 10 before 9.
  std::sort(numbered.begin(), numbered.end());
  for (const auto& [n, key] : numbered) {
    // Raised before the load, so that a record that cannot be read keeps its number and no new
    // record is written over it.
    next_owed_record_ = std::max(next_owed_record_, n + 1);
    auto loaded = records_.load(*state, category::kOwedReports, key, &share);
    if (!loaded.ok() || !loaded.value().found()) continue;
    if (key.starts_with(kGivenPrefix)) {
      auto given = given_events_from_json(loaded.value().value);
      if (!given.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Dropping unreadable received events"},
                    {"key", key}, {"error", given.error().to_string()});
        if (consume_delete_budget(&share)) (void)state->delete_(category::kOwedReports, key);
        continue;
      }
      // Stamped with the current count, the ids stay uncovered until the seen set is next written
      // whole. The current tick gives the record the usual wait, so a crash before the host has
      // the events leaves it for another launch.
      OwedRecord kept{key, ticks_, {}, {}, given.value().ids, whole_set_writes_};
      if (given_ids != nullptr)
        given_ids->insert(given_ids->end(), given.value().ids.begin(), given.value().ids.end());
      for (ProtocolEvent& e : given.value().events) {
        std::string identity = kept_identity(e);
        // An event found in two records is given once and belongs to the older one; the later
        // record is still queued below, so that it too gets deleted.
        if (!given_kept_.insert(identity).second) continue;
        kept.given.push_back(std::move(identity));
        events.push_back(std::move(e));
      }
      owed_records_.push_back(std::move(kept));
      continue;
    }
    auto rec = owed_reports_from_json(loaded.value().value);
    if (!rec.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Dropping unreadable delivery reports"},
                  {"key", key});
      if (consume_delete_budget(&share)) (void)state->delete_(category::kOwedReports, key);
      continue;
    }
    OwedRecord kept{key, ticks_, {}, {}, {}, 0};
    for (const OwedReport& r : rec.value().reports) {
      if (!owed_ids_.insert(r.message_id).second) continue;
      kept.ids.push_back(r.message_id);
      events.push_back(r.to_event());
    }
    owed_records_.push_back(std::move(kept));
  }
  return events;
}

}  // namespace brenvik::persist
