// Helper threads for work that needs nothing of the emulated PC (pure
// computation over memory the callers own). Posters (one thread or
// several) hand out items, each with a number the caller chooses (a slot of
// its buffers); the helpers take each as soon as it is posted, in the order
// of posting, and run job(context, number). The posters keep everything
// else (disk requests, the screen) to themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

using WorkJob = void (*)(void* context, uint32_t item);

// At most this many items may be posted and not yet done at any time.
inline constexpr uint32_t workers_most_outstanding = 4096;

// Starts up to `wanted` helpers, never more than the processors less one
// (the poster's). With none (one processor, or a thread that cannot be
// started) every item runs in its poster, as it is posted.
void workers_start(unsigned wanted);
// The helpers running.
unsigned workers_running();
// A new run of job(context, item); nothing of it is posted yet. The
// helpers must be resting (after workers_finish).
void workers_begin(WorkJob job, void* context);
// Hands job(context, item) to the helpers (any poster may call it).
void workers_post(uint32_t item);
// Returns once `flag` is set (by an item of the run).
void workers_await(const std::atomic<bool>& flag);
// Returns once every posted item of the run is done; the helpers then
// rest until the next run. Called once no poster posts any more.
void workers_finish();
// Ends the helpers (after workers_finish).
void workers_stop();

// One step of a wait for another thread: a short spin at first, then the
// processor is yielded, then the waiter sleeps a little, so that a long
// wait (a slow disk) costs no processor. `spins` counts the steps of this
// wait; start it at 0.
void workers_pause(uint32_t& spins);

// A hint that another thread reads `length` bytes at `data` next (a
// helper's converted track, which the writer copies to the disk): where
// the processor can, they leave this core's own caches for the shared
// one, where the reader finds them sooner. Changes no byte.
void workers_hand_over(const uint8_t* data, size_t length);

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
