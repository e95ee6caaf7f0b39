/*
 * Fills the four slots of the drive table with image files, block devices or NBD exports, and
 * answers questions about what is attached. attach_drive opens, checks, locks and measures a disk
 * in local variables and writes the slot last, so most failures leave the drive that was there in
 * place. Transfers then go through the slot's Medium, which for a file or device points back at
 * the slot itself. The queries look the drive up by its BIOS number and give a neutral answer when
 * nothing is attached.
 */
#include "platform/drive_table.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/file_io.h"
#include "disk/geometry.h"

std::array<Drive, 4> drives;

// Maps a BIOS drive number to its index in `drives`, or to -1, which must be tested before it is
// used as an index.
int drive_slot(uint8_t drive) {
  switch (drive) {
    case 0x00: return 0;
    case 0x01: return 1;
    case 0x80: return 2;
    case 0x81: return 3;
    default: return -1;
  }
}

// Null stands both for a number without a slot and for an empty slot, so callers need one test
// only.
Drive* find_drive(uint8_t drive) {
  int slot = drive_slot(drive);
  if (slot < 0 || !drives[static_cast<size_t>(slot)].attached) return nullptr;
  return &drives[static_cast<size_t>(slot)];
}

// The descriptor is a plain int that the reset would merely forget, so it is closed first. The
// reset puts it back to -1, which makes a second call harmless.
void close_drive(Drive& d) {
  if (d.fd >= 0) close(d.fd);
  d = Drive{};  // also drops the lock and the export's connection
}

namespace {

// An image file or block device as the drive's medium. A read that meets
// the end of the file (one that shrank) is outside the medium: ERANGE.
int fd_read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
  int error = 0;
  // The count is widened before the multiplication, so a large request does not wrap in 32 bits.
  if (read_fully(static_cast<Drive*>(context)->fd, buffer, size_t{count} * bios_sector_size,
                 first * bios_sector_size, error))
    return 0;
  return error == 0 ? ERANGE : error;
}

int fd_write(void* context, uint64_t first, uint32_t count, const uint8_t* buffer) {
  int error = 0;
  if (write_fully(static_cast<Drive*>(context)->fd, buffer, size_t{count} * bios_sector_size,
                  first * bios_sector_size, error))
    return 0;
  return error;
}

// The data is what must last: the size of an image never changes.
int fd_sync(void* context) { return fdatasync(static_cast<Drive*>(context)->fd) == 0 ? 0 : errno; }

// An NBD export: no lock (the server keeps its own), a name of its own.
bool attach_export(uint8_t drive, int slot, const std::string& uri, bool read_only,
                   DriveGeometry geometry, std::string& error);

// A floppy must match a standard size exactly. A hard disk is judged by its partition table first
// and by its size after that. `doubtful` is written only when the table gave the guess, so callers
// start it at false.
bool work_out_geometry(uint8_t drive, const Medium& medium, uint64_t size, const std::string& path,
                       DriveGeometry& geometry, bool& doubtful, std::string& error) {
  if (is_floppy(drive)) {
    if (standard_floppy_geometry(size, geometry)) return true;
    error = path + ": " + std::to_string(size) +
            " bytes is not the size of a standard floppy (160 KiB to 2.88 MiB); give its "
            "geometry with -drive if=floppy,index=N,file=FILE,cyls=C,heads=H,secs=S";
    return false;
  }
  std::array<uint8_t, 512> mbr{};
  // A first sector that cannot be read counts as an empty table, and the buffer is cleared of
  // anything a failed read left. The attach can still go on by size.
  if (medium_read(medium, 0, 1, mbr.data()) != 0) mbr.fill(0);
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

}  // namespace

