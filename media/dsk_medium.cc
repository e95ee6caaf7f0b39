/*
 * Opens floppy archives through libdsk as a read-only medium of 512-byte sectors, and writes a raw
 * image out in one of libdsk's formats. Opening stores the driver in the DskMedium, takes its
 * geometry from the archive and reads each sector once to record the bad ones. Later reads come in
 * through the Medium's callback, which gets the record back as its context and holds the record's
 * lock while it uses the driver. Both directions share geometry_of and number sectors cylinder by
 * cylinder, head by head.
 */
#include "media/dsk_medium.h"

#include <fcntl.h>
#include <libdsk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/file_io.h"
#include "base/secret_buffer.h"

namespace {

DSK_PDRIVER driver_of(const DskMedium& dsk) { return static_cast<DSK_PDRIVER>(dsk.driver); }

// The archive formats with a signature: each driver checks its own and
// refuses (DSK_ERR_NOTME) a file that lacks it.
constexpr std::array<const char*, 9> signed_formats = {"imd",      "tele", "copyqm", "dsk", "edsk",
                                                       "apridisk", "ldbs", "sap",    "qrst"};

// The geometry comes from the record's fields, not from the driver, so a record without a driver
// can describe a disk to be written.
DSK_GEOMETRY geometry_of(const DskMedium& dsk) {
  DSK_GEOMETRY g{};
  g.dg_sidedness = SIDES_ALT;
  g.dg_cylinders = dsk.cylinders;
  g.dg_heads = dsk.heads;
  g.dg_sectors = dsk.sectors_per_track;
  g.dg_secbase = dsk.first_sector_id;
  g.dg_secsize = medium_sector_size;
  return g;
}

// One sector by its number in raw order; the driver's status.
dsk_err_t read_one(const DskMedium& dsk, const DSK_GEOMETRY& g, uint64_t sector, uint8_t* buffer) {
  // With 2 heads of 18 sectors and ids from 1, sector 60 is on cylinder 60 / 36 = 1, head 24 / 18
  // = 1, and has the id 60 % 18 + 1 = 7. The heads and sectors must not be zero; dsk_medium_open
  // refuses such a geometry before it reads.
  const uint64_t per_cylinder = uint64_t{dsk.heads} * dsk.sectors_per_track;
  const auto cylinder = static_cast<dsk_pcyl_t>(sector / per_cylinder);
  const auto head = static_cast<dsk_phead_t>(sector % per_cylinder / dsk.sectors_per_track);
  const auto id = static_cast<dsk_psect_t>(sector % dsk.sectors_per_track + dsk.first_sector_id);
  return dsk_pread(driver_of(dsk), &g, buffer, cylinder, head, id);
}

int dsk_read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
  auto& dsk = *static_cast<DskMedium*>(context);
  const DSK_GEOMETRY g = geometry_of(dsk);
  // Held for the whole request, as the driver handle is shared by all reads of this record.
  std::lock_guard hold(dsk.reading);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* sector = buffer + size_t{i} * medium_sector_size;
    // Cleared first, so that a sector for which the driver delivers nothing reads as zeros and not
    // as what the caller's buffer held before.
    std::fill(sector, sector + medium_sector_size, uint8_t{0});
    // A sector marked bad reads as the archive holds it; the marks are
    // known from the open.
    read_one(dsk, g, first + i, sector);
  }
  // Reports success even when a sector failed; `unread` is where a caller learns which ones did.
  return 0;
}

// ImageDisk files begin "IMD "; libdsk's driver reads the whole of any
// file before it refuses one, which for a disk image takes seconds.
bool begins_as_imd(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as not ImageDisk; the other drivers still get their try.
  if (fd < 0) return false;
  uint8_t head[4] = {};
  int error = 0;
  const bool read = read_fully(fd, head, sizeof head, 0, error);
  close(fd);
  return read && std::memcmp(head, "IMD ", 4) == 0;
}

}  // namespace

