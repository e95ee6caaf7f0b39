#include "workers/workers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>


namespace {

struct Tally {
  std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(5000);
};

void count_item(void* context, uint32_t item) {
  static_cast<Tally*>(context)->runs[item].fetch_add(1, std::memory_order_relaxed);
}

// Every posted item runs exactly once, whether the helpers take them or
// the posters do, from one poster or two at once, over several runs in a
// row (4000 items: under the bound of outstanding ones).
TEST(Workers, EveryPostedItemRunsOnceInEachRun) {
  for (unsigned wanted : {0u, 1u, 8u}) {
    workers_start(wanted);
    for (unsigned posters : {1u, 2u}) {
      for (int round = 0; round < 3; ++round) {
        Tally tally;
        workers_begin(count_item, &tally);
        auto post_share = [&](uint32_t first) {
          for (uint32_t item = first; item < 4000; item += posters) workers_post(item);
        };
        std::vector<std::thread> threads;
        for (uint32_t p = 1; p < posters; ++p) threads.emplace_back(post_share, p);
        post_share(0);
        for (std::thread& t : threads) t.join();
        workers_finish();
        for (uint32_t i = 0; i < tally.runs.size(); ++i)
          ASSERT_EQ(tally.runs[i].load(), i < 4000 ? 1 : 0)
              << "item " << i << ", " << wanted << " helpers, " << posters << " posters";
      }
    }
    workers_stop();
    EXPECT_EQ(workers_running(), 0u);
  }
}

struct BurstFlags {
  std::vector<std::atomic<bool>> done = std::vector<std::atomic<bool>>(64);
};

// Some microseconds of work, about a track's, so that helpers overlap.
void set_burst_flag(void* context, uint32_t item) {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2 + item % 7);
  while (std::chrono::steady_clock::now() < until) {
  }
  static_cast<BurstFlags*>(context)->done[item].store(true, std::memory_order_release);
}

// A poster that posts bursts and then waits for them, as the pass's
// reader and writer do, gets every item done without workers_finish()
// waking the helpers: a wake is never lost between a helper on its way to
// sleep and another waking it, whatever each helper's share.
TEST(Workers, BurstsAreDoneWhileThePosterWaits) {
  workers_start(8);
  for (uint32_t share : {1u, 3u, 16u}) {
    BurstFlags flags;
    workers_begin(set_burst_flag, &flags, share);
    uint32_t seed = 12345;
    for (int burst = 0; burst < 3000; ++burst) {
      seed = seed * 1103515245u + 12345u;
      uint32_t size = 1 + (seed >> 16) % 24;
      for (uint32_t i = 0; i < size; ++i) {
        flags.done[i].store(false, std::memory_order_relaxed);
        workers_post(i);
      }
      for (uint32_t i = 0; i < size; ++i) workers_await(flags.done[i]);
    }
    workers_finish();
  }
  workers_stop();
}

// The threads of this process. A sanitizer starts a thread of its own
// with the first thread of the process: one is started first, so that the
// sanitizer's is among those found before a test's threads.
std::set<std::string> thread_ids() {
  static const bool sanitizer_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)sanitizer_started;
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(task.path().filename());
  return ids;
}

bool asleep_in_futex(const std::string& id) {
  // The first field of the syscall file is the call the thread waits in.
  std::ifstream syscall_file("/proc/self/task/" + id + "/syscall");
  long number = -1;
  syscall_file >> number;
  return number == SYS_futex;
}

// Waits (at most ten seconds, a failure) until every thread started since
// `before` sleeps in a futex. The threads found before (the caller's, a
// sanitizer's) are left out.
bool new_threads_fall_asleep(const std::set<std::string>& before) {
  for (int i = 0; i < 10000; ++i) {
    bool all = true;
    for (const std::string& id : thread_ids())
      if (!before.count(id)) all = all && asleep_in_futex(id);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct Flags {
  std::array<std::atomic<bool>, 64> set{};
};

void set_flag(void* context, uint32_t item) {
  static_cast<Flags*>(context)->set[item].store(true, std::memory_order_release);
}

// Helpers without items and a thread awaiting an item's flag sleep (no
// spinning, no naps), and the post of the item wakes the waiter: with
// helpers, and without (the poster runs the item).
TEST(Workers, WaitersSleepUntilTheItemIsDone) {
  const std::set<std::string> before = thread_ids();
  for (unsigned wanted : {0u, 4u}) {
    SCOPED_TRACE(std::to_string(wanted) + " helpers");
    workers_start(wanted);
    Flags flags;
    workers_begin(set_flag, &flags);
    std::atomic<uint32_t> awaited{0};
    std::thread writer([&] {
      for (uint32_t item = 0; item < flags.set.size(); ++item) {
        workers_await(flags.set[item]);
        awaited.store(item + 1);
      }
    });
    for (uint32_t item = 0; item < flags.set.size(); ++item) {
      if (item % 16 == 0) {
        EXPECT_TRUE(new_threads_fall_asleep(before)) << "item " << item;
      }
      workers_post(item);
    }
    writer.join();
    EXPECT_EQ(awaited.load(), flags.set.size());
    workers_finish();
    workers_stop();
  }
}

// A counter moved by one thread, with a wake after each step, and threads
// waiting for it to reach the end: they sleep and see every wake through.
TEST(Workers, WaitChangeSleepsUntilTheWordMoves) {
  const std::set<std::string> before = thread_ids();
  std::atomic<uint32_t> counter{0};
  std::atomic<int32_t> signed_counter{-1};
  constexpr uint32_t last = 2000;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      for (uint32_t v; (v = counter.load(std::memory_order_acquire)) < last;)
        workers_wait_change(counter, v);
    });
    waiters.emplace_back([&] {
      for (int32_t v; (v = signed_counter.load(std::memory_order_acquire)) < 0;)
        workers_wait_change(signed_counter, v);
    });
  }
  EXPECT_TRUE(new_threads_fall_asleep(before));
  for (uint32_t step = 1; step <= last; ++step) {
    counter.store(step, std::memory_order_release);
    workers_wake(counter);
  }
  signed_counter.store(0, std::memory_order_release);
  workers_wake(signed_counter);
  for (std::thread& t : waiters) t.join();
  // A word that moved before the wait: no sleep at all.
  workers_wait_change(counter, last - 1);
}

volatile sig_atomic_t noted_signal = 0;
void note_signal(int signal) { noted_signal = signal; }

// The main thread, its signals caught as a pass catches them, waiting on a
// word nobody moves: a signal from another thread ends the wait.
TEST(Workers, AWaitOnTheMainThreadEndsAtASignal) {
  std::atomic<uint32_t> never{7};
  struct sigaction catching {}, before {};
  catching.sa_handler = note_signal;
  sigemptyset(&catching.sa_mask);
  catching.sa_flags = SA_RESTART;  // as the program's: the timed sleep still ends
  sigaction(SIGTERM, &catching, &before);
  std::thread signaller([] {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);  // it reaches the main thread
    // Once the main thread sleeps (or after ten seconds, a failure).
    bool slept = false;
    for (int i = 0; i < 10000 && !slept; ++i) {
      slept = asleep_in_futex(std::to_string(getpid()));
      if (!slept) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(slept);
    kill(getpid(), SIGTERM);
  });
  while (never.load() == 7 && noted_signal == 0) workers_wait_change_or_signal(never, 7);
  signaller.join();
  EXPECT_EQ(noted_signal, SIGTERM);
  sigaction(SIGTERM, &before, nullptr);
}

}  // namespace
