#include "platform/bios.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/file_io.h"
#include "base/number.h"
#include "host/disk_lock.h"
#include "host/own_file.h"
#include "platform/console.h"

namespace {

struct Drive {
  bool attached = false;
  int fd = -1;
  bool read_only = false;
  uint64_t size = 0;  // bytes of the medium, fixed at attach time
  DriveGeometry geometry;
  bool geometry_doubtful = false;  // a guess the partition table does not bear out
  dev_t device = 0;
  ino_t inode = 0;
  bool block_device = false;
  std::string image_name;
  DiskLock lock;  // one writer at a time, QEMU's lock
  // Written bytes whose write-back has not been started (hint_write_back).
  uint64_t unhinted_start = 0, unhinted_end = 0;
};

// A, B, the first and the second hard disk.
std::array<Drive, 4> drives;

struct ActiveFault {
  FaultRule rule;
  int left;  // negative: always
};
std::vector<ActiveFault> faults;

// One thread may read while another writes and syncs (the pass does): the
// service's own records (faults, counters, the simulated cache, the trace,
// the host error) are kept under this lock, and a transfer runs outside it
// unless the simulated cache must see it whole.
std::mutex service_lock;

// The first host error since the last clear (see host_error_pending).
std::atomic<int> host_error_kept{0};
const char* host_error_what = "";

CrashRule crash;
// The resident driver on interrupt 13h, if any (hook_int13): set before the
// pass's threads start, read by each request.
std::atomic<Int13Hook> int13_hook{nullptr};
long writes_seen = 0;
long syncs_seen = 0;
// The volatile write cache of the power-loss simulation: writes not yet
// synced, in order.
struct CachedWrite {
  int fd;
  uint64_t offset;
  std::vector<uint8_t> bytes;
};
std::vector<CachedWrite> write_cache;

bool tracing = false;
std::vector<RequestRecord> trace_records;
int trace_fd = -1;

int drive_slot(uint8_t drive) {
  switch (drive) {
    case 0x00: return 0;
    case 0x01: return 1;
    case 0x80: return 2;
    case 0x81: return 3;
    default: return -1;
  }
}

Drive* find_drive(uint8_t drive) {
  int slot = drive_slot(drive);
  if (slot < 0 || !drives[static_cast<size_t>(slot)].attached) return nullptr;
  return &drives[static_cast<size_t>(slot)];
}

bool is_floppy(uint8_t drive) { return drive < 0x80; }

void close_drive(Drive& d) {
  if (d.fd >= 0) close(d.fd);
  d = Drive{};  // also drops the lock
}

bool caching() { return crash.kind == CrashRule::Kind::power; }

// Reads see what the cache holds, as a real cache serves them.
void overlay_cache(int fd, uint8_t* data, size_t length, uint64_t offset) {
  for (const CachedWrite& w : write_cache) {
    if (w.fd != fd) continue;
    uint64_t from = std::max(offset, w.offset);
    uint64_t to = std::min(offset + length, w.offset + w.bytes.size());
    if (from < to)
      std::memcpy(data + (from - offset), w.bytes.data() + (from - w.offset), to - from);
  }
}

bool flush_cache() {
  bool ok = true;
  int error = 0;
  for (const CachedWrite& w : write_cache)
    ok = write_fully(w.fd, w.bytes.data(), w.bytes.size(), w.offset, error) && ok;
  write_cache.clear();
  return ok;
}

[[noreturn]] void crash_now() {
  console_flush();  // the screen shows what it showed before the crash
  std::fflush(stdout);
  raise(SIGKILL);
  _exit(137);
}

// The power fails: unsynced writes are lost, all of them or a random part
// of their sectors.
[[noreturn]] void lose_power() {
  if (crash.keep_random) {
    uint64_t state = crash.seed * 0x9E3779B97F4A7C15ull + 1;
    for (const CachedWrite& w : write_cache) {
      for (size_t at = 0; at < w.bytes.size(); at += bios_sector_size) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        if ((state >> 33) & 1) {
          int error = 0;
          write_fully(w.fd, w.bytes.data() + at, bios_sector_size, w.offset + at, error);
        }
      }
    }
  }
  crash_now();
}

