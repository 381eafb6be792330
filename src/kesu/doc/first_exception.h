// FirstException: the steps of a call that tells subscribers on its way.
// A subscriber callback that throws must not cost the call a step it owes
// (the move of the state, the renewal of the peer id): each step runs
// through run(), which keeps the first exception and lets the next step go
// on; the call rethrows it once its last step has run.
//
// Only the document's translation units use it.
#pragma once

#include <exception>
#include <utility>

namespace kesu {

class FirstException {
 public:
  FirstException() = default;
  FirstException(const FirstException&) = delete;
  FirstException& operator=(const FirstException&) = delete;

  // Runs `step`; an exception it throws is kept when it is the first.
  template <typename Step>
  void run(Step&& step) noexcept {
    try {
      std::forward<Step>(step)();
    } catch (...) {
      if (!first_) first_ = std::current_exception();
    }
  }

  // Rethrows the first exception kept, if any.
  void rethrow() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

}  // namespace kesu
