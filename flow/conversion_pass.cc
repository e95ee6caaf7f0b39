#include "flow/conversion_pass.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/secret_memory.h"
#include "base/wipe.h"
#include "cipher/sector.h"
#include "cipher/track.h"
#include "disk_bios/transfer.h"
#include "flow/progress.h"
#include "flow/resume.h"
#include "host/state_files.h"
#include "journal/journal_store.h"
#include "keys_console/console_input.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/workers.h"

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

bool unread(BadSectors bad, uint16_t sector) { return (bad >> (sector - 1u)) & 1u; }

enum class PassEnd : uint8_t {
  completed,
  write_protected,  // the transfer has said so
  interrupted,
  host_error,       // host_error_text() tells
  boot_unwritten,   // the boot sector's write failed
  journal_failed,   // the journal could not be written; the reason is in `journal_error`
};

struct PassPosition {
  bool started = false;  // at least one track is converted
  uint16_t relative_cylinder = 0;  // the last track converted
  uint16_t head = 0;
};

PassEnd transfer_end(TransferEnd end) {
  if (end == TransferEnd::host_error) return PassEnd::host_error;
  return end == TransferEnd::abort ? PassEnd::write_protected : PassEnd::completed;
}

// Tracks are counted from the boot sector's, in the order of the pass.
struct TrackPlace {
  uint16_t relative_cylinder, cylinder, head;
};

TrackPlace track_place(const RunState& run, uint32_t track) {
  uint32_t linear = run.address.head + track;
  auto relative = static_cast<uint16_t>(linear / run.geometry.heads);
  return {relative, static_cast<uint16_t>(run.address.cylinder + relative),
          static_cast<uint16_t>(linear % run.geometry.heads)};
}

uint32_t total_tracks(const RunState& run) {
  return (uint32_t{run.geometry.last_cylinder} + 1) * run.geometry.heads - run.address.head;
}

JournalOperation journal_operation(const RunState& run) {
  if (run.old_key_needed && run.new_key_needed) return JournalOperation::change;
  return run.new_key_needed ? JournalOperation::encryption : JournalOperation::decryption;
}

// The check value the in-progress marker carries: the key being written,
// or for a decryption the key being removed.
const CheckValue& in_progress_check(const RunState& run) {
  return run.new_key_needed ? run.new_check : run.old_check;
}

const SectorDigest no_digest{};

// The boot sector from the pass's first write until its last zone is
// durable: the in-progress marker and the pass's id, by which the journal
// is found.
void in_progress_boot_sector(const RunState& run, const JournalRecord& j, BootSectorEdit boot) {
  std::copy(run.boot_sector.begin(), run.boot_sector.end(), boot.begin());
  mark_in_progress(boot, in_progress_check(run));
  mark_pass_id(boot, j.pass_id);
}

// What becomes of one sector of a track in the ring.
enum class SectorFate : uint8_t {
  write,      // converted in the ring, to be written
  carried,    // left by an earlier pass: never written
  unread,     // could not be read, or has no digest: left as it was
  converted,  // converted already by the run that stopped: kept
  torn,       // neither as it was nor converted: named, never written
};

// Why a track is read into the ring. Each zone is read twice: by the
// recorder for the digests its journal needs before its first write (while
// the zone before it is converted), then by the reader to be converted and
// written.
enum class ReadFor : uint8_t { record, convert };

// One slot of the ring: read by the recorder and digested by a helper, or
// read by the reader, converted by a helper and written back by the writer
// (the main thread); then free again.
struct TrackWork {
  uint32_t track = 0;
  uint32_t zone = 0;  // of this run
  ReadFor purpose = ReadFor::convert;
  TrackRead read;
  bool all_as_they_were = false;  // every sector to be converted, the boot sector aside
  std::array<SectorFate, 64> fate{};
  std::atomic<bool> converted{false};  // by a helper: the track may be written
  std::atomic<bool> free{true};        // its reader or recorder may fill it
};

// The ring's size: the reader may be this far ahead of the writer. The
// recorder's slots are free again as soon as they are digested: it needs few.
constexpr size_t ring_bytes = size_t{6} * 1024 * 1024;
constexpr uint32_t most_recorder_slots = 32;
constexpr unsigned most_helpers = 8;
// Zones start at 16 tracks and double up to this: each zone costs a sync
// of the disk and one of the journal, and the digests of three zones stay
// in memory (the two the journal spans, and the next).
constexpr uint32_t first_zone_tracks = 16;
constexpr size_t most_zone_bytes = size_t{16} * 1024 * 1024;
constexpr uint32_t digest_zones = 3;

