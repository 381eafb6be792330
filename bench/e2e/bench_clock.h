// The clocks the end-to-end benchmarks time their stretches with: wall time
// (what a host waits, storage included) and the CPU time of the whole
// process (the work, without the waits on the disk), and the median of a
// set of such times, which a few stalls of a shared disk do not move.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace brenvik {

inline double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Wall and CPU seconds since its construction.
class Stopwatch {
 public:
  Stopwatch() : wall0_(std::chrono::steady_clock::now()), cpu0_(process_cpu_seconds()) {}
  double wall() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
  }
  double cpu() const { return process_cpu_seconds() - cpu0_; }

 private:
  std::chrono::steady_clock::time_point wall0_;
  double cpu0_;
};

// REQUIRES: `v` is not empty.
inline double median(std::vector<double> v) {
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + ptrdiff_t(mid), v.end());
  if (v.size() % 2) return v[mid];
  return (v[mid] + *std::max_element(v.begin(), v.begin() + ptrdiff_t(mid))) / 2;
}

}  // namespace brenvik