bool work_out_geometry(uint8_t drive, int fd, uint64_t size, const std::string& path,
                       DriveGeometry& geometry, bool& doubtful, std::string& error) {
  if (is_floppy(drive)) {
    if (standard_floppy_geometry(size, geometry)) return true;
    error = path + ": " + std::to_string(size) +
            " bytes is not the size of a standard floppy (160 KiB to 2.88 MiB); give its "
            "geometry with -drive if=floppy,index=N,file=FILE,cyls=C,heads=H,secs=S";
    return false;
  }
  std::array<uint8_t, 512> mbr{};
  int read_error = 0;
  if (!read_fully(fd, mbr.data(), mbr.size(), 0, read_error)) mbr.fill(0);
  uint64_t total = size / bios_sector_size;
  // A guess from the table is doubtful when the table's own fields do not
  // agree with it (partitions that do not end on a cylinder, as today's
  // partitioners make them).
  if (guess_geometry_from_table(mbr, total, geometry)) {
    doubtful = !table_agrees_with(mbr, geometry);
    return true;
  }
  if (guess_hard_disk_geometry(mbr, total, geometry)) return true;
  error = path + ": " + std::to_string(size) +
          " bytes is too small for a hard disk of 16 heads and 63 sectors; give its "
          "geometry with -hdachs C,H,S or -drive ...,cyls=C,heads=H,secs=S";
  return false;
}

// ---- the service ----

const char* route_name(Route route) {
  switch (route) {
    case Route::interrupt_bios: return "int13";
    case Route::interrupt_kestor: return "int13-kestor";
    case Route::direct: return "direct";
  }
  return "?";
}