// Everything the pass needs at hand besides the session. The reader, the
// recorder and the closer (threads of their own), the helpers and the
// writer share it: what each may touch is said at each field.
//
// The journal spans two zones: the one being written and the next. Zone
// k+1 may be written as soon as the journal of zone k is durable; the
// closer, once zone k is written, syncs the disk and makes the journal of
// zone k+1 (zones k+1 and k+2) durable while the writer goes on with zone
// k+1. So no sync stands in the writer's way.
struct Pass {
  Session& session;
  // The record's position, zone end and sequence are the closer's while
  // the zones run; its list of left sectors grows by the writer's hand
  // (the closer names as many as were left when a zone was written); the
  // helpers read its digests for the zones it spans (`journal_zones`).
  JournalRecord& journal;
  ConversionKeys conversion{};
  std::string journal_error{};
  ProgressMeter progress;
  // Entries at the front of the journal's list that an earlier pass left
  // (kept or done), sorted by place: this pass never writes them.
  uint32_t carried = 0;
  // A journal of this pass is in the state directory (it may have written).
  // The closer's while the zones run.
  bool journal_saved = false;
  // The last update succeeded, and what it held besides the record.
  bool last_saved = false;
  JournalContent last_content{};
  // The zones of this run: zone k ends at zone_ends[k] and starts where
  // the one before ends (zone 0 at the journal's position when the run began).
  uint32_t first_track = 0;
  std::vector<uint32_t> zone_ends{};
  // The first zones of the run lie in the span of the journal the run that
  // stopped left: their digests are that journal's.
  uint32_t journal_zones = 0;
  // The ring of track buffers (locked in memory, wiped when done), and
  // what each of its tracks holds: the reader's slots first, then the
  // recorder's. The helpers' items are slots.
  uint8_t* ring = nullptr;
  uint32_t ring_tracks = 0;
  uint32_t reader_slots = 0;
  size_t track_bytes = 0;
  std::vector<TrackWork> work{};
  // The digests of zone k (but those of the journal's zones) in part k % 3, as
  // the helpers record them; how far each part is (zone << 32 | tracks).
  uint32_t most_zone_tracks = 0;
  std::vector<SectorDigest> digests{};
  std::array<std::atomic<uint64_t>, digest_zones> recorded{};
  // The last zone written (the writer's word to the closer), how many
  // sectors were left when each was, and the last journal of zone k the
  // closer has encoded (the recorder may then reuse zone k-1's part) and
  // made durable (the writer may then write zone k+1).
  std::atomic<int32_t> written{-1};
  uint32_t left_before = 0;  // when the zones began
  std::vector<uint32_t> left_after{};
  std::atomic<int32_t> encoded{-1};
  std::atomic<int32_t> durable{-1};
  // The closer stopped short: how the pass ends.
  std::atomic<bool> closer_failed{false};
  PassEnd closer_end = PassEnd::completed;
  // The slots read for conversion, in order, for the writer.
  std::vector<uint32_t> queue{};
  std::atomic<uint64_t> queued{0};
  uint64_t taken = 0;           // the writer's
  uint32_t reader_reads = 0;    // the reader's
  uint32_t recorder_reads = 0;  // the recorder's
  std::atomic<bool> stopping{false};  // the writer stopped: the other threads end
  // A read met a host error (which the writer reports): nothing more comes
  // from the reader; the recorder could not record this zone (every zone
  // before it will be).
  std::atomic<bool> reader_failed{false};
  std::atomic<uint32_t> recorder_failed_at{UINT32_MAX};
  WorkerThread reader{};
  WorkerThread recorder{};
  WorkerThread closer{};
  // When the row of the track in hand was last drawn on a terminal.
  uint64_t row_drawn_ms = 0;
  bool row_drawn = false;
};

uint8_t* ring_slot(const Pass& pass, uint32_t slot) { return pass.ring + size_t{slot} * pass.track_bytes; }

std::span<uint8_t> sector_at(uint8_t* track, const DiskGeometry& g, uint16_t s) {
  return std::span<uint8_t>(track + size_t{s - 1u} * g.bytes_per_sector, g.bytes_per_sector);
}

uint32_t zone_start(const Pass& pass, uint32_t k) { return k == 0 ? pass.first_track : pass.zone_ends[k - 1]; }
uint32_t zone_count(const Pass& pass) { return static_cast<uint32_t>(pass.zone_ends.size()); }

// The zones from the journal's position to the last track: first the span
// the run that stopped had recorded, in zones of at most the largest size.
void plan_zones(Pass& pass) {
  const JournalRecord& j = pass.journal;
  const DiskGeometry& g = pass.session.run.geometry;
  uint32_t most = static_cast<uint32_t>(std::max<size_t>(
      1, std::min(most_zone_bytes / pass.track_bytes, max_zone_sectors / g.sectors_per_track)));
  pass.first_track = j.position;
  pass.zone_ends.clear();
  uint32_t at = j.position;
  for (; at < j.zone_end; ++pass.journal_zones) {
    at = std::min(j.zone_end, at + most);
    pass.zone_ends.push_back(at);
  }
  uint32_t size = std::min(first_zone_tracks, most);
  while (at < j.total_tracks) {
    at = std::min(j.total_tracks, at + size);
    pass.zone_ends.push_back(at);
    size = std::min(most, size * 2);
  }
  pass.most_zone_tracks = most;
  pass.digests.assign(size_t{digest_zones} * most * g.sectors_per_track, SectorDigest{});
  pass.left_after.assign(pass.zone_ends.size(), 0);
}

uint32_t zone_tracks(const Pass& pass, uint32_t k) { return pass.zone_ends[k] - zone_start(pass, k); }

// The digests of zone k, from its first track.
std::span<SectorDigest> zone_digests(Pass& pass, uint32_t k) {
  size_t sectors = size_t{zone_tracks(pass, k)} * pass.session.run.geometry.sectors_per_track;
  if (k < pass.journal_zones)
    return {pass.journal.digests.data() +
                size_t{zone_start(pass, k) - pass.first_track} * pass.session.run.geometry.sectors_per_track,
            sectors};
  size_t part = size_t{k % digest_zones} * pass.most_zone_tracks *
                pass.session.run.geometry.sectors_per_track;
  return {pass.digests.data() + part, sectors};
}

bool save_journal(Pass& pass, const JournalContent& content) {
  bool saved = journal_save(pass.journal, content, pass.session.journal_keys,
                            pass.session.journal_name.data(), pass.journal_error);
  pass.journal_saved = pass.journal_saved || saved;
  pass.last_saved = saved;
  return saved;
}

bool carried_over(LeftWhy why) { return why == LeftWhy::kept || why == LeftWhy::done; }

// Forgets what the zone [first, end) left, which it is about to do again;
// what an earlier pass left stays.
void forget_left_in(JournalRecord& j, uint32_t first, uint32_t end) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < j.left_count; ++i)
    if (carried_over(j.left[i].why) || j.left[i].track < first || j.left[i].track >= end)
      j.left[kept++] = j.left[i];
  j.left_count = kept;
}

