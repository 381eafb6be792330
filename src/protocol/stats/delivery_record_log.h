// The delivery records of the visualiser, oldest first, with an index by
// message id so that settling an acknowledgement or refusing a repeated
// send does not scan the whole log on every message.
//
// The index maps an id to the serial of its newest record; record i of the
// log has serial front_serial_ + i. Records are reached for writing only
// through find(), which cannot change the id, so the index stays in step
// with the log by construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>

namespace brenvik {

// One tracked outgoing message.
struct DeliveryRecord {
  std::string message_id;
  std::string sender;
  std::string recipient;
  uint64_t sent_at_ms = 0;
  std::optional<uint64_t> delivered_at_ms;  // present once delivered
  std::optional<uint64_t> latency_ms;
  uint8_t hop_count = 0;
  bool delivered() const { return delivered_at_ms.has_value(); }
};

class DeliveryRecordLog {
 public:
  using const_iterator = std::deque<DeliveryRecord>::const_iterator;

  DeliveryRecordLog() = default;
  DeliveryRecordLog(std::initializer_list<DeliveryRecord> records) { assign(records); }
  DeliveryRecordLog& operator=(std::initializer_list<DeliveryRecord> records) {
    assign(records);
    return *this;
  }

  // Replaces the log with `records`, in their order.
  template <typename Range>
  void assign(const Range& records) {
    assign(std::begin(records), std::end(records));
  }
  template <typename It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_back(*first);
  }
  void clear();

  // Appends `record` as the newest; it becomes the one find() answers for
  // its id.
  void push_back(DeliveryRecord record);
  // Drops the oldest record. REQUIRES: !empty().
  void pop_front();

  // The newest record with `message_id`, or null. The pointer lives until
  // that record is dropped or the log is replaced.
  DeliveryRecord* find(const std::string& message_id);
  const DeliveryRecord* find(const std::string& message_id) const;

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const_iterator begin() const { return records_.begin(); }
  const_iterator end() const { return records_.end(); }
  const DeliveryRecord& front() const { return records_.front(); }
  const DeliveryRecord& back() const { return records_.back(); }
  const DeliveryRecord& operator[](size_t i) const { return records_[i]; }

 private:
  std::deque<DeliveryRecord> records_;
  std::unordered_map<std::string, uint64_t> newest_;  // id -> serial of its newest record
  uint64_t front_serial_ = 0;                         // serial of records_.front()
};

}  // namespace brenvik
