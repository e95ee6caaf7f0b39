// Helper threads for work that needs nothing of the emulated PC (pure
// computation over memory the caller owns): one thread posts jobs, the
// helpers run them in any order, and the poster waits until all are done.
// The poster keeps everything else (disk requests, the screen) to itself.
#pragma once

#include <cstdint>

using WorkJob = void (*)(void* context, uint32_t item);

// Starts up to `wanted` helpers, never more than the processors less one
// (the poster's). With none (one processor, or a thread that cannot be
// started) every job runs in the poster, at its post.
void workers_start(unsigned wanted);
// The helpers running.
unsigned workers_running();
// Runs job(context, item) for each item of [first, first + count) on the
// helpers (one wake-up for them all).
void workers_post(WorkJob job, void* context, uint32_t first, uint32_t count = 1);
// Returns once every job posted so far has ended.
void workers_wait();
// Waits for the jobs, then ends the helpers.
void workers_stop();