// Reads only the carried entries, which stay put while the pass runs, so
// helpers may ask it too.
bool is_carried(const Pass& pass, uint32_t track, uint16_t sector) {
  const LeftSector* first = pass.journal.left.data();
  const LeftSector* end = first + pass.carried;
  const LeftSector* at = std::lower_bound(first, end, std::pair{track, sector},
                                          [](const LeftSector& l, const std::pair<uint32_t, uint16_t>& p) {
                                            return l.track != p.first ? l.track < p.first
                                                                      : l.sector < p.second;
                                          });
  return at != end && at->track == track && at->sector == sector;
}

// False when the list is full: the pass cannot name more sectors.
bool add_left(JournalRecord& j, uint32_t track, uint16_t sector, LeftWhy why,
              const SectorDigest& digest) {
  if (j.left_count == j.left.size()) return false;
  j.left[j.left_count++] = {track, static_cast<uint8_t>(sector), why, digest};
  return true;
}

// A helper's recording of one track of the zone after the one in the
// journal: the digest of each sector as it is (none for the boot sector, a
// carried sector or one that could not be read: such a sector is not
// written). The slot is free again once this returns.
void record_track(Pass& pass, const TrackWork& w, const uint8_t* data) {
  const Session& session = pass.session;
  const DiskGeometry& g = session.run.geometry;
  SectorDigest* digests = zone_digests(pass, w.zone).data() +
                          size_t{w.track - zone_start(pass, w.zone)} * g.sectors_per_track;
  for (uint16_t s = 1; s <= g.sectors_per_track; ++s) {
    if ((w.track == 0 && s == 1) || is_carried(pass, w.track, s) || unread(w.read.bad, s)) {
      digests[s - 1u] = no_digest;
      continue;
    }
    std::span<const uint8_t> sector(data + size_t{s - 1u} * g.bytes_per_sector, g.bytes_per_sector);
    digests[s - 1u] = sector_digest(session.journal_keys, w.track, s, sector);
  }
}

// A helper's look at one track read for conversion: which sectors it
// converts. A sector the run that stopped may have written is compared
// with its digest (as it was, it is converted; converted already, it is
// kept; torn, it is named and never written). A sector of a zone this run
// recorded is as it was; one that got no digest is held back by the
// writer, which has the digests by then.
void look_at_track(const Pass& pass, TrackWork& w, const uint8_t* data) {
  const Session& session = pass.session;
  const RunState& run = session.run;
  const JournalRecord& j = pass.journal;
  const DiskGeometry& g = run.geometry;
  TrackPlace place = track_place(run, w.track);
  bool all_as_they_were = true;
  for (uint16_t s = 1; s <= g.sectors_per_track; ++s) {
    SectorFate& fate = w.fate[s - 1u];
    fate = SectorFate::write;
    if (w.track == 0 && s == 1) continue;
    if (is_carried(pass, w.track, s)) {
      fate = SectorFate::carried;
      all_as_they_were = false;
      continue;
    }
    if (unread(w.read.bad, s)) {
      fate = SectorFate::unread;
      all_as_they_were = false;
      continue;
    }
    // Only a zone the run that stopped recorded (and may have written) is
    // compared.
    if (w.zone >= pass.journal_zones) continue;
    const SectorDigest& was = j.digests[size_t{w.track - pass.first_track} * g.sectors_per_track + s - 1u];
    if (was == no_digest) {
      fate = SectorFate::unread;
      all_as_they_were = false;
      continue;
    }
    std::span<const uint8_t> sector(data + size_t{s - 1u} * g.bytes_per_sector, g.bytes_per_sector);
    SectorState state = classify_sector(session.journal_keys, pass.conversion, was, w.track,
                                        place.cylinder, place.head, s, sector);
    if (state == SectorState::as_it_was) continue;
    all_as_they_were = false;
    fate = state == SectorState::torn ? SectorFate::torn : SectorFate::converted;
  }
  w.all_as_they_were = all_as_they_were;
}

// A helper's conversion of one track of the ring, while the tracks before
// it are written.
void convert_track(const Pass& pass, const TrackWork& w, uint8_t* data) {
  const RunState& run = pass.session.run;
  const DiskGeometry& g = run.geometry;
  TrackPlace place = track_place(run, w.track);
  bool boot_track = w.track == 0;
  // The boot sector stays in progress until the last zone is durable.
  if (boot_track) in_progress_boot_sector(run, pass.journal, BootSectorEdit(data, boot_sector_size));
  if (w.all_as_they_were) {
    transform_track(std::span<uint8_t>(data, pass.track_bytes), g.sectors_per_track,
                    g.bytes_per_sector, place.cylinder, place.head, g.volume_serial,
                    run.old_key_needed ? &run.old_schedule : nullptr,
                    run.new_key_needed ? &run.new_schedule : nullptr, boot_track ? 1 : 0);
  } else {
    for (uint16_t s = 1; s <= g.sectors_per_track; ++s)
      if (w.fate[s - 1u] == SectorFate::write && !(boot_track && s == 1))
        convert_sector(pass.conversion, sector_at(data, g, s), place.cylinder, place.head, s);
  }
}

// The helpers' job: the track in a slot.
void work_on_track(void* context, uint32_t slot) {
  Pass& pass = *static_cast<Pass*>(context);
  TrackWork& w = pass.work[slot];
  uint8_t* data = ring_slot(pass, slot);
  if (w.purpose == ReadFor::record) {
    record_track(pass, w, data);
    pass.recorded[w.zone % digest_zones].fetch_add(1, std::memory_order_release);
    w.free.store(true, std::memory_order_release);
    return;
  }
  look_at_track(pass, w, data);
  convert_track(pass, w, data);
  workers_hand_over(data, pass.track_bytes);
  w.converted.store(true, std::memory_order_release);
}

// ---- the reader and the recorder ----