DskMedium::~DskMedium() {
  if (driver) {
    // dsk_close takes the address of the handle, hence the typed local copy of the void pointer.
    DSK_PDRIVER d = driver_of(*this);
    dsk_close(&d);
  }
}

// libdsk's drivers that are not files: the host's drives, a serial line,
// a folder shown as a CP/M disk.
bool file_format(const char* name) {
  for (const char* device : {"floppy", "ntwdm", "int25", "remote", "rcpmfs"})
    if (std::strcmp(name, device) == 0) return false;
  return true;
}

bool dsk_knows_format(const std::string& format) {
  char* name = nullptr;
  // libdsk numbers its drivers from 0, and the first index it refuses ends the list.
  for (int i = 0; dsk_type_enum(i, &name) == DSK_ERR_OK && name; ++i)
    if (format == name && file_format(name)) return true;
  return false;
}

std::string dsk_format_names() {
  std::string names;
  char* name = nullptr;
  for (int i = 0; dsk_type_enum(i, &name) == DSK_ERR_OK && name; ++i)
    if (file_format(name)) names += (names.empty() ? "" : ", ") + std::string(name);
  return names;
}

bool dsk_is_archive(const std::string& path, std::string& format) {
  // The first driver that accepts the file wins, so the order of the list matters; `format` is
  // left untouched when none does.
  for (const char* type : signed_formats) {
    if (std::strcmp(type, "imd") == 0 && !begins_as_imd(path)) continue;
    DSK_PDRIVER d = nullptr;
    if (dsk_open(&d, path.c_str(), type, nullptr) == DSK_ERR_OK) {
      // Opened just to test the signature; dsk_medium_open opens the file again.
      dsk_close(&d);
      format = type;
      return true;
    }
  }
  return false;
}

// `out` must be a new record, since its driver and marks are filled in without being emptied
// first, and it must stay at its address afterwards.
bool dsk_medium_open(const std::string& path, const std::string& format, DskMedium& out,
                     std::string& error) {
  DSK_PDRIVER d = nullptr;
  if (dsk_err_t e = dsk_open(&d, path.c_str(), format.c_str(), nullptr); e != DSK_ERR_OK) {
    error = "not a " + format + " image: " + dsk_strerror(e);
    return false;
  }
  // Stored before the checks below, so that the record's destructor closes the driver when one of
  // them fails.
  out.driver = d;
  out.format = format;
  DSK_GEOMETRY g{};
  if (dsk_err_t e = dsk_getgeom(d, &g); e != DSK_ERR_OK) {
    error = std::string("its geometry cannot be found: ") + dsk_strerror(e);
    return false;
  }
  // Besides refusing other media, these limits keep the narrowing casts below lossless and the
  // divisors in read_one above zero.
  if (g.dg_secsize != medium_sector_size || g.dg_cylinders == 0 || g.dg_heads == 0 ||
      g.dg_sectors == 0 || g.dg_cylinders > 255 || g.dg_heads > 2 || g.dg_sectors > 63) {
    error = std::to_string(g.dg_cylinders) + " cylinders, " + std::to_string(g.dg_heads) +
            " heads, " + std::to_string(g.dg_sectors) + " sectors of " +
            std::to_string(g.dg_secsize) + " bytes per track: not a PC floppy";
    return false;
  }
  out.cylinders = static_cast<uint16_t>(g.dg_cylinders);
  out.heads = static_cast<uint16_t>(g.dg_heads);
  out.sectors_per_track = static_cast<uint16_t>(g.dg_sectors);
  out.first_sector_id = static_cast<uint16_t>(g.dg_secbase);
  // For 80 cylinders, 2 heads and 18 sectors this is 2880 sectors, or 1474560 bytes.
  const uint64_t sectors = uint64_t{out.cylinders} * out.heads * out.sectors_per_track;
  out.bytes = sectors * medium_sector_size;
  // Every sector once, for the marks: unread, a CRC error, or missing.
  // A decrypted archive's sectors are plaintext.
  const DSK_GEOMETRY ours = geometry_of(out);
  SecretBuffer buffer(medium_sector_size);
  if (buffer.data == nullptr) {
    error = std::strerror(ENOMEM);
    return false;
  }
  for (uint64_t s = 0; s < sectors; ++s)
    if (read_one(out, ours, s, buffer.data) != DSK_ERR_OK) runs_add(out.unread, s, 1);
  // The medium keeps a pointer to `out` as its context, which is why DskMedium cannot be copied.
  out.medium = {dsk_read, nullptr, nullptr, &out, sectors, medium_sector_size};
  return true;
}

