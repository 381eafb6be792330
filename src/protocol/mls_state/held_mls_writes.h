// HeldMlsWrites: the MLS storage as the core binds it, which can hold back
// the writes that opening a received message makes until what that message
// brought is kept.
//
// Opening a sealed message spends its key: the secret tree's step is
// written to the MLS store inside the decryption call, before the caller
// has even seen the plaintext. A process killed after that write and
// before the plaintext was kept has lost the message for good (its key is
// gone, and the sender's resend can no longer be opened). So while a
// giving pass is open, the writes made inside an opening (Opening, around
// a decryption) wait here, in order; the pass first writes what it gives
// (the ids, the messages themselves), then lets them land (flush). Reads
// see the waiting writes, so the process itself never notices the delay.
//
// Every other write (sealing, a commit of our own, a session set up) goes
// straight through, as it must: a ratchet step that a sent frame relies on
// lands before the call returns and before the frame can leave. When such
// a write finds writes waiting, the `before_flush` hook runs first (it
// keeps what was given so far), then the waiting writes land in their
// order, then the new one: storage never sees the writes in another order
// than the one they were made in, so a kill leaves what a kill between two
// of the original writes would have left.
//
// A write that fails to land stays waiting (reads keep seeing it) and is
// tried again at the next flush; the hook's own failures are its to log.
//
// Threads: holding, the openings and the hook belong to the thread that
// runs the core's calls (the one that called hold()). The host may use the
// MLS layer directly from another thread at the same time (the manager's
// own lock only): such a write is never held and never runs the hook; it
// lands at once, and a waiting write of the same key, which it supersedes,
// is dropped so that it cannot land over it later.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mls/mls_storage.h"

namespace brenvik {

class HeldMlsWrites final : public mls::MlsStorage {
 public:
  explicit HeldMlsWrites(std::shared_ptr<mls::MlsStorage> inner) : inner_(std::move(inner)) {}
  ~HeldMlsWrites() override;
  HeldMlsWrites(const HeldMlsWrites&) = delete;
  HeldMlsWrites& operator=(const HeldMlsWrites&) = delete;

  // The storage the host chose.
  const std::shared_ptr<mls::MlsStorage>& inner() const { return inner_; }

  // Runs before waiting writes land (not when none wait). It must not
  // write to this storage.
  void set_before_flush(std::function<void()> hook);

  // Holding nests (one level per open giving pass); writes are held only
  // while holding, from the holding thread, inside one of its openings.
  void hold();
  // REQUIRES: matches a hold(). Leaving the outermost level does not flush:
  // the pass flushes once it wrote what it gives.
  void unhold();

  // A decryption in progress on this thread: its writes wait while this
  // thread holds.
  class Opening {
   public:
    explicit Opening(HeldMlsWrites* w);
    ~Opening();
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;

   private:
    HeldMlsWrites* w_;
  };

  // Lets every waiting write land (the hook first). False when one failed
  // (it and those after it wait on).
  bool flush();
  size_t waiting() const;

  Result<void, mls::MlsStorageError> store(std::string_view type, std::string_view key,
                                           ByteView value) override;
  Result<std::optional<Bytes>, mls::MlsStorageError> load(std::string_view type,
                                                          std::string_view key) override;
  Result<rfc9420::ComparedLoad, mls::MlsStorageError> load_compared(
      std::string_view type, std::string_view key, const std::optional<Bytes>& expected,
      bool secret) override;
  Result<rfc9420::ComparedLoad, mls::MlsStorageError> load_stamped(
      std::string_view type, std::string_view key, const std::optional<Bytes>& expected,
      bool secret, uint64_t stamp) override;
  Result<void, mls::MlsStorageError> delete_(std::string_view type, std::string_view key) override;
  Result<std::vector<std::string>, mls::MlsStorageError> list_keys(std::string_view type) override;

 private:
  struct Write {
    std::string type;
    std::string key;
    std::optional<Bytes> value;  // none: a delete
  };

  // Whether the calling thread is the holder, and inside an opening.
  bool holder() const;
  bool held() const;
  // Drops the waiting writes of (type, key). REQUIRES: mu_.
  void supersede(std::string_view type, std::string_view key);
  // The newest waiting write of (type, key), or null. REQUIRES: mu_.
  const Write* newest(std::string_view type, std::string_view key) const;
  // REQUIRES: mu_ held, the hook already run.
  Result<void, mls::MlsStorageError> land_waiting();
  // Runs the hook (outside mu_) when writes wait, then lands them.
  Result<void, mls::MlsStorageError> flush_for_write();
  static void wipe(Write& w);

  std::shared_ptr<mls::MlsStorage> inner_;
  std::function<void()> before_flush_;
  // Written by the holding thread only; read by others (atomics).
  std::atomic<uint32_t> holding_{0};
  std::atomic<std::thread::id> holder_{};
  bool in_hook_ = false;
  mutable std::mutex mu_;
  std::vector<Write> waiting_;
};

}  // namespace brenvik