// Reads `track` into the next slot of the reader's or the recorder's part
// of the ring, once it is free, and hands it to the helpers (and, read for
// conversion, to the writer). One request per track, in order of each
// purpose. False once the writer stopped or the read met a host error.
bool read_into_ring(Pass& pass, uint32_t track, ReadFor purpose, uint32_t zone) {
  const RunState& run = pass.session.run;
  const DiskGeometry& g = run.geometry;
  uint32_t slot = purpose == ReadFor::convert
                      ? pass.reader_reads++ % pass.reader_slots
                      : pass.reader_slots + pass.recorder_reads++ % (pass.ring_tracks - pass.reader_slots);
  TrackWork& w = pass.work[slot];
  uint32_t spins = 0;
  while (!w.free.load(std::memory_order_acquire)) {
    if (pass.stopping.load(std::memory_order_relaxed)) return false;
    workers_pause(spins);
  }
  if (pass.stopping.load(std::memory_order_relaxed)) return false;
  w.free.store(false, std::memory_order_relaxed);
  TrackPlace place = track_place(run, track);
  TransferEnd end =
      read_track(run.address.drive, place.head, place.cylinder, 1, g.sectors_per_track,
                 g.bytes_per_sector, std::span<uint8_t>(ring_slot(pass, slot), pass.track_bytes), w.read);
  if (end == TransferEnd::host_error) {
    if (purpose == ReadFor::convert) pass.reader_failed.store(true, std::memory_order_release);
    else pass.recorder_failed_at.store(zone, std::memory_order_release);
    return false;
  }
  w.track = track;
  w.zone = zone;
  w.purpose = purpose;
  w.converted.store(false, std::memory_order_relaxed);
  if (purpose == ReadFor::convert) {
    uint64_t at = pass.queued.load(std::memory_order_relaxed);
    pass.queue[at % pass.reader_slots] = slot;
    pass.queued.store(at + 1, std::memory_order_release);
  }
  workers_post(slot);
  return true;
}

// Waits until `value` is at least `at`; false once the writer stopped.
bool await_at_least(const Pass& pass, const std::atomic<int32_t>& value, int32_t at) {
  uint32_t spins = 0;
  while (value.load(std::memory_order_acquire) < at) {
    if (pass.stopping.load(std::memory_order_relaxed)) return false;
    workers_pause(spins);
  }
  return true;
}

// The reader's thread: every zone's tracks in order, for conversion.
void read_zones(void* context) {
  Pass& pass = *static_cast<Pass*>(context);
  for (uint32_t k = 0; k < zone_count(pass); ++k)
    for (uint32_t t = zone_start(pass, k); t < pass.zone_ends[k]; ++t)
      if (!read_into_ring(pass, t, ReadFor::convert, k)) return;
}

// The recorder's thread: each zone's tracks for their digests, as soon as
// the part of memory they go to is free (zone k-3's, once the journal of
// zone k-2 no longer needs it).
void record_zones(void* context) {
  Pass& pass = *static_cast<Pass*>(context);
  for (uint32_t k = pass.journal_zones; k < zone_count(pass); ++k) {
    if (k >= digest_zones &&
        !await_at_least(pass, pass.encoded, static_cast<int32_t>(k - digest_zones + 1)))
      return;
    pass.recorded[k % digest_zones].store(uint64_t{k} << 32, std::memory_order_relaxed);
    for (uint32_t t = zone_start(pass, k); t < pass.zone_ends[k]; ++t)
      if (!read_into_ring(pass, t, ReadFor::record, k)) return;
  }
}

// ---- the closer ----

// Waits until the helpers have recorded all of zone k; false once the
// writer stopped, or the recorder did (a host error).
bool await_recorded(Pass& pass, uint32_t k) {
  if (k < pass.journal_zones) return true;
  uint64_t whole = uint64_t{k} << 32 | zone_tracks(pass, k);
  uint32_t spins = 0;
  while (pass.recorded[k % digest_zones].load(std::memory_order_acquire) != whole) {
    if (pass.stopping.load(std::memory_order_relaxed) ||
        pass.recorder_failed_at.load(std::memory_order_acquire) <= k)
      return false;
    workers_pause(spins);
  }
  return true;
}

// Saves the journal of zone k: its position at zone k, spanning zones k
// and k+1 (or past the last zone: everything converted), naming the
// sectors left until zone k-1 was written.
PassEnd save_zone_journal(Pass& pass, uint32_t k) {
  JournalRecord& j = pass.journal;
  uint32_t zones = zone_count(pass);
  JournalContent content{};
  if (k < zones) {
    uint32_t last = std::min(zones - 1, k + 1);
    if (!await_recorded(pass, k) || !await_recorded(pass, last))
      return pass.recorder_failed_at.load() <= last ? PassEnd::host_error : PassEnd::interrupted;
    j.position = zone_start(pass, k);
    j.zone_end = pass.zone_ends[last];
    content.digests[0] = zone_digests(pass, k);
    if (last != k) content.digests[1] = zone_digests(pass, last);
  } else {
    j.position = j.zone_end = j.total_tracks;
  }
  if (k > 0) {
    // The digests of the track before the position, from the zone before.
    uint16_t per_track = pass.session.run.geometry.sectors_per_track;
    std::span<const SectorDigest> zone = zone_digests(pass, k - 1);
    std::copy(zone.end() - per_track, zone.end(), j.before.begin());
  }
  content.left_count = k == 0 ? pass.left_before : pass.left_after[k - 1];
  bool saved = save_journal(pass, content);
  pass.last_content = content;
  pass.encoded.store(static_cast<int32_t>(k), std::memory_order_release);
  return saved ? PassEnd::completed : PassEnd::journal_failed;
}