void record(Route route, const DiskRegisters& in, uint8_t status) {
  std::lock_guard<std::mutex> hold(service_lock);
  RequestRecord r{route, in.ah, in.dl, in.dh, in.ch, in.cl, in.al, status};
  if (tracing) trace_records.push_back(r);
  if (trace_fd >= 0) {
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

bool matches(int field, unsigned value) { return field < 0 || static_cast<unsigned>(field) == value; }

// The first fault rule that matches and has times left, or null.
const FaultRule* take_fault(int function, uint8_t drive, unsigned cylinder, unsigned head,
                            unsigned sector, unsigned count) {
  for (ActiveFault& f : faults) {
    if (f.left == 0) continue;
    const FaultRule& r = f.rule;
    bool sync = function == fault_sync;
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

bool device_gone(int error) {
  return error == ENXIO || error == ENODEV || error == ENOMEDIUM || error == ESHUTDOWN;
}

// Errors that no retry or single-sector fallback can mend.
bool host_side(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS ||
         device_gone(error);
}

void keep_host_error(const char* what, int error) {
  if (host_error_kept.load() != 0) return;
  host_error_what = what;
  host_error_kept.store(error);
}

uint8_t host_error_status(int error, const Drive& d) {
  if (host_side(error)) {
    const char* what = "the device went away";
    if (!device_gone(error)) {
      if (error == EROFS) what = "the image could not be written";
      else what = d.block_device ? "the device could not be written" : "the image file could not grow";
    }
    keep_host_error(what, error);
    return error == EROFS ? bios_status_write_protected : bios_status_controller;
  }
  if (error == 0) return bios_status_sector_not_found;  // the medium ended early
  if (error == EIO) return bios_status_media_error;
  if (error == EACCES || error == EPERM) return bios_status_write_protected;
  return bios_status_controller;
}

// Starts the write-back of what was written once a few MiB of it are in
// one run, so that the sync at the end of a zone finds little left to do
// and the writes meet no stall on the way (a hint: its failure changes
// nothing). Only the thread that writes calls it.
void hint_write_back(Drive& d, uint64_t offset, size_t bytes) {
  constexpr uint64_t hint_bytes = uint64_t{4} << 20;
  if (offset != d.unhinted_end) d.unhinted_start = offset;
  d.unhinted_end = offset + bytes;
  if (d.unhinted_end - d.unhinted_start < hint_bytes) return;
  sync_file_range(d.fd, static_cast<off_t>(d.unhinted_start),
                  static_cast<off_t>(d.unhinted_end - d.unhinted_start), SYNC_FILE_RANGE_WRITE);
  d.unhinted_start = d.unhinted_end;
}

uint8_t read_write(DiskRegisters& regs) {
  std::unique_lock<std::mutex> hold(service_lock);
  uint8_t function = regs.ah;
  unsigned count = regs.al;
  unsigned sector = regs.cl & 63u;
  unsigned cylinder = static_cast<unsigned>(regs.ch) | (static_cast<unsigned>(regs.cl) & 0xC0u) << 2;
  unsigned head = regs.dh;

  const FaultRule* fault = take_fault(function, regs.dl, cylinder, head, sector, count);
  Drive* d = find_drive(regs.dl);
  if (fault != nullptr) {
    if (fault->host_errno == 0 || d == nullptr) return fault->status;
    return host_error_status(fault->host_errno, *d);
  }
  if (d == nullptr) return bios_status_not_ready;
  size_t bytes = size_t{count} * bios_sector_size;
  if (count == 0 || regs.es_bx.size() < bytes) return bios_status_bad_command;
  // The whole request is checked before any transfer: a failed request
  // moves nothing and never reaches another track or grows the file.
  const DriveGeometry& g = d->geometry;
  if (sector < 1 || sector + count - 1 > g.sectors_per_track || head >= g.heads ||
      cylinder >= g.cylinders)
    return bios_status_sector_not_found;
  uint64_t lba = (uint64_t{cylinder} * g.heads + head) * g.sectors_per_track + (sector - 1);
  uint64_t offset = lba * bios_sector_size;
  if (offset + bytes > d->size) return bios_status_sector_not_found;

  int error = 0;
  if (function == 0x02) {
    if (!caching()) hold.unlock();
    bool read = read_fully(d->fd, regs.es_bx.data(), bytes, offset, error);
    if (!hold.owns_lock()) hold.lock();
    if (!read) return host_error_status(error, *d);
    if (!write_cache.empty()) overlay_cache(d->fd, regs.es_bx.data(), bytes, offset);
  } else {
    if (d->read_only) return bios_status_write_protected;
    ++writes_seen;
    if (crash.kind != CrashRule::Kind::none && !crash.on_sync && writes_seen == crash.at) {
      switch (crash.kind) {
        case CrashRule::Kind::kill: crash_now();
        case CrashRule::Kind::power: lose_power();
        case CrashRule::Kind::torn:
          write_fully(d->fd, regs.es_bx.data(),
                      std::min<size_t>(bytes, size_t(crash.sectors) * bios_sector_size), offset,
                      error);
          fsync(d->fd);
          crash_now();
        case CrashRule::Kind::error:
          return host_error_status(crash.host_errno, *d);
        case CrashRule::Kind::none: break;
      }
    }
    if (caching()) {
      write_cache.push_back({d->fd, offset, std::vector<uint8_t>(regs.es_bx.begin(),
                                                                 regs.es_bx.begin() + static_cast<long>(bytes))});
      return bios_status_ok;
    }
    hold.unlock();
    bool written = write_fully(d->fd, regs.es_bx.data(), bytes, offset, error);
    if (!written) {
      hold.lock();
      return host_error_status(error, *d);
    }
    hint_write_back(*d, offset, bytes);
  }
  return bios_status_ok;
}

void drive_parameters(DiskRegisters& regs) {
  uint8_t kind_count = 0;
  for (uint8_t number : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x80}, uint8_t{0x81}})
    if (is_floppy(number) == is_floppy(regs.dl) && find_drive(number) != nullptr) ++kind_count;
  const Drive* d = find_drive(regs.dl);
  regs.al = 0;
  regs.bx = 0;
  if (d == nullptr) {
    regs.ah = bios_status_bad_command;
    regs.ch = regs.cl = regs.dh = 0;
    regs.dl = kind_count;
    return;
  }
  const DriveGeometry& g = d->geometry;
  // The BIOS form addresses at most 1024 cylinders.
  unsigned last_cylinder = (g.cylinders > 1024 ? 1024u : g.cylinders) - 1u;
  regs.ah = bios_status_ok;
  regs.ch = static_cast<uint8_t>(last_cylinder);
  regs.cl = static_cast<uint8_t>((g.sectors_per_track & 63u) | (last_cylinder >> 8 & 3u) << 6);
  regs.dh = static_cast<uint8_t>(g.heads - 1u);
  regs.dl = kind_count;
}

// The BIOS disk service routine.
void bios_service(DiskRegisters& regs) {
  switch (regs.ah) {
    case 0x02:
    case 0x03: {
      uint8_t status = read_write(regs);
      regs.al = status == 0 ? regs.al : 0;
      regs.ah = status;
      break;
    }
    case 0x08:
      drive_parameters(regs);
      break;
    default:
      regs.ah = bios_status_bad_command;
      regs.al = 0;
      break;
  }
  regs.carry = regs.ah != 0;
}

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
  if (!parse_number_text(digits, LONG_MAX, magnitude, base)) return false;
  const long value = negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
  if (value < min || value > max) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

void hook_int13(Int13Hook hook) { int13_hook.store(hook); }

void int13(DiskRegisters& regs) {
  DiskRegisters in = regs;
  Route route = Route::interrupt_bios;
  if (const Int13Hook hook = int13_hook.load(); hook != nullptr) {
    route = Route::interrupt_kestor;
    if (!hook(regs)) bios_service(regs);
  } else {
    bios_service(regs);
  }
  record(route, in, regs.ah);
}

void far_call_int13(uint16_t segment, uint16_t offset, DiskRegisters& regs) {
  DiskRegisters in = regs;
  if (segment == bios_service_segment && offset == bios_service_offset) {
    bios_service(regs);
  } else {
    regs.ah = bios_status_bad_command;
    regs.al = 0;
    regs.carry = true;
  }
  record(Route::direct, in, regs.ah);
}

bool attach_drive(uint8_t drive, const std::string& path, bool read_only, DriveGeometry geometry,
                  std::string& error, bool* in_use) {
  if (in_use) *in_use = false;
  int slot = drive_slot(drive);
  if (slot < 0) {
    error = "drive " + std::to_string(drive) + " does not exist on this machine";
    return false;
  }
  int fd = -1;
  if (!read_only) {
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A file or device that can only be read is a write-protected medium.
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) read_only = true;
  }
  if (fd < 0 && read_only) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    error = path + " is neither an image file nor a block device";
    close(fd);
    return false;
  }
  for (size_t i = 0; i < drives.size(); ++i) {
    const Drive& other = drives[i];
    if (other.attached && i != static_cast<size_t>(slot) && other.device == st.st_dev &&
        other.inode == st.st_ino) {
      error = path + " is attached to two drives";
      close(fd);
      return false;
    }
  }
  // The same disk attached again to its drive: its lock would meet the
  // drive's own.
  Drive& current = drives[static_cast<size_t>(slot)];
  if (current.attached && current.device == st.st_dev && current.inode == st.st_ino)
    close_drive(current);
  DiskLock lock;
  if (DiskLockResult r =
          lock_disk(path, path, read_only ? DiskUse::read : DiskUse::write, lock, error, &st);
      r != DiskLockResult::locked) {
    if (in_use) *in_use = r == DiskLockResult::in_use;
    close(fd);
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &size) != 0) {
    error = "cannot tell the size of " + path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  bool doubtful = false;
  if (geometry.cylinders == 0 || geometry.heads == 0 || geometry.sectors_per_track == 0) {
    if (!work_out_geometry(drive, fd, size, path, geometry, doubtful, error)) {
      close(fd);
      return false;
    }
  } else if (geometry.heads > 256 || geometry.sectors_per_track > 63) {
    error = path + ": a BIOS drive has at most 256 heads and 63 sectors per track";
    close(fd);
    return false;
  }
  Drive& d = drives[static_cast<size_t>(slot)];
  close_drive(d);
  d.attached = true;
  d.fd = fd;
  d.read_only = read_only;
  d.size = size;
  d.geometry = geometry;
  d.geometry_doubtful = doubtful;
  d.device = st.st_dev;
  d.inode = st.st_ino;
  d.block_device = S_ISBLK(st.st_mode);
  d.lock = std::move(lock);
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    d.image_name = resolved;
    std::free(resolved);
  } else {
    d.image_name = path;
  }
  return true;
}

