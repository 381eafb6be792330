/*
 * Gives username discovery and the Nostr publications their view of the core: clock,
 * configuration, identity, lifecycle, events, stored records and the way in for received messages.
 * State is read through references at each call, so a change in the core is seen at the next
 * question.
 */
#include "protocol/core/core_nostr_env.h"

#include "protocol/core/core_impl.h"
#include "protocol/core/core_roads.h"

namespace brenvik {

namespace {

class CoreNostrEnv final : public NostrDiscoveryEnv {
 public:
  // The MLS state and persistence come in as separate arguments because CoreImpl keeps both
  // private and has no public accessor for them.
  CoreNostrEnv(CoreImpl& core, CoreRoads roads, const MlsState& mls,
               persist::ProtocolPersistence& persist)
      : core_(core), roads_(roads), mls_(mls), persist_(persist) {}

  const Clock& clock() const override { return core_.clock(); }
  const ProtocolConfig& config() const override { return core_.config(); }
  const std::string& local_user_id() const override { return core_.local_user_id(); }
  Result<LifecycleState, ProtocolError> lifecycle() const override { return core_.lifecycle(); }
  // Asked anew on each call and possibly null; the returned shared pointer keeps the transport
  // alive while the caller uses it.
  std::shared_ptr<nostr::NostrTransport> nostr_transport() const override {
    return core_.nostr_transport();
  }
  void emit_event(ProtocolEvent event) override { core_.emit_event(std::move(event)); }
  void emit_or_defer_event(ProtocolEvent event) override {
    core_.emit_or_defer_event(std::move(event));
  }
  const MlsState& mls_state() const override { return mls_; }
  persist::StateRecordStore& records() override { return persist_.records(); }
  bool is_user_blocked(const std::string& user_id) const override {
    return core_.is_user_blocked(user_id);
  }
  // The interface returns nothing, so the dispatch outcome is dropped here.
  void dispatch_message(Message& message, TransportType arrival) override {
    (void)roads_.receive.dispatch_message(message, arrival);
  }

 private:
  CoreImpl& core_;
  CoreRoads roads_;
  const MlsState& mls_;
  persist::ProtocolPersistence& persist_;
};

}  // namespace

std::unique_ptr<NostrDiscoveryEnv> make_core_nostr_env(CoreImpl& core, CoreRoads roads,
                                                       const MlsState& mls,
                                                       persist::ProtocolPersistence& persist) {
  return std::make_unique<CoreNostrEnv>(core, roads, mls, persist);
}

}  // namespace brenvik
