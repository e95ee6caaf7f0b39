#include "platform/bios.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/file_io.h"
#include "host/host_errors.h"
#include "platform/drive_table.h"

std::mutex service_lock;

namespace {

// The first host error since the last clear (see host_error_pending).
std::atomic<int> host_error_kept{0};
const char* host_error_what = "";

// The resident driver on interrupt 13h, if any (hook_int13): set before the
// pass's threads start, read by each request.
std::atomic<Int13Hook> int13_hook{nullptr};

// Starts the write-back of what was written once a few MiB of it are in
// one run, so that the sync at the end of a zone finds little left to do
// and the writes meet no stall on the way (a hint: its failure changes
// nothing). A file or device is written by one thread at a time; an
// export, which several threads write at once, leaves here at once.
void hint_write_back(Drive& d, uint64_t offset, size_t bytes) {
  if (d.fd < 0) return;  // an export: the server writes back
  constexpr uint64_t hint_bytes = uint64_t{4} << 20;
  if (offset != d.unhinted_end) d.unhinted_start = offset;
  d.unhinted_end = offset + bytes;
  if (d.unhinted_end - d.unhinted_start < hint_bytes) return;
  sync_file_range(d.fd, static_cast<off_t>(d.unhinted_start),
                  static_cast<off_t>(d.unhinted_end - d.unhinted_start), SYNC_FILE_RANGE_WRITE);
  d.unhinted_start = d.unhinted_end;
}

// A write of `count` sectors from `lba` whose request is checked, with
// `hold` on the service lock: the crash rule's say, then the transfer
// outside the lock. The BIOS status.
uint8_t write_checked(std::unique_lock<std::mutex>& hold, Drive& d, uint64_t lba, uint32_t count,
                      const uint8_t* data) {
  if (d.read_only) return bios_status_write_protected;
  uint8_t status = bios_status_ok;
  if (!simulate_write(d, data, count, lba, status)) return status;
  hold.unlock();
  if (int error = medium_write(d.medium, lba, count, data)) {
    hold.lock();
    return host_error_status(error, d);
  }
  hint_write_back(d, lba * bios_sector_size, size_t{count} * bios_sector_size);
  return bios_status_ok;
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

  if (function == 0x02) {
    // The simulated cache must see a read whole; any other read runs
    // outside the lock, which it takes again only to record an error.
    const bool cached = caching();
    if (!cached) hold.unlock();
    int error = medium_read(d->medium, lba, count, regs.es_bx.data());
    if (error != 0) {
      if (!hold.owns_lock()) hold.lock();
      return host_error_status(error, *d);
    }
    if (cached) overlay_cache(d->medium, regs.es_bx.data(), count, lba);
    return bios_status_ok;
  }
  return write_checked(hold, *d, lba, count, regs.es_bx.data());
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

}  // namespace

void keep_host_error(const char* what, int error) {
  if (host_error_kept.load() != 0) return;
  host_error_what = what;
  host_error_kept.store(error);
}

uint8_t host_error_status(int error, const Drive& d) {
  if (host_side_error(error)) {
    keep_host_error(host_error_words(error, d.block_device), error);
    return error == EROFS ? bios_status_write_protected : bios_status_controller;
  }
  if (error == 0 || error == ERANGE) return bios_status_sector_not_found;  // the medium ended early
  if (error == EIO) return bios_status_media_error;
  if (error == EACCES || error == EPERM) return bios_status_write_protected;
  return bios_status_controller;
}

uint8_t write_tracks(uint8_t drive, unsigned cylinder, unsigned head, uint32_t count,
                     const uint8_t* data) {
  std::unique_lock<std::mutex> hold(service_lock);
  Drive* d = find_drive(drive);
  if (d == nullptr) return bios_status_not_ready;
  const DriveGeometry& g = d->geometry;
  if (count == 0 || head >= g.heads || cylinder >= g.cylinders)
    return bios_status_sector_not_found;
  const uint64_t lba = (uint64_t{cylinder} * g.heads + head) * g.sectors_per_track;
  if ((lba + count) * bios_sector_size > d->size) return bios_status_sector_not_found;
  return write_checked(hold, *d, lba, count, data);
}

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

bool sync_drives() {
  std::unique_lock<std::mutex> hold(service_lock);
  bool all = simulate_sync();
  for (const Drive& d : drives) {
    if (!d.attached || d.read_only) continue;
    int error = 0;
    if (const FaultRule* fault = take_fault(fault_sync, 0, 0, 0, 0, 0)) {
      error = fault->host_errno != 0 ? fault->host_errno : EIO;
    } else {
      // Reads go on meanwhile. The data is what must last: the size of an
      // image never changes.
      hold.unlock();
      error = medium_sync(d.medium);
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

