#include "base/wipe.h"

#include <cstring>

void secure_wipe(void* memory, size_t size) {
  if (size == 0) return;
#if defined(__GNUC__) || defined(__clang__)
  // The empty asm claims to read the memory, so the stores before it cannot
  // be dropped as dead even when the object dies right after an inlined
  // call; memset keeps the wipe fast enough for the digest's inner loop.
  std::memset(memory, 0, size);
  __asm__ __volatile__("" : : "r"(memory) : "memory");
#else
  // Stores through a volatile pointer are never elided.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(memory);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
#endif
}
