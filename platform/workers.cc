/*
 * Spreads runs of numbered items over a pool of threads through one queue behind one mutex. A
 * posted run stays a single queue entry, from which a helper takes one item at a time; the wait
 * ends when the queue is empty and no job is running. Without helpers, posting runs the items
 * itself before it returns.
 */
#include "platform/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Posted {
  WorkJob job;
  void* context;
  uint32_t item;
  uint32_t count;  // items from `item` on
};

struct Helpers {
  std::mutex lock;
  std::condition_variable work_ready;  // a job was posted, or the end
  std::condition_variable all_done;
  std::deque<Posted> queue;
  unsigned busy = 0;  // jobs taken and not yet ended
  bool ending = false;
  std::vector<std::thread> threads;
};

Helpers helpers;

void helper_loop() {
  std::unique_lock<std::mutex> hold(helpers.lock);
  for (;;) {
    helpers.work_ready.wait(hold, [] { return helpers.ending || !helpers.queue.empty(); });
    if (helpers.queue.empty()) return;  // ending, nothing left
    Posted& front = helpers.queue.front();
    // A copy, since the entry may be popped below and other helpers may change it once the lock is
    // released. From item 5 and count 3, this helper runs 5 and leaves item 6 and count 2.
    Posted p = front;
    if (--front.count == 0) helpers.queue.pop_front();
    else ++front.item;
    // Raised before the lock is released, or a waiter could see an empty queue and no busy helper
    // while the last item still runs.
    ++helpers.busy;
    hold.unlock();
    p.job(p.context, p.item);
    hold.lock();
    --helpers.busy;
    if (helpers.busy == 0 && helpers.queue.empty()) helpers.all_done.notify_all();
  }
}

}  // namespace

void workers_start(unsigned wanted) {
  workers_stop();
  unsigned processors = std::thread::hardware_concurrency();
  // An unknown processor count is reported as 0 and gives no helpers, like 1. With 8 processors, a
  // wish for 10 gives 7.
  unsigned most = processors > 1 ? processors - 1 : 0;
  unsigned count = wanted < most ? wanted : most;
  helpers.ending = false;
  for (unsigned i = 0; i < count; ++i) {
    try {
      helpers.threads.emplace_back(helper_loop);
    } catch (...) {
      break;  // fewer helpers; the work still gets done
    }
  }
}

unsigned workers_running() { return static_cast<unsigned>(helpers.threads.size()); }

void workers_post(WorkJob job, void* context, uint32_t first, uint32_t count) {
  if (count == 0) return;
  if (helpers.threads.empty()) {
    for (uint32_t i = 0; i < count; ++i) job(context, first + i);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(helpers.lock);
    helpers.queue.push_back({job, context, first, count});
  }
  helpers.work_ready.notify_one();
}

void workers_wait() {
  if (helpers.threads.empty()) return;
  std::unique_lock<std::mutex> hold(helpers.lock);
  helpers.all_done.wait(hold, [] { return helpers.busy == 0 && helpers.queue.empty(); });
}

void workers_stop() {
  if (helpers.threads.empty()) return;
  workers_wait();
  {
    std::lock_guard<std::mutex> hold(helpers.lock);
    helpers.ending = true;
  }
  // Every idle helper has to wake and see the end, or its join would never return.
  helpers.work_ready.notify_all();
  for (std::thread& t : helpers.threads) t.join();
  helpers.threads.clear();
  helpers.ending = false;
}