// The closer's thread: the journal of zone 0 (spanning zones 0 and 1),
// then for each zone once it is written: a sync of the disk, and the
// journal of the next zone.
void close_zones(void* context) {
  Pass& pass = *static_cast<Pass*>(context);
  PassEnd end = PassEnd::completed;
  for (uint32_t k = 0; end == PassEnd::completed && k <= zone_count(pass); ++k) {
    if (k > 0) {
      if (!await_at_least(pass, pass.written, static_cast<int32_t>(k - 1))) return;
      if (!sync_drives()) end = PassEnd::host_error;
    }
    if (end == PassEnd::completed) end = save_zone_journal(pass, k);
    if (end == PassEnd::completed) pass.durable.store(static_cast<int32_t>(k), std::memory_order_release);
  }
  if (end != PassEnd::completed && !pass.stopping.load()) {
    pass.closer_end = end;
    pass.closer_failed.store(true, std::memory_order_release);
  }
}

// ---- the writer ----

// "Cylinder %u, Head %u " and the progress: for every track, but on a
// terminal at most about 20 times a second (and always for the last).
void show_track(Pass& pass, const TrackPlace& place, uint32_t t) {
  if (console_is_terminal()) {
    uint64_t now = clock_milliseconds();
    bool last = t + 1 >= pass.journal.total_tracks;
    if (pass.row_drawn && !last && now - pass.row_drawn_ms < 50) return;
    pass.row_drawn = true;
    pass.row_drawn_ms = now;
  }
  char text[32];
  std::snprintf(text, sizeof text, "Cylinder %u, Head %u ", place.relative_cylinder, place.head);
  console_goto(1, 11);
  // On a terminal the text is padded up to the progress, so that a shorter
  // one (head 0 after head 254) leaves no digit of the last behind.
  if (console_is_terminal())
    console_print("%-*s", progress_column - 1, text);
  else
    console_print("%s", text);
  show_progress(pass.progress, place.relative_cylinder, place.head);
}

// The next track read for conversion, converted; null when the reader
// stopped before it (a host error).
TrackWork* next_converted(Pass& pass) {
  uint32_t spins = 0;
  while (pass.queued.load(std::memory_order_acquire) == pass.taken) {
    if (pass.reader_failed.load(std::memory_order_acquire) &&
        pass.queued.load(std::memory_order_acquire) == pass.taken)
      return nullptr;
    workers_pause(spins);
  }
  TrackWork& w = pass.work[pass.queue[pass.taken++ % pass.reader_slots]];
  workers_await(w.converted);
  return &w;
}

// The end of a pass whose reader or recorder stopped early.
PassEnd reader_end() { return PassEnd::host_error; }

// Writes one converted track back: each run of sectors to be written in
// one request; what was left is named in the journal.
PassEnd write_track(Pass& pass, const TrackWork& w, PassPosition& position) {
  const RunState& run = pass.session.run;
  JournalRecord& j = pass.journal;
  const DiskGeometry& g = run.geometry;
  uint32_t t = w.track;
  uint8_t* data = ring_slot(pass, static_cast<uint32_t>(&w - pass.work.data()));
  TrackPlace place = track_place(run, t);
  bool boot_track = t == 0;
  report_track_read(w.read, run.address.drive, place.head, place.cylinder, 1, g.sectors_per_track);
  show_track(pass, place, t);
  const SectorDigest* digests =
      zone_digests(pass, w.zone).data() + size_t{t - zone_start(pass, w.zone)} * g.sectors_per_track;
  std::array<SectorFate, 64> fate = w.fate;
  for (uint16_t s = 1; s <= g.sectors_per_track; ++s) {
    // A sector that could not be read for its digest is not written.
    if (fate[s - 1u] == SectorFate::write && !(boot_track && s == 1) && digests[s - 1u] == no_digest)
      fate[s - 1u] = SectorFate::unread;
    if (fate[s - 1u] == SectorFate::unread && !add_left(j, t, s, LeftWhy::unread, digests[s - 1u]))
      return PassEnd::journal_failed;
    if (fate[s - 1u] == SectorFate::torn) {
      console_goto(1, 15);
      console_print("Torn sector: drive %02x, head %u, cyl %u, sector %u; left as it is\n",
                    unsigned{run.address.drive}, unsigned{place.head}, unsigned{place.cylinder},
                    unsigned{s});
      if (!add_left(j, t, s, LeftWhy::torn, digests[s - 1u])) return PassEnd::journal_failed;
    }
  }
  auto written_here = [&](uint16_t s) { return fate[s - 1u] == SectorFate::write; };
  for (uint16_t from = 1; from <= g.sectors_per_track;) {
    if (!written_here(from)) {
      ++from;
      continue;
    }
    uint16_t to = from;
    while (to <= g.sectors_per_track && written_here(to)) ++to;
    auto count = static_cast<uint16_t>(to - from);
    BadSectors failed = 0;
    TransferEnd written = write_with_retry(
        run.address.drive, place.head, place.cylinder, from, count, g.bytes_per_sector,
        std::span<uint8_t>(sector_at(data, g, from).data(), size_t{count} * g.bytes_per_sector),
        &failed);
    if (written != TransferEnd::done) return transfer_end(written);
    for (uint16_t k = 0; k < count; ++k) {
      if (!unread(failed, static_cast<uint16_t>(k + 1))) continue;
      auto s = static_cast<uint16_t>(from + k);
      if (boot_track && s == 1) return PassEnd::boot_unwritten;
      if (!add_left(j, t, s, LeftWhy::unwritten, digests[s - 1u])) return PassEnd::journal_failed;
    }
    from = to;
  }
  position = {true, place.relative_cylinder, place.head};
  return PassEnd::completed;
}

// Waits until the journal of zone k is durable; how the closer ended
// when it stopped short. A signal is acted on meanwhile (on a slow disk
// the first journal waits for the reads of two zones).
PassEnd await_durable(Pass& pass, uint32_t k) {
  uint32_t spins = 0;
  while (pass.durable.load(std::memory_order_acquire) < static_cast<int32_t>(k)) {
    if (pass.closer_failed.load(std::memory_order_acquire)) return pass.closer_end;
    if (interrupt_requested()) return PassEnd::interrupted;
    workers_pause(spins);
  }
  return PassEnd::completed;
}