bool attach_drive(uint8_t drive, const std::string& path, bool read_only, DriveGeometry geometry,
                  std::string& error, bool* in_use) {
  // Cleared at the start so that only a lock held elsewhere sets it; the other failures, and the
  // whole export path, leave it false.
  if (in_use) *in_use = false;
  int slot = drive_slot(drive);
  if (slot < 0) {
    error = "drive " + std::to_string(drive) + " does not exist on this machine";
    return false;
  }
  if (is_nbd_uri(path)) return attach_export(drive, slot, path, read_only, geometry, error);
  int fd = -1;
  if (!read_only) {
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A file or device that can only be read is a write-protected medium.
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) read_only = true;
  }
  // Skipped when the first open failed for another reason, such as a missing file. errno is then
  // still that of the first open for the message below.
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
  // Device and inode are compared, not paths, so the same file under a link or another spelling is
  // caught. The drive's own slot is left out because attaching again is allowed.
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
  // From here on a failure leaves this drive detached, since its old state is already gone.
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
  // For a block device st_size does not give the capacity, so the kernel is asked instead.
  if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &size) != 0) {
    error = "cannot tell the size of " + path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  bool doubtful = false;
  // One zero field is enough to have the geometry worked out; the limits below apply only to a
  // geometry given in full.
  if (geometry.cylinders == 0 || geometry.heads == 0 || geometry.sectors_per_track == 0) {
    // fd_read expects a Drive as its context, so a temporary one lends it the descriptor while the
    // slot is still untouched. The descriptor stays this function's to close.
    Drive probe;
    probe.fd = fd;
    const Medium over_fd{fd_read, nullptr, nullptr, &probe, size / bios_sector_size};
    const bool known = work_out_geometry(drive, over_fd, size, path, geometry, doubtful, error);
    probe.fd = -1;
    if (!known) {
      close(fd);
      return false;
    }
  } else if (geometry.heads > 256 || geometry.sectors_per_track > 63) {
    error = path + ": a BIOS drive has at most 256 heads and 63 sectors per track";
    close(fd);
    return false;
  }
  Drive& d = drives[static_cast<size_t>(slot)];
  // Must come before the fields are set, as it resets them all.
  close_drive(d);
  d.attached = true;
  d.fd = fd;
  // The context is the slot's own address, which stays valid because the table is a fixed array. A
  // read-only drive gets no write function at all.
  d.medium = {fd_read, read_only ? nullptr : fd_write, fd_sync, &d, size / bios_sector_size};
  d.read_only = read_only;
  d.size = size;
  d.geometry = geometry;
  d.geometry_doubtful = doubtful;
  d.device = st.st_dev;
  d.inode = st.st_ino;
  d.block_device = S_ISBLK(st.st_mode);
  d.lock = std::move(lock);
  // realpath allocates the name with malloc, hence the free. If it fails, the path is kept as
  // given.
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    d.image_name = resolved;
    std::free(resolved);
  } else {
    d.image_name = path;
  }
  return true;
}

namespace {

bool attach_export(uint8_t drive, int slot, const std::string& uri, bool read_only,
                   DriveGeometry geometry, std::string& error) {
  // An export has no inode to compare, so the text of the URI identifies it.
  for (size_t i = 0; i < drives.size(); ++i)
    if (drives[i].attached && i != static_cast<size_t>(slot) && drives[i].image_name == uri) {
      error = uri + " is attached to two drives";
      return false;
    }
  auto nbd = std::make_unique<NbdMedium>();
  int failed = nbd_medium_open(uri, !read_only, *nbd, error);
  // An export that can only be read is a write-protected medium.
  if (failed == EROFS && !read_only) {
    read_only = true;
    failed = nbd_medium_open(uri, false, *nbd, error);
  }
  if (failed != 0) {
    // nbd_medium_open has left its reason in `error`, which is kept behind the prefix.
    error = "cannot open " + error;
    return false;
  }
  bool doubtful = false;
  if (geometry.cylinders == 0 || geometry.heads == 0 || geometry.sectors_per_track == 0) {
    if (!work_out_geometry(drive, nbd->medium, nbd->bytes, uri, geometry, doubtful, error))
      return false;
  } else if (geometry.heads > 256 || geometry.sectors_per_track > 63) {
    error = uri + ": a BIOS drive has at most 256 heads and 63 sectors per track";
    return false;
  }
  Drive& d = drives[static_cast<size_t>(slot)];
  close_drive(d);
  d.attached = true;
  d.read_only = read_only;
  d.size = nbd->bytes;
  d.geometry = geometry;
  d.geometry_doubtful = doubtful;
  d.block_device = true;  // words of a device, not of a file, for its errors
  d.image_name = uri;
  // Copied before the move below, which leaves `nbd` null. The NbdMedium itself stays at the same
  // heap address, now owned by the slot.
  d.medium = nbd->medium;
  d.nbd = std::move(nbd);
  return true;
}

}  // namespace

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

// An image file, a block device and an empty slot all get 1, so only exports have several writes
// under way.
uint32_t drive_writes_at_once(uint8_t drive) {
  const Drive* d = find_drive(drive);
  return d != nullptr && d->nbd ? nbd_writes_in_flight : 1;
}

uint32_t drive_tracks_a_write(uint8_t drive) {
  std::lock_guard<std::mutex> hold(service_lock);
  const Drive* d = find_drive(drive);
  // The lock is held because the fault rules are shared records. While rules are set the answer is
  // one track, so that each request can still be matched by itself.
  if (d == nullptr || !d->nbd || faults_set()) return 1;
  return nbd_tracks_a_write(*d->nbd, size_t{d->geometry.sectors_per_track} * bios_sector_size);
}


