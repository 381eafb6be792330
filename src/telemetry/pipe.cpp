/*
 * Runs the telemetry pipe: callers on any thread put records into a buffer, and one worker thread
 * turns them into batches, queues them and uploads them. Callers hold the buffer mutex only
 * briefly and wake the worker with request bits when a flush is due. The worker waits for bits, a
 * shutdown or its deadline, then makes one pass: attach a waiting storage, drain the buffer, cut
 * and queue batches, send from the oldest. Explicit flushes use numbered tickets to learn that a
 * pass has served them. At shutdown the worker makes a last pass and releases the queue before it
 * reports its end.
 */
#include "telemetry/pipe.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "telemetry/curl_transport.h"
#include "telemetry/session_pairer.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik::telemetry {

namespace {

constexpr int64_t kBatchExpiryMs = 518400000;  // 6 days
constexpr int kMaxUploadsPerFlush = 8;
// Flushes asked for by any of these bits go out even on a low battery; deadline, threshold and
// storage requests alone do not.
constexpr uint8_t kBatteryOverride = kRequestExplicit | kRequestBackground | kRequestShutdown;
// The battery report is packed into one word: the level in the low 8 bits, the flags above it. A
// level of 10 while not charging is 0x1000A; a word of 0 means that nothing has been reported yet.
constexpr uint32_t kBatteryReported = 1u << 16;
constexpr uint32_t kBatteryUnknown = 1u << 15;
constexpr uint32_t kBatteryCharging = 1u << 8;
constexpr uint8_t kLowBatteryPercent = 14;
constexpr std::chrono::milliseconds kAttachRetry{500};
constexpr std::chrono::milliseconds kLastFlushBudget{3000};

bool printable_ascii(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

}  // namespace

// Checks in a fixed order and names only the first bad field; nullopt means the configuration is
// usable.
std::optional<std::string_view> first_invalid_field(const PipeConfig& c) {
  if (!printable_ascii(c.api_key)) return "api_key";
  if (!printable_ascii(c.app_id)) return "app_id";
  if (c.app_version.empty()) return "app_version";
  if (c.max_batch_bytes < 1 || c.max_batch_bytes > 1048576) return "max_batch_bytes";
  if (c.max_buffered_records < 1) return "max_buffered_records";
  if (c.flush_interval_ms < 1000) return "flush_interval_ms";
  return std::nullopt;
}

// Everything the worker needs, owned jointly by the pipe and the thread, so that a detached worker
// can finish after the pipe is gone. Members are initialised in declaration order: config and
// random come first because the pairer, the store and the uploader are built from them, and random
// is destroyed after the two that refer to it.
struct TelemetryPipe::Shared {
  PipeConfig config;
  const Clock& clock;
  std::shared_ptr<RandomSource> random;
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);

  std::mutex buffer_mu;
  SessionPairer pairer;

  std::mutex store_mu;
  BatchStore store;
  std::mutex uploader_mu;
  Uploader uploader;

  // The slot holds the latest attachment that the worker has not yet claimed; a newer one replaces
  // it.
  std::mutex slot_mu;
  std::optional<StorageAttachment> slot;
  std::mutex device_mu;
  std::optional<std::string> device_id;

  // Guards the four fields below the condition variable. The worker, blocked flushes and shutdown
  // all wait on this one variable, so every wake-up must use notify_all.
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  // The last ticket handed to a blocking flush; completions is the highest ticket that a finished
  // pass has served.
  uint64_t requests = 0;
  uint64_t completions = 0;
  uint8_t bits = 0;
  bool shutdown = false;

  std::mutex counters_mu;
  uint64_t events_sent = 0, events_accepted = 0, flush_dropped = 0, eviction_drops = 0;
  // -1 until a first upload succeeds.
  int64_t last_upload_ms = -1;
  std::mutex error_mu;
  std::optional<std::string> last_error;

