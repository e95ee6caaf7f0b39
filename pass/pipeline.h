// The pass's pipeline, inside the pass library: the zones of one run,
// read, digested, converted, written and closed by threads of their own.
// Every sector is read once.
//
//   disk ──reader──▶ ring ──▶ helpers: the digests of each sector as it is,
//                      │               its fate, its conversion
//                      ▼                            │
//                 (in order) ───────────────▶ writer (the caller's thread):
//                                             rows, writes, left sectors
//                                              │        ▲
//                         (io.writers > 1)     ▼        │ in order
//                                     writing threads: the writes of a track,
//                                     or of a few whole tracks in a row, each
//                                                   │ zone k written
//                                                   ▼
//                                  closer: sync of the disk, journal of zone k+1
//
// Zone k+1 is written only once the journal of zone k, which holds its
// digests, is durable: the ring holds two zones, so the reader reads,
// and the helpers digest and convert, a whole zone ahead of the writer
// and the converted tracks wait in the ring for their journal.
//
// Who owns what:
//   - the reader owns `reads`, fills a slot once it is free and hands it
//     to the helpers and (in order) to the writer;
//   - a helper owns a slot between its post and its `converted`, and
//     writes the digests of its track;
//   - the writer owns `taken`, `freed`, the left-sector list while zones
//     run, and `left_after`; a slot is its own from `converted` until it
//     sets `free`, but for a writing thread's time on it, from the post of
//     its track until `written`: the writer tells what the track's writes
//     did, in the order of the tracks (and writes itself, in that order,
//     what a writing thread's quiet try could not), and finishes every
//     track in flight before it says a zone is written or the pass ends;
//   - the closer owns the journal record's position, zone end and sequence,
//     and `journal_saved`, `last_saved`, `last_content`, `journal_error`.
//
// The zone clock (ZoneClock) is how they speak. Its invariants:
//   written  <= durable + 1  the writer writes zone k+1 only once the journal
//                            of zone k (spanning k and k+1) is durable;
//   durable  <= written + 1  the closer makes zone k+1's journal durable only
//                            once zone k is written and synced;
//   encoded  >= durable      a journal is encoded before it is durable;
//   recorded part k % 4 holds zone k once encoded >= k-3: the journal of
//                            zone k-3 was the last to need zone k-4's
//                            digests (the track before its position).
// Every wait of the pipeline is pipeline_await: it sleeps until the thing
// waited for holds, or false once its caller gives up (the pass is
// stopping). Each kind of waiter sleeps on an event count of its own
// (Waiter). The reader tells the writer of the tracks it queued, and the
// writer the reader of the slots it freed, a batch at a time, and always
// before it sleeps itself, so that a steady pass wakes a thread once a
// batch, not once a track.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "cipher/track.h"
#include "journal/journal.h"
#include "pass/pass.h"
#include "pass/sector_fate.h"
#include "pass/zones.h"
#include "workers/workers.h"

// A run of sectors of a track written in one request, and how it ended.
struct WriteRun {
  uint16_t from = 0, count = 0;
  TransferEnd end = TransferEnd::done;
  BadSectors failed = 0;
};

// Tracks written by a writing thread in one write: `tracks` slots in a
// row from `first`.
struct WriteGroup {
  uint32_t first = 0, tracks = 0;
};

// One slot of the ring.
struct TrackWork {
  uint32_t track = 0;
  uint32_t zone = 0;  // of this run
  TrackRead read;
  bool all_as_they_were = false;  // every sector to be converted, the boot sector aside
  std::array<SectorFate, 64> fate{};
  // The writer's runs, and how many were written (up to the first that
  // ended otherwise than done).
  std::array<WriteRun, 32> runs{};
  uint8_t run_count = 0, runs_written = 0;
  std::atomic<bool> converted{false};  // by a helper: the track may be written
  std::atomic<bool> written{false};    // by a writing thread: its runs are done
  std::atomic<bool> free{true};        // the reader may fill it
};

inline constexpr uint32_t digest_zones = 4;

struct ZoneClock {
  std::atomic<int32_t> written{-1};   // the last zone written (the writer's)
  std::atomic<int32_t> encoded{-1};   // the last zone whose journal is encoded (the closer's)
  std::atomic<int32_t> durable{-1};   // ... and durable (the closer's)
  // How far the digests of each part are: zone << 32 | tracks recorded.
  std::array<std::atomic<uint64_t>, digest_zones> recorded{};
};

// The first failure beside the writer. The reader's ends the queue (the
// writer writes what was read before it, as far as the journal allows)
// and fails the journal of every zone from its own on; the closer's stops
// the writer at its next track.
struct PipelineFailure {
  std::atomic<uint32_t> reader_zone{UINT32_MAX};
  std::atomic<bool> closer{false};
  PassEnd closer_end = PassEnd::completed;  // set before `closer`
};

