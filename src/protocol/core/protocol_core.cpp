#include "protocol/core/core_impl.h"

#include "protocol/core/core_carriage_env.h"
#include "protocol/core/core_nostr_env.h"
#include "protocol/core/core_session_env.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"
#include "protocol/media_road/media_road.h"
#include "protocol/secure/secure_sessions.h"

#include <algorithm>

#include "transport/ble_transport.h"
#include "util/log.h"

namespace brenvik {

Result<std::unique_ptr<CoreImpl>, ProtocolError> CoreImpl::create(ProtocolConfig config,
                                                                  const Clock& clock) {
  if (auto v = config.first_violation()) return Err(ProtocolError::invalid_config(std::move(*v)));
  return std::unique_ptr<CoreImpl>(new CoreImpl(std::move(config), clock));
}

CoreImpl::CoreImpl(ProtocolConfig config, const Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      local_user_id_(config_.local_user_id),
      transport_manager_(config_.dors, clock),
      delivery_(config_.ack.default_timeout_ms, config_.ack.max_pending_acks, config_.retry, clock,
                OutboxRecordHooks{[this](const OutboxEntry& e) {
                                    // Without a store, or for an entry that
                                    // never has a record, nothing is owed.
                                    ProtocolStateStorage* st = mls_state_.state_storage().get();
                                    if (st == nullptr ||
                                        !persist::ProtocolPersistence::has_outbox_record(e.message))
                                      return true;
                                    return persist_.store_outbox_record(st, e);
                                  },
                                  [this](const OutboxEntry& e) {
                                    // Chunks, confirmation probes and presence and typing
                                    // signals never had a record. The others go once
                                    // their final report is written down.
                                    if (persist::ProtocolPersistence::has_outbox_record(e.message))
                                      persist_.outbox_entry_ended(mls_state_.state_storage().get(),
                                                                  display_message_id(e.message.id));
                                  }}),
      deduplicator_(config_.reliability.dedup, clock),
      mesh_(config_.mesh_relay, clock.monotonic(), clock),
      session_env_(make_core_session_env(
          *this, roads(),
          {transport_manager_, mls_state_, key_package_records_, session_pending_})),
      sessions_(*session_env_, {component_carriage_, component_carriage_, component_carriage_},
                mls_state_.state_storage()),
      data_(std::make_unique<DataComponent>(
          config_.switches.data_layer_enabled, mls_state_, persist_.records(), events_,
          DataSyncShared{clock_, local_user_id_, data_capabilities_, data_group_relay_,
                         data_media_path_},
          DataSyncSenders{data_secure_road_, data_group_relay_, data_secure_road_})),
      carriage_(Carriage::Parts{config_, clock_, local_user_id_, transport_manager_, delivery_,
                                deduplicator_, events_, messages_, mesh_, sessions_, media_,
                                blocked_}),
      secure_(
          SecureSessions::Parts{config_, clock_, local_user_id_, mls_state_, transport_manager_,
                                deduplicator_, events_, blocked_, control_gate_, mesh_, sessions_,
                                *session_env_, key_packages_, key_package_records_,
                                session_pending_, decrypt_queue_, persist_, carriage_, messages_},
          SecureSessions::Answers{encryption_policy_, *this}),
      media_road_(MediaRoad::Parts{config_, clock_, local_user_id_, media_, transport_manager_,
                                   sessions_, blocked_, mls_state_, persist_, events_, *data_,
                                   carriage_, messages_, secure_},
                  MediaRoad::Answers{encryption_policy_, data_capabilities_}),
      receive_(ReceiveRoadParts{config_,       clock_,        local_user_id_, transport_manager_,
                                deduplicator_, blocked_,      lamport_,       mls_state_,
                                persist_,      events_,       control_gate_,  encryption_policy_,
                                sessions_,     key_packages_, services_,      delivery_,
                                carriage_,     media_road_,   secure_,        *data_},
               ReceiveHandOns{*this, *this, *this}),
      send_(SendRoad::Parts{clock_, local_user_id_, carriage_, secure_, media_road_,
                            transport_manager_, delivery_, events_, sessions_, media_, blocked_}) {
  nostr_env_ = make_core_nostr_env(*this, roads(), mls_state_, persist_);
  // Every final delivery report, and whatever was taken in from a peer, is
  // written down before any observer sees it (GivingPass).
  lock_or_recover(events_.state())->keep_reports = [this](std::span<const ProtocolEvent> events) {
    persist_.keep_reports(mls_state_.state_storage().get(), events);
    persist_.keep_given(mls_state_.state_storage().get(), events);
  };
}

CoreImpl::~CoreImpl() {
  // The shared state may outlive the core (a transport keeps its handle).
  lock_or_recover(events_.state())->keep_reports = nullptr;
  // The manager may outlive the core; the hook must not. (Nothing waits
  // here: every pass lets its writes land as it closes.)
  if (HeldMlsWrites* held = mls_state_.held_writes()) held->set_before_flush(nullptr);
  // Releasing the core flushes every open document first.
  data_->layer().flush_all();
  // The release persistence writes through the protocol-state storage;
  // without a storage handle every write is skipped.
  persist_final_state();
}

void CoreImpl::persist_final_state() {
  ProtocolStateStorage* state = mls_state_.state_storage().get();
  persist_.persist_lamport_clock(state, lamport_.value());
  nostr_.persist_live_watermark(transport_manager_, state);
  if (persist_.seen_set_changes() != 0)
    persist_.persist_seen_set(state, deduplicator_, clock_.monotonic());
  persist_.settle_ended(state);
  persist_.forget_all_reports(state, &deduplicator_, clock_.monotonic());
}

void CoreImpl::add_observer(EventObserver observer) {
  auto g = lock_or_recover(events_.state());
  g->event_observers.push_back(std::make_shared<EventObserver>(std::move(observer)));
}

Result<LifecycleState, ProtocolError> CoreImpl::lifecycle() const {
  BRENVIK_TRY(auto g, lock_shared_state(events_.state()));
  return g->lifecycle;
}

void CoreImpl::set_user_blocked(const std::string& user_id, bool blocked) {
  if (blocked)
    (void)blocked_.block(user_id, local_user_id_, nullptr);
  else
    (void)blocked_.unblock(user_id, nullptr);
}

// ------------------------------------------------------------------ events

void CoreImpl::emit_event(ProtocolEvent event) {
  events_.emit(std::move(event));
}

void CoreImpl::emit_or_defer_event(ProtocolEvent event) {
  events_.emit_or_defer(std::move(event));
}

// --------------------------------------------------------------- lifecycle

Result<void, ProtocolError> CoreImpl::start() {
  {
    BRENVIK_TRY(auto g, lock_shared_state(events_.state()));
    if (g->lifecycle != LifecycleState::Stopped) return Err(ProtocolError::already_started());
  }
  BRENVIK_TRY_VOID(transport_manager_.start_all());
  NostrComponent::apply_start_switches(transport_manager_, config_.switches.nostr_start_option,
                                       config_.switches.nostr_cold_contact_enabled,
                                       config_.switches.nostr_username_discovery_enabled);

  // The registry and the BLE transport deliver through their own handles of
  // the shared state, so they need the core neither to exist nor to be free.
  transport_manager_.set_event_sink(make_transport_event_sink(events_.handle()));
  if (auto ble = transport_cast<BleTransport>(transport_manager_.get(TransportType::Ble).get()))
    ble->set_eviction_observer(make_fragment_eviction_callback(events_.handle()));
  {
    BRENVIK_TRY(auto g, lock_shared_state(events_.state()));
    g->lifecycle = LifecycleState::Running;
  }
  events_.flush_deferred();
  // Messages waiting for a session that is already confirmed (restored
  // ones) leave now, and so do ciphertexts restored for such a session.
  for (const std::string& peer : secure_.redrive_confirmed_sessions())
    receive_.replay_release(secure_.release_parked(peer));
  // Every stored space named after a peer is offered to that peer (gated).
  data_->sync().offer_stored_peer_spaces("start");
  sessions_.session_confirmation_probe_scan("start");
  BRENVIK_TRY_VOID(sessions_.check_welcome_confirm_timeouts());
  send_.flush_outbox();
  // Interrupted media transfers, both ways. An outgoing file cut off waits
  // for the host's resend and is announced at every start until then; one
  // past the sixteen kept ends here, in a failure, unless a start has
  // announced it already. An incoming one ends in its failure, once.
  media_road_.announce_interrupted_transfers();
  media_road_.report_cut_inbound_transfers();
  return {};
}

Result<void, ProtocolError> CoreImpl::stop() {
  {
    BRENVIK_TRY(auto g, lock_shared_state(events_.state()));
    if (g->lifecycle == LifecycleState::Stopped) return {};
  }
  // The clock, the Nostr watermark and the seen set are written whatever
  // their distance from the last write. Every username lookup still under
  // way is answered now: a host is promised one username_resolved per
  // lookup.
  persist_final_state();
  nostr_discovery_.resolver.answer_all(*nostr_env_);
  transport_manager_.set_event_sink(std::nullopt);
  if (auto ble = transport_cast<BleTransport>(transport_manager_.get(TransportType::Ble).get()))
    ble->set_eviction_observer(std::nullopt);
  BRENVIK_TRY_VOID(transport_manager_.stop_all());
  BRENVIK_TRY(auto g, lock_shared_state(events_.state()));
  g->lifecycle = LifecycleState::Stopped;
  return {};
}

Result<void, ProtocolError> CoreImpl::pause() {
  // The clock and the watermark are written before the lifecycle is looked
  // at: a host that pauses before the process may be killed gets them
  // stored even when the pause itself is refused.
  ProtocolStateStorage* state = mls_state_.state_storage().get();
  persist_.persist_lamport_clock(state, lamport_.value());
  nostr_.persist_live_watermark(transport_manager_, state);
  BRENVIK_TRY(auto g, lock_shared_state(events_.state()));
  if (g->lifecycle != LifecycleState::Running) return Err(ProtocolError::not_started());
  g->lifecycle = LifecycleState::Paused;
  return {};
}

Result<void, ProtocolError> CoreImpl::resume() {
  {
    BRENVIK_TRY(auto g, lock_shared_state(events_.state()));
    if (g->lifecycle != LifecycleState::Paused)
      return Err(ProtocolError::invalid_config("Protocol is not paused"));
    g->lifecycle = LifecycleState::Running;
  }
  events_.flush_deferred();
  return {};
}

Result<void, ProtocolError> CoreImpl::require_running() const {
  return events_.require_running();
}

Result<void, ProtocolError> CoreImpl::deliver_locked(ProtocolEvent event,
                                                     std::string_view failure_log,
                                                     std::string_view log_target) {
  return events_.deliver_locked(std::move(event), failure_log, log_target);
}

}  // namespace brenvik
