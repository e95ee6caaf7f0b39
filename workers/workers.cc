#include "workers/workers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// During a run the helpers stay awake and take items with one atomic step
// each: waking a sleeping thread for every item would cost the poster more
// than the item (more so on a virtual machine). Between runs they sleep.
struct Helpers {
  std::mutex lock;
  std::condition_variable wake;
  uint64_t run_number = 0;  // under `lock`; a new value starts a run
  bool ending = false;      // under `lock`
  WorkJob job = nullptr;
  void* context = nullptr;
  // Item n of the run is posted once cells[n % size].posted holds n + 1.
  struct Cell {
    std::atomic<uint32_t> posted{0};
    uint32_t item = 0;
  };
  std::array<Cell, workers_most_outstanding> cells{};
  std::atomic<uint32_t> claimed{0};  // items numbered so far
  std::atomic<uint32_t> next{0};     // the next item to take
  std::atomic<uint32_t> done{0};
  std::atomic<bool> finishing{false};  // nothing more is posted in this run
  std::atomic<unsigned> in_run{0};     // helpers still in the run
  std::array<pthread_t, 64> threads{};
  unsigned count = 0;  // threads started
};

Helpers helpers;

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void take_items() {
  uint32_t spins = 0;
  for (;;) {
    uint32_t n = helpers.next.load(std::memory_order_relaxed);
    Helpers::Cell& cell = helpers.cells[n % workers_most_outstanding];
    if (cell.posted.load(std::memory_order_acquire) == n + 1) {
      uint32_t item = cell.item;
      if (helpers.next.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
        helpers.job(helpers.context, item);
        helpers.done.fetch_add(1, std::memory_order_release);
        spins = 0;
      }
      continue;
    }
    if (helpers.finishing.load(std::memory_order_acquire) &&
        n >= helpers.claimed.load(std::memory_order_acquire))
      return;
    workers_pause(spins);
  }
}

// `first_seen`: the run number when the helper was started, so that it
// waits for the next run (helpers started again after others keep the
// count going).
void* helper_loop(void* first_seen) {
  uint64_t seen = reinterpret_cast<uintptr_t>(first_seen);
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(helpers.lock);
      helpers.wake.wait(hold, [&] { return helpers.ending || helpers.run_number != seen; });
      if (helpers.ending) return nullptr;
      seen = helpers.run_number;
    }
    take_items();
    helpers.in_run.fetch_sub(1, std::memory_order_release);
  }
}

// Blocks every signal while a thread is created, so that the signals the
// program acts on (Ctrl-C, SIGTERM, SIGHUP) always reach the poster.
bool create_quiet_thread(pthread_t& thread, void* (*entry)(void*), void* context) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  bool created = pthread_create(&thread, nullptr, entry, context) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return created;
}

void* run_thread_job(void* thread) {
  const WorkerThread& t = *static_cast<const WorkerThread*>(thread);
  t.job(t.context);
  return nullptr;
}

// The processors this process may run on (taskset and cgroups narrow them).
unsigned usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace

void workers_start(unsigned wanted) {
  workers_stop();
  unsigned processors = usable_processors();
  unsigned most = processors > 1 ? processors - 1 : 0;
  unsigned count = std::min({wanted, most, static_cast<unsigned>(helpers.threads.size())});
  helpers.ending = false;
  uint64_t run_now;
  {
    std::lock_guard<std::mutex> hold(helpers.lock);
    run_now = helpers.run_number;
  }
  for (unsigned i = 0; i < count; ++i) {
    if (!create_quiet_thread(helpers.threads[i], helper_loop,
                             reinterpret_cast<void*>(static_cast<uintptr_t>(run_now))))
      break;  // fewer helpers; the work still gets done
    ++helpers.count;
  }
}

unsigned workers_running() { return helpers.count; }

void workers_begin(WorkJob job, void* context) {
  helpers.job = job;
  helpers.context = context;
  for (Helpers::Cell& cell : helpers.cells) cell.posted.store(0, std::memory_order_relaxed);
  helpers.claimed.store(0, std::memory_order_relaxed);
  helpers.next.store(0, std::memory_order_relaxed);
  helpers.done.store(0, std::memory_order_relaxed);
  helpers.finishing.store(false, std::memory_order_relaxed);
  if (helpers.count == 0) return;
  helpers.in_run.store(helpers.count, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> hold(helpers.lock);
    ++helpers.run_number;
  }
  helpers.wake.notify_all();
}

void workers_post(uint32_t item) {
  if (helpers.count == 0) {
    helpers.job(helpers.context, item);
    return;
  }
  uint32_t n = helpers.claimed.fetch_add(1, std::memory_order_relaxed);
  Helpers::Cell& cell = helpers.cells[n % workers_most_outstanding];
  cell.item = item;
  cell.posted.store(n + 1, std::memory_order_release);
}

void workers_await(const std::atomic<bool>& flag) {
  uint32_t spins = 0;
  while (!flag.load(std::memory_order_acquire)) workers_pause(spins);
}

void workers_finish() {
  if (helpers.count == 0) return;
  helpers.finishing.store(true, std::memory_order_release);
  uint32_t claimed = helpers.claimed.load(std::memory_order_acquire);
  uint32_t spins = 0;
  while (helpers.done.load(std::memory_order_acquire) < claimed ||
         helpers.in_run.load(std::memory_order_acquire) != 0)
    workers_pause(spins);
}

void workers_stop() {
  if (helpers.count == 0) return;
  {
    std::lock_guard<std::mutex> hold(helpers.lock);
    helpers.ending = true;
  }
  helpers.wake.notify_all();
  for (unsigned i = 0; i < helpers.count; ++i) pthread_join(helpers.threads[i], nullptr);
  helpers.count = 0;
  helpers.ending = false;
}

void workers_pause(uint32_t& spins) {
  // A few microseconds of spinning, a few yields, then sleeps of 50
  // microseconds: a waiter on a fast disk seldom sleeps, and spinning
  // longer only burns the processor (measured: no pass got faster).
  constexpr uint32_t spinning = 512, yielding = spinning + 8;
  if (spins < spinning) {
    ++spins;
    spin_pause();
  } else if (spins < yielding) {
    ++spins;
    sched_yield();
  } else {
    timespec nap{0, 50 * 1000};
    nanosleep(&nap, nullptr);
  }
}

void workers_hand_over(const uint8_t* data, size_t length) {
#if defined(__x86_64__)
  // CLDEMOTE, a line at a time; processors without it take it as a no-op
  // (it is encoded in the space kept for hints).
  for (size_t offset = 0; offset < length; offset += 64)
    asm volatile("cldemote (%0)" : : "r"(data + offset) : "memory");
#else
  (void)data;
  (void)length;
#endif
}

bool thread_start(WorkerThread& thread, ThreadJob job, void* context) {
  thread.job = job;
  thread.context = context;
  pthread_t created;
  if (!create_quiet_thread(created, run_thread_job, &thread)) return false;
  thread.handle = static_cast<unsigned long>(created);
  thread.running = true;
  return true;
}

void thread_join(WorkerThread& thread) {
  if (!thread.running) return;
  pthread_join(static_cast<pthread_t>(thread.handle), nullptr);
  thread.running = false;
}