  std::atomic<uint32_t> battery{0};
  std::atomic<bool> attach_retry{false};
  std::atomic<bool> queue_not_empty{false};
  // Once set it stays set for the life of this pipe: later records are drained and counted as
  // dropped.
  std::atomic<bool> disabled_by_collector{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> worker_done{false};

  std::mutex thread_mu;
  std::optional<std::thread> worker;

  Shared(PipeConfig c, const Clock& clk, std::shared_ptr<RandomSource> rnd,
         std::unique_ptr<HttpTransport> transport, std::string url, SessionId session,
         bool background)
      : config(std::move(c)),
        clock(clk),
        random(std::move(rnd)),
        pairer(config.max_buffered_records, config.max_batch_bytes, session, clk.wall_unix_ms(),
               background),
        store(config.app_id, *random),
        uploader(config.api_key, config.app_id, config.os, config.os_major, std::move(transport),
                 *random, std::move(url)) {}

  int64_t now_ms() const { return clock.wall_unix_ms(); }

  void request(uint8_t b) {
    {
      std::lock_guard lock(wake_mu);
      // Bits are merged under the mutex, so several requests before the worker wakes become one
      // pass and none is lost between its check and its wait.
      bits |= b;
    }
    wake_cv.notify_all();
  }

  // REQUIRES: store_mu held.
  void refresh_queue_flags() {
    queue_not_empty = !store.empty();
    std::lock_guard lock(counters_mu);
    // The store keeps a running total, so it is copied here, not added.
    eviction_drops = store.dropped_events();
  }

  // Moves the attachment out of the slot first, so that attach_storage() never waits for a claim
  // in progress. A claim that is not accepted goes back into the slot for a later try.
  void attach_pending_storage() {
    std::optional<StorageAttachment> a;
    {
      std::lock_guard lock(slot_mu);
      a = std::move(slot);
      slot.reset();
    }
    if (!a) return;
    ClaimOutcome outcome;
    {
      std::lock_guard lock(store_mu);
      outcome = store.claim(*a);
      // Claiming can bring back batches persisted earlier; with the collector's switch-off in
      // force they are dropped and counted like the rest.
      if (outcome == ClaimOutcome::Accepted && disabled_by_collector) {
        uint64_t dropped = 0;
        while (auto b = store.pop_oldest()) dropped += b->events;
        std::lock_guard c(counters_mu);
        add_saturating(flush_dropped, dropped);
      }
      store.write_index();
      refresh_queue_flags();
    }
    if (outcome == ClaimOutcome::Accepted) {
      attach_retry = false;
      return;
    }
    // Only a queue owned elsewhere is polled on the short timer. After RetryLater the attachment
    // waits for the next pass.
    attach_retry = outcome == ClaimOutcome::OwnedElsewhere;
    std::lock_guard lock(slot_mu);
    // An attachment that arrived during the claim is newer and wins.
    if (!slot) slot = std::move(a);
  }

  bool battery_defers() const {
    const uint32_t w = battery.load();
    // With no report, an unknown level or a charging device nothing is deferred. Otherwise 14
    // percent defers and 15 does not.
    if (!(w & kBatteryReported) || (w & kBatteryUnknown) || (w & kBatteryCharging)) return false;
    return (w & 0xFF) <= kLowBatteryPercent;
  }

  // One flush; returns the uploader's backoff after it.
  std::optional<int64_t> flush_and_upload(uint8_t request_bits, std::optional<MonoTime> deadline) {
    const int64_t now = now_ms();
    // Comes before the cutting so that batches of this pass are already pushed to the newly
    // claimed storage.
    attach_pending_storage();
    std::vector<QueuedRecord> records;
    {
      std::lock_guard lock(buffer_mu);
      records = pairer.take_records();
    }
    uint64_t dropped = 0;
    if (disabled_by_collector) {
      dropped += records.size();
    } else if (!records.empty()) {
      BatchHeader header{config.app_version, config.os, config.os_major, std::nullopt,
                         config.debug_logging};
      if (config.include_device_id) {
        std::lock_guard lock(device_mu);
        header.device_id = device_id;
      }
      CutResult cut = cut_batches(std::move(records), header, config.max_batch_bytes, now, *random);
      if (!cut.unbatched.empty()) {
        BRENVIK_LOG(LogLevel::Debug, kPipeLogTarget,
                    {"message", "telemetry batch id unavailable; records stay queued"},
                    {"records", uint64_t(cut.unbatched.size())});
        std::lock_guard lock(buffer_mu);
        // Records that got no batch id return to the front, ahead of those recorded meanwhile, to
        // be tried again in a later pass.
        pairer.requeue_front(std::move(cut.unbatched));
      }
      std::lock_guard lock(store_mu);
      for (QueuedBatch& b : cut.batches) store.push(std::move(b));
      store.write_index();
      refresh_queue_flags();
    }

    // Checked only after the records were cut and queued, so a deferral postpones the upload but
    // still moves them out of the buffer.
    if (!(request_bits & kBatteryOverride) && battery_defers()) {
      BRENVIK_LOG(LogLevel::Debug, kPipeLogTarget,
                  {"message", "telemetry flush deferred on battery"},
                  {"battery_level", uint64_t(battery.load() & 0xFF)});
      std::lock_guard c(counters_mu);
      add_saturating(flush_dropped, dropped);
      std::lock_guard lock(uploader_mu);
      return uploader.next_attempt_ms();
    }

    // Held through the network calls because front points into the queue. stats() does not take
    // this mutex and so never waits for an upload.
    std::lock_guard store_lock(store_mu);
    std::lock_guard up_lock(uploader_mu);
    uint64_t sent = 0, accepted = 0;
    int successes = 0;
    bool disabled_now = false;
    const bool backing_off = uploader.next_attempt_ms() && *uploader.next_attempt_ms() > now;
    if (!uploader.halted() && !backing_off) {
      for (;;) {
        // Looked at between batches only; a request already under way is not cut short.
        if (deadline && clock.monotonic() >= *deadline) break;
        // Only successful uploads count towards the limit: of nine good batches eight go out and
        // the ninth waits for a later pass.
        if (store.empty() || successes >= kMaxUploadsPerFlush) break;
        const QueuedBatch* front = store.front();
        if (now - front->cut_ms > kBatchExpiryMs) {
          // The events must be read before the pop, which invalidates front. The same order holds
          // in the branches below.
          dropped += front->events;
          store.pop_oldest();
          continue;
        }
        const UploadOutcome o = uploader.send(*front, now);
        BRENVIK_LOG(LogLevel::Debug, kPipeLogTarget, {"message", "telemetry batch sent"},
                    {"batch_id", uuid_text(front->batch_id)}, {"events", uint64_t(front->events)},
                    {"outcome", LogValue::display(o.debug_text())});
        uploader.apply(o, now);
        using K = UploadOutcome::Kind;
        if (o.kind == K::Ok) {
          const uint64_t n = front->events;
          add_saturating(sent, n);
          // An answer without an accepted count is taken as accepting the whole batch. With 10
          // events and a count of 7, sent grows by 10 and accepted by 7.
          add_saturating(accepted, o.accepted.value_or(n));
          ++successes;
          store.pop_oldest();
          continue;
        }
        if (o.kind == K::Drop) {
          dropped += front->events;
          store.pop_oldest();
          continue;
        }
        if (o.kind == K::Disabled) {
          while (auto b = store.pop_oldest()) dropped += b->events;
          disabled_now = true;
        }
        // After any other outcome the batch stays at the front, and the pass ends so that later
        // batches do not overtake it.
        break;
      }
    }
    store.write_index();
    refresh_queue_flags();
    {
      std::lock_guard c(counters_mu);
      add_saturating(events_sent, sent);
      add_saturating(events_accepted, accepted);
      add_saturating(flush_dropped, dropped);
      if (successes > 0) last_upload_ms = now;
    }
    // The exchange makes the warning appear once per pipe.
    if (disabled_now && !disabled_by_collector.exchange(true)) {
      BRENVIK_LOG(LogLevel::Warn, kPipeLogTarget,
                  {"message",
                   "hosted telemetry is switched off for this application in the developer "
                   "portal; the queue was dropped and nothing more is collected until "
                   "enable_telemetry"},
                  {"dropped_events", dropped});
    }
    {
      std::lock_guard e(error_mu);
      last_error = uploader.last_error();
    }
    return uploader.next_attempt_ms();
  }

  // The thread's body. Each round waits for a reason to run, takes all pending bits at once and
  // makes one pass, until a round has seen the shutdown flag.
  void worker_loop() {
    const auto interval = std::chrono::milliseconds(config.flush_interval_ms);
    MonoTime deadline = clock.monotonic() + interval;
    try {
      for (;;) {
        MonoTime target = deadline;
        // Wakes early to retry a claim, at most 500 ms from now, without moving the flush deadline
        // itself.
        if (attach_retry) target = std::min(target, clock.monotonic() + kAttachRetry);
        uint8_t t = 0;
        bool stop = false;
        uint64_t served = 0;
        {
          std::unique_lock lock(wake_mu);
          for (;;) {
            if (bits != 0) break;
            if (shutdown) break;
            const MonoTime now = clock.monotonic();
            if (now >= target) {
              bits |= kRequestDeadline;
              break;
            }
            // Waits in slices so that an injected clock is followed too.
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(target - now);
            wake_cv.wait_for(lock, std::min(remaining + std::chrono::milliseconds(1),
                                            std::chrono::milliseconds(50)));
          }
          t = bits;
          bits = 0;
          stop = shutdown;
          // Read together with the bits: a ticket drawn after this point is not covered by this
          // pass, since its records may have missed the drain, and waits for the next one.
          served = requests;
        }
        if (stop) t |= kRequestShutdown;
        // A deadline bit alone, before the real deadline, means that only the claim retry is due;
        // no flush is made.
        if (t == kRequestDeadline && clock.monotonic() < deadline) {
          attach_pending_storage();
          continue;
        }
        std::optional<int64_t> next;
        if (stop) {
          next = flush_and_upload(t, clock.monotonic() + kLastFlushBudget);
        } else {
          next = flush_and_upload(t, std::nullopt);
        }
        {
          std::lock_guard lock(wake_mu);
          completions = std::max(completions, served);
        }
        wake_cv.notify_all();
        if (stop) break;
        // The interval runs from the end of the pass. A backoff ending sooner shortens it: with a
        // 60 s interval and a next attempt in 5 s, the worker wakes after 5 s. A longer backoff
        // leaves it unchanged, and passes until then only queue.
        deadline = clock.monotonic() + interval;
        const int64_t now = now_ms();
        if (next && *next > now)
          deadline = std::min(deadline, clock.monotonic() + std::chrono::milliseconds(*next - now));
      }
    } catch (...) {
      // Control goes on to the cleanup below, so the claim is released and waiters are woken after
      // an error too.
      BRENVIK_LOG(LogLevel::Error, kPipeLogTarget,
                  {"message", "telemetry worker stopped by an error"});
    }
    {
      std::lock_guard lock(store_mu);
      // Must precede worker_done: a shutdown that saw the worker end can then rely on the storage
      // being free for another pipe.
      store.release();
      queue_not_empty = false;
    }
    // Requests the last pass did not serve stay unserved: their waiters
    // wake and answer false, since no pass ran for them.
    {
      std::lock_guard lock(wake_mu);
      worker_done = true;
    }
    wake_cv.notify_all();
  }
};

TelemetryPipe::TelemetryPipe(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<std::shared_ptr<TelemetryPipe>, std::string> TelemetryPipe::start(PipeConfig config,
                                                                         AppState app_state,
                                                                         PipeDeps deps) {
  // Only a reference is kept, so an injected clock must outlive the worker, which may itself
  // outlive the pipe.
  const Clock& clock = deps.clock ? *deps.clock : system_clock();
  std::shared_ptr<RandomSource> random =
      deps.random ? deps.random : std::make_shared<OsRandomSource>();
  // Drawn before any thread exists, so a failing random source needs no cleanup.
  auto session = draw_uuid_v4(*random);
  if (!session.ok()) return Err("telemetry random source failed: " + session.error());
  std::unique_ptr<HttpTransport> transport =
      deps.transport ? std::move(deps.transport) : std::make_unique<CurlTransport>();
  auto shared = std::make_shared<Shared>(std::move(config), clock, random, std::move(transport),
                                         std::move(deps.url), session.value(),
                                         app_state == AppState::Background);
  std::shared_ptr<TelemetryPipe> pipe(new TelemetryPipe(shared));
  try {
    std::thread t([shared] { shared->worker_loop(); });
    // A name that does not fit is cut by the system; a failed rename never
    // fails enabling.
    pthread_setname_np(t.native_handle(), kOsThreadName);
    std::lock_guard lock(shared->thread_mu);
    shared->worker.emplace(std::move(t));
  } catch (const std::system_error& e) {
    // Makes the pipe's destructor return at once, as there is no worker to stop.
    shared->stopped = true;
    return Err("telemetry thread could not start: " + std::string(e.code().message()));
  }
  return pipe;
}

TelemetryPipe::~TelemetryPipe() {
  // Does not wait: a worker still busy is detached and makes its last pass on its own share of the
  // state.
  shutdown(std::chrono::milliseconds(0));
}

const PipeConfig& TelemetryPipe::config() const {
  return shared_->config;
}
std::shared_ptr<std::atomic<bool>> TelemetryPipe::enabled_flag() const {
  return shared_->enabled;
}

void TelemetryPipe::request(uint8_t bits) {
  shared_->request(bits);
}

void TelemetryPipe::on_event(const PipeEvent& event) {
  Shared& s = *shared_;
  if (!s.enabled->load()) return;
  if (event.kind == PipeEvent::Kind::Nothing || event.kind == PipeEvent::Kind::NeighborChange)
    return;
  if (event.kind != PipeEvent::Kind::MessageSent && !event.record) return;
  const int64_t now = s.now_ms();
  // Every thread that records takes the buffer mutex: the record is copied
  // before it, so that the lock covers only the admission and the push.
  std::optional<RecordBody> body = event.record;
  bool flush = false;
  {
    std::lock_guard lock(s.buffer_mu);
    if (event.kind == PipeEvent::Kind::MessageSent) {
      s.pairer.send_attempted();
      return;
    }
    if (const auto* f = std::get_if<MessageFailed>(&*body)) {
      // Failures are admitted per reason and time; a refused one is only counted, so a burst of
      // failures does not fill the buffer.
      if (!s.pairer.failure_buckets().admit(f->reason, now)) {
        s.pairer.count_suppressed_failure();
        return;
      }
    }
    flush = s.pairer.feed_counted(std::move(*body), now);
  }
  if (flush) s.request(kRequestThreshold);
}

void TelemetryPipe::on_mls(const MlsObservation& r) {
  Shared& s = *shared_;
  if (!s.enabled->load()) return;
  const int64_t now = s.now_ms();
  bool flush = false;
  {
    std::lock_guard lock(s.buffer_mu);
    switch (r.kind) {
      case 1:
        s.pairer.encryption_used();
        break;
      case 2:
        flush = s.pairer.push_record(DecryptionFailed{r.c, r.b}, r.ts_ms);
        break;
      case 3:
        // The start is noted only for a peer without a group and when a is 0, and before the
        // record is pushed.
        if (r.peer && !r.group && r.a == 0) s.pairer.mls_start(*r.peer, r.ts_ms, now);
        flush = s.pairer.push_record(SessionMissing{r.b}, r.ts_ms);
        break;
      case 4:
        if (r.peer) s.pairer.mls_start(*r.peer, r.ts_ms, now);
        break;
      case 5:
        if (r.peer) s.pairer.mls_stop(*r.peer, r.ts_ms, now);
        break;
      default:
        break;
    }
  }
  if (flush) s.request(kRequestThreshold);
}

void TelemetryPipe::on_sample(const MetricsSample& sample) {
  Shared& s = *shared_;
  if (!s.enabled->load()) return;
  bool flush;
  {
    std::lock_guard lock(s.buffer_mu);
    flush = s.pairer.feed_sample(sample);
  }
  if (flush) s.request(kRequestThreshold);
}

void TelemetryPipe::on_record(RecordBody body, int64_t ts_ms) {
  Shared& s = *shared_;
  if (!s.enabled->load()) return;
  // Scores are removed before buffering, so they reach neither a batch nor the storage when the
  // configuration excludes them.
  if (auto* r = std::get_if<RoutingDecision>(&body); r && !s.config.include_routing_scores)
    r->scores.reset();
  bool flush;
  {
    std::lock_guard lock(s.buffer_mu);
    flush = s.pairer.feed_counted(std::move(body), ts_ms);
  }
  if (flush) s.request(kRequestThreshold);
}

void TelemetryPipe::note_battery(std::optional<uint8_t> level, bool charging) {
  uint32_t w = kBatteryReported;
  w |= level ? uint32_t(*level) : kBatteryUnknown;
  if (charging) w |= kBatteryCharging;
  // One atomic store, so the worker never sees a new level with an old charging flag.
  shared_->battery = w;
}

// Draws a ticket and waits until a pass has served it. True means that a pass ran, not that every
// batch was delivered. False means a timeout or a stopped worker; after a timeout the requested
// pass may still run.
bool TelemetryPipe::flush_blocking(std::chrono::milliseconds timeout) {
  Shared& s = *shared_;
  if (s.stopped) return false;
  std::unique_lock lock(s.wake_mu);
  // The bit and the ticket are set under one lock, so the worker cannot take the bit without also
  // seeing the ticket.
  s.bits |= kRequestExplicit;
  const uint64_t mine = ++s.requests;
  s.wake_cv.notify_all();
  s.wake_cv.wait_for(lock, timeout, [&] { return s.completions >= mine || s.worker_done; });
  return s.completions >= mine;
}

void TelemetryPipe::set_enabled(bool enabled) {
  Shared& s = *shared_;
  const bool was = s.enabled->exchange(enabled);
  // Only a change from off to on moves the session start. Switching off leaves buffered records in
  // place, and the worker goes on flushing them.
  if (!was && enabled) {
    std::lock_guard lock(s.buffer_mu);
    s.pairer.set_session_start(s.now_ms());
  }
}

// Acts on changes only: a repeated state, or Unspecified, does nothing. While disabled it just
// remembers the state, without sessions or flushes, so that a later change is judged correctly.
void TelemetryPipe::notify_app_state(AppState state) {
  Shared& s = *shared_;
  if (!s.enabled->load()) {
    if (state == AppState::Unspecified) return;
    std::lock_guard lock(s.buffer_mu);
    s.pairer.set_backgrounded(state == AppState::Background);
    return;
  }
  const int64_t now = s.now_ms();
  bool flush = false;
  bool background_flush = false;
  {
    std::lock_guard lock(s.buffer_mu);
    if (state == AppState::Foreground && s.pairer.backgrounded()) {
      s.pairer.set_backgrounded(false);
      // The summary has to be emitted before start_session() replaces the session it describes.
      if (s.pairer.has_activity()) flush |= s.pairer.emit_summary(now);
      auto id = draw_uuid_v4(*s.random);
      if (id.ok()) {
        s.pairer.start_session(id.value(), now);
      } else {
        // Without a fresh id the session goes on under the old one.
        BRENVIK_LOG(LogLevel::Debug, kPipeLogTarget,
                    {"message", "telemetry session id unavailable; the session continues"},
                    {"error", id.error()});
        s.pairer.start_session(s.pairer.session(), now);
      }
    } else if (state == AppState::Background && !s.pairer.backgrounded()) {
      s.pairer.set_backgrounded(true);
      s.pairer.close_session(now);
      background_flush = true;
    }
  }
  // Requested after the buffer mutex is released, so the woken worker does not run straight into
  // it.
  if (background_flush) s.request(kRequestBackground);
  if (flush) s.request(kRequestThreshold);
}

// Closes the session, gives its records up to 3 s to go out and then starts a new one, whether or
// not the flush was served.
void TelemetryPipe::end_session() {
  Shared& s = *shared_;
  if (!s.enabled->load()) return;
  {
    std::lock_guard lock(s.buffer_mu);
    s.pairer.close_session(s.now_ms());
  }
  flush_blocking(std::chrono::milliseconds(3000));
  auto id = draw_uuid_v4(*s.random);
  std::lock_guard lock(s.buffer_mu);
  const int64_t now = s.now_ms();
  // Other threads may have recorded during the flush; that activity gets a summary before the
  // session changes.
  if (s.pairer.has_activity()) s.pairer.emit_summary(now);
  s.pairer.start_session(id.ok() ? id.value() : s.pairer.session(), now);
}

// Takes three locks one after the other, so the groups of values may stem from slightly different
// moments. Dropped events add up buffer overflow, queue eviction and losses during flushes,
// saturating instead of wrapping.
PipeStats TelemetryPipe::stats() {
  Shared& s = *shared_;
  PipeStats out;
  uint64_t overflow;
  {
    std::lock_guard lock(s.buffer_mu);
    out.buffered_records = s.pairer.buffered();
    overflow = s.pairer.overflow_drops();
    out.session_id = uuid_text(s.pairer.session());
  }
  {
    std::lock_guard lock(s.counters_mu);
    out.events_sent = s.events_sent;
    out.events_accepted = s.events_accepted;
    out.events_dropped = overflow;
    add_saturating(out.events_dropped, s.eviction_drops);
    add_saturating(out.events_dropped, s.flush_dropped);
    if (s.last_upload_ms >= 0) out.last_upload_ms = uint64_t(s.last_upload_ms);
  }
  {
    std::lock_guard lock(s.error_mu);
    out.last_error = s.last_error;
  }
  return out;
}

bool TelemetryPipe::shutdown(std::chrono::milliseconds timeout) {
  Shared& s = *shared_;
  // Only the first caller stops the worker; later calls return true at once, even if it is still
  // running.
  if (s.stopped.exchange(true)) return true;
  {
    std::lock_guard lock(s.wake_mu);
    s.shutdown = true;
    s.bits |= kRequestShutdown;
  }
  s.wake_cv.notify_all();
  std::optional<std::thread> t;
  {
    std::lock_guard lock(s.thread_mu);
    t = std::move(s.worker);
    s.worker.reset();
  }
  if (!t) return true;
  // A thread cannot join itself, so a call from the worker detaches it and lets the loop end by
  // itself.
  if (t->get_id() == std::this_thread::get_id()) {
    t->detach();
    return false;
  }
  // Real time, not the injected clock, so a test clock that stands still cannot make this wait
  // endless.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The worker signals its end, after releasing the queue, on the wake
  // variable; wait on it.
  {
    std::unique_lock lock(s.wake_mu);
    s.wake_cv.wait_until(lock, deadline, [&] { return s.worker_done.load(); });
  }
  if (s.worker_done) {
    // Short, since the worker has only its final wake-up left to do.
    t->join();
    return true;
  }
  t->detach();
  return false;
}

void TelemetryPipe::attach_storage(StorageAttachment attachment) {
  {
    std::lock_guard lock(shared_->slot_mu);
    // Only stored here; the claim happens on the worker, so the caller never waits for storage
    // access.
    shared_->slot = std::move(attachment);
  }
  shared_->request(kRequestStorage);
}

void TelemetryPipe::set_device_id(std::optional<std::string> device_id) {
  std::lock_guard lock(shared_->device_mu);
  // Read when batches are cut, so it applies from the next cut on and leaves queued batches as
  // they are.
  shared_->device_id = std::move(device_id);
}

std::optional<std::string> TelemetryPipe::TEST_device_id() {
  std::lock_guard lock(shared_->device_mu);
  return shared_->device_id;
}
size_t TelemetryPipe::TEST_queued_batches() {
  // Can block for as long as a pass is uploading, because the worker then holds this mutex.
  std::lock_guard lock(shared_->store_mu);
  return shared_->store.size();
}
bool TelemetryPipe::TEST_backgrounded() {
  std::lock_guard lock(shared_->buffer_mu);
  return shared_->pairer.backgrounded();
}
std::string TelemetryPipe::TEST_session_id() {
  std::lock_guard lock(shared_->buffer_mu);
  return uuid_text(shared_->pairer.session());
}

}  // namespace brenvik::telemetry
