/*
 * Injects disk trouble under the emulated drives and traces the requests made to them.
 * parse_fault() turns text into a rule, add_fault() arms it, and take_fault() hands out the first
 * live rule that fits a request. set_crash() chooses one write or sync, counted from that call, at
 * which simulate_write() or simulate_sync() ends the process or reports an error. Under a power
 * rule, writes wait in a memory cache that overlay_cache() shows to reads and a sync writes out.
 * record() keeps requests in memory, appends them to a file, or both, as start_trace() and
 * trace_to_file() have set.
 */
#include "platform/drive_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/number.h"
#include "host/own_file.h"
#include "platform/console.h"

namespace {

struct ActiveFault {
  FaultRule rule;
  // Counts down with each hit. At 0 the rule is spent but stays in the list, so faults_set()
  // remains true until clear_faults().
  int left;  // negative: always
};
std::vector<ActiveFault> faults;

CrashRule crash;
long writes_seen = 0;
long syncs_seen = 0;
// The volatile write cache of the power-loss simulation: writes not yet
// synced, in order.
struct CachedWrite {
  // Held by address and compared by address, so the Medium must stay in place until the cache is
  // flushed or cleared.
  const Medium* medium;
  uint64_t first;  // sector
  std::vector<uint8_t> bytes;
};
std::vector<CachedWrite> write_cache;

bool tracing = false;
std::vector<RequestRecord> trace_records;
int trace_fd = -1;
// Whether record() has anything to do (a trace kept or written), read
// without the lock: a request that no trace records takes no lock for it,
// so the pass's reader and writer seldom meet on the lock.
std::atomic<bool> recording{false};

bool matches(int field, unsigned value) { return field < 0 || static_cast<unsigned>(field) == value; }

// Writes the cache out in order, so where two writes overlap the later one wins. The
// medium_write() call stands before `&& ok` so that a failure does not skip the remaining writes;
// the cache is emptied even then.
bool flush_cache() {
  bool ok = true;
  for (const CachedWrite& w : write_cache)
    ok = medium_write(*w.medium, w.first, static_cast<uint32_t>(w.bytes.size() / bios_sector_size),
                      w.bytes.data()) == 0 &&
         ok;
  write_cache.clear();
  return ok;
}

[[noreturn]] void crash_now() {
  console_flush();  // the screen shows what it showed before the crash
  crash_process();
}

// The power fails: unsynced writes are lost, all of them or a random part
// of their sectors.
[[noreturn]] void lose_power() {
  if (crash.keep_random) {
    // The seed alone fixes which sectors survive, so a run with the same seed and the same writes
    // loses the same ones.
    uint64_t state = crash.seed * 0x9E3779B97F4A7C15ull + 1;
    for (const CachedWrite& w : write_cache) {
      // One draw per sector of each cached write: a sector written twice gets two draws, so its
      // older contents may reach the medium while the newer are lost.
      for (size_t at = 0; at < w.bytes.size(); at += bios_sector_size) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        if ((state >> 33) & 1) {
          (void)medium_write(*w.medium, w.first + at / bios_sector_size, 1, w.bytes.data() + at);
        }
      }
    }
  }
  crash_now();
}

const char* route_name(Route route) {
  switch (route) {
    case Route::interrupt_bios: return "int13";
    case Route::interrupt_kestor: return "int13-kestor";
    case Route::direct: return "direct";
  }
  return "?";
}

