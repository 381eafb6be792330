// What the data layer needs from the protocol that owns it: the
// protocol-state storage as a fallback, the host events it raises, the
// replication hooks, custody erasure for a full wipe, and whether the
// protocol is running. The data layer knows nothing else of the protocol.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "datastore/data_storage.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::datastore {

class DataEnv {
 public:
  virtual ~DataEnv() = default;

  // The protocol-state storage installed by MLS initialisation, as data
  // storage; null when none is installed.
  virtual std::shared_ptr<DataStorage> protocol_storage() = 0;

  // Host events.
  virtual void data_changed(const std::string& space, const std::string& doc,
                            uint64_t delta_bytes) = 0;
  virtual void doc_size_warning(const std::string& space, const std::string& doc,
                                uint64_t compacted_bytes, uint64_t cap_bytes) = 0;
  virtual void doc_removed_locally(const std::string& space, const std::string& doc) = 0;

  // Replication: a flushed delta to hand to the space's peers (none when it
  // came from `origin_peer`), and an offer of the space's versions now.
  virtual void push_local_delta(const std::string& space, const std::string& doc, ByteView delta,
                                const std::optional<std::string>& origin_peer) = 0;
  virtual void announce_space_change(const std::string& space,
                                     const std::optional<std::string>& origin_peer,
                                     std::string_view cause) = 0;
  // Whether the protocol is running (an interest change is offered only then).
  virtual bool protocol_running() = 0;
  // Erases every custody hold and record; the failure's text.
  virtual Result<void, std::string> erase_custody() = 0;
};

// An environment with a storage and nothing else: no host, no peers, no
// custody, never running. For tools that drive the data layer on its own.
class DetachedDataEnv : public DataEnv {
 public:
  explicit DetachedDataEnv(std::shared_ptr<DataStorage> storage) : storage_(std::move(storage)) {}

  std::shared_ptr<DataStorage> protocol_storage() override { return storage_; }
  void data_changed(const std::string&, const std::string&, uint64_t) override {}
  void doc_size_warning(const std::string&, const std::string&, uint64_t, uint64_t) override {}
  void doc_removed_locally(const std::string&, const std::string&) override {}
  void push_local_delta(const std::string&, const std::string&, ByteView,
                        const std::optional<std::string>&) override {}
  void announce_space_change(const std::string&, const std::optional<std::string>&,
                             std::string_view) override {}
  bool protocol_running() override { return false; }
  Result<void, std::string> erase_custody() override { return {}; }

 private:
  std::shared_ptr<DataStorage> storage_;
};

}  // namespace brenvik::datastore
