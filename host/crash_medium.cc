/*
 * Wraps a medium so that the process kills itself at a chosen write or sync. parse_crash_point
 * turns the text into a kind and a number, crash_medium_wrap puts the forwarding functions in
 * place, and writes and syncs are then counted before they are passed on.
 */
#include "host/crash_medium.h"

#include <signal.h>
#include <unistd.h>

#include "base/number.h"

namespace {

void crash_if_due(const CrashMedium& c, bool sync, long count) {
  if (c.at != 0 && sync == c.on_sync && count == c.at) {
    raise(SIGKILL);
    _exit(137);  // not reached
  }
}

int crash_read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
  auto& c = *static_cast<CrashMedium*>(context);
  return c.inner.read(c.inner.context, first, count, buffer);
}

int crash_write(void* context, uint64_t first, uint32_t count, const uint8_t* buffer) {
  auto& c = *static_cast<CrashMedium*>(context);
  // Counted before the inner write: with at = 3, two writes reach the inner medium and the third
  // does not.
  crash_if_due(c, false, ++c.writes);
  return c.inner.write(c.inner.context, first, count, buffer);
}

int crash_sync(void* context) {
  auto& c = *static_cast<CrashMedium*>(context);
  crash_if_due(c, true, ++c.syncs);
  return medium_sync(c.inner);
}

}  // namespace

bool parse_crash_point(const std::string& text, bool& on_sync, long& at) {
  std::string rest;
  if (text.starts_with("kill,write=")) {
    on_sync = false;
    rest = text.substr(11);
  } else if (text.starts_with("kill,sync=")) {
    on_sync = true;
    rest = text.substr(10);
  } else {
    return false;
  }
  uint64_t n = 0;
  if (!parse_number_text(rest, uint64_t{1} << 30, n) || n == 0) return false;
  at = static_cast<long>(n);
  return true;
}

void crash_medium_wrap(CrashMedium& crash, const Medium& inner, bool on_sync, long at) {
  crash.inner = inner;
  crash.on_sync = on_sync;
  crash.at = at;
  crash.medium = inner;
  crash.medium.read = crash_read;
  crash.medium.write = inner.write == nullptr ? nullptr : crash_write;
  crash.medium.sync = crash_sync;
  // The callbacks get crash back through this pointer, so crash must stay at its address while
  // medium is in use.
  crash.medium.context = &crash;
}