struct Pass {
  const PassPlan& plan;
  const PassJob& job;
  const PassIo& io;
  const PassObserver& observer;
  JournalRecord& journal;
  ConversionKeys conversion{};
  // The schedules spread over the cipher's lanes once for the whole pass
  // (null where the plan has none), in locked memory of pass_run's.
  const TrackKey* old_track_key = nullptr;
  const TrackKey* new_track_key = nullptr;
  PassResult& result;
  std::string journal_error{};
  // Entries at the front of the journal's list that an earlier pass left
  // (kept or done), sorted by place: this pass never writes them.
  uint32_t carried = 0;
  ZonePlan zones{};
  // The ring of track buffers; the helpers' items are its slots, filled
  // in the order of the tracks.
  uint8_t* ring = nullptr;
  uint32_t ring_tracks = 0;
  uint32_t batch = 1;  // tracks told at a time (see above)
  size_t track_bytes = 0;
  std::vector<TrackWork> work{};
  // The digests of zone k (but those of the journal's zones) in part k % 4.
  std::vector<SectorDigest> digests{};
  ZoneClock clock{};
  uint32_t left_before = 0;  // the left count when the zones began
  std::vector<uint32_t> left_after{};  // ... and when each zone was written
  PipelineFailure failure{};
  std::atomic<uint64_t> queued{0};  // tracks read and posted, in order
  uint64_t reads = 0;               // the reader's
  uint64_t taken = 0;               // the writer's
  uint64_t freed = 0;               // ... once written
  // The tracks queued for the writing threads (io.writers > 1), in order,
  // and the writes they are handed in: write n (of one track, or of a few
  // whole tracks in a row) goes to thread n % writing_threads, which sleeps
  // on a count of its own, so that a post wakes the one thread it is for.
  std::vector<uint32_t> write_queue{};
  std::vector<WriteGroup> write_groups{};
  std::atomic<uint64_t> groups_posted{0};
  std::array<WorkerThread, 16> writing{};
  std::array<std::atomic<uint32_t>, 16> writing_events{};
  uint32_t writing_threads = 0;
  std::atomic<bool> stopping{false};  // the writer stopped: the other threads end
  // Moved by announce() after every change a waiter of that kind looks for.
  std::array<std::atomic<uint32_t>, 3> events{};
  WorkerThread reader{};
  WorkerThread closer{};
};

// Who waits: the reader for a free slot or an encoded journal; the writer
// for a read track, a durable journal, a written track or a failure; the
// closer for a written zone, recorded digests or the reader's failure.
enum class Waiter : uint8_t { reader, writer, closer };

// After a change the waiters of `who` may look for (made with release
// order or stronger).
inline void announce(Pass& pass, Waiter who) {
  std::atomic<uint32_t>& count = pass.events[static_cast<size_t>(who)];
  count.fetch_add(1, std::memory_order_release);
  workers_wake(count);
}

// The one wait of the pipeline: until `ready()`, or false once `give_up()`.
// `before_sleep()` runs before each sleep: what the waiter has not told
// yet, it tells then. The count is read before the look, so a change after
// the look ends the sleep at once. The writer, the caller's thread, also
// wakes at a signal, which its `give_up` may look for.
template <class Ready, class GiveUp, class BeforeSleep>
bool pipeline_await(const Pass& pass, Waiter who, Ready ready, GiveUp give_up,
                    BeforeSleep before_sleep) {
  const std::atomic<uint32_t>& count = pass.events[static_cast<size_t>(who)];
  for (;;) {
    const uint32_t seen = count.load(std::memory_order_acquire);
    if (ready()) return true;
    if (give_up()) return false;
    before_sleep();
    if (who == Waiter::writer) workers_wait_change_or_signal(count, seen);
    else workers_wait_change(count, seen);
  }
}

template <class Ready, class GiveUp>
bool pipeline_await(const Pass& pass, Waiter who, Ready ready, GiveUp give_up) {
  return pipeline_await(pass, who, ready, give_up, [] {});
}

const SectorDigest& no_digest();
bool is_carried(const Pass& pass, uint32_t track, uint16_t sector);
bool add_left(JournalRecord& j, uint32_t track, uint16_t sector, LeftWhy why,
              const SectorDigest& digest);
bool carried_over(LeftWhy why);
bool save_journal(Pass& pass, const JournalContent& content);
// The boot sector from the pass's first write until its last zone is
// durable: the in-progress marker and the pass's id.
void in_progress_boot_sector(const PassPlan& plan, const JournalRecord& j, BootSectorEdit boot);
PassEnd transfer_end(TransferEnd end);
std::span<uint8_t> sector_at(uint8_t* track, const DiskGeometry& g, uint16_t s);

// The zones, read by a thread of their own, digested and converted by the
// helpers, written by the calling thread, closed by a
// thread of their own. Returns once the threads and the helpers are done
// with the ring.
PassEnd convert_zones(Pass& pass);
PassEnd write_boot_sector(Pass& pass, bool final);
