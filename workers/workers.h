// Helper threads for work that needs nothing of the emulated PC (pure
// computation over memory the callers own). Posters (one thread or
// several) hand out items, each with a number the caller chooses (a slot of
// its buffers); the helpers take each as soon as it is posted, in the order
// of posting, and run job(context, number). The posters keep everything
// else (disk requests, the screen) to themselves.
//
// Nobody spins for long: a helper with nothing to do and workers_await()
// look for some microseconds (not at all on one processor; seldom in a
// thread whose looks keep ending in a sleep, which waits on a disk or a
// network), then sleep on the word they wait for (a futex) until the
// thread that changes it wakes them; workers_finish() sleeps at once. Helpers are woken as the load
// needs them (none awake, or more items waiting than the helpers awake can
// take: see workers_begin), so a steady stream of items costs few system
// calls, not one per item.
//
// The same sleep is offered for words of the caller's own (a pipeline's
// counters): workers_wait_change() and workers_wake().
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
// helpers must be resting (after workers_finish). A sleeping helper is
// woken when none is awake, or when more than `share` items wait for each
// one awake: a poster that posts in bursts and can wait for its items a
// while keeps fewer helpers busy longer, and they sleep and wake less.
void workers_begin(WorkJob job, void* context, uint32_t share = 1);
// Hands job(context, item) to the helpers (any poster may call it).
void workers_post(uint32_t item);
// Returns once `flag` is set (by an item of the run: the helper that ran it
// wakes the waiter).
void workers_await(const std::atomic<bool>& flag);
// Returns once every posted item of the run is done; the helpers then
// rest until the next run. Called once no poster posts any more.
void workers_finish();
// Ends the helpers (after workers_finish).
void workers_stop();

// Sleeps while `word` holds `seen`: returns at once when it does not, else
// once a workers_wake() of the word follows a change, after a brief look
// first. It may also return with `word` unchanged (a wake meant for another
// change), so callers wait in a loop on their own condition:
//   for (uint32_t v; (v = word.load(std::memory_order_acquire)) < wanted;)
//     workers_wait_change(word, v);
// Any thread may wait; the word is any 32-bit atomic that outlives the wait.
// Every change the loop looks for must move the word: a condition kept
// elsewhere (a flag that says stop) needs the word moved as well (an event
// count beside the flag, moved and woken after it), or its wake may come
// between the loop's check and the sleep, and be lost.
void workers_wait_change(const std::atomic<uint32_t>& word, uint32_t seen);
void workers_wait_change(const std::atomic<int32_t>& word, int32_t seen);
// The same for the main thread where a signal must be noticed: it returns
// too once a signal handler has run (the handler notes the signal where the
// loop checks it), within at most a quarter of a second even when the
// signal came just before the sleep.
void workers_wait_change_or_signal(const std::atomic<uint32_t>& word, uint32_t seen);
void workers_wait_change_or_signal(const std::atomic<int32_t>& word, int32_t seen);
// Wakes every thread waiting on `word`: call it after each change a waiter
// may look for (the change itself with release order or stronger). When no
// thread waits on the word it costs no system call.
void workers_wake(const std::atomic<uint32_t>& word);
void workers_wake(const std::atomic<int32_t>& word);

// One step of a polling wait for another thread, for waits on no word of
// their own: a short spin at first, then the processor is yielded, then
// the waiter sleeps 50 microseconds at a time. `spins` counts the steps of
// this wait; start it at 0. A wait on a word sleeps better with
// workers_wait_change().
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
