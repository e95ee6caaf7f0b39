// The journaled pass: converts every track of one floppy or partition in
// place, so that a pass stopped at any instant (a signal, a crash, a power
// loss, a full file system) can be finished later with exactly the result
// of an uninterrupted pass.
//
// Every door runs the same pass: the dialogue over the emulated PC's disk
// service, drellic-img over a file medium. The caller passes in
//   - a plan: where the range starts, its geometry, the keys and the
//     boot sector as read at the start;
//   - the pass's journal record, its keys and its file name in the state
//     directory: made by pass_start_journal for a new pass, or loaded by
//     the caller (a resumed pass);
//   - a track route (PassIo): reads of a track (or of one sector of it)
//     with the sectors that could not be read, writes, a sync;
//   - an observer (PassObserver): what the caller shows of each track and
//     of each torn sector, and whether it asks the pass to stop;
//   - the ring: locked memory for the tracks in flight, which the pass
//     wipes before it returns.
// The helpers that convert the tracks are the process's (workers/):
// the pass starts them and ends them.
//
// The order of the writes (pipeline.h says who does what):
//   1. the journal of zone 0 is durable (a new pass: its first update);
//   2. the boot sector in progress (its marker and the pass's id);
//   3. zone by zone: zone k+1 is written once the journal of zone k (which
//      spans zones k and k+1) is durable, and the journal moves past zone
//      k once zone k's writes are durable;
//   4. a resumed pass retries the sectors the run that stopped left;
//   5. the final boot sector, unless a sector is left: then the disk stays
//      in progress and its journal tells.
// Then the pass's last sync, and its journal settled: removed for a
// finished pass, kept for one done but for some sectors, and for a stopped
// one a record of how far it got. Nothing is said on any screen here: the
// caller reports the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "cipher/idea.h"
#include "disk/boot_sector.h"
#include "disk/partition.h"
#include "disk/track_transfer.h"
#include "journal/journal.h"

// The disk and the conversion. Schedules are null where the pass needs no
// such key (no old key for an encryption, no new one for a decryption).
struct PassPlan {
  DiskAddress address;  // the boot sector's drive, cylinder and head
  DiskGeometry geometry;
  JournalOperation operation = JournalOperation::encryption;
  const IdeaKey* old_schedule = nullptr;
  const IdeaKey* new_schedule = nullptr;
  uint8_t old_v10 = 0, new_v10 = 0;  // the keys' schemes, for the journal
  CheckValue old_check{}, new_check{};
  // The boot sector as read at the start (the pass writes it in progress
  // and, at the end, final).
  std::array<uint8_t, boot_sector_size> boot_sector{};
};

// One track of the pass, counted from the boot sector's in the order of
// the pass.
struct TrackPlace {
  uint16_t relative_cylinder, cylinder, head;
};
TrackPlace track_place(const PassPlan& plan, uint32_t track);
uint32_t pass_total_tracks(const PassPlan& plan);

// The route to the disk's tracks. Sectors are 1-based within a track of
// the disk's geometry; every routine moves `count` sectors from `sector`.
struct PassIo {
  // Reads into `buffer`; the sectors it could not read are in `read`
  // (their bytes undefined). `host_error` stops the pass.
  TransferEnd (*read_track)(void* context, uint16_t cylinder, uint16_t head, uint16_t sector,
                            uint16_t count, std::span<uint8_t> buffer, TrackRead& read) = nullptr;
  // Writes from `buffer`; the sectors it could not write are in
  // `unwritten`. `abort`: the disk is write-protected.
  TransferEnd (*write)(void* context, uint16_t cylinder, uint16_t head, uint16_t sector,
                       uint16_t count, std::span<const uint8_t> buffer,
                       BadSectors& unwritten) = nullptr;
  // Makes every write so far durable; false when it could not.
  bool (*sync)(void* context) = nullptr;
  // The sync after the pass, of everything the caller holds (the
  // dialogue's: the drives and the resident driver's memory); `sync`
  // when null.
  bool (*last_sync)(void* context) = nullptr;
  // Why the last `host_error` or failed sync happened, in the user's words
  // ("the image file could not grow: No space left on device").
  std::string (*error_text)(void* context) = nullptr;
  void* context = nullptr;
  // How many threads may call `write` at once. More than one: the pass
  // keeps that many tracks' writes in flight (a medium whose requests wait
  // on a network), while the rows, the sectors left and how far the pass
  // got still go track by track, in order. One: each write is done before
  // the next track's.
  uint32_t writers = 1;
  // For a route whose `write` tells its failures as they happen (the
  // dialogue's screen), the writing threads call this instead: the whole
  // run in one request, without a word. `done`: written; `host_error`: the
  // pass stops there as for `write`; anything else: the pass writes the
  // run again through `write`, in the order of the tracks. Null: the
  // writing threads call `write`.
  TransferEnd (*try_write)(void* context, uint16_t cylinder, uint16_t head, uint16_t sector,
                           uint16_t count, std::span<const uint8_t> buffer) = nullptr;
  // How many whole tracks in a row try_write may be given at once: from
  // sector 1 of the first, `count` runs on over the next tracks of the
  // pass, which follow each other on the disk as in `buffer`. Fewer,
  // larger requests for a medium that pays for each (a server's round
  // trip). A track of the group that fails is written again alone.
  uint32_t tracks_at_once = 1;
};

