/*
 * Lets the mesh services read the local user id and the known peers and emit events, without
 * giving them the core.
 */
#include "protocol/core/core_service_env.h"

namespace brenvik {

namespace {

class CoreServiceEnv final : public ServiceEnv {
 public:
  CoreServiceEnv(const std::string& local_user_id, const MeshNeighbors& mesh, EventEmitter& events)
      : local_user_id_(local_user_id), mesh_(mesh), events_(events) {}

  const std::string& local_user_id() const override { return local_user_id_; }
  std::vector<std::string> known_peer_ids() const override { return mesh_.known_peers().ids(); }
  void emit(ProtocolEvent event) override { events_.emit(std::move(event)); }

 private:
  // Held by reference, so when the string changes, as on binding an MLS identity, the next
  // local_user_id() call returns the new value.
  const std::string& local_user_id_;
  const MeshNeighbors& mesh_;
  EventEmitter& events_;
};

}  // namespace

std::unique_ptr<ServiceEnv> make_core_service_env(const std::string& local_user_id,
                                                  const MeshNeighbors& mesh, EventEmitter& events) {
  return std::make_unique<CoreServiceEnv>(local_user_id, mesh, events);
}

}  // namespace brenvik