PassEnd write_boot_sector(Pass& pass, bool final) {
  RunState& run = pass.session.run;
  std::array<uint8_t, boot_sector_size> boot{};
  in_progress_boot_sector(run, pass.journal, boot);
  if (final) journal_final_boot_sector(pass.journal, boot);
  BadSectors unwritten = 0;
  TransferEnd end = write_with_retry(run.address.drive, run.address.head, run.address.cylinder, 1,
                                     1, run.geometry.bytes_per_sector, boot, &unwritten);
  if (end != TransferEnd::done) return transfer_end(end);
  if (unwritten != 0) return PassEnd::boot_unwritten;
  if (!sync_drives()) return PassEnd::host_error;
  return PassEnd::completed;
}

// The writer's part of the pass: the boot sector in progress once the
// first journal is durable, then every zone's tracks as they come
// converted from the ring, in order; zone k+1 once the journal of zone k
// is durable. A signal is acted on between tracks.
PassEnd write_zones(Pass& pass, PassPosition& position) {
  JournalRecord& j = pass.journal;
  // Zone 0 of a run that resumes is in the journal the run that stopped
  // left, which is durable.
  if (pass.journal_zones == 0)
    if (PassEnd e = await_durable(pass, 0); e != PassEnd::completed) return e;
  if (PassEnd e = write_boot_sector(pass, false); e != PassEnd::completed) return e;
  for (uint32_t k = 0; k < zone_count(pass); ++k) {
    if (k > 0)
      if (PassEnd e = await_durable(pass, k - 1); e != PassEnd::completed) return e;
    for (uint32_t t = zone_start(pass, k); t < pass.zone_ends[k]; ++t) {
      if (interrupt_requested()) return PassEnd::interrupted;
      if (pass.closer_failed.load(std::memory_order_acquire)) return pass.closer_end;
      TrackWork* w = next_converted(pass);
      if (w == nullptr) return reader_end();
      PassEnd e = write_track(pass, *w, position);
      w->free.store(true, std::memory_order_release);
      if (e != PassEnd::completed) return e;
    }
    pass.left_after[k] = j.left_count;
    pass.written.store(static_cast<int32_t>(k), std::memory_order_release);
  }
  // The last zone synced, and the journal past it.
  return await_durable(pass, zone_count(pass));
}

// The zones, recorded and read by threads of their own, digested and
// converted by the helpers, written here, closed by a thread of their own.
// Returns once the threads and the helpers are done with the ring.
PassEnd convert_zones(Pass& pass, PassPosition& position) {
  plan_zones(pass);
  if (pass.zone_ends.empty()) return PassEnd::completed;
  // What the run that stopped left in its zones is done again.
  forget_left_in(pass.journal, pass.journal.position, pass.journal.zone_end);
  pass.left_before = pass.journal.left_count;
  workers_begin(work_on_track, &pass);
  PassEnd end = PassEnd::host_error;
  if (thread_start(pass.reader, read_zones, &pass) &&
      thread_start(pass.recorder, record_zones, &pass) &&
      thread_start(pass.closer, close_zones, &pass))
    end = write_zones(pass, position);
  else
    note_host_error("the pass could not start its threads", EAGAIN);
  pass.stopping.store(true, std::memory_order_relaxed);
  thread_join(pass.reader);
  thread_join(pass.recorder);
  thread_join(pass.closer);
  workers_finish();  // the ring is not touched once this returns
  return end;
}

// Tries again the sectors an earlier run left as they were.
PassEnd retry_left(Pass& pass) {
  Session& session = pass.session;
  RunState& run = session.run;
  JournalRecord& j = pass.journal;
  const DiskGeometry& g = run.geometry;
  std::array<uint8_t, 512> sector{};
  uint32_t kept = 0;
  for (uint32_t i = 0; i < j.left_count; ++i) {
    LeftSector left = j.left[i];
    if (carried_over(left.why)) {
      j.left[kept++] = left;
      continue;
    }
    TrackPlace place = track_place(run, left.track);
    BadSectors bad = read_with_retry(run.address.drive, place.head, place.cylinder, left.sector,
                                     1, g.bytes_per_sector, sector);
    if (host_error_pending()) return PassEnd::host_error;
    bool done = false;
    if (bad == 0) {
      SectorState state = left.why == LeftWhy::unread
                              ? SectorState::as_it_was
                              : classify_sector(session.journal_keys, pass.conversion,
                                                left.digest, left.track, place.cylinder,
                                                place.head, left.sector, sector);
      if (state == SectorState::converted) done = true;
      if (state == SectorState::as_it_was) {
        convert_sector(pass.conversion, sector, place.cylinder, place.head, left.sector);
        BadSectors failed = 0;
        TransferEnd written = write_with_retry(run.address.drive, place.head, place.cylinder,
                                               left.sector, 1, g.bytes_per_sector, sector, &failed);
        if (written != TransferEnd::done) return transfer_end(written);
        done = failed == 0;
        if (!done && left.why == LeftWhy::unread) {
          left.why = LeftWhy::unwritten;
          // The digest of what it was is needed to tell it later.
          unconvert_sector(pass.conversion, sector, place.cylinder, place.head, left.sector);
          left.digest = sector_digest(session.journal_keys, left.track, left.sector, sector);
        }
      }
    }
    if (!done) j.left[kept++] = left;
  }
  secure_wipe(sector);
  j.left_count = kept;
  return sync_drives() ? PassEnd::completed : PassEnd::host_error;
}

