// The reason of a refusal, written into a caller's buffer in the words the
// user reads ("the boot sector gives ..."), so that checks stay plain
// procedures that return whether they refuse.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <span>

// Formats the reason into `reason` (cut to fit); always true, so that a
// check can `return say(reason, ...)`.
__attribute__((format(printf, 2, 3))) inline bool say(std::span<char> reason, const char* format,
                                                      ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason.data(), reason.size(), format, args);
  va_end(args);
  return true;
}
