/*
 * Moves a track or boot sector between a buffer and a drive through bios_disk, trying a failed
 * request again. The track functions share one routine that falls back from the whole track to
 * single sectors and collects the failures in a bit mask; the prompted functions share another
 * that asks the operator after each failed round. write_quietly uses the retry loop alone and
 * leaves the fallback to its caller. read_track prints nothing and keeps the statuses, so that
 * report_track_read can print them later. A pending host error cuts the retries short throughout.
 */
#include "disk_bios/transfer.h"

#include <algorithm>
#include <cstddef>

#include "disk_bios/bios_disk.h"
#include "platform/bios.h"
#include "platform/console.h"

namespace {

constexpr int attempts = 3;
// Screen rows of the conversion pass where the track routines report.
constexpr int error_row = 13;
constexpr int bad_sector_row = 15;

// Up to `attempts` tries of one request; the status of the last one.
uint16_t try_request(uint16_t command, uint16_t drive, uint16_t head, uint16_t cylinder,
                     uint16_t sector, uint16_t count, std::span<uint8_t> buffer) {
  uint16_t status = 0;
  for (int i = 0; i < attempts; ++i) {
    status = bios_disk(command, drive, head, cylinder, sector, count, buffer);
    // A host error ends the tries with the failed status, just as a disk error would;
    // track_transfer and write_quietly ask host_error_pending() to tell the two apart.
    if (status == 0 || host_error_pending()) break;
  }
  return status;
}

// The place of sector k of the track in the buffer. A place that lies
// (partly) outside the buffer comes out short, and the service refuses a
// short buffer, so such a sector is reported as bad instead of reaching
// memory beyond the buffer.
std::span<uint8_t> sector_place(std::span<uint8_t> buffer, size_t k, uint16_t bytes_per_sector) {
  // Clamping the offset first keeps the subtraction below from wrapping. In a buffer of 8604 bytes
  // with 512-byte sectors, k = 16 gives offset 8192 and length 412, and k = 17 gives offset 8604
  // and length 0.
  size_t offset = std::min(k * bytes_per_sector, buffer.size());
  size_t length = std::min<size_t>(bytes_per_sector, buffer.size() - offset);
  return buffer.subspan(offset, length);
}

bool floppy(uint16_t drive) { return drive < first_hard_disk; }

void print_write_protected(uint16_t drive) {
  console_print("\nERROR: Disk %c is Write-Protected!\n", static_cast<char>('A' + drive));
}

void print_track_error(bool write, uint16_t status, uint16_t drive, uint16_t head,
                       uint16_t cylinder) {
  console_goto(1, error_row);
  console_print(write ? "\nWrite error (%02X): drive %02x, head %u, cyl %u\n"
                      : "\nRead error (%02X): drive %02x, head %u, cyl %u\n",
                unsigned{status}, unsigned{drive}, unsigned{head}, unsigned{cylinder});
  console_print(write ? "Writing one sector at a time.\n" : "Reading one sector at a time.\n");
}

void print_bad_sector(uint16_t status, uint16_t drive, uint16_t head, uint16_t cylinder,
                      uint16_t sector) {
  console_goto(1, bad_sector_row);
  console_print("Bad sector (%02X): drive %02x, head %u, cyl %u, sector %u\n", unsigned{status},
                unsigned{drive}, unsigned{head}, unsigned{cylinder}, unsigned{sector});
}

// Sets bits k to count - 1: all_from(3, 6) is 0x38. The bound of 64 keeps the shift inside the
// mask.
BadSectors all_from(uint16_t k, uint16_t count) {
  BadSectors bad = 0;
  for (; k < count && k < 64; ++k) bad |= BadSectors{1} << k;
  return bad;
}

// Bit k of `bad` stands for sector `sector + k`, so with sector 1 bit 4 means sector 5. `done`
// says only that the pass may go on; sectors may still have failed, and `bad` tells which. `kept`,
// when given, receives the statuses for a later report.
TransferEnd track_transfer(uint16_t command, uint16_t drive, uint16_t head, uint16_t cylinder,
                           uint16_t sector, uint16_t count, uint16_t bytes_per_sector,
                           std::span<uint8_t> buffer, BadSectors& bad, bool quiet = false,
                           TrackRead* kept = nullptr) {
  bad = 0;
  uint16_t status = try_request(command, drive, head, cylinder, sector, count, buffer);
  if (status == 0) return TransferEnd::done;
  bool write = command == bios_write;
  // Neither a retry nor single sectors help: the caller stops and says why.
  if (host_error_pending()) {
    bad = all_from(0, count);
    return TransferEnd::host_error;
  }
  if (write && status == bios_status_write_protected) {
    // A medium that cannot be written ends the pass, a hard disk's too:
    // going on would only fail every track.
    bad = all_from(0, count);
    // There is no look at `quiet` here: it is set for reads only, and this branch is for writes.
    console_goto(1, error_row);
    if (floppy(drive)) print_write_protected(drive);
    else console_print("\nERROR: Hard disk %u is Write-Protected!\n", unsigned{drive} - first_hard_disk);
    return TransferEnd::abort;
  }
  // Kept even if every single sector then succeeds, because the whole-track message is due in that
  // case too.
  if (kept != nullptr) kept->status = status;
  if (!quiet) print_track_error(write, status, drive, head, cylinder);

  for (uint16_t k = 0; k < count; ++k) {
    auto one = static_cast<uint16_t>(sector + k);
    status = try_request(command, drive, head, cylinder, one, 1,
                         sector_place(buffer, k, bytes_per_sector));
    if (status == 0) continue;
    if (k < 64) bad |= BadSectors{1} << k;
    if (host_error_pending()) {
      // Sectors before k keep their own result; k and all after it count as failed. At k = 5 of
      // 18, bits 5 to 17 are set.
      bad |= all_from(k, count);
      return TransferEnd::host_error;
    }
    if (kept != nullptr && k < 64) kept->sector_status[k] = static_cast<uint8_t>(status);
    if (!quiet) print_bad_sector(status, drive, head, cylinder, one);
  }
  return TransferEnd::done;
}

TransferEnd prompted_transfer(uint16_t command, uint16_t drive, uint16_t head, uint16_t cylinder,
                              uint16_t sector, uint16_t count, std::span<uint8_t> buffer) {
  for (;;) {
    uint16_t status = try_request(command, drive, head, cylinder, sector, count, buffer);
    if (status == 0) return TransferEnd::done;

    if (command == bios_read) {
      console_print("\nRead error: drive %02x, head %u, track %u\n", unsigned{drive},
                    unsigned{head}, unsigned{cylinder});
    } else if (status == bios_status_write_protected && floppy(drive)) {
      print_write_protected(drive);
    } else {
      // A hard disk reporting write protection lands here as well, with the plain write message.
      console_print("\nWrite error: drive %02x, head %u, track %u\n", unsigned{drive},
                    unsigned{head}, unsigned{cylinder});
    }

    console_print("Abort, Retry, Ignore? ");
    // A cursor or function key is one key here (a retry): its scan code
    // could pass for a letter (F7 is 'A', PgUp is 'I').
    uint8_t key = console_upper(console_read_single_key());
    if (key == 0) {
      console_print("\n");
    } else {
      console_print("%c\n", key);
    }
    // Ignore looks like success to the caller, though the request failed.
    if (key == 'I') return TransferEnd::done;
    if (key == 'A') return TransferEnd::abort;
  }
}

}  // namespace

