// Savepoint: a part whose state one multi-step operation (the launch
// restore) may change, and which puts that state back itself when the
// operation fails, so that the operation lists its parts and nothing more.
#pragma once

namespace brenvik {

class Savepoint {
 public:
  virtual ~Savepoint() = default;
  // Saves what the operation may change, replacing an earlier save.
  virtual void snapshot() = 0;
  // Puts back the state saved by the last snapshot() and drops the save.
  // REQUIRES: snapshot() was called since the last rollback() or discard_snapshot().
  virtual void rollback() = 0;
  // Drops the save once the operation succeeded.
  virtual void discard_snapshot() = 0;
};

}  // namespace brenvik
