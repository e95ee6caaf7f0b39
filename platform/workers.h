// Helper threads for work that needs nothing of the emulated PC (pure
// computation over memory the caller owns). One thread, the poster, hands
// out a run of items 0, 1, 2, ... as each becomes ready; the helpers take
// each as soon as it is released, in any order, and the poster waits until
// all are done. The poster keeps everything else (disk requests, the
// screen) to itself.
#pragma once

#include <atomic>
#include <cstdint>

using WorkJob = void (*)(void* context, uint32_t item);

// Starts up to `wanted` helpers, never more than the processors less one
// (the poster's). With none (one processor, or a thread that cannot be
// started) every item runs in the poster, as it is released.
void workers_start(unsigned wanted);
// The helpers running.
unsigned workers_running();
// A new run of job(context, item); nothing of it is released yet.
void workers_begin(WorkJob job, void* context);
// Items [0, count) of the run may now be taken (count only grows).
void workers_release(uint32_t count);
// Returns once `flag` is set (by an item of the run).
void workers_await(const std::atomic<bool>& flag);
// Returns once every released item of the run is done; the helpers then
// rest until the next run.
void workers_finish();
// Ends the helpers (after workers_finish).
void workers_stop();

// One step of a wait for another thread: a short spin at first, then the
// processor is yielded, then the waiter sleeps a little, so that a long
// wait (a slow disk) costs no processor. `spins` counts the steps of this
// wait; start it at 0.
void workers_pause(uint32_t& spins);

// A thread of its own for a long job beside the caller (the reader of a
// pass), started with every signal blocked like the helpers. False when it
// cannot be started.
using ThreadJob = void (*)(void* context);
struct WorkerThread {
  unsigned long handle = 0;
  bool running = false;
  ThreadJob job = nullptr;
  void* context = nullptr;
};
[[nodiscard]] bool thread_start(WorkerThread& thread, ThreadJob job, void* context);
// Waits for the thread's job to return.
void thread_join(WorkerThread& thread);