// Parses a number and checks it against min and max; `out` is untouched on failure. A 0x prefix
// selects base 16 whatever `hex` says: "0x80" gives 128 in a decimal field, and "10" gives 16
// where `hex` is set.
bool parse_number(const std::string& text, bool hex, long min, long max, int& out) {
  std::string_view digits = text;
  int base = hex ? 16 : 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  // A minus sign only before decimal digits.
  const bool negative = base == 10 && !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  uint64_t magnitude = 0;
  // The limit of LONG_MAX keeps both the cast and the negation below from overflowing.
  if (!parse_number_text(digits, LONG_MAX, magnitude, base)) return false;
  const long value = negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
  if (value < min || value > max) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

bool caching() { return crash.kind == CrashRule::Kind::power; }

bool faults_set() { return !faults.empty(); }

// Reads see what the cache holds, as a real cache serves them.
void overlay_cache(const Medium& medium, uint8_t* data, uint32_t count, uint64_t first) {
  const uint64_t offset = first * bios_sector_size;
  const size_t length = size_t{count} * bios_sector_size;
  // Oldest first, so the newest cached contents end up in the buffer. For a read of sectors 10 to
  // 13 and a cached write of 12 to 15, the overlap is 12 and 13, copied two sectors into `data`.
  for (const CachedWrite& w : write_cache) {
    if (w.medium != &medium) continue;
    const uint64_t at = w.first * bios_sector_size;
    uint64_t from = std::max(offset, at);
    uint64_t to = std::min(offset + length, at + w.bytes.size());
    if (from < to) std::memcpy(data + (from - offset), w.bytes.data() + (from - at), to - from);
  }
}

// The returned pointer leads into the fault list, so it holds only until that list is changed.
const FaultRule* take_fault(int function, uint8_t drive, unsigned cylinder, unsigned head,
                            unsigned sector, unsigned count) {
  for (ActiveFault& f : faults) {
    if (f.left == 0) continue;
    const FaultRule& r = f.rule;
    bool sync = function == fault_sync;
    // A sync rule fits a sync whatever its other fields say, and nothing else; the wildcard
    // function -1 does not cover syncs.
    if (sync ? r.function == fault_sync
             : r.function != fault_sync && matches(r.function, static_cast<unsigned>(function)) &&
                   matches(r.drive, drive) && matches(r.cylinder, cylinder) &&
                   matches(r.head, head) && matches(r.sector, sector) && matches(r.count, count)) {
      if (f.left > 0) --f.left;
      return &r;
    }
  }
  return nullptr;
}

// True means that the caller still has to do the write; false means that it was dealt with here
// and `status` holds the result.
bool simulate_write(Drive& d, const uint8_t* data, uint32_t count, uint64_t first, uint8_t& status) {
  ++writes_seen;
  // The count was raised just before, so an `at` of 1 means the first write after set_crash().
  // Equality makes an error rule strike once; later writes go through.
  if (crash.kind != CrashRule::Kind::none && !crash.on_sync && writes_seen == crash.at) {
    switch (crash.kind) {
      case CrashRule::Kind::kill: crash_now();
      case CrashRule::Kind::power: lose_power();
      case CrashRule::Kind::torn:
        // With 8 sectors to write and crash.sectors at 3, the first 3 are written. They are synced
        // before the crash so that the torn state is really on the medium.
        if (const auto part = std::min<uint32_t>(count, static_cast<uint32_t>(crash.sectors)))
          (void)medium_write(d.medium, first, part, data);
        (void)medium_sync(d.medium);
        crash_now();
      case CrashRule::Kind::error:
        status = host_error_status(crash.host_errno, d);
        return false;
      case CrashRule::Kind::none: break;
    }
  }
  if (caching()) {
    // The bytes are copied, since the caller may reuse its buffer before the next sync. The write
    // is reported as done, as a caching drive would.
    write_cache.push_back(
        {&d.medium, first, std::vector<uint8_t>(data, data + size_t{count} * bios_sector_size)});
    status = bios_status_ok;
    return false;
  }
  return true;
}

bool simulate_sync() {
  ++syncs_seen;
  // Checked before the flush, so a power loss at this sync still finds the writes it was meant to
  // save in the cache.
  if (crash.kind != CrashRule::Kind::none && crash.on_sync && syncs_seen == crash.at) {
    if (crash.kind == CrashRule::Kind::kill) crash_now();
    if (crash.kind == CrashRule::Kind::power) lose_power();
    if (crash.kind == CrashRule::Kind::error) {
      keep_host_error("the writes to the image could not be made durable", crash.host_errno);
      return false;
    }
  }
  return flush_cache();
}

void record(Route route, const DiskRegisters& in, uint8_t status) {
  if (!recording.load(std::memory_order_acquire)) return;
  // The caller must not hold service_lock already: a std::mutex cannot be taken twice by one
  // thread.
  std::lock_guard<std::mutex> hold(service_lock);
  RequestRecord r{route, in.ah, in.dl, in.dh, in.ch, in.cl, in.al, status};
  if (tracing) trace_records.push_back(r);
  if (trace_fd >= 0) {
    // The top two bits of CL are bits 8 and 9 of the cylinder, the low six the sector. CH 2C and
    // CL 41 give 0x2C + 0x100 = cylinder 300, sector 1.
    unsigned cylinder = static_cast<unsigned>(r.ch) | (static_cast<unsigned>(r.cl) & 0xC0u) << 2;
    char line[160];
    int n = std::snprintf(line, sizeof line,
                          "route=%s function=%02X drive=%02X head=%u cyl=%u sector=%u count=%u "
                          "ch=%02X cl=%02X status=%02X\n",
                          route_name(route), r.function, r.drive, r.head, cylinder, r.cl & 63u,
                          r.count, r.ch, r.cl, r.status);
    if (n > 0) {
      // One write per line, so the file is whole up to the last request even
      // when the run is killed.
      ssize_t ignored = write(trace_fd, line, static_cast<size_t>(n));
      (void)ignored;
    }
  }
}

void add_fault(const FaultRule& rule) {
  std::lock_guard<std::mutex> hold(service_lock);
  faults.push_back({rule, rule.times});
}

void clear_faults() {
  {
    std::lock_guard<std::mutex> hold(service_lock);
    faults.clear();
  }
  clear_host_error();
}

// Reads an operation followed by name=value items: "write,drive=0x80,times=2" fails the first two
// writes to drive 128. `rule` is set only when the whole text is good; an empty item, as after a
// trailing comma, is refused.
bool parse_fault(const std::string& text, FaultRule& rule) {
  FaultRule parsed;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (first) {
      if (item == "read") parsed.function = 0x02;
      else if (item == "write") parsed.function = 0x03;
      else if (item == "sync") parsed.function = fault_sync;
      else if (item == "any") parsed.function = -1;
      else return false;
      first = false;
    } else {
      size_t equals = item.find('=');
      if (equals == std::string::npos) return false;
      std::string name = item.substr(0, equals);
      std::string value = item.substr(equals + 1);
      int number = 0;
      if (name == "drive") {
        if (!parse_number(value, false, 0, 255, number)) return false;
        parsed.drive = number;
      } else if (name == "cyl" || name == "cylinder") {
        // Ten bits of cylinder, and six of sector below, are what the CH and CL registers can
        // carry.
        if (!parse_number(value, false, 0, 1023, number)) return false;
        parsed.cylinder = number;
      } else if (name == "head") {
        if (!parse_number(value, false, 0, 255, number)) return false;
        parsed.head = number;
      } else if (name == "sector") {
        if (!parse_number(value, false, 0, 63, number)) return false;
        parsed.sector = number;
      } else if (name == "count") {
        if (!parse_number(value, false, 0, 255, number)) return false;
        parsed.count = number;
      } else if (name == "status") {
        if (!parse_number(value, true, 1, 255, number)) return false;
        parsed.status = static_cast<uint8_t>(number);
      } else if (name == "errno") {
        static constexpr std::array<std::pair<const char*, int>, 6> names = {{
            {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG},
            {"EROFS", EROFS}, {"ENXIO", ENXIO}, {"EIO", EIO}}};
        parsed.host_errno = 0;
        for (const auto& [errno_name, errno_value] : names)
          if (value == errno_name) parsed.host_errno = errno_value;
        if (parsed.host_errno == 0) return false;
        // Items apply in order, so a status= after errno=EIO replaces this one, while a status=
        // before it is lost.
        if (parsed.host_errno == EIO) parsed.status = bios_status_media_error;
      } else if (name == "times") {
        // -1 (or any negative number): always.
        if (!parse_number(value, false, -1000000, 1000000, number) || number == 0) return false;
        parsed.times = number < 0 ? -1 : number;
      } else {
        return false;
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  rule = parsed;
  return true;
}

void set_crash(const CrashRule& rule) {
  // A crash at a write of the journal ends the process in the state files,
  // which know no screen: the screen's buffer is written out first there too.
  set_crash_hook(console_flush);
  set_journal_crash(rule);
  // A journal rule is left to the journal code, and the disk writes and syncs here then run under
  // a default rule.
  crash = rule.journal ? CrashRule{} : rule;
  writes_seen = syncs_seen = 0;
  // Writes still cached from an earlier power rule are dropped, not written out.
  write_cache.clear();
}

void start_trace() {
  trace_records.clear();
  tracing = true;
  // Set last, so a request that sees the flag also sees the tracing state prepared above.
  recording.store(true, std::memory_order_release);
}

std::vector<RequestRecord> stop_trace() {
  recording.store(false, std::memory_order_release);
  tracing = false;
  if (trace_fd >= 0) {
    close(trace_fd);
    trace_fd = -1;
  }
  std::vector<RequestRecord> records;
  // Swapping hands the records over without a copy and leaves the kept list empty.
  records.swap(trace_records);
  return records;
}

bool trace_to_file(const std::string& path, std::string& error) {
  // Only a file of the user's own is appended to, never one a link leads to.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW yields when the last part of the path is a symbolic link.
    error = errno == ELOOP ? "the trace file " + path + " is a symbolic link; name the file itself"
                           : "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  std::string problem;
  // Examines the open descriptor, not the path, so the file checked is the very one written to.
  // `problem` stays empty when fstat() itself fails.
  if (fstat(fd, &st) != 0 || !owned_and_writable_only_by_user(st, problem)) {
    error = "the trace file " + path + " " + (problem.empty() ? "cannot be examined" : problem) +
            "; it is not used";
    close(fd);
    return false;
  }
  // An earlier trace file is given up only now, so a failed call leaves it in use.
  if (trace_fd >= 0) close(trace_fd);
  trace_fd = fd;
  recording.store(true, std::memory_order_release);
  return true;
}
