// Inside the emulated PC's disk service: the drive table and the records
// the service keeps, shared by its parts (bios.cc: the register service;
// drives.cc: attaching drives; simulation.cc: the faults, crashes and
// trace of the tests). Not for use outside platform/.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/medium.h"
#include "host/disk_lock.h"
#include "nbd/nbd_medium.h"
#include "platform/bios.h"

struct Drive {
  bool attached = false;
  int fd = -1;  // an image file or block device (else -1)
  std::unique_ptr<NbdMedium> nbd;  // an NBD export
  // Every transfer goes through it: over `fd`, or the export's.
  Medium medium;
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
extern std::array<Drive, 4> drives;

// One thread may read while another writes and syncs (the pass does): the
// service's own records (faults, counters, the simulated cache, the trace,
// the host error) are kept under this lock, and a transfer runs outside it
// unless the simulated cache must see it whole.
extern std::mutex service_lock;

int drive_slot(uint8_t drive);
Drive* find_drive(uint8_t drive);
inline bool is_floppy(uint8_t drive) { return drive < 0x80; }
void close_drive(Drive& d);

// ---- the host error record (service_lock held) ----
void keep_host_error(const char* what, int error);
// The status of a request that met `error`, recording a host error.
uint8_t host_error_status(int error, const Drive& d);

// ---- the tests' simulations (simulation.cc; service_lock held) ----
// The first fault rule that matches and has times left, or null.
const FaultRule* take_fault(int function, uint8_t drive, unsigned cylinder, unsigned head,
                            unsigned sector, unsigned count);
// A volatile write cache is simulated (a power-failure rule).
bool caching();
// Fault rules are set (they match BIOS requests one by one).
bool faults_set();
// Reads see what the cache holds, as a real cache serves them.
void overlay_cache(const Medium& medium, uint8_t* data, uint32_t count, uint64_t first);
// The crash rule's say on a write that is about to reach drive `d`: false
// when the write is done with (`status` tells: held in the cache, or a
// simulated error); a kill, a power failure or a torn write ends the
// process here.
bool simulate_write(Drive& d, const uint8_t* data, uint32_t count, uint64_t first, uint8_t& status);
// The crash rule's say on sync_drives(), then the cache written out:
// false when the sync fails (recorded as a host error).
bool simulate_sync();
void record(Route route, const DiskRegisters& in, uint8_t status);
