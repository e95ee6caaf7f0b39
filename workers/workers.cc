#include "workers/workers.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>


namespace {

// ---- sleeping on a word ----

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex is a plain 32-bit word");
static_assert(sizeof(std::atomic<int32_t>) == sizeof(uint32_t) &&
              std::atomic<int32_t>::is_always_lock_free);

uint32_t* futex_of(const void* word) { return static_cast<uint32_t*>(const_cast<void*>(word)); }

// Sleeps while the word holds `seen` (the kernel compares), until a wake,
// a signal handler (only when timed: an untimed wait is restarted after a
// handler of SA_RESTART), or the time runs out.
void futex_sleep(const void* word, uint32_t seen, const timespec* limit = nullptr) {
  syscall(SYS_futex, futex_of(word), FUTEX_WAIT_PRIVATE, seen, limit, nullptr, 0);
}

// The number of threads woken.
long futex_wake(const void* word, int count) {
  return syscall(SYS_futex, futex_of(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The processors this process may run on (taskset and cgroups narrow them).
unsigned usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

// How long a waiter looks before it sleeps: some microseconds, about what
// a helper takes for a track, so that a thread kept busy by a fast disk
// seldom sleeps, while a slow disk costs no processor. On one processor
// the thread looked for cannot run meanwhile: no look at all.
constexpr uint32_t look_spins_most = 1024;
uint32_t look_spins() {
  static const uint32_t spins = usable_processors() > 1 ? look_spins_most : 0;
  return spins;
}

// The threads asleep on callers' words, counted by a hash of the word's
// address, so that a wake nobody waits for makes no system call. A shared
// count only costs a needless wake.
struct alignas(64) SleeperCount {
  std::atomic<uint32_t> count{0};
};
std::array<SleeperCount, 64> sleepers_by_word{};

std::atomic<uint32_t>& sleepers_of(const void* word) {
  auto address = reinterpret_cast<uintptr_t>(word);
  return sleepers_by_word[(address >> 2) * 0x9E3779B97F4A7C15ull >> 58].count;
}

// A thread whose looks keep ending in a sleep waits on a disk or a
// network, not on another processor: after eight looks in vain it looks
// only once in 64 waits, until a look finds what it waits for again.
thread_local uint32_t looks_in_vain = 0;

bool worth_looking() {
  if (looks_in_vain < 8) return true;
  return (looks_in_vain++ & 63) == 0;
}

void note_look(bool found) {
  if (found) looks_in_vain = 0;
  else if (looks_in_vain < 8) ++looks_in_vain;
}

// True when `word` no longer holds `seen` within the look.
template <typename T>
bool look_for_change(const std::atomic<T>& word, T seen) {
  if (!worth_looking()) return false;
  for (uint32_t i = 0, spins = look_spins(); i < spins; ++i) {
    if (word.load(std::memory_order_acquire) != seen) {
      note_look(true);
      return true;
    }
    spin_pause();
  }
  note_look(false);
  return false;
}

// The count goes up before the word is compared (by us and by the
// kernel), and workers_wake() reads the count after the word changed: one
// of the two sees the other.
template <typename T>
void wait_change(const std::atomic<T>& word, T seen, bool signals) {
  if (look_for_change(word, seen)) return;
  std::atomic<uint32_t>& sleepers = sleepers_of(&word);
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (word.load(std::memory_order_seq_cst) == seen) {
    if (signals) {
      // Timed, so that a handler that runs in the sleep ends it (EINTR);
      // the limit covers a signal between the check above and the sleep.
      const timespec limit{0, 250 * 1000 * 1000};
      futex_sleep(&word, static_cast<uint32_t>(seen), &limit);
    } else {
      futex_sleep(&word, static_cast<uint32_t>(seen));
    }
  }
  sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void wake_all(const void* word) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleepers_of(word).load(std::memory_order_seq_cst) != 0) futex_wake(word, INT_MAX);
}

// ---- the helpers ----

// During a run a helper that finds no item looks for one for a moment,
// then sleeps on `posts` until a poster (or a helper that took an item
// while more wait) wakes it, as wake_a_helper() decides. Only one helper
// looks at a time. Between runs they sleep on the condition variable.
struct Helpers {
  std::mutex lock;
  std::condition_variable wake;
  uint64_t run_number = 0;  // under `lock`; a new value starts a run
  bool ending = false;      // under `lock`
  WorkJob job = nullptr;
  void* context = nullptr;
  uint32_t share = 1;  // items waiting for each helper awake before another is woken
  // Item n of the run is posted once cells[n % size].posted holds n + 1.
  struct Cell {
    std::atomic<uint32_t> posted{0};
    std::atomic<uint32_t> item{0};  // atomic: a helper that loses the race may read it late
  };
  std::array<Cell, workers_most_outstanding> cells{};
  // The posters' words.
  alignas(64) std::atomic<uint32_t> claimed{0};  // items numbered so far
  std::atomic<uint32_t> posts{0};  // moves on every post and at the finish
  // The helpers' words.
  alignas(64) std::atomic<uint32_t> next{0};  // the next item to take
  std::atomic<uint32_t> looking{0};  // helpers looking for an item
  std::atomic<uint32_t> idle{0};     // helpers asleep on `posts`
  // A helper is being woken: until it runs it still counts as idle, and
  // posts meanwhile must not wake another for the same items.
  std::atomic<bool> waking{false};
  std::atomic<bool> finishing{false};  // nothing more is posted in this run
  // Items done, which workers_await() sleeps on, and its sleepers.
  alignas(64) std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> awaiting{0};
  // Helpers still in the run, which workers_finish() sleeps on.
  alignas(64) std::atomic<uint32_t> in_run{0};
  std::array<pthread_t, 64> threads{};
  unsigned count = 0;  // threads started
};

Helpers helpers;

bool item_posted(uint32_t n) {
  return helpers.cells[n % workers_most_outstanding].posted.load(std::memory_order_acquire) == n + 1;
}

// After an item is done: a waiter in workers_await() looks at its flag.
void note_done() {
  helpers.done.fetch_add(1, std::memory_order_seq_cst);
  if (helpers.awaiting.load(std::memory_order_seq_cst) != 0) futex_wake(&helpers.done, INT_MAX);
}

// With `waiting` items posted and not taken, a sleeping helper is woken
// when no helper is awake, or when more wait than the awake ones take
// (their share each) and nobody looks for items (the one looking would
// take the next). A helper that is awake takes every item eventually: it looks
// again before it sleeps. Waking costs more than an item (on a virtual
// machine most of all), so helpers are only woken as the load needs them.
void wake_a_helper(uint32_t waiting) {
  uint32_t idle = helpers.idle.load(std::memory_order_seq_cst);
  if (idle == 0) return;
  uint32_t awake = helpers.count > idle ? helpers.count - idle : 0;
  if ((awake == 0 ||
       (waiting > awake * helpers.share && helpers.looking.load(std::memory_order_seq_cst) == 0)) &&
      !helpers.waking.exchange(true, std::memory_order_seq_cst) &&
      futex_wake(&helpers.posts, 1) <= 0)
    // Nobody was asleep yet: a helper on its way to sleep saw the items
    // (or will find `posts` moved), and the next wake must not wait for
    // one that never comes.
    helpers.waking.store(false, std::memory_order_seq_cst);
}

// Takes the next item if it is posted and runs it; false when there was
// none (yet).
bool take_item() {
  uint32_t n = helpers.next.load(std::memory_order_relaxed);
  for (;;) {
    if (!item_posted(n)) return false;
    uint32_t item = helpers.cells[n % workers_most_outstanding].item.load(std::memory_order_relaxed);
    if (helpers.next.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
      if (item_posted(n + 1))  // more wait: perhaps another hand
        wake_a_helper(helpers.claimed.load(std::memory_order_relaxed) - (n + 1));
      helpers.job(helpers.context, item);
      note_done();
      return true;
    }
  }
}

bool run_over() {
  return helpers.finishing.load(std::memory_order_seq_cst) &&
         helpers.next.load(std::memory_order_relaxed) >=
             helpers.claimed.load(std::memory_order_acquire);
}

void take_items() {
  for (;;) {
    if (take_item()) continue;
    if (run_over()) return;
    // One helper looks for a moment; the others go to sleep at once.
    bool found = false;
    if (helpers.looking.fetch_add(1, std::memory_order_seq_cst) == 0 && worth_looking()) {
      for (uint32_t i = 0, spins = look_spins(); i < spins && !found; ++i) {
        spin_pause();
        found = item_posted(helpers.next.load(std::memory_order_relaxed)) ||
                helpers.finishing.load(std::memory_order_relaxed);
      }
      note_look(found);
    }
    helpers.looking.fetch_sub(1, std::memory_order_seq_cst);
    if (found) continue;
    // The same order as wait_change(): the post or the finish moves
    // `posts` after its item, and the poster reads `idle` after that.
    uint32_t seen = helpers.posts.load(std::memory_order_seq_cst);
    if (item_posted(helpers.next.load(std::memory_order_relaxed)) || run_over()) continue;
    helpers.idle.fetch_add(1, std::memory_order_seq_cst);
    futex_sleep(&helpers.posts, seen);
    // Woken, or never asleep (a post came first): either way the wake
    // under way, if any, is this helper's or no longer needed.
    helpers.idle.fetch_sub(1, std::memory_order_seq_cst);
    helpers.waking.store(false, std::memory_order_seq_cst);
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
    if (helpers.in_run.fetch_sub(1, std::memory_order_seq_cst) == 1) futex_wake(&helpers.in_run, INT_MAX);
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

void workers_begin(WorkJob job, void* context, uint32_t share) {
  helpers.job = job;
  helpers.context = context;
  helpers.share = share < 1 ? 1 : share;
  for (Helpers::Cell& cell : helpers.cells) cell.posted.store(0, std::memory_order_relaxed);
  helpers.claimed.store(0, std::memory_order_relaxed);
  helpers.next.store(0, std::memory_order_relaxed);
  helpers.done.store(0, std::memory_order_relaxed);
  helpers.finishing.store(false, std::memory_order_relaxed);
  helpers.waking.store(false, std::memory_order_relaxed);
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
    note_done();
    return;
  }
  uint32_t n = helpers.claimed.fetch_add(1, std::memory_order_relaxed);
  Helpers::Cell& cell = helpers.cells[n % workers_most_outstanding];
  cell.item.store(item, std::memory_order_relaxed);
  cell.posted.store(n + 1, std::memory_order_release);
  helpers.posts.fetch_add(1, std::memory_order_seq_cst);
  wake_a_helper(n + 1 - helpers.next.load(std::memory_order_relaxed));
}

// Sleeps on `done`: the item that sets the flag moves it afterwards.
void workers_await(const std::atomic<bool>& flag) {
  for (uint32_t i = 0, spins = look_spins(); i < spins; ++i) {
    if (flag.load(std::memory_order_acquire)) return;
    spin_pause();
  }
  for (;;) {
    uint32_t seen = helpers.done.load(std::memory_order_seq_cst);
    if (flag.load(std::memory_order_acquire)) return;
    helpers.awaiting.fetch_add(1, std::memory_order_seq_cst);
    if (!flag.load(std::memory_order_seq_cst)) futex_sleep(&helpers.done, seen);
    helpers.awaiting.fetch_sub(1, std::memory_order_relaxed);
  }
}

void workers_finish() {
  if (helpers.count == 0) return;
  helpers.finishing.store(true, std::memory_order_seq_cst);
  helpers.posts.fetch_add(1, std::memory_order_seq_cst);
  if (helpers.idle.load(std::memory_order_seq_cst) != 0) futex_wake(&helpers.posts, INT_MAX);
  // Every helper leaves the run once it has done every item taken.
  for (uint32_t in_run; (in_run = helpers.in_run.load(std::memory_order_acquire)) != 0;)
    futex_sleep(&helpers.in_run, in_run);
}

void workers_wait_change(const std::atomic<uint32_t>& word, uint32_t seen) {
  wait_change(word, seen, false);
}
void workers_wait_change(const std::atomic<int32_t>& word, int32_t seen) {
  wait_change(word, seen, false);
}
void workers_wait_change_or_signal(const std::atomic<uint32_t>& word, uint32_t seen) {
  wait_change(word, seen, true);
}
void workers_wait_change_or_signal(const std::atomic<int32_t>& word, int32_t seen) {
  wait_change(word, seen, true);
}
void workers_wake(const std::atomic<uint32_t>& word) { wake_all(&word); }
void workers_wake(const std::atomic<int32_t>& word) { wake_all(&word); }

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
