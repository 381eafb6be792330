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
// Units. One operation of the MLS layer can write a dozen records (a
// commit merged: the tree, the context, the epoch's secrets, the message
// secrets, ...), and the records describe one epoch together: a kill
// between two of them leaves a group that no longer loads, or an opening
// whose key step landed without the merge it was for (the commit can then
// never be opened again). So the writes made inside a Unit (an Opening is
// one, and so is each of the manager's operations that set up or change a
// group or a session: begin_operation()/end_operation()) land together: when there are more than
// two records, the whole set is first written as one journal record, then each record, then the
// journal is deleted; a launch that finds the journal lands it again
// (recover()). One or two records (a ratchet step and the protocol's row
// beside it) land as they are, in order, as before. A unit whose journal or
// any record landed stands (the rest lands at the next flush); one of which
// nothing landed is dropped and its operation fails.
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

  // The journal of a unit being landed: ("write_journal", "unit").
  static constexpr std::string_view kJournalType = "write_journal";
  static constexpr std::string_view kJournalKey = "unit";

  // One operation's writes on this thread, landed together when the
  // outermost unit closes (or, inside a held opening, by the pass's flush).
  // Units nest; a null storage makes it a no-op.
  class Unit {
   public:
    explicit Unit(HeldMlsWrites* w);
    // Closes it if close() was not called; a failure to land is then
    // retried at the next flush.
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    // Closes it: the outermost unit lands its writes (not those an opening
    // made under a pass: the pass lands them). A failure leaves them
    // waiting (reads see them) and is returned: the operation must not be
    // reported done, nor its frame sent, on it.
    Result<void, mls::MlsStorageError> close();

   private:
    HeldMlsWrites* w_;
  };

  // A decryption in progress on this thread: its writes are one unit, and
  // wait while this thread holds.
  class Opening {
   public:
    explicit Opening(HeldMlsWrites* w);
    ~Opening();
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;

   private:
    HeldMlsWrites* w_;
    Unit unit_;
  };

  // Lands a journal a kill left behind (the unit it holds), then deletes
  // it. Call before anything reads the storage. A journal that does not
  // read is dropped with an ERROR log: it was never acted on, as the
  // records it names were written after it.
  Result<void, mls::MlsStorageError> recover();

  // The journal's value for `writes` and back (the reader refuses any
  // malformed input; exposed for the fuzz target).
  struct JournalWrite {
    std::string type;
    std::string key;
    std::optional<Bytes> value;  // none: a delete
  };
  static Bytes encode_journal(const std::vector<JournalWrite>& writes);
  static std::optional<std::vector<JournalWrite>> decode_journal(ByteView bytes);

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
  // The manager's operations are units.
  void begin_operation() override { open_unit(); }
  Result<void, mls::MlsStorageError> end_operation() override { return close_unit(); }

 private:
  struct Write {
    std::string type;
    std::string key;
    std::optional<Bytes> value;  // none: a delete
    uint64_t unit = 0;           // 0: a write of its own
    bool held = false;           // made inside a held opening: the pass lands it
    bool journaled = false;      // the rest of a journaled unit: lands under one again
  };

  // The unit open on this thread for this storage (0: none).
  uint64_t current_unit() const;
  void open_unit();
  Result<void, mls::MlsStorageError> close_unit();
  // Lands the writes of one unit: waiting_[from, to). REQUIRES: mu_.
  Result<void, mls::MlsStorageError> land_unit(size_t from, size_t to, size_t* landed);

  // Whether the calling thread is the holder, and inside an opening.
  bool holder() const;
  bool held() const;
  // Drops the waiting writes of (type, key). REQUIRES: mu_.
  void supersede(std::string_view type, std::string_view key);
  // The newest waiting write of (type, key), or null. REQUIRES: mu_.
  const Write* newest(std::string_view type, std::string_view key) const;
  // REQUIRES: mu_ held, the hook already run.
  Result<void, mls::MlsStorageError> land_waiting();
  // Runs the hook (outside mu_) when writes other than those of `own_unit`
  // wait, then lands what can land.
  Result<void, mls::MlsStorageError> flush_for_write(uint64_t own_unit = 0);
  // Queues a write of the calling thread's open unit or held opening;
  // false when it is neither (the write goes its own way).
  bool queue(std::string_view type, std::string_view key, std::optional<Bytes> value);
  static void wipe(Write& w);

  std::shared_ptr<mls::MlsStorage> inner_;
  std::function<void()> before_flush_;
  // Written by the holding thread only; read by others (atomics).
  std::atomic<uint32_t> holding_{0};
  std::atomic<std::thread::id> holder_{};
  bool in_hook_ = false;
  mutable std::mutex mu_;
  std::vector<Write> waiting_;
  // Units still open (their writes do not land yet). REQUIRES: mu_.
  std::vector<uint64_t> open_units_;
  uint64_t next_unit_ = 0;
  // A journal whose unit landed but whose deletion failed: it must go
  // before anything else lands, or a launch would land it over newer
  // writes. REQUIRES: mu_.
  bool journal_left_ = false;
};

}  // namespace brenvik