// The pass: the journal first, then the boot sector in progress, then the
// zones, each made durable before the journal moves past it, then the
// final boot sector. A signal is acted on between tracks.
PassEnd run_pass(Pass& pass, PassPosition& position) {
  Session& session = pass.session;
  JournalRecord& j = pass.journal;
  while (pass.carried < j.left_count && carried_over(j.left[pass.carried].why)) ++pass.carried;
  if (j.position < j.total_tracks)
    if (PassEnd e = convert_zones(pass, position); e != PassEnd::completed) return e;
  if (j.left_count != 0 && session.resuming) {
    if (PassEnd e = retry_left(pass); e != PassEnd::completed) return e;
  }
  // What an earlier pass left in this pass's final state needs no word.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < j.left_count; ++i)
    if (j.left[i].why != LeftWhy::done) j.left[kept++] = j.left[i];
  j.left_count = kept;
  // The final marker says every sector of the range is converted: while a
  // sector is left, the disk stays in progress and its journal tells.
  if (j.left_count != 0) return PassEnd::completed;
  return write_boot_sector(pass, true);
}

void report_where_it_stopped(const Pass& pass, const PassPosition& position, const char* why) {
  const RunState& run = pass.session.run;
  if (!pass.journal_saved) {
    // Nothing was written: no journal, no sector.
    console_print("%s: the %s did not begin; the disk is as it was.\n", why, operation_word(run));
    return;
  }
  if (!position.started) {
    console_print("%s: the %s stopped before its next track.\n", why, operation_word(run));
  } else {
    console_print(
        "%s: the %s stopped after cylinder %u, head %u.\n"
        "The journal tells which sectors are converted; the rest are as they were.\n",
        why, operation_word(run), position.relative_cylinder, position.head);
  }
  console_print("Run drellic on this disk again to finish the %s.\n", operation_word(run));
}

// What a stop of the pass prints, below the lines of the pass.
void report_stop(const Pass& pass, const PassPosition& position, PassEnd end) {
  console_goto(1, 12);
  switch (end) {
    case PassEnd::interrupted:
      console_print("\n\n");
      report_where_it_stopped(pass, position, "Interrupted");
      break;
    case PassEnd::host_error:
      console_print("\n\nError: %s.\n", host_error_text().c_str());
      report_where_it_stopped(pass, position, "Stopped");
      break;
    case PassEnd::write_protected:
      console_print("\n\n");
      report_where_it_stopped(pass, position, "Stopped");
      break;
    case PassEnd::boot_unwritten:
      console_print("\n\nError: the boot sector could not be written.\n");
      report_where_it_stopped(pass, position, "Stopped");
      break;
    case PassEnd::journal_failed:
      console_print("\n\nError: %s.\n",
                    pass.journal_error.empty()
                        ? "more sectors could not be converted than the journal can name"
                        : pass.journal_error.c_str());
      report_where_it_stopped(pass, position, "Stopped");
      break;
    case PassEnd::completed:
      break;
  }
}

// The sectors an earlier pass left (the user chose not to retry them) go
// into this pass's journal first, so that no run of this pass ever writes
// them: a sector an encryption never enciphered is already what a
// decryption gives (done); anything else stays as it is (kept).
void carry_earlier(Session& session, JournalRecord& j, const EarlierLeft& earlier) {
  RunState& run = session.run;
  const DiskGeometry& g = run.geometry;
  JournalKeys keys;
  derive_journal_keys(&run.old_schedule, nullptr, keys);
  ConversionKeys conversion{JournalOperation::encryption, nullptr, &run.old_schedule,
                            g.volume_serial};
  std::array<uint8_t, 512> sector{};
  for (uint32_t i = 0; i < earlier.count && j.left_count < j.left.size(); ++i) {
    LeftSector left = earlier.left[i];
    bool plain = false;
    if (earlier.operation == JournalOperation::encryption) {
      if (left.why == LeftWhy::unread) {
        plain = true;
      } else if (left.why == LeftWhy::unwritten || left.why == LeftWhy::torn) {
        TrackPlace place = track_place(run, left.track);
        if (read_quietly(run.address.drive, place.head, place.cylinder, left.sector, 1,
                         g.bytes_per_sector, sector) == 0) {
          SectorState state = classify_sector(keys, conversion, left.digest, left.track,
                                              place.cylinder, place.head, left.sector, sector);
          if (state == SectorState::converted) continue;  // enciphered after all
          plain = state == SectorState::as_it_was;
        }
      }
    }
    bool done = plain && journal_operation(run) == JournalOperation::decryption;
    j.left[j.left_count++] = {left.track, left.sector, done ? LeftWhy::done : LeftWhy::kept, {}};
  }
  secure_wipe(sector);
  secure_wipe(keys);
  std::sort(j.left.begin(), j.left.begin() + j.left_count,
            [](const LeftSector& a, const LeftSector& b) {
              return a.track != b.track ? a.track < b.track : a.sector < b.sector;
            });
}

// A new journal for this pass: the disk, the operation, its keys' check
// values, nothing converted yet.
void start_journal(Session& session, JournalRecord& j) {
  const RunState& run = session.run;
  // Made anew in place: the record is megabytes, too large for a
  // temporary on the stack.
  std::destroy_at(&j);
  std::construct_at(&j);
  j.operation = journal_operation(run);
  j.old_v10 = static_cast<uint8_t>(run.old_key_needed ? session.keys.old_key_v10 : 0);
  j.new_v10 = static_cast<uint8_t>(run.new_key_needed ? session.keys.new_key_v10 : 0);
  if (run.old_key_needed) j.old_check = run.old_check;
  if (run.new_key_needed) j.new_check = run.new_check;
  j.drive = run.address.drive;
  j.cylinder = run.address.cylinder;
  j.head = run.address.head;
  j.geometry = run.geometry;
  j.pass_id = new_pass_id();
  // What the final boot sector has at 3 to 10: what the in-progress one
  // would have there without the id.
  std::array<uint8_t, boot_sector_size> boot = run.boot_sector;
  mark_in_progress(boot, in_progress_check(run));
  std::copy_n(boot.begin() + pass_id_offset, j.final_oem.size(), j.final_oem.begin());
  j.total_tracks = total_tracks(run);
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

// The ring the boot-sector check allocated (false without it: nothing is
// written then). Helpers for the cipher, as many as help, at most one per
// processor.
bool start_ring(Pass& pass) {
  const RunState& run = pass.session.run;
  const DiskGeometry& g = run.geometry;
  TrackBuffer& ring = pass.session.ring;
  pass.track_bytes = size_t{g.sectors_per_track} * g.bytes_per_sector;
  if (ring.data == nullptr || ring.size < 2 * pass.track_bytes) {
    note_host_error("the memory for the pass's tracks could not be had", ENOMEM);
    return false;
  }
  pass.ring = ring.data;
  pass.ring_tracks = static_cast<uint32_t>(ring.size / pass.track_bytes);
  pass.ring_tracks = std::min(pass.ring_tracks, workers_most_outstanding);
  pass.reader_slots = pass.ring_tracks - std::clamp(pass.ring_tracks / 4, 1u, most_recorder_slots);
  pass.work = std::vector<TrackWork>(pass.ring_tracks);
  pass.queue.assign(pass.reader_slots, 0);
  (void)cipher_path();  // chosen once, before any helper runs
  workers_start(std::min(most_helpers, pass.ring_tracks));
  return true;
}

// The ring is wiped here and freed with the session.
void end_ring(Pass& pass) {
  workers_stop();
  secure_wipe(pass.ring, size_t{pass.ring_tracks} * pass.track_bytes);
  pass.ring = nullptr;
}

}  // namespace

