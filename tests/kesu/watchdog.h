// A watchdog for tests of shapes that could deadlock: the shape runs on a
// thread of its own, and a hang fails the test instead of holding up the
// suite.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace kesu {

// Runs `body` on a thread of its own and waits at most `limit` for it. The
// blocked thread is left behind, so `body` must own everything it uses.
inline bool finishes_within(std::function<void()> body,
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread t([body = std::move(body), done] {
    body();
    done->set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

}  // namespace kesu
