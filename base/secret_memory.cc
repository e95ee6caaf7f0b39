/*
 * Locks secrets into memory, remembers the first failure for a single report, and switches core
 * dumps off.
 */
#include "base/secret_memory.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace {

// errno of the first lock_secret_memory() that failed, and whether it was
// told.
int lock_failure = 0;
bool lock_failure_taken = false;

}  // namespace

void lock_secret_memory(void* memory, size_t size) {
  if (memory == nullptr || size == 0) return;
  // A later failure does not replace the first errno.
  if (mlock(memory, size) != 0 && lock_failure == 0) lock_failure = errno;
}

const char* take_memory_lock_failure() {
  if (lock_failure == 0 || lock_failure_taken) return nullptr;
  lock_failure_taken = true;
  return std::strerror(lock_failure);
}

void disable_core_dumps() {
  struct rlimit none {};
  setrlimit(RLIMIT_CORE, &none);
  // The zero limit does not stop dumps piped to a handler program; clearing this flag does.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