BadSectors read_with_retry(uint16_t drive, uint16_t head, uint16_t cylinder, uint16_t sector,
                           uint16_t count, uint16_t bytes_per_sector, std::span<uint8_t> buffer) {
  // The end value is dropped, so a host error shows only in the mask and in host_error_pending().
  BadSectors bad = 0;
  (void)track_transfer(bios_read, drive, head, cylinder, sector, count, bytes_per_sector, buffer,
                       bad);
  return bad;
}

BadSectors read_quietly(uint16_t drive, uint16_t head, uint16_t cylinder, uint16_t sector,
                        uint16_t count, uint16_t bytes_per_sector, std::span<uint8_t> buffer) {
  BadSectors bad = 0;
  (void)track_transfer(bios_read, drive, head, cylinder, sector, count, bytes_per_sector, buffer,
                       bad, true);
  return bad;
}

TransferEnd read_track(uint16_t drive, uint16_t head, uint16_t cylinder, uint16_t sector,
                       uint16_t count, uint16_t bytes_per_sector, std::span<uint8_t> buffer,
                       TrackRead& read) {
  // track_transfer fills in statuses only on failure, so what an earlier read left in `read` must
  // be wiped first.
  read = TrackRead{};
  TransferEnd end = track_transfer(bios_read, drive, head, cylinder, sector, count,
                                   bytes_per_sector, buffer, read.bad, true, &read);
  // A host error is told by the pass, not sector by sector.
  if (end == TransferEnd::host_error) read.status = 0;
  // With the status zeroed above, report_track_read prints nothing for a host error, while
  // read.bad still marks the sectors not read.
  return end;
}

void report_track_read(const TrackRead& read, uint16_t drive, uint16_t head, uint16_t cylinder,
                       uint16_t sector, uint16_t count) {
  if (read.status == 0) return;
  print_track_error(false, read.status, drive, head, cylinder);
  for (uint16_t k = 0; k < count && k < 64; ++k)
    if ((read.bad >> k) & 1u)
      print_bad_sector(read.sector_status[k], drive, head, cylinder, static_cast<uint16_t>(sector + k));
}

TransferEnd write_quietly(uint16_t drive, uint16_t head, uint16_t cylinder, uint16_t sector,
                          uint16_t count, std::span<uint8_t> buffer) {
  if (try_request(bios_write, drive, head, cylinder, sector, count, buffer) == 0)
    return TransferEnd::done;
  // Write protection ends as `abort` too, without a message of its own.
  return host_error_pending() ? TransferEnd::host_error : TransferEnd::abort;
}

TransferEnd write_with_retry(uint16_t drive, uint16_t head, uint16_t cylinder, uint16_t sector,
                             uint16_t count, uint16_t bytes_per_sector, std::span<uint8_t> buffer,
                             BadSectors* unwritten) {
  BadSectors bad = 0;
  TransferEnd end = track_transfer(bios_write, drive, head, cylinder, sector, count,
                                   bytes_per_sector, buffer, bad);
  // Set on every end: `abort` and a host error on the whole track mark all `count` sectors, `done`
  // only those that failed singly.
  if (unwritten != nullptr) *unwritten = bad;
  return end;
}

TransferEnd read_with_prompt(uint16_t drive, uint16_t head, uint16_t cylinder, uint16_t sector,
                             uint16_t count, std::span<uint8_t> buffer) {
  return prompted_transfer(bios_read, drive, head, cylinder, sector, count, buffer);
}

TransferEnd write_with_prompt(uint16_t drive, uint16_t head, uint16_t cylinder, uint16_t sector,
                              uint16_t count, std::span<uint8_t> buffer) {
  return prompted_transfer(bios_write, drive, head, cylinder, sector, count, buffer);
}
