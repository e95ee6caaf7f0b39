/*
 * Converts a disk in place once the session holds its keys and geometry, and reports how that
 * ended. convert_disk first does the checks that can refuse, then asks the last question, and only
 * after a yes changes the resident driver's table, expands the keys and starts or continues the
 * journal. It describes the work in a PassPlan and hands it to pass_run with two sets of
 * callbacks: the bios_ functions move tracks and the screen_ functions show progress. Both sets
 * get their state through a void pointer to a local of convert_disk. The result then selects the
 * closing or the stop messages.
 */
#include "flow/conversion_pass.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "base/byte_order.h"
#include "base/secret_memory.h"
#include "base/wipe.h"
#include "disk_bios/transfer.h"
#include "flow/progress.h"
#include "flow/resume.h"
#include "host/state_files.h"
#include "keys_console/console_input.h"
#include "pass/pass.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/process.h"

namespace {

// The two need flags together encode the operation: both set is a change, only the new key an
// encryption, and what remains a decryption. journal_operation applies the same rule, so the two
// must change together, or the messages would name another operation than the journal.
const char* operation_word(const RunState& run) {
  if (run.old_key_needed && run.new_key_needed) return "passphrase change";
  return run.new_key_needed ? "encryption" : "decryption";
}

// The trailing space belongs to the word: print_heading prints "disk" directly after it.
const char* version_word(uint16_t v10_flag) { return v10_flag ? "(V 1.0) " : "(V 1.1) "; }

bool describes_partition(const ProtectEntry& entry, const RunState& run) {
  // The table keeps its 16-bit numbers as little-endian bytes, hence the load instead of a plain
  // comparison.
  return entry.drive == run.address.drive &&
         load_le16(entry.first_cylinder) == run.address.cylinder;
}

// The first entry that is free or already describes this partition (its
// head is not compared).
int find_protect_entry(const ResidentBlock& driver, const RunState& run) {
  // The first hit wins, whether free or matching. This works because entries fill from the front
  // and a decryption marks its entry released, not free, so no gap opens ahead of a partition
  // registered further back.
  for (int i = 0; i < static_cast<int>(driver.protect_table.size()); ++i) {
    const ProtectEntry& entry = driver.protect_table[static_cast<size_t>(i)];
    if (entry.drive == protect_entry_free || describes_partition(entry, run)) return i;
  }
  // A full table is no error: convert_disk goes on, but registers nothing and prints no closing
  // message about the driver.
  return no_protect_entry;
}

// Needs a protect_index that find_protect_entry found, as the index is used unchecked. A free
// entry is filled in whole; one that already describes the partition keeps its fields and only
// loses its access.
void register_protection(ResidentBlock& driver, const RunState& run) {
  ProtectEntry& entry = driver.protect_table[static_cast<size_t>(run.protect_index)];
  const DiskGeometry& g = run.geometry;
  if (entry.drive == protect_entry_free) {
    entry.drive = static_cast<uint8_t>(run.address.drive);
    entry.letter = static_cast<uint8_t>(run.drive_letter);
    store_le16(entry.first_cylinder, run.address.cylinder);
    entry.first_head = static_cast<uint8_t>(run.address.head);
    entry.first_sector = 1;
    // last_cylinder counts from the partition's start, while the table holds cylinders of the
    // drive. A partition at cylinder 100 with last_cylinder 49 ends at 149.
    store_le16(entry.end_cylinder, static_cast<uint16_t>(run.address.cylinder + g.last_cylinder));
    entry.sectors_per_track = static_cast<uint8_t>(g.sectors_per_track);
    entry.heads = static_cast<uint8_t>(g.heads);
    store_le16(entry.bytes_per_sector, g.bytes_per_sector);
    // Access starts disabled, so the driver does not serve the partition while its tracks are
    // partly converted.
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
  // last_cylinder is counted from zero, so 39 is shown as 40 cylinders.
  console_print("disk %c:  %u cyls, %u sectors, %u heads, sector size %u bytes",
                run.drive_letter, g.last_cylinder + 1u, g.sectors_per_track, g.heads,
                g.bytes_per_sector);
}

// A key taken from the driver arrives as a finished schedule and has no raw key in the run;
// expanding it here would overwrite that schedule with one made from an unset key. Must run before
// the schedules are used by the journal and the pass.
void expand_keys(RunState& run) {
  if (run.new_key_needed && !run.new_from_driver) idea_expand_key(run.new_key, run.new_schedule);
  if (run.old_key_needed && !run.old_from_driver) idea_expand_key(run.old_key, run.old_schedule);
}

// ---- the pass over the emulated PC's disk service ----

// The BIOS route with the program's retries, for the pass's tracks.
struct BiosRoute {
  // One instance serves all the bios_ callbacks. They only read it, so writes in flight at the
  // same time can share it without a lock.
  uint16_t drive;
  uint16_t bytes_per_sector;
  uint16_t sectors_per_track;
};

TransferEnd bios_read_track(void* context, uint16_t cylinder, uint16_t head, uint16_t sector,
                            uint16_t count, std::span<uint8_t> buffer, TrackRead& read) {
  const BiosRoute& r = *static_cast<const BiosRoute*>(context);
  // The pass names the cylinder before the head, but read_track takes the head first. Both are
  // 16-bit numbers, so the compiler would not notice a swap.
  return read_track(r.drive, head, cylinder, sector, count, r.bytes_per_sector, buffer, read);
}

TransferEnd bios_write(void* context, uint16_t cylinder, uint16_t head, uint16_t sector,
                       uint16_t count, std::span<const uint8_t> buffer, BadSectors& unwritten) {
  const BiosRoute& r = *static_cast<const BiosRoute*>(context);
  // The service reads from the buffer; its span is writable for the
  // transfers that fill it.
  std::span<uint8_t> data(const_cast<uint8_t*>(buffer.data()), buffer.size());
  return write_with_retry(r.drive, head, cylinder, sector, count, r.bytes_per_sector, data,
                          &unwritten);
}

// The quiet first try of a write, installed only when several writers work at once. It has no list
// of unwritten sectors to fill; its result alone tells whether the data reached the disk.
TransferEnd bios_try_write(void* context, uint16_t cylinder, uint16_t head, uint16_t sector,
                           uint16_t count, std::span<const uint8_t> buffer) {
  const BiosRoute& r = *static_cast<const BiosRoute*>(context);
  // With 18 sectors per track, a count of 36 from sector 1 is two tracks and goes to write_tracks,
  // while 18 or fewer go to write_quietly below.
  if (sector == 1 && count > r.sectors_per_track) {  // whole tracks in a row
    // Unlike the other transfer calls here, write_tracks takes the cylinder before the head.
    if (write_tracks(static_cast<uint8_t>(r.drive), cylinder, head, count, buffer.data()) == 0)
      return TransferEnd::done;
    // The status only says that the write failed. A pending host error tells a failure of the host
    // from one of the drive, and the pass reports the two differently.
    return host_error_pending() ? TransferEnd::host_error : TransferEnd::abort;
  }
  std::span<uint8_t> data(const_cast<uint8_t*>(buffer.data()), buffer.size());
  return write_quietly(r.drive, head, cylinder, sector, count, data);
}

bool bios_sync(void*) { return sync_drives(); }
bool bios_last_sync(void*) { return dos_disk_reset(); }
std::string bios_error_text(void*) { return host_error_text(); }

// The dialogue's view of the pass: the row of each track, the messages
// of bad and torn sectors, and the user's signals.
struct PassScreen {
  const RunState& run;
  ProgressMeter progress;
  // When the row of the track in hand was last drawn on a terminal.
  uint64_t row_drawn_ms = 0;
  // Lets the first row through whatever the clock reads, as row_drawn_ms means nothing until a row
  // has been drawn.
  bool row_drawn = false;
};

void screen_read_met(void* context, const TrackPlace& place, uint16_t sector, uint16_t count,
                     const TrackRead& read) {
  const PassScreen& screen = *static_cast<const PassScreen*>(context);
  // Messages about sectors give the cylinder of the drive, while the progress row counts cylinders
  // from the partition's start.
  report_track_read(read, screen.run.address.drive, place.head, place.cylinder, sector, count);
}

// "Cylinder %u, Head %u " and the progress: for every track, but on a
// terminal at most about 20 times a second (and always for the last).
void screen_track(void* context, const TrackPlace& place, uint32_t t, uint32_t total) {
  PassScreen& screen = *static_cast<PassScreen*>(context);
  if (console_is_terminal()) {
    uint64_t now = clock_milliseconds();
    // t counts from zero: of 80 tracks the last has t = 79. It is drawn regardless of the time, so
    // the row does not end on an earlier track.
    bool last = t + 1 >= total;
    // After a row drawn at 1000 ms, a track at 1030 ms is skipped and one at 1050 ms is drawn.
    // Skipped tracks leave row_drawn_ms alone; otherwise fast tracks would keep postponing the
    // next row.
    if (screen.row_drawn && !last && now - screen.row_drawn_ms < 50) return;
    screen.row_drawn = true;
    screen.row_drawn_ms = now;
  }
  // Two five-digit numbers make 27 characters, which fit with the terminator.
  char text[32];
  std::snprintf(text, sizeof text, "Cylinder %u, Head %u ", place.relative_cylinder, place.head);
  console_goto(1, 11);
  // On a terminal the text is padded up to the progress, so that a shorter
  // one (head 0 after head 254) leaves no digit of the last behind.
  if (console_is_terminal())
    console_print("%-*s", progress_column - 1, text);
  else
    console_print("%s", text);
  show_progress(screen.progress, place.relative_cylinder, place.head);
}

void screen_torn(void* context, const TrackPlace& place, uint16_t sector) {
  const PassScreen& screen = *static_cast<const PassScreen*>(context);
  // Row 15 is clear of row 11, where the next track's progress would overwrite the message.
  console_goto(1, 15);
  console_print("Torn sector: drive %02x, head %u, cyl %u, sector %u; left as it is\n",
                unsigned{screen.run.address.drive}, unsigned{place.head}, unsigned{place.cylinder},
                unsigned{sector});
}

// A signal takes effect where the pass asks for it, not where it arrives, so a track is not
// abandoned halfway.
int screen_stop_requested(void*) { return interrupt_requested(); }

JournalOperation journal_operation(const RunState& run) {
  if (run.old_key_needed && run.new_key_needed) return JournalOperation::change;
  return run.new_key_needed ? JournalOperation::encryption : JournalOperation::decryption;
}

// Needs expanded schedules. The plan points into the run's schedules instead of copying them, so
// the session must outlive it and the keys must not be wiped before pass_run returns.
PassPlan plan_of(const Session& session) {
  const RunState& run = session.run;
  PassPlan plan;
  plan.address = run.address;
  plan.geometry = run.geometry;
  plan.operation = journal_operation(run);
  // A null schedule says that this side of the conversion is plaintext: an encryption has no old
  // one, a decryption no new one.
  plan.old_schedule = run.old_key_needed ? &run.old_schedule : nullptr;
  plan.new_schedule = run.new_key_needed ? &run.new_schedule : nullptr;
  plan.old_v10 = static_cast<uint8_t>(session.keys.old_key_v10);
  plan.new_v10 = static_cast<uint8_t>(session.keys.new_key_v10);
  plan.old_check = run.old_check;
  plan.new_check = run.new_check;
  plan.boot_sector = run.boot_sector;
  return plan;
}

void report_where_it_stopped(const RunState& run, const PassResult& result, const char* why) {
  if (!result.journal_saved) {
    // Nothing was written: no journal, no sector.
    console_print("%s: the %s did not begin; the disk is as it was.\n", why, operation_word(run));
    // Returns before the advice to run again, since there is no begun operation to finish.
    return;
  }
  // Without a converted track in this run result.last has no place to show. "Its next track" suits
  // a fresh pass as well as a resumed one.
  if (!result.started) {
    console_print("%s: the %s stopped before its next track.\n", why, operation_word(run));
  } else {
    console_print(
        "%s: the %s stopped after cylinder %u, head %u.\n"
        "The journal tells which sectors are converted; the rest are as they were.\n",
        why, operation_word(run), result.last.relative_cylinder, result.last.head);
  }
  console_print("Run drellic on this disk again to finish the %s.\n", operation_word(run));
}

// What a stop of the pass prints, below the lines of the pass.
void report_stop(const RunState& run, const PassResult& result) {
  console_goto(1, 12);
  // There is no default case, so compilers that check enum switches can point out a PassEnd added
  // without a message.
  switch (result.end) {
    case PassEnd::interrupted:
      console_print("\n\n");
      report_where_it_stopped(run, result, "Interrupted");
      break;
    case PassEnd::host_error:
      console_print("\n\nError: %s.\n", result.error.c_str());
      report_where_it_stopped(run, result, "Stopped");
      break;
    case PassEnd::write_protected:
      console_print("\n\n");
      report_where_it_stopped(run, result, "Stopped");
      break;
    case PassEnd::boot_unwritten:
      console_print("\n\nError: the boot sector could not be written.\n");
      report_where_it_stopped(run, result, "Stopped");
      break;
    case PassEnd::journal_failed:
      // An empty error text means that the journal ran out of room for sectors left unconverted;
      // other journal failures bring their own text.
      console_print("\n\nError: %s.\n",
                    result.error.empty()
                        ? "more sectors could not be converted than the journal can name"
                        : result.error.c_str());
      report_where_it_stopped(run, result, "Stopped");
      break;
    case PassEnd::completed:
      break;
  }
}

// Clears the keys but not the need flags, which operation_word and the closing messages still read
// afterwards.
void zero_key_material(RunState& run) {
  secure_wipe(run.new_key);
  secure_wipe(run.old_key);
  secure_wipe(run.new_schedule);
  secure_wipe(run.old_schedule);
}

// Called only when every sector was converted. A decryption that left sectors behind therefore
// keeps its table entry, and the driver is not told to let go of a disk that is still partly
// encrypted.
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

// Counts the tracks from the starting head on, as the first cylinder may be shared with what
// precedes the partition. With last_cylinder 9, 64 heads and a start at head 32 that is 10 * 64 -
// 32 = 608 tracks. The starting head must be below the product, or the unsigned subtraction wraps.
size_t pass_ring_bytes(const RunState& run) {
  return pass_ring_bytes(run.geometry, (uint32_t{run.geometry.last_cylinder} + 1) * run.geometry.heads -
                                           run.address.head);
}

Step check_writable(Session& session) {
  const RunState& run = session.run;
  // Floppies are named by letter, drive 1 as B, and hard disks by number, counted from 0 at
  // first_hard_disk.
  if (!drive_read_only(static_cast<uint8_t>(run.address.drive))) return Step::go_on;
  if (run.address.drive < first_hard_disk)
    console_print("ERROR: Disk %c is Write-Protected!\n", static_cast<char>('A' + run.address.drive));
  else
    console_print("ERROR: Hard disk %u is Write-Protected!\n", run.address.drive - first_hard_disk);
  return Step::failed;
}

Step convert_disk(Session& session) {
  RunState& run = session.run;
  // A resumed pass continues its own journal; only a new one has to look for sectors that an
  // earlier pass left.
  const EarlierLeft* earlier = session.resuming ? nullptr : earlier_left();
  if (earlier != nullptr) {
    // The sectors an earlier pass left are known only under the key it
    // left the disk under, which a pass that does not open the disk lacks:
    // an encryption would encipher them a second time.
    if (!run.old_key_needed) {
      console_print(
          "Error: this disk's last pass left %u sectors as they were, which an encryption would\n"
          "encipher twice. Run drellic on this disk again and retry them first.\n",
          earlier->count);
      return Step::failed;
    }
    // expand_keys runs only after the question, but the journal has to be authenticated before it,
    // so the old schedule is needed here already.
    if (!run.old_from_driver) idea_expand_key(run.old_key, run.old_schedule);
    if (!earlier_left_authentic(run.old_schedule)) {
      console_print("The journal %s/%s does not authenticate under these keys; it is refused.\n"
                    "Nothing was written.\n",
                    state_directory().c_str(), session.journal_name.data());
      return Step::failed;
    }
  }
  if (session.resident && run.address.drive >= first_hard_disk) {
    // Only chooses the entry. Nothing in the driver changes until the user has agreed.
    run.protect_index = find_protect_entry(*session.resident, run);
    if (run.protect_index != no_protect_entry)
      console_print("KESTOR will protect drive during %s.\n", operation_word(run));
  }

  console_print("\nLast chance to abort. Continue? ");
  if (!ask_yes_no()) return Step::failed;

  // From here on each return must be preceded by end_critical_section, as the three below are.
  begin_critical_section();
  JournalRecord& journal = *session.journal;
  // Flushes what was written before the pass. A failure does not stop here; the pass is told
  // through the job and decides.
  const bool start_durable = dos_disk_reset();
  console_clear_screen();
  console_goto(1, 8);
  // Precedes the pass, so that the driver has stopped serving the partition before its first track
  // changes.
  if (run.protect_index != no_protect_entry) register_protection(*session.resident, run);
  print_heading(session);
  expand_keys(run);
  console_print("\n");
  const PassPlan plan = plan_of(session);
  BiosRoute route{run.address.drive, run.geometry.bytes_per_sector,
                  run.geometry.sectors_per_track};
  PassIo io{bios_read_track, bios_write, bios_sync, bios_last_sync, bios_error_text, &route};
  // An export's writes wait a round trip each: many are in flight, each
  // tried quietly first, so that what the screen tells of a failure still
  // comes in the order of the tracks.
  io.writers = drive_writes_at_once(static_cast<uint8_t>(run.address.drive));
  // With a single writer both fields keep their defaults and the pass writes through bios_write
  // alone.
  if (io.writers > 1) {
    io.try_write = bios_try_write;
    io.tracks_at_once = drive_tracks_a_write(static_cast<uint8_t>(run.address.drive));
  }
  // When resuming, the journal, its name and its keys are already in the session; starting afresh
  // would lose the record of the converted sectors.
  if (!session.resuming) {
    // Must come first, as the default file name is made from the pass_id set here.
    pass_start_journal(plan, journal);
    std::string name = journal_file_option().empty() ? journal_file_name(journal.pass_id)
                                                     : journal_file_option();
    session.journal_name.fill(0);
    // At most size - 1 characters are copied over zeros, so the name stays terminated. An array of
    // 16 would keep the first 15 characters of a longer name.
    std::copy_n(name.begin(), std::min(name.size(), session.journal_name.size() - 1),
                session.journal_name.begin());
    // Takes the sectors still outstanding into the new journal, with the operation and digest kind
    // they were recorded under. The old schedule is present, because a pass without an old key was
    // refused above.
    if (earlier != nullptr)
      pass_carry_earlier(plan, io, run.old_schedule, earlier->operation, earlier->digest_kind,
                         std::span<const LeftSector>(earlier->left.data(), earlier->count), journal);
    derive_journal_keys(plan.old_schedule, plan.new_schedule, session.journal_keys);
  }
  PassScreen screen{.run = run, .progress = start_progress(run.geometry, run.address.head)};
  // Read after the journal is started or resumed, so that tracks done in an earlier run are not
  // taken for work of this one.
  screen.progress.tracks_at_start = journal.position;
  const PassObserver observer{screen_read_met, screen_track, screen_torn, screen_stop_requested,
                              &screen};
  const PassJob job{.journal = &journal,
                    .journal_keys = &session.journal_keys,
                    .journal_name = session.journal_name.data(),
                    .resuming = session.resuming,
                    .earlier_journal = earlier != nullptr ? earlier->name.c_str() : nullptr,
                    .start_durable = start_durable,
                    .ring = std::span<uint8_t>(session.ring.data, session.ring.size)};
  const PassResult result = pass_run(plan, job, io, observer);
  // Wiped before the result is looked at, so that each outcome below leaves without keys in
  // memory.
  zero_key_material(run);
  secure_wipe(session.journal_keys);
  if (result.end != PassEnd::completed) {
    report_stop(run, result);
    end_critical_section();
    return Step::failed;
  }

  console_goto(1, 12);
  // A pass can complete and still leave sectors it could not convert. That counts as failed, so
  // the caller does not treat the disk as finished.
  if (journal.left_count != 0) {
    console_print("\n\nThe %s is finished but for %u %s, which %s left as %s.\n",
                  operation_word(run), journal.left_count,
                  journal.left_count == 1 ? "sector" : "sectors",
                  journal.left_count == 1 ? "was" : "were", journal.left_count == 1 ? "it was" : "they were");
    console_print("Run drellic on this disk again to finish the %s.\n", operation_word(run));
    end_critical_section();
    return Step::failed;
  }
  console_print("\n\nDone.\n");
  print_closing_messages(session);
  end_critical_section();
  return Step::go_on;
}