struct PassObserver {
  // What a read of `count` sectors from `sector` met, when some could not
  // be read: told before the track is written, or its sector retried.
  void (*read_met)(void* context, const TrackPlace& place, uint16_t sector, uint16_t count,
                   const TrackRead& read) = nullptr;
  // Track `track` of `total` is about to be written.
  void (*track)(void* context, const TrackPlace& place, uint32_t track, uint32_t total) = nullptr;
  // A sector neither as it was nor converted: left as it is.
  void (*torn)(void* context, const TrackPlace& place, uint16_t sector) = nullptr;
  // Non-zero: stop between two tracks, resumably.
  int (*stop_requested)(void* context) = nullptr;
  void* context = nullptr;
};

// What the pass works on, besides the plan and the routes.
struct PassJob {
  JournalRecord* journal = nullptr;
  const JournalKeys* journal_keys = nullptr;
  const char* journal_name = nullptr;  // in the state directory, or a path
  bool resuming = false;  // the journal is the stopped run's: its left sectors are retried
  // The journal of an earlier pass whose left sectors this one carries:
  // removed once this pass is done (null: none).
  const char* earlier_journal = nullptr;
  // False: the caller's sync before the pass failed, and nothing is
  // written (the result says why, as a host error).
  bool start_durable = true;
  std::span<uint8_t> ring;  // at least two tracks
};

enum class PassEnd : uint8_t {
  completed,
  write_protected,  // the route said so
  interrupted,      // the observer asked to stop
  host_error,       // `error` tells
  boot_unwritten,   // the boot sector's write failed
  journal_failed,   // the journal could not be written; `error` tells (empty: the list of left sectors is full)
};

struct PassResult {
  PassEnd end = PassEnd::completed;
  bool disk_written = false;  // the boot sector in progress reached the disk
  bool started = false;  // at least one track is converted
  TrackPlace last{};     // the last track converted
  // A journal of this pass is in the state directory (it may have
  // written), and whether its last update succeeded.
  bool journal_saved = false;
  bool last_saved = false;
  JournalContent last_content{};
  std::string error;
};

// The bytes of ring the pass of this disk can use (at least two tracks).
size_t pass_ring_bytes(const DiskGeometry& geometry, uint32_t total_tracks);

// A new journal for the plan's pass: its operation, keys' check values,
// disk, a fresh pass id, nothing converted.
void pass_start_journal(const PassPlan& plan, JournalRecord& journal);

// The sectors an earlier pass left, that the user chose not to retry, go
// into this pass's journal first, so that no run of this pass ever writes
// them. `earlier_schedule` is the key the earlier pass left the disk under,
// `earlier_digests` the kind of its journal's digests.
void pass_carry_earlier(const PassPlan& plan, const PassIo& io, const IdeaKey& earlier_schedule,
                        JournalOperation earlier_operation, SectorDigestKind earlier_digests,
                        std::span<const LeftSector> earlier, JournalRecord& journal);

// Runs the pass, then its last sync, then settles the journal: removed
// once the pass is done (and the earlier journal too), kept while a
// sector is left, and for a stopped pass updated with how many tracks are
// converted and durable.
PassResult pass_run(const PassPlan& plan, const PassJob& job, const PassIo& io,
                    const PassObserver& observer);
