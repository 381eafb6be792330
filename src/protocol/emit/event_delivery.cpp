/*
 * Takes an event from where it is raised to the observers and then to the telemetry sink. The
 * entry points lock the shared state and call deliver_event, which either queues the event in
 * `held` or passes it through keep_reports to deliver_now. Queued events take the rest of that
 * path once the hold depth is back to zero. Events raised while not running wait in a separate
 * DeferredEvents buffer until it is flushed. Observers and the sink run with the shared-state lock
 * held.
 */
#include "protocol/emit/event_delivery.h"

#include "protocol/events/kept_event_json.h"

#include <algorithm>
#include <exception>

#include "protocol/emit/telemetry_event_name.h"
#include "protocol/helpers/core_helpers.h"
#include "util/log.h"

namespace brenvik {
namespace {

constexpr std::string_view kObserverLogTarget = "brenvik_protocol::protocol::types";
constexpr std::string_view kObserverPanicText =
    "EventCallback panicked; continuing. Handlers must not panic \xE2\x80\x94 see "
    "BrenvikProtocol::on_event.";
constexpr std::string_view kTelemetryLogTarget = "brenvik_protocol::telemetry::dispatch";
constexpr std::string_view kSinkPanicText =
    "TelemetrySink panicked; record dropped. Sinks must not panic \xE2\x80\x94 see the "
    "TelemetrySink docstring.";
constexpr std::string_view kEmitLogTarget = "brenvik_protocol::protocol::core";
constexpr std::string_view kDeferredDroppedText =
    "Restore produced more terminal settlements than any legitimate run can produce; the ids "
    "past the cap were not reported individually";

void log_sink_failure(const ProtocolEvent& event, const std::exception_ptr& payload) {
  const std::string panic = panic_payload_text(payload);
  BRENVIK_LOG(LogLevel::Error, kTelemetryLogTarget, {"message", kSinkPanicText},
              {"telemetry_record", telemetry_event_name(event.kind())}, {"panic", panic});
}

bool carries_media_key_material(const ProtocolEvent& e) {
  auto has = [](const std::optional<MediaMetadata>& m) { return m && m->has_key_material(); };
  if (auto* r = e.get_if<event::MessageReceived>()) return has(r->media_metadata);
  if (auto* f = e.get_if<event::FileReceived>()) return has(f->media_metadata);
  if (auto* g = e.get_if<event::GroupMessageReceived>()) return has(g->media_metadata);
  return false;
}

bool is_running(SharedStateMutex& shared) {
  auto guard = lock_shared_state(shared);
  return guard.ok() && guard.value()->lifecycle == LifecycleState::Running;
}

// Goes on even when the mutex is poisoned, unlike emit_event, which gives the event up.
void deliver_recovering(SharedStateMutex& shared, ProtocolEvent event) {
  auto guard = lock_or_recover(shared);
  deliver_event(*guard, std::move(event));
}

}  // namespace

bool is_final_report(const ProtocolEvent& event) {
  return event.get_if<event::MessageDelivered>() || event.get_if<event::MessageFailed>();
}

bool is_kept_until_given(const ProtocolEvent& event) {
  return is_final_report(event) || is_kept_given(event);
}

namespace {
void deliver_now(SharedState& state, ProtocolEvent event);
}  // namespace

void deliver_event(SharedState& state, ProtocolEvent event) {
  // The hold is checked before keep_reports, so a waiting event is written down later, by
  // keep_held_events or by the outermost release.
  if (state.hold_depth > 0) {
    state.held.push_back(std::move(event));
    return;
  }
  if (state.keep_reports && is_kept_until_given(event)) state.keep_reports(std::span(&event, 1));
  deliver_now(state, std::move(event));
}

// The list is handed over whole when at least one event in it must be kept, so keep_reports also
// sees the others. Nothing is removed, so the release hands the same events over again.
void keep_held_events(SharedStateMutex& shared) {
  auto guard = lock_or_recover(shared);
  if (guard->keep_reports &&
      std::any_of(guard->held.begin(), guard->held.end(),
                  [](const ProtocolEvent& e) { return is_kept_until_given(e); }))
    guard->keep_reports(guard->held);
}

void hold_events(SharedStateMutex& shared) {
  auto guard = lock_or_recover(shared);
  ++guard->hold_depth;
}

void release_held_events(SharedStateMutex& shared) {
  auto guard = lock_or_recover(shared);
  // The zero test keeps an unmatched release from taking the depth below zero. With two nested
  // holds, the first release goes from 2 to 1 and returns; the second reaches 0 and delivers.
  if (guard->hold_depth == 0 || --guard->hold_depth > 0) return;
  std::vector<ProtocolEvent> held = std::move(guard->held);
  guard->held.clear();
  if (held.empty()) return;
  if (guard->keep_reports && std::any_of(held.begin(), held.end(), [](const ProtocolEvent& e) {
        return is_kept_until_given(e);
      }))
    guard->keep_reports(held);
  // The lock taken at the top is held until the loop ends, so an event from another thread cannot
  // get in between the held ones.
  for (ProtocolEvent& e : held) deliver_now(*guard, std::move(e));
}

namespace {
void deliver_now(SharedState& state, ProtocolEvent event) {
  for (const auto& observer : state.event_observers) {
    try {
      (*observer)(event);
    } catch (...) {
      BRENVIK_LOG(LogLevel::Error, kObserverLogTarget, {"message", kObserverPanicText},
                  {"event", LogValue::display(event.diagnostic_text())});
    }
  }

  const std::shared_ptr<TelemetryTap> tap = state.telemetry_tap;
  if (!tap || !tap->sink || !tap->enabled || !tap->enabled->load()) return;
  try {
    if (tap->sink->observe(event)) return;
  } catch (...) {
    // A sink that throws while looking is treated like one that throws
    // while recording: it loses this event only.
    log_sink_failure(event, std::current_exception());
    return;
  }

  // The changes go to a copy because `event` is still needed to name the record if the sink
  // throws. Key material is removed whether or not a scrub key is set.
  auto copy = std::make_unique<ProtocolEvent>(event);
  if (carries_media_key_material(*copy)) copy->clear_media_key_material();
  if (tap->scrub_key) {
    const ScrubKey key = *tap->scrub_key;
    copy->for_each_identifier([&key](std::string& field) { redact_identifier(field, key); });
  }
  try {
    tap->sink->record(TelemetryInput(TelemetryEventInput{std::move(copy)}));
  } catch (...) {
    log_sink_failure(event, std::current_exception());
  }
}

}  // namespace

void emit_event(SharedStateMutex& shared, ProtocolEvent event) {
  auto guard = lock_shared_state(shared);
  if (!guard.ok()) return;
  deliver_event(*guard.value(), std::move(event));
}

bool DeferredEvents::defer(ProtocolEvent event) {
  // With 8192 events waiting, three more leave the list unchanged and raise `dropped` by 3. The
  // counter stops at its maximum instead of wrapping to zero.
  if (events.size() >= kCapacity) {
    if (dropped != UINT64_MAX) ++dropped;
    return false;
  }
  events.push_back(std::move(event));
  return true;
}

void emit_or_defer_event(SharedStateMutex& shared, DeferredEvents& deferred, ProtocolEvent event) {
  if (is_running(shared)) {
    emit_event(shared, std::move(event));
  } else {
    deferred.defer(std::move(event));
  }
}

void emit_or_defer_event_batch(SharedStateMutex& shared, DeferredEvents& deferred,
                               std::vector<ProtocolEvent> events) {
  const bool running = is_running(shared);
  for (ProtocolEvent& e : events) {
    if (running) {
      // Each call takes the lock anew, so events from other threads may fall between two of the
      // batch.
      emit_event(shared, std::move(e));
    } else {
      deferred.defer(std::move(e));
    }
  }
}

void flush_deferred_events(SharedStateMutex& shared, DeferredEvents& deferred) {
  // The buffer is emptied before the first delivery, so an event deferred while observers run
  // stays for the next flush. The drop count is read after the loop and so includes drops made
  // during it.
  std::vector<ProtocolEvent> events = std::move(deferred.events);
  deferred.events.clear();
  for (ProtocolEvent& e : events) emit_event(shared, std::move(e));
  const uint64_t suppressed = deferred.dropped;
  deferred.dropped = 0;
  if (suppressed != 0) {
    BRENVIK_LOG(LogLevel::Warn, kEmitLogTarget, {"message", kDeferredDroppedText},
                {"suppressed", suppressed}, {"cap", uint64_t(DeferredEvents::kCapacity)});
  }
}

std::function<void(ProtocolEvent)> make_transport_event_sink(
    std::shared_ptr<SharedStateMutex> shared) {
  // The callable owns a share of the state, which therefore lives at least as long as the sink
  // does.
  return [shared = std::move(shared)](ProtocolEvent event) {
    deliver_recovering(*shared, std::move(event));
  };
}

EvictionObserver make_fragment_eviction_callback(std::shared_ptr<SharedStateMutex> shared) {
  return [shared = std::move(shared)](const EvictedAssembly& evicted) {
    deliver_recovering(*shared, ProtocolEvent(event::FragmentAssemblyEvicted{
                                    evicted.message_id, evicted.completion_percent, "capacity"}));
  };
}

}  // namespace brenvik
