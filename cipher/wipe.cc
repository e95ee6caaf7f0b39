#include "cipher/wipe.h"

void secure_wipe(void* memory, size_t size) {
  // Stores through a volatile pointer are never elided; the empty asm that
  // claims to read the memory keeps the wipe from being dropped as a dead
  // store even when the object dies right after the call is inlined.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(memory);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
#if defined(__GNUC__) || defined(__clang__)
  __asm__ __volatile__("" : : "r"(memory) : "memory");
#endif
}