size_t pass_ring_bytes(const RunState& run) {
  size_t track = size_t{run.geometry.sectors_per_track} * run.geometry.bytes_per_sector;
  if (track == 0) return 0;
  // Two tracks at least: one for the reader, one for the recorder.
  return std::clamp<size_t>(ring_bytes / track, 2, std::max(2u, total_tracks(run))) * track;
}

Step check_writable(Session& session) {
  const RunState& run = session.run;
  if (!drive_read_only(static_cast<uint8_t>(run.address.drive))) return Step::go_on;
  if (run.address.drive < first_hard_disk)
    console_print("ERROR: Disk %c is Write-Protected!\n", static_cast<char>('A' + run.address.drive));
  else
    console_print("ERROR: Hard disk %u is Write-Protected!\n", run.address.drive - first_hard_disk);
  return Step::failed;
}

Step convert_disk(Session& session) {
  RunState& run = session.run;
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
    if (!run.old_from_driver) idea_expand_key(run.old_key, run.old_schedule);
    if (!earlier_left_authentic(run.old_schedule)) {
      console_print("The journal %s/%s does not authenticate under these keys; it is refused.\n"
                    "Nothing was written.\n",
                    state_directory().c_str(), session.journal_name.data());
      return Step::failed;
    }
  }
  if (session.resident && run.address.drive >= first_hard_disk) {
    run.protect_index = find_protect_entry(*session.resident, run);
    if (run.protect_index != no_protect_entry)
      console_print("KESTOR will protect drive during %s.\n", operation_word(run));
  }

  console_print("\nLast chance to abort. Continue? ");
  if (!ask_yes_no()) return Step::failed;

  begin_critical_section();
  JournalRecord& journal = *session.journal;
  Pass pass{.session = session,
            .journal = journal,
            .progress = start_progress(run.geometry, run.address.head),
            .journal_saved = session.resuming};
  PassPosition position;
  PassEnd end = PassEnd::completed;
  if (!dos_disk_reset()) end = PassEnd::host_error;
  console_clear_screen();
  console_goto(1, 8);
  if (run.protect_index != no_protect_entry) register_protection(*session.resident, run);
  print_heading(session);
  expand_keys(run);
  console_print("\n");
  if (!session.resuming) {
    start_journal(session, journal);
    std::string name = journal_file_option().empty() ? journal_file_name(journal.pass_id)
                                                     : journal_file_option();
    session.journal_name.fill(0);
    std::copy_n(name.begin(), std::min(name.size(), session.journal_name.size() - 1),
                session.journal_name.begin());
    if (earlier != nullptr) carry_earlier(session, journal, *earlier);
    derive_journal_keys(run.old_key_needed ? &run.old_schedule : nullptr,
                        run.new_key_needed ? &run.new_schedule : nullptr, session.journal_keys);
  }
  pass.conversion = {journal.operation, &run.old_schedule, &run.new_schedule,
                     run.geometry.volume_serial};
  pass.progress.tracks_at_start = journal.position;

  if (end == PassEnd::completed) {
    if (start_ring(pass)) {
      end = run_pass(pass, position);
      end_ring(pass);
    } else {
      end = PassEnd::host_error;
    }
  }
  // Whatever the pass wrote must be durable before anything is said of it.
  bool durable = dos_disk_reset();
  if (!durable && end == PassEnd::completed) end = PassEnd::host_error;
  if (end == PassEnd::completed) {
    if (journal.left_count != 0) {
      if (!save_journal(pass, journal_own_content(journal))) end = PassEnd::journal_failed;
    } else if (!journal_remove(session.journal_name.data(), pass.journal_error)) {
      end = PassEnd::journal_failed;
    } else if (earlier != nullptr && !earlier->name.empty() &&
               earlier->name != session.journal_name.data()) {
      // Its sectors are this pass's to tell now, and the disk is done.
      std::string ignored;
      journal_remove(earlier->name, ignored);
    }
  } else if (durable && pass.last_saved && position.started) {
    // Stopped between two updates with its writes durable: the journal
    // counts the tracks converted since the last, so the next run says how
    // far the pass really got.
    uint32_t through = (uint32_t{position.relative_cylinder} * run.geometry.heads +
                        position.head) - run.address.head + 1;
    if (through > journal.tracks_done) {
      journal.tracks_done = through;
      save_journal(pass, pass.last_content);
    }
  }
  zero_key_material(run);
  secure_wipe(session.journal_keys);
  if (end != PassEnd::completed) {
    report_stop(pass, position, end);
    end_critical_section();
    return Step::failed;
  }

  console_goto(1, 12);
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
