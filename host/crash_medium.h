// A medium that ends the process as kill -9 would, just before its N-th
// write or sync reaches the medium underneath: for the tests of a pass
// that must survive any stop. Writes and syncs are counted from 1.
#pragma once

#include <atomic>
#include <string>

#include "base/medium.h"

struct CrashMedium {
  Medium inner;
  bool on_sync = false;
  long at = 0;  // 0: never
  std::atomic<long> writes{0}, syncs{0};
  Medium medium;
};

// "kill,write=N" or "kill,sync=N" (N from 1); false when malformed.
bool parse_crash_point(const std::string& text, bool& on_sync, long& at);
// `crash.medium` is `inner` with the crash at the given point.
void crash_medium_wrap(CrashMedium& crash, const Medium& inner, bool on_sync, long at);
