// The graph of waits between the delivery queues of all documents: which
// queue each waiting thread (one inside a callback) waits for.

#include "kesu/doc/delivery_queue.h"

#include <map>

namespace kesu {

namespace {

struct WaitGraph {
  brenvik::AnnotatedMutex mu;
  std::map<std::thread::id, const DeliveryQueueBase*> waits GUARDED_BY(mu);
};

WaitGraph& wait_graph() {
  // Never destroyed: a thread may wait while the program ends.
  static WaitGraph* g = new WaitGraph;
  return *g;
}

}  // namespace

bool DeliveryQueueBase::closes_cycle_else_note_wait() {
  WaitGraph& g = wait_graph();
  const std::thread::id me = std::this_thread::get_id();
  brenvik::MutexLock l(g.mu);
  // Follow the teller of each queue to the queue it waits for. A queue
  // found here is alive: its waiter holds its document until it ends its
  // wait, which it does under this lock.
  std::thread::id teller = teller_.load();
  for (size_t hops = 0; hops <= g.waits.size(); ++hops) {
    if (teller == me) return true;
    auto it = g.waits.find(teller);
    if (it == g.waits.end()) break;
    teller = it->second->teller_.load();
  }
  g.waits[me] = this;
  return false;
}

void DeliveryQueueBase::end_wait() {
  WaitGraph& g = wait_graph();
  brenvik::MutexLock l(g.mu);
  g.waits.erase(std::this_thread::get_id());
}

}  // namespace kesu
