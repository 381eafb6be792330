// Fakes of the group mesh's two doors: an MLS layer that answers each call
// with whatever the test sets (every outcome the mesh tells apart), and an
// environment that records sends, events, backfills and data frames and
// fails sends on demand.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/message_id.h"
#include "protocol/groups/group_mesh.h"
#include "util/clock.h"
#include "util/uuid.h"

namespace brenvik::testing {

class FakeGroupMls final : public GroupMls, public GroupMlsSource {
 public:
  struct Group {
    mls::MlsGroupInfo info;
    std::optional<mls::GroupMetadata> metadata;
  };

  // GroupMlsSource
  Result<GroupMlsLease, ProtocolError> lock() override {
    ++locks;
    if (!initialized) return Err(ProtocolError::mls_not_initialized());
    return GroupMlsLease(*this, nullptr);
  }

  // GroupMls
  Result<mls::MlsGroupInfo, mls::MlsError> create_group(std::string_view name) override {
    Group g;
    g.info.group_id = "group:" + Uuid::random_v4().to_string();
    g.info.members = {local};
    g.info.name = std::string(name);
    g.metadata = mls::GroupMetadata::new_for_creator(std::string(name), local, 1);
    groups[g.info.group_id] = g;
    return g.info;
  }
  Result<std::vector<std::string>, mls::MlsError> list_groups() override {
    std::vector<std::string> out;
    for (const auto& [id, g] : groups) out.push_back(id);
    return out;
  }
  Result<std::optional<mls::MlsGroupInfo>, mls::MlsError> group_info(std::string_view id) override {
    ++info_reads;
    auto it = groups.find(std::string(id));
    if (it == groups.end()) return std::optional<mls::MlsGroupInfo>();
    return std::optional<mls::MlsGroupInfo>(it->second.info);
  }
  Result<std::optional<mls::GroupMetadata>, mls::MlsError> group_metadata(
      std::string_view id) override {
    auto it = groups.find(std::string(id));
    if (it == groups.end()) return std::optional<mls::GroupMetadata>();
    return it->second.metadata;
  }
  Result<void, mls::MlsError> set_group_name(std::string_view id, std::string_view name) override {
    auto& md = groups[std::string(id)].metadata;
    if (!md) md = mls::GroupMetadata::new_group(std::nullopt, 1);
    md->name = std::string(name);
    return {};
  }
  Result<GroupCiphertext, mls::MlsError> encrypt_group_message(std::string_view,
                                                               ByteView plaintext) override {
    encrypted.emplace_back(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    if (ciphertext_size) return GroupCiphertext{Bytes(*ciphertext_size, 0x5a), epoch};
    return GroupCiphertext{Bytes(plaintext.begin(), plaintext.end()), epoch};
  }
  Result<std::optional<Bytes>, mls::MlsError> process_group_message(std::string_view,
                                                                    ByteView mls_message,
                                                                    std::string_view sender,
                                                                    int64_t) override {
    processed.emplace_back(sender);
    if (process_result) return *process_result;
    return std::optional<Bytes>(Bytes(mls_message.begin(), mls_message.end()));
  }
  Result<uint64_t, std::string> read_mls_message_epoch(ByteView) override {
    if (mls_framing) return epoch;
    return Err(std::string("not an MLS message"));
  }

  // A group held by the fake; `admins` become the metadata's role map.
  std::string add_group(std::vector<std::string> members, uint32_t unproven = 0) {
    Group g;
    g.info.group_id = "group:" + Uuid::random_v4().to_string();
    g.info.members = std::move(members);
    g.info.unproven_member_count = unproven;
    g.metadata = mls::GroupMetadata::new_for_creator("Team", local, 1);
    groups[g.info.group_id] = g;
    return g.info.group_id;
  }

  std::string local = "me";
  bool initialized = true;
  bool mls_framing = true;
  uint64_t epoch = 3;
  std::optional<size_t> ciphertext_size;
  // Unset: the ciphertext bytes come back as the plaintext.
  std::optional<Result<std::optional<Bytes>, mls::MlsError>> process_result;
  std::map<std::string, Group> groups;
  std::vector<std::string> encrypted;
  std::vector<std::string> processed;
  int locks = 0;
  int info_reads = 0;
};

class FakeGroupEnv final : public GroupMeshEnv {
 public:
  struct Sent {
    std::string recipient;
    std::string content;
    MessagePriority priority;
  };

  const std::string& local_user_id() const override { return local; }
  const Clock& clock() const override { return clock_; }
  bool rich_payloads_enabled() const override { return rich; }
  Result<MessageId, ProtocolError> send_internal(const std::string& recipient, std::string content,
                                                 MessagePriority priority) override {
    if (failing.contains(recipient))
      return Err(ProtocolError::transport(TransportError::send_failed("link down")));
    sent.push_back({recipient, std::move(content), priority});
    return new_message_id();
  }
  void emit(ProtocolEvent event) override { events.push_back(std::move(event)); }
  void backfill_rich_key_package(const std::vector<std::string>& users) override {
    backfilled.insert(backfilled.end(), users.begin(), users.end());
  }
  void receive_sync_frame(const std::string& group_id, const std::string& sender,
                          ByteView frame) override {
    sync_frames.push_back(group_id + "|" + sender + "|" +
                          std::string(reinterpret_cast<const char*>(frame.data()), frame.size()));
  }

  template <typename T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto p = e.get_if<T>()) out.push_back(*p);
    return out;
  }

  std::string local = "me";
  bool rich = true;
  std::set<std::string> failing;
  std::vector<Sent> sent;
  std::vector<ProtocolEvent> events;
  std::vector<std::string> backfilled;
  std::vector<std::string> sync_frames;
  ManualClock clock_;
};

}  // namespace brenvik::testing
