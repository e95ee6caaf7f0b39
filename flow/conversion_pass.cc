#include "flow/conversion_pass.h"

#include <algorithm>

#include "cipher/sector.h"
#include "cipher/track.h"
#include "cipher/wipe.h"
#include "disk/byte_order.h"
#include "disk/transfer.h"
#include "flow/progress.h"
#include "keys/console_input.h"
#include "platform/console.h"
#include "platform/process.h"

namespace {

const char* operation_word(const RunState& run) {
  if (run.old_key_needed && run.new_key_needed) return "passphrase change";
  return run.new_key_needed ? "encryption" : "decryption";
}

const char* version_word(uint16_t v10_flag) { return v10_flag ? "(V 1.0) " : "(V 1.1) "; }

bool describes_partition(const ProtectEntry& entry, const RunState& run) {
  return entry.drive == run.address.drive &&
         load_le16(entry.first_cylinder) == run.address.cylinder;
}

// The first entry that is free or already describes this partition (its
// head is not compared).
int find_protect_entry(const ResidentBlock& driver, const RunState& run) {
  for (int i = 0; i < static_cast<int>(driver.protect_table.size()); ++i) {
    const ProtectEntry& entry = driver.protect_table[static_cast<size_t>(i)];
    if (entry.drive == protect_entry_free || describes_partition(entry, run)) return i;
  }
  return no_protect_entry;
}

void register_protection(ResidentBlock& driver, const RunState& run) {
  ProtectEntry& entry = driver.protect_table[static_cast<size_t>(run.protect_index)];
  const DiskGeometry& g = run.geometry;
  if (entry.drive == protect_entry_free) {
    entry.drive = static_cast<uint8_t>(run.address.drive);
    entry.letter = static_cast<uint8_t>(run.drive_letter);
    store_le16(entry.first_cylinder, run.address.cylinder);
    entry.first_head = static_cast<uint8_t>(run.address.head);
    entry.first_sector = 1;
    store_le16(entry.end_cylinder, static_cast<uint16_t>(run.address.cylinder + g.last_cylinder));
    entry.sectors_per_track = static_cast<uint8_t>(g.sectors_per_track);
    entry.heads = static_cast<uint8_t>(g.heads);
    store_le16(entry.bytes_per_sector, g.bytes_per_sector);
    entry.access_enabled = 0;
  } else if (entry.access_enabled != 0) {
    // The driver must stop serving the partition with a key that is about
    // to be replaced.
    entry.access_enabled = 0;
    driver.hard_key.fill(0xBB);
  }
}

void print_heading(const Session& session) {
  const RunState& run = session.run;
  const KeyState& keys = session.keys;
  if (run.old_key_needed && run.new_key_needed) {
    console_print("Changing Old %s Passphrase to New %s Passphrase\n",
                  version_word(keys.old_key_v10), version_word(keys.new_key_v10));
  } else if (run.new_key_needed) {
    console_print("Encrypting %s", version_word(keys.new_key_v10));
  } else {
    console_print("Decrypting %s", version_word(keys.old_key_v10));
  }
  const DiskGeometry& g = run.geometry;
  console_print("disk %c:  %u cyls, %u sectors, %u heads, sector size %u bytes",
                run.drive_letter, g.last_cylinder + 1u, g.sectors_per_track, g.heads,
                g.bytes_per_sector);
}

void expand_keys(RunState& run) {
  if (run.new_key_needed && !run.new_from_driver) idea_expand_key(run.new_key, run.new_schedule);
  if (run.old_key_needed && !run.old_from_driver) idea_expand_key(run.old_key, run.old_schedule);
}

void edit_boot_sector(RunState& run, uint8_t* sector) {
  BootSectorEdit boot(sector, boot_sector_size);
  if (run.new_key_needed) mark_boot_sector(boot, run.new_check);
  else unmark_boot_sector(boot);
}

// Deciphers and/or enciphers every sector of the track in `buffer` but the
// boot sector, which gets its marker edit instead.
void convert_track(RunState& run, TrackBuffer& buffer, uint16_t cylinder, uint16_t head,
                   bool boot_track) {
  const DiskGeometry& g = run.geometry;
  transform_track(std::span<uint8_t>(buffer.data, buffer.size), g.sectors_per_track,
                  g.bytes_per_sector, cylinder, head, g.volume_serial,
                  run.old_key_needed ? &run.old_schedule : nullptr,
                  run.new_key_needed ? &run.new_schedule : nullptr, boot_track ? 1 : 0);
  if (boot_track) edit_boot_sector(run, buffer.data);
}

bool unread(BadSectors bad, uint16_t sector) { return (bad >> (sector - 1u)) & 1u; }

// A track with sectors that could not be read: only the others are
// converted and written back, so that a sector that failed to read (perhaps
// only for a while) is never overwritten with whatever its place held. The
// boot sector is taken from the copy read at the start.
TransferEnd convert_track_around(RunState& run, TrackBuffer& buffer, uint16_t cylinder,
                                 uint16_t head, bool boot_track, BadSectors bad) {
  const DiskGeometry& g = run.geometry;
  const uint16_t drive = run.address.drive;
  if (boot_track && unread(bad, 1)) {
    std::copy(run.boot_sector.begin(), run.boot_sector.end(), buffer.data);
    bad &= ~BadSectors{1};
  }
  auto sector_at = [&](uint16_t s) {
    return std::span<uint8_t>(buffer.data + size_t{s - 1u} * g.bytes_per_sector,
                              g.bytes_per_sector);
  };
  for (uint16_t s = 1; s <= g.sectors_per_track; ++s) {
    if (unread(bad, s)) continue;
    if (boot_track && s == 1) {
      edit_boot_sector(run, buffer.data);
      continue;
    }
    if (run.old_key_needed)
      decrypt_sector(sector_at(s), cylinder, head, s, g.volume_serial, run.old_schedule);
    if (run.new_key_needed)
      encrypt_sector(sector_at(s), cylinder, head, s, g.volume_serial, run.new_schedule);
  }
  // Each run of readable sectors goes back in one request.
  for (uint16_t first = 1; first <= g.sectors_per_track;) {
    if (unread(bad, first)) {
      ++first;
      continue;
    }
    uint16_t end = first;
    while (end <= g.sectors_per_track && !unread(bad, end)) ++end;
    auto count = static_cast<uint16_t>(end - first);
    if (write_with_retry(drive, head, cylinder, first, count, g.bytes_per_sector,
                         std::span<uint8_t>(sector_at(first).data(),
                                            size_t{count} * g.bytes_per_sector)) ==
        TransferEnd::abort)
      return TransferEnd::abort;
    first = end;
  }
  return TransferEnd::done;
}

enum class PassEnd : uint8_t { completed, write_protected, interrupted };

struct PassPosition {
  bool started = false;  // at least one track is converted
  uint16_t relative_cylinder = 0;  // the last track converted
  uint16_t head = 0;
};

// Visits every track from the boot sector's on: relative cylinders 0 to
// last_cylinder, all heads, but on the first cylinder only from the boot
// sector's head. A signal is acted on between tracks, so that no track is
// left half converted.
PassEnd run_pass(Session& session, PassPosition& position) {
  RunState& run = session.run;
  const DiskGeometry& g = run.geometry;
  const DiskAddress& start = run.address;
  std::span<uint8_t> track(session.track_buffer.data, session.track_buffer.size);
  ProgressMeter progress = start_progress(g, start.head);
  for (uint32_t i = 0; i <= g.last_cylinder; ++i) {
    uint16_t cylinder = static_cast<uint16_t>(start.cylinder + i);
    for (uint16_t h = (i == 0 ? start.head : 0); h < g.heads; ++h) {
      if (interrupt_requested()) return PassEnd::interrupted;
      console_goto(1, 11);
      console_print("Cylinder %u, Head %u ", i, h);
      show_progress(progress, i, h);
      bool boot_track = i == 0 && h == start.head;
      BadSectors bad = read_with_retry(start.drive, h, cylinder, 1, g.sectors_per_track,
                                       g.bytes_per_sector, track);
      TransferEnd written;
      if (bad == 0) {
        convert_track(run, session.track_buffer, cylinder, h, boot_track);
        written = write_with_retry(start.drive, h, cylinder, 1, g.sectors_per_track,
                                   g.bytes_per_sector, track);
      } else {
        written = convert_track_around(run, session.track_buffer, cylinder, h, boot_track, bad);
      }
      if (written == TransferEnd::abort) return PassEnd::write_protected;
      position = {true, static_cast<uint16_t>(i), h};
    }
  }
  return PassEnd::completed;
}

void report_interruption(const RunState& run, const PassPosition& position) {
  console_goto(1, 12);
  if (!position.started) {
    console_print("\n\nInterrupted: the %s stopped before its first track; the disk is as it was.\n",
                  operation_word(run));
    return;
  }
  console_print(
      "\n\nInterrupted: the %s stopped after cylinder %u, head %u.\n"
      "The tracks up to there are converted; the rest of the disk is as it was.\n",
      operation_word(run), position.relative_cylinder, position.head);
}

void zero_key_material(RunState& run) {
  secure_wipe(run.new_key);
  secure_wipe(run.old_key);
  secure_wipe(run.new_schedule);
  secure_wipe(run.old_schedule);
}

void print_closing_messages(Session& session) {
  RunState& run = session.run;
  if (run.protect_index == no_protect_entry) return;
  if (run.new_key_needed) {
    console_print("Encrypted hard disk now in safe mode.  Use VALDEN to access.\n");
    if (!run.old_key_needed)
      console_print("Before re-boot, add appropriate VALDEN /S to AUTOEXEC.BAT.\n");
  } else {
    // Released, not freed: a later run neither reuses nor matches it.
    session.resident->protect_table[static_cast<size_t>(run.protect_index)].drive =
        protect_entry_released;
    console_print(
        "Decrypted disk may now be accessed. Before re-boot,\n"
        "remove corresponding VALDEN  /S from AUTOEXEC.BAT.\n");
  }
}

}  // namespace

Step convert_disk(Session& session) {
  RunState& run = session.run;
  if (session.resident && run.address.drive >= 0x80) {
    run.protect_index = find_protect_entry(*session.resident, run);
    if (run.protect_index != no_protect_entry)
      console_print("KESTOR will protect drive during %s.\n", operation_word(run));
  }

  console_print("\nLast chance to abort. Continue? ");
  if (!ask_yes_no()) return Step::failed;

  begin_critical_section();
  dos_disk_reset();
  console_clear_screen();
  console_goto(1, 8);
  if (run.protect_index != no_protect_entry) register_protection(*session.resident, run);
  print_heading(session);
  expand_keys(run);
  console_print("\n");

  PassPosition position;
  PassEnd end = run_pass(session, position);
  zero_key_material(run);
  if (end == PassEnd::write_protected) {
    end_critical_section();
    return Step::failed;
  }
  if (end == PassEnd::interrupted) {
    dos_disk_reset();
    report_interruption(run, position);
    end_critical_section();
    return Step::failed;
  }

  console_goto(1, 12);
  console_print("\n\nDone.\n");
  dos_disk_reset();
  print_closing_messages(session);
  end_critical_section();
  return Step::go_on;
}
