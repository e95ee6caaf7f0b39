/*
 * Prepares the session, then settles which disk address the run works on. start_up comes first: it
 * gives the session its buffer, PGPPASS pointer, compatibility mode and driver block, and its
 * failure ends the run. choose_drive then fills the address in one of three ways: directly for a
 * floppy letter, from typed numbers for X, or from the partition tables for other letters. Hard
 * drives are counted from 0 in the dialogue but from first_hard_disk in the address.
 */
#include "flow/startup.h"

#include <cstdlib>

#include "base/number.h"
#include "base/secret_memory.h"
#include "disk/bios_status.h"
#include "disk/partition.h"
#include "disk_bios/bios_disk.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "resident/resident.h"

namespace {

// Reads keys until one is a letter, ignoring every other key silently; a
// cursor or function key is one key, not a letter.
char read_drive_letter() {
  for (;;) {
    char c = static_cast<char>(console_upper(console_read_single_key()));
    if (c >= 'A' && c <= 'Z') return c;
  }
}

// Moves p past the number and the blanks around it, so the caller finds the separator at *p.
// Without digits it returns false and leaves value as it was.
bool parse_number(const char*& p, unsigned limit, unsigned& value) {
  while (*p == ' ' || *p == '\t') ++p;
  uint64_t v = 0;
  const size_t digits = parse_leading_number(p, limit, v);
  if (digits == 0) return false;
  p += digits;
  while (*p == ' ' || *p == '\t') ++p;
  value = static_cast<unsigned>(v);
  return true;
}

// Asks again until a whole line parses; the address is written only then, so a half-valid entry
// never reaches it.
void read_manual_entry(DiskAddress& address) {
  for (;;) {
    console_print(
        "\nEnter physical drive (0,1,2,...), cylinder, and head for the beginning\n"
        "(boot sector) of this partition: ");
    char line[80];
    console_read_line(line);
    unsigned drive = 0, cylinder = 0, head = 0;
    if (parse_manual_entry(line, drive, cylinder, head)) {
      // Typed drive 0 is the first hard disk, so a floppy cannot be entered this way.
      address.drive = static_cast<uint16_t>(drive + first_hard_disk);
      address.cylinder = static_cast<uint16_t>(cylinder);
      address.head = static_cast<uint16_t>(head);
      return;
    }
  }
}

}  // namespace

bool parse_manual_entry(const char* text, unsigned& drive, unsigned& cylinder, unsigned& head) {
  const char* p = text;
  // The comma is stepped over only after a number was read. "1, 20,3" gives drive 1, cylinder 20,
  // head 3; "1,20" fails here at the second comma, with drive and cylinder already set, so callers
  // must ignore the outputs on false.
  if (!parse_number(p, 127, drive) || *p++ != ',') return false;
  if (!parse_number(p, 1023, cylinder) || *p++ != ',') return false;
  if (!parse_number(p, 255, head)) return false;
  return *p == '\0';
}

void check_compat_mode(KeyState& state) {
  const char* value = dos_getenv("QV10CMP");
  if (value) state.compat_mode = static_cast<char>(console_upper(static_cast<uint8_t>(value[0])));
  if (state.compat_mode == 'Y' || state.compat_mode == 'X') {
    console_print("\nVersion 1.0 %s Compatibility is Active\n",
                  state.compat_mode == 'X' ? "eXclusive" : "Normal");
  } else {
    // Every other value is folded into 'N', so later code meets only 'Y', 'X' or 'N'.
    state.compat_mode = 'N';
  }
}

Step start_up(Session& session) {
  console_clear_screen();
  // The buffer holds plaintext sectors; malloc rather than new so that a
  // failure is a status, and realloc can grow it to one track.
  session.track_buffer.data = static_cast<uint8_t*>(std::calloc(1, boot_sector_size));
  if (!session.track_buffer.data) {
    console_print("Error: unable to allocate memory for sector buffer.\n");
    return Step::failed;
  }
  // The wipe at exit covers size bytes, so this must match the allocation.
  session.track_buffer.size = boot_sector_size;

  console_print(
      "Quorvane Drellic Version 1.3d\n\n"
      "This program will encrypt or decrypt a floppy disk or hard drive partition.\n");
  session.pgppass_value = dos_getenv("PGPPASS");
  check_compat_mode(session.keys);
  session.resident = check_resident(session.resident_status);
  if (session.resident_status.wrong_version) {
    console_print("\nERROR: Wrong Version (not 1.3D) of KESTOR is Installed\n");
    return Step::failed;
  }
  // A missing driver is no error, since keys can also come from PGPPASS or the keyboard.
  if (session.resident_status.missing) console_print("Warning: KESTOR not installed.\n");
  warn_if_memory_unlocked();
  return Step::go_on;
}

void warn_if_memory_unlocked() {
  if (const char* reason = take_memory_lock_failure())
    console_print("Warning: key material may be swapped to disk: %s\n", reason);
}

Step choose_drive(Session& session) {
  RunState& run = session.run;
  for (;;) {
    console_print(
        "\nEnter the letter of the drive to process, or X to enter the\n"
        "drive, cylinder, and head manually, or Z to cancel: ");
    char letter = read_drive_letter();
    console_print("%c\n", letter);
    run.drive_letter = letter;
    run.has_partition_end = false;

    if (letter == 'A' || letter == 'B') {
      auto drive = static_cast<uint8_t>(letter - 'A');
      if (char note[200]; drive_note(drive, note)) {
        // Nothing to read there: say why, rather than a read error.
        console_print("\n%s\n", note);
        continue;
      }
      run.address = {drive, 0, 0};
    } else if (letter == 'X') {
      read_manual_entry(run.address);
    } else if (letter == 'Z') {
      console_print("\n");
      return Step::cancelled;
    } else {
      // Drive 255 marks "not found" and must be set before the search, as the test below relies on
      // it.
      uint16_t drive = 255, head = 0, cylinder = 0;
      find_partition(bios_sector_source(), letter, drive, head, cylinder, run.partition_end);
      if (drive == 255) {
        console_print("\nDrive not found.\n\n");
        continue;
      }
      console_print("\nDrive %c is physical hard drive %u, cylinder %u, head %u\n\n", letter,
                    drive, cylinder, head);
      run.address = {static_cast<uint16_t>(drive + first_hard_disk), cylinder, head};
      // Only this branch has a partition end; for floppies and X the flag stays false and
      // partition_end must not be relied on.
      run.has_partition_end = true;
    }
    break;
  }
  // Only A and B give drives below first_hard_disk (0 and 1), so the letter printed is the
  // floppy's own. The pause lets the disk be inserted before the next step reads it.
  if (run.address.drive < first_hard_disk) {
    console_print("\nInsert disk in drive %c and press any key to continue ", run.drive_letter);
    console_read_single_key();
    console_print("\n\n");
  }
  return Step::go_on;
}