void detach_all_drives() {
  for (Drive& d : drives) close_drive(d);
}

DriveGeometry drive_geometry(uint8_t drive) {
  const Drive* d = find_drive(drive);
  return d != nullptr ? d->geometry : DriveGeometry{};
}

bool drive_geometry_doubtful(uint8_t drive) {
  const Drive* d = find_drive(drive);
  return d != nullptr && d->geometry_doubtful;
}

std::string drive_image_name(uint8_t drive) {
  const Drive* d = find_drive(drive);
  return d != nullptr ? d->image_name : std::string();
}

bool drive_read_only(uint8_t drive) {
  const Drive* d = find_drive(drive);
  return d != nullptr && d->read_only;
}

bool sync_drives() {
  std::unique_lock<std::mutex> hold(service_lock);
  ++syncs_seen;
  if (crash.kind != CrashRule::Kind::none && crash.on_sync && syncs_seen == crash.at) {
    if (crash.kind == CrashRule::Kind::kill) crash_now();
    if (crash.kind == CrashRule::Kind::power) lose_power();
    if (crash.kind == CrashRule::Kind::error) {
      keep_host_error("the writes to the image could not be made durable", crash.host_errno);
      return false;
    }
  }
  bool all = flush_cache();
  for (const Drive& d : drives) {
    if (!d.attached || d.read_only) continue;
    int error = 0;
    if (const FaultRule* fault = take_fault(fault_sync, 0, 0, 0, 0, 0)) {
      error = fault->host_errno != 0 ? fault->host_errno : EIO;
    } else {
      // Reads go on meanwhile. The data is what must last: the size of an
      // image never changes.
      hold.unlock();
      if (fdatasync(d.fd) != 0) error = errno;
      hold.lock();
    }
    if (error != 0) {
      keep_host_error("the writes to the image could not be made durable", error);
      all = false;
    }
  }
  return all;
}