bool dsk_write_image(const std::string& path, const std::string& format, uint16_t cylinders,
                     uint16_t heads, uint16_t sectors_per_track, int raw_fd, std::string& error) {
  DSK_PDRIVER d = nullptr;
  if (dsk_err_t e = dsk_creat(&d, path.c_str(), format.c_str(), nullptr); e != DSK_ERR_OK) {
    error = "libdsk cannot write " + format + ": " + dsk_strerror(e);
    return false;
  }
  DskMedium shape;  // for the geometry alone
  shape.cylinders = cylinders;
  shape.heads = heads;
  shape.sectors_per_track = sectors_per_track;
  DSK_GEOMETRY g = geometry_of(shape);
  // The rate follows from the sectors per track: 36 gives RATE_ED, 18 and 15 give RATE_HD, 9 gives
  // RATE_SD.
  g.dg_datarate = sectors_per_track > 18 ? RATE_ED : sectors_per_track > 10 ? RATE_HD : RATE_SD;
  g.dg_rwgap = 0x2A;
  g.dg_fmtgap = 0x52;
  std::vector<DSK_FORMAT> ids(sectors_per_track);
  SecretBuffer sector(medium_sector_size);  // the raw image's, plaintext when decrypted
  dsk_err_t e = DSK_ERR_OK;
  // Two separate statuses, libdsk's in `e` and an errno in `read_error`; the loops stop at the
  // first failure of either.
  int read_error = sector.data == nullptr ? ENOMEM : 0;
  for (uint16_t c = 0; c < cylinders && e == DSK_ERR_OK && read_error == 0; ++c) {
    for (uint16_t h = 0; h < heads && e == DSK_ERR_OK && read_error == 0; ++h) {
      for (uint16_t s = 0; s < sectors_per_track; ++s)
        ids[s] = {c, h, static_cast<dsk_psect_t>(s + 1), medium_sector_size};
      // A track has to be formatted with its sector ids before its sectors can be written.
      e = dsk_pformat(d, &g, c, h, ids.data(), 0xF6);
      for (uint16_t s = 0; s < sectors_per_track && e == DSK_ERR_OK; ++s) {
        // The raw offset in the same order as read_one: with 2 heads of 9 sectors, cylinder 1,
        // head 1, s = 2 is sector (3 * 9) + 2 = 29, at byte 14848.
        const uint64_t at = ((uint64_t{c} * heads + h) * sectors_per_track + s) * medium_sector_size;
        if (!read_fully(raw_fd, sector.data, sector.size, at, read_error)) {
          // A read that fails without an errno, such as one past the end of a short image, is
          // reported as EIO.
          if (read_error == 0) read_error = EIO;
          break;
        }
        e = dsk_pwrite(d, &g, sector.data, c, h, static_cast<dsk_psect_t>(s + 1));
      }
    }
  }
  release_secret_buffer(sector);
  // The driver writes its file when it is closed.
  const dsk_err_t closed = dsk_close(&d);
  // An earlier error is kept; the status of the close counts when all went well until then.
  if (e == DSK_ERR_OK) e = closed;
  if (read_error != 0 || e != DSK_ERR_OK) {
    error = read_error ? std::strerror(read_error) : dsk_strerror(e);
    return false;
  }
  // libdsk gives no descriptor to sync, so the finished file is opened again for the fsync.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  // Taken before close, which may change errno; the text is cleared again when the sync succeeded.
  error = std::strerror(errno);
  if (fd >= 0) close(fd);
  if (synced) error.clear();
  return synced;
}
