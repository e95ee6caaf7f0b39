// Wiping of key material in a way the compiler cannot remove.
#pragma once

#include <cstddef>

void secure_wipe(void* memory, size_t size);

template <typename T>
void secure_wipe(T& object) {
  secure_wipe(&object, sizeof object);
}
