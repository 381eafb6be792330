/*
 * Keeps the record deque and the id index in step by numbering records with serials, so dropping
 * the front shifts positions without rewriting the index.
 */
#include "protocol/stats/delivery_record_log.h"

namespace brenvik {

void DeliveryRecordLog::clear() {
  records_.clear();
  newest_.clear();
  front_serial_ = 0;
}

void DeliveryRecordLog::push_back(DeliveryRecord record) {
  // Computed before the append, so the size is the new record's position: front serial 5 with 3
  // records gives serial 8. A repeated id now points here.
  newest_[record.message_id] = front_serial_ + records_.size();
  records_.push_back(std::move(record));
}

void DeliveryRecordLog::pop_front() {
  // The id leaves the index only when no newer record of it remains.
  auto it = newest_.find(records_.front().message_id);
  if (it != newest_.end() && it->second == front_serial_) newest_.erase(it);
  records_.pop_front();
  ++front_serial_;
}

DeliveryRecord* DeliveryRecordLog::find(const std::string& message_id) {
  auto it = newest_.find(message_id);
  if (it == newest_.end()) return nullptr;
  return &records_[size_t(it->second - front_serial_)];
}

const DeliveryRecord* DeliveryRecordLog::find(const std::string& message_id) const {
  return const_cast<DeliveryRecordLog*>(this)->find(message_id);
}

}  // namespace brenvik