bool host_error_pending() { return host_error_kept.load() != 0; }

std::string host_error_text() {
  std::lock_guard<std::mutex> hold(service_lock);
  if (host_error_kept == 0) return {};
  return std::string(host_error_what) + ": " + std::strerror(host_error_kept);
}

void clear_host_error() {
  std::lock_guard<std::mutex> hold(service_lock);
  host_error_kept = 0;
  host_error_what = "";
}

void note_host_error(const char* what, int error) {
  std::lock_guard<std::mutex> hold(service_lock);
  keep_host_error(what, error);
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

bool parse_crash(const std::string& text, CrashRule& rule) {
  CrashRule parsed;
  std::vector<std::string> items;
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const std::string& kind = items[0];
  if (kind == "kill") parsed.kind = CrashRule::Kind::kill;
  else if (kind == "power") parsed.kind = CrashRule::Kind::power;
  else if (kind == "torn") parsed.kind = CrashRule::Kind::torn;
  else if (kind == "error") parsed.kind = CrashRule::Kind::error;
  else return false;
  for (size_t i = 1; i < items.size(); ++i) {
    size_t equals = items[i].find('=');
    if (equals == std::string::npos) return false;
    std::string name = items[i].substr(0, equals);
    std::string value = items[i].substr(equals + 1);
    int number = 0;
    if (name == "write" || name == "sync") {
      if (!parse_number(value, false, 1, 100000000, number)) return false;
      parsed.on_sync = name == "sync";
      parsed.at = number;
    } else if (name == "keep") {
      if (value != "none" && value != "random") return false;
      parsed.keep_random = value == "random";
    } else if (name == "seed") {
      if (!parse_number(value, false, 0, 1000000000, number)) return false;
      parsed.seed = static_cast<unsigned>(number);
    } else if (name == "sectors") {
      if (!parse_number(value, false, 0, 255, number)) return false;
      parsed.sectors = number;
    } else if (name == "errno") {
      if (value == "EIO") parsed.host_errno = EIO;
      else if (value == "ENOSPC") parsed.host_errno = ENOSPC;
      else return false;
    } else {
      return false;
    }
  }
  if (parsed.at == 0 || (parsed.kind == CrashRule::Kind::torn && parsed.on_sync) ||
      (parsed.kind == CrashRule::Kind::error && parsed.host_errno == 0))
    return false;
  rule = parsed;
  return true;
}

void set_crash(const CrashRule& rule) {
  crash = rule;
  writes_seen = syncs_seen = 0;
  write_cache.clear();
}

void start_trace() {
  trace_records.clear();
  tracing = true;
}

std::vector<RequestRecord> stop_trace() {
  tracing = false;
  if (trace_fd >= 0) {
    close(trace_fd);
    trace_fd = -1;
  }
  std::vector<RequestRecord> records;
  records.swap(trace_records);
  return records;
}

bool trace_to_file(const std::string& path, std::string& error) {
  // Only a file of the user's own is appended to, never one a link leads to.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno == ELOOP ? "the trace file " + path + " is a symbolic link; name the file itself"
                           : "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0 || !owned_and_writable_only_by_user(st, problem)) {
    error = "the trace file " + path + " " + (problem.empty() ? "cannot be examined" : problem) +
            "; it is not used";
    close(fd);
    return false;
  }
  if (trace_fd >= 0) close(trace_fd);
  trace_fd = fd;
  return true;
}
