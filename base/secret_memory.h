// Protection of the memory that holds secrets (passphrases, keys,
// schedules, plaintext tracks): kept out of swap and out of core dumps.
// Needs nothing of the emulated PC, so every part of the program may use it.
#pragma once

#include <cstddef>

// Keeps `size` bytes at `memory` out of swap where the host allows it. The
// protection is best effort: a failure is only recorded, for
// take_memory_lock_failure().
void lock_secret_memory(void* memory, size_t size);

// The reason the first failed lock_secret_memory() failed, once: null when
// every lock so far succeeded or the failure was taken already.
const char* take_memory_lock_failure();

// Turns off core dumps for the rest of the run.
void disable_core_dumps();
