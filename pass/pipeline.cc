#include "pass/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cipher/sector.h"
#include "cipher/track.h"
#include "journal/journal_store.h"

namespace {

uint8_t* ring_slot(const Pass& pass, uint32_t slot) {
  return pass.ring + size_t{slot} * pass.track_bytes;
}

// The digests of zone k, from its first track.
std::span<SectorDigest> zone_digests(Pass& pass, uint32_t k) {
  const uint16_t per_track = pass.plan.geometry.sectors_per_track;
  size_t sectors = size_t{zone_tracks(pass.zones, k)} * per_track;
  if (k < pass.zones.journal_zones)
    return {pass.journal.digests.data() +
                size_t{zone_start(pass.zones, k) - pass.zones.first_track} * per_track,
            sectors};
  size_t part = size_t{k % digest_zones} * pass.zones.most_tracks * per_track;
  return {pass.digests.data() + part, sectors};
}

// Forgets what the zone [first, end) left, which it is about to do again;
// what an earlier pass left stays.
void forget_left_in(JournalRecord& j, uint32_t first, uint32_t end) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < j.left_count; ++i)
    if (carried_over(j.left[i].why) || j.left[i].track < first || j.left[i].track >= end)
      j.left[kept++] = j.left[i];
  j.left_count = kept;
}

bool stopping(const Pass& pass) { return pass.stopping.load(std::memory_order_relaxed); }

// ---- the helpers ----

// A helper's recording of one track of a zone the journal does not hold
// yet: the digest of each sector as it is (none for the boot sector, a
// carried sector or one that could not be read: such a sector is not
// written).
void record_track(Pass& pass, const TrackWork& w, const uint8_t* data) {
  const DiskGeometry& g = pass.plan.geometry;
  SectorDigest* digests = zone_digests(pass, w.zone).data() +
                          size_t{w.track - zone_start(pass.zones, w.zone)} * g.sectors_per_track;
  for (uint16_t s = 1; s <= g.sectors_per_track; ++s) {
    if ((w.track == 0 && s == 1) || is_carried(pass, w.track, s) ||
        sector_bad(w.read.bad, static_cast<uint16_t>(s - 1u))) {
      digests[s - 1u] = no_digest();
      continue;
    }
    std::span<const uint8_t> sector(data + size_t{s - 1u} * g.bytes_per_sector, g.bytes_per_sector);
    digests[s - 1u] = sector_digest(*pass.job.journal_keys, w.track, s, sector);
  }
  // The closer waits for the whole zone: it is told once, by the last.
  const uint64_t whole = uint64_t{w.zone} << 32 | zone_tracks(pass.zones, w.zone);
  if (pass.clock.recorded[w.zone % digest_zones].fetch_add(1, std::memory_order_acq_rel) + 1 ==
      whole)
    announce(pass, Waiter::closer);
}

// A helper's look at one track read for conversion: the fate of each
// sector (sector_fate.h).
void look_at_track(const Pass& pass, TrackWork& w, const uint8_t* data) {
  const JournalRecord& j = pass.journal;
  const DiskGeometry& g = pass.plan.geometry;
  TrackPlace place = track_place(pass.plan, w.track);
  bool all_as_they_were = true;
  for (uint16_t s = 1; s <= g.sectors_per_track; ++s) {
    SectorFacts facts;
    facts.boot_sector = w.track == 0 && s == 1;
    facts.carried = !facts.boot_sector && is_carried(pass, w.track, s);
    facts.unread = sector_bad(w.read.bad, static_cast<uint16_t>(s - 1u));
    facts.recorded_by_stopped_run = w.zone < pass.zones.journal_zones;
    const SectorDigest* was = nullptr;
    if (facts.recorded_by_stopped_run) {
      was = &j.digests[size_t{w.track - pass.zones.first_track} * g.sectors_per_track + s - 1u];
      facts.has_digest = *was != no_digest();
    }
    if (fate_needs_state(facts)) {
      std::span<const uint8_t> sector(data + size_t{s - 1u} * g.bytes_per_sector,
                                      g.bytes_per_sector);
      facts.state = classify_sector(*pass.job.journal_keys, pass.conversion, *was, w.track,
                                    place.cylinder, place.head, s, sector);
    }
    SectorFate fate = sector_fate(facts);
    w.fate[s - 1u] = fate;
    if (fate != SectorFate::write) all_as_they_were = false;
  }
  w.all_as_they_were = all_as_they_were;
}

// A helper's conversion of one track of the ring, while the tracks before
// it are written.
void convert_track(const Pass& pass, const TrackWork& w, uint8_t* data) {
  const PassPlan& plan = pass.plan;
  const DiskGeometry& g = plan.geometry;
  TrackPlace place = track_place(plan, w.track);
  bool boot_track = w.track == 0;
  // The boot sector stays in progress until the last zone is durable.
  if (boot_track) in_progress_boot_sector(plan, pass.journal, BootSectorEdit(data, boot_sector_size));
  if (w.all_as_they_were) {
    transform_sectors_prepared(std::span<uint8_t>(data, pass.track_bytes), 1, g.sectors_per_track,
                               g.bytes_per_sector, place.cylinder, place.head, g.volume_serial,
                               pass.old_track_key, pass.new_track_key, boot_track ? 1 : 0);
  } else {
    for (uint16_t s = 1; s <= g.sectors_per_track; ++s)
      if (w.fate[s - 1u] == SectorFate::write && !(boot_track && s == 1))
        convert_sector(pass.conversion, sector_at(data, g, s), place.cylinder, place.head, s);
  }
}

// The helpers' job: the track in a slot, digested as it is read (unless
// the journal of the stopped run holds its digests), then converted.
void work_on_track(void* context, uint32_t slot) {
  Pass& pass = *static_cast<Pass*>(context);
  TrackWork& w = pass.work[slot];
  uint8_t* data = ring_slot(pass, slot);
  if (w.zone >= pass.zones.journal_zones) record_track(pass, w, data);
  look_at_track(pass, w, data);
  convert_track(pass, w, data);
  workers_hand_over(data, pass.track_bytes);
  w.converted.store(true, std::memory_order_release);
}

// ---- the reader ----

// Tells the writer of the tracks queued since it was last told.
void tell_writer(Pass& pass, uint64_t& told) {
  if (told == pass.reads) return;
  told = pass.reads;
  announce(pass, Waiter::writer);
}

// Reads `track` into the next slot of the ring, once it is free, and hands
// it to the helpers and to the writer. One request per track, in order.
// False once the writer stopped or the read met a host error.
bool read_into_ring(Pass& pass, uint32_t track, uint32_t zone, uint64_t& told) {
  const DiskGeometry& g = pass.plan.geometry;
  uint32_t slot = static_cast<uint32_t>(pass.reads % pass.ring_tracks);
  TrackWork& w = pass.work[slot];
  if (!pipeline_await(
          pass, Waiter::reader, [&] { return w.free.load(std::memory_order_acquire); },
          [&] { return stopping(pass); }, [&] { tell_writer(pass, told); }) ||
      stopping(pass))
    return false;
  w.free.store(false, std::memory_order_relaxed);
  TrackPlace place = track_place(pass.plan, track);
  TransferEnd end =
      pass.io.read_track(pass.io.context, place.cylinder, place.head, 1, g.sectors_per_track,
                         std::span<uint8_t>(ring_slot(pass, slot), pass.track_bytes), w.read);
  if (end == TransferEnd::host_error) {
    pass.failure.reader_zone.store(zone, std::memory_order_release);
    told = pass.reads;
    announce(pass, Waiter::writer);
    announce(pass, Waiter::closer);
    return false;
  }
  w.track = track;
  w.zone = zone;
  w.converted.store(false, std::memory_order_relaxed);
  workers_post(slot);
  pass.queued.store(++pass.reads, std::memory_order_release);
  if (pass.reads - told >= pass.batch) tell_writer(pass, told);
  return true;
}

// Waits until `value` is at least `at`; false once the writer stopped.
bool await_at_least(const Pass& pass, Waiter who, const std::atomic<int32_t>& value, int32_t at) {
  return pipeline_await(pass, who, [&] { return value.load(std::memory_order_acquire) >= at; },
                        [&] { return stopping(pass); });
}

// The reader's thread: every zone's tracks in order. A zone the journal
// does not hold yet is read once the part of memory its digests go to is
// free (zone k-4's, once the journal of zone k-3 no longer needs it).
void read_zones(void* context) {
  Pass& pass = *static_cast<Pass*>(context);
  uint64_t told = 0;
  for (uint32_t k = 0; k < zone_count(pass.zones); ++k) {
    if (k >= pass.zones.journal_zones) {
      if (k >= digest_zones) {
        tell_writer(pass, told);
        if (!await_at_least(pass, Waiter::reader, pass.clock.encoded,
                            static_cast<int32_t>(k - digest_zones + 1)))
          return;
      }
      pass.clock.recorded[k % digest_zones].store(uint64_t{k} << 32, std::memory_order_relaxed);
    }
    for (uint32_t t = zone_start(pass.zones, k); t < pass.zones.ends[k]; ++t)
      if (!read_into_ring(pass, t, k, told)) return;
  }
  tell_writer(pass, told);
}

// ---- the closer ----

// Waits until the helpers have recorded all of zone k; false once the
// writer stopped, or the reader did before the zone's end (a host error).
bool await_recorded(Pass& pass, uint32_t k) {
  if (k < pass.zones.journal_zones) return true;
  uint64_t whole = uint64_t{k} << 32 | zone_tracks(pass.zones, k);
  return pipeline_await(
      pass, Waiter::closer,
      [&] { return pass.clock.recorded[k % digest_zones].load(std::memory_order_acquire) == whole; },
      [&] {
        return stopping(pass) || pass.failure.reader_zone.load(std::memory_order_acquire) <= k;
      });
}

// Saves the journal of zone k: its position at zone k, spanning zones k
// and k+1 (or past the last zone: everything converted), naming the
// sectors left until zone k-1 was written.
PassEnd save_zone_journal(Pass& pass, uint32_t k) {
  JournalRecord& j = pass.journal;
  uint32_t zones = zone_count(pass.zones);
  JournalContent content{};
  if (k < zones) {
    uint32_t last = std::min(zones - 1, k + 1);
    if (!await_recorded(pass, k) || !await_recorded(pass, last))
      return pass.failure.reader_zone.load() <= last ? PassEnd::host_error : PassEnd::interrupted;
    j.position = zone_start(pass.zones, k);
    j.zone_end = pass.zones.ends[last];
    content.digests[0] = zone_digests(pass, k);
    if (last != k) content.digests[1] = zone_digests(pass, last);
  } else {
    j.position = j.zone_end = j.total_tracks;
  }
  if (k > 0) {
    // The digests of the track before the position, from the zone before.
    uint16_t per_track = pass.plan.geometry.sectors_per_track;
    std::span<const SectorDigest> zone = zone_digests(pass, k - 1);
    std::copy(zone.end() - per_track, zone.end(), j.before.begin());
  }
  content.left_count = k == 0 ? pass.left_before : pass.left_after[k - 1];
  bool saved = save_journal(pass, content);
  pass.result.last_content = content;
  pass.clock.encoded.store(static_cast<int32_t>(k), std::memory_order_release);
  announce(pass, Waiter::reader);
  return saved ? PassEnd::completed : PassEnd::journal_failed;
}

// The closer's thread: the journal of zone 0 (spanning zones 0 and 1),
// then for each zone once it is written: a sync of the disk, and the
// journal of the next zone.
void close_zones(void* context) {
  Pass& pass = *static_cast<Pass*>(context);
  PassEnd end = PassEnd::completed;
  for (uint32_t k = 0; end == PassEnd::completed && k <= zone_count(pass.zones); ++k) {
    if (k > 0) {
      if (!await_at_least(pass, Waiter::closer, pass.clock.written, static_cast<int32_t>(k - 1)))
        return;
      if (!pass.io.sync(pass.io.context)) end = PassEnd::host_error;
    }
    if (end == PassEnd::completed) end = save_zone_journal(pass, k);
    if (end == PassEnd::completed) {
      pass.clock.durable.store(static_cast<int32_t>(k), std::memory_order_release);
      announce(pass, Waiter::writer);
    }
  }
  if (end != PassEnd::completed && !pass.stopping.load()) {
    pass.failure.closer_end = end;
    pass.failure.closer.store(true, std::memory_order_release);
    announce(pass, Waiter::writer);
  }
}

// ---- the writer ----

// Tells the reader of the slots freed since it was last told.
void tell_reader(Pass& pass, uint64_t& told) {
  if (told == pass.freed) return;
  told = pass.freed;
  announce(pass, Waiter::reader);
}

// The next track read, converted; null when the reader stopped before it
// (a host error).
TrackWork* next_converted(Pass& pass, uint64_t& told) {
  auto queued = [&] { return pass.queued.load(std::memory_order_acquire) != pass.taken; };
  if (!pipeline_await(
          pass, Waiter::writer, queued,
          [&] {
            return pass.failure.reader_zone.load(std::memory_order_acquire) != UINT32_MAX &&
                   !queued();
          },
          [&] { tell_reader(pass, told); }))
    return nullptr;
  TrackWork& w = pass.work[pass.taken++ % pass.ring_tracks];
  if (!w.converted.load(std::memory_order_acquire)) {
    tell_reader(pass, told);
    workers_await(w.converted);
  }
  return &w;
}

// The digests of track w's sectors as they were.
const SectorDigest* track_digests(Pass& pass, const TrackWork& w) {
  return zone_digests(pass, w.zone).data() +
         size_t{w.track - zone_start(pass.zones, w.zone)} * pass.plan.geometry.sectors_per_track;
}

// Before a converted track is written: its row, the sectors that stay as
// they are (named in the journal), and the runs of sectors to be written,
// each in one request.
PassEnd prepare_track(Pass& pass, TrackWork& w) {
  JournalRecord& j = pass.journal;
  const DiskGeometry& g = pass.plan.geometry;
  const uint32_t t = w.track;
  const TrackPlace place = track_place(pass.plan, t);
  const bool boot_track = t == 0;
  if (w.read.status != 0 && pass.observer.read_met != nullptr)
    pass.observer.read_met(pass.observer.context, place, 1, g.sectors_per_track, w.read);
  if (pass.observer.track != nullptr)
    pass.observer.track(pass.observer.context, place, t, j.total_tracks);
  const SectorDigest* digests = track_digests(pass, w);
  for (uint16_t s = 1; s <= g.sectors_per_track; ++s) {
    SectorFate& f = w.fate[s - 1u];
    f = fate_at_write(f, boot_track && s == 1, digests[s - 1u] != no_digest());
    if (f == SectorFate::unread && !add_left(j, t, s, LeftWhy::unread, digests[s - 1u]))
      return PassEnd::journal_failed;
    if (f == SectorFate::torn) {
      if (pass.observer.torn != nullptr) pass.observer.torn(pass.observer.context, place, s);
      if (!add_left(j, t, s, LeftWhy::torn, digests[s - 1u])) return PassEnd::journal_failed;
    }
  }
  w.run_count = w.runs_written = 0;
  auto written_here = [&](uint16_t s) { return w.fate[s - 1u] == SectorFate::write; };
  for (uint16_t from = 1; from <= g.sectors_per_track;) {
    if (!written_here(from)) {
      ++from;
      continue;
    }
    uint16_t to = from;
    while (to <= g.sectors_per_track && written_here(to)) ++to;
    w.runs[w.run_count++] = {from, static_cast<uint16_t>(to - from)};
    from = to;
  }
  return PassEnd::completed;
}

// The converted bytes of a run of track w, in its ring slot.
std::span<const uint8_t> run_bytes(const Pass& pass, const TrackWork& w, const WriteRun& run) {
  const DiskGeometry& g = pass.plan.geometry;
  uint8_t* data = ring_slot(pass, static_cast<uint32_t>(&w - pass.work.data()));
  return {sector_at(data, g, run.from).data(), size_t{run.count} * g.bytes_per_sector};
}

// Writes one run of the track, as the route allows.
void write_run(Pass& pass, TrackWork& w, WriteRun& run) {
  const TrackPlace place = track_place(pass.plan, w.track);
  run.failed = 0;
  run.end = pass.io.write(pass.io.context, place.cylinder, place.head, run.from, run.count,
                          run_bytes(pass, w, run), run.failed);
}

// A writing thread's quiet try at a run (io.try_write): false when it is
// to be written again through io.write, in order, by the writer.
bool try_run(Pass& pass, TrackWork& w, WriteRun& run) {
  const TrackPlace place = track_place(pass.plan, w.track);
  const TransferEnd end = pass.io.try_write(pass.io.context, place.cylinder, place.head,
                                            run.from, run.count, run_bytes(pass, w, run));
  if (end != TransferEnd::done && end != TransferEnd::host_error) return false;
  run.failed = 0;
  run.end = end;
  return true;
}

// What a written run left: its sectors that could not be written are
// named in the journal.
PassEnd run_result(Pass& pass, const TrackWork& w, const WriteRun& run) {
  if (run.end != TransferEnd::done) return transfer_end(run.end);
  const SectorDigest* digests = track_digests(pass, w);
  for (uint16_t k = 0; k < run.count; ++k) {
    if (!sector_bad(run.failed, k)) continue;
    auto s = static_cast<uint16_t>(run.from + k);
    if (w.track == 0 && s == 1) return PassEnd::boot_unwritten;
    if (!add_left(pass.journal, w.track, s, LeftWhy::unwritten, digests[s - 1u]))
      return PassEnd::journal_failed;
  }
  return PassEnd::completed;
}

void note_written(Pass& pass, const TrackWork& w) {
  pass.result.started = true;
  pass.result.last = track_place(pass.plan, w.track);
}

// Writes one converted track back, run by run, each told before the next.
PassEnd write_track(Pass& pass, TrackWork& w) {
  if (PassEnd e = prepare_track(pass, w); e != PassEnd::completed) return e;
  for (uint8_t i = 0; i < w.run_count; ++i) {
    write_run(pass, w, w.runs[i]);
    if (PassEnd e = run_result(pass, w, w.runs[i]); e != PassEnd::completed) return e;
  }
  note_written(pass, w);
  return PassEnd::completed;
}

// A few whole tracks in a row in one quiet try: each of them written, or
// none (they are written again one by one, in order, by the writer); a
// host error is the first one's.
void try_group(Pass& pass, const WriteGroup& g) {
  const uint16_t sectors = pass.plan.geometry.sectors_per_track;
  TrackWork& first = pass.work[g.first];
  const TrackPlace place = track_place(pass.plan, first.track);
  const TransferEnd end = pass.io.try_write(
      pass.io.context, place.cylinder, place.head, 1,
      static_cast<uint16_t>(g.tracks * sectors),
      std::span<const uint8_t>(ring_slot(pass, g.first), size_t{g.tracks} * pass.track_bytes));
  for (uint32_t i = 0; i < g.tracks; ++i) {
    TrackWork& w = pass.work[g.first + i];
    w.runs_written = 0;
    if (end == TransferEnd::done || (end == TransferEnd::host_error && i == 0)) {
      w.runs[0].end = end;
      w.runs[0].failed = 0;
      w.runs_written = 1;
    }
  }
}

// A writing thread's job (io.writers > 1): its share of the writes handed
// out (every writing_threads-th). Of a track alone, its runs up to the
// first that ends otherwise than done, or that its quiet try could not
// write: that one and those after it are the writer's, in order.
struct WritingThread {
  Pass* pass;
  uint32_t index;
};

void write_queued(void* context) {
  const WritingThread& me = *static_cast<const WritingThread*>(context);
  Pass& pass = *me.pass;
  std::atomic<uint32_t>& events = pass.writing_events[me.index];
  for (uint64_t n = me.index;; n += pass.writing_threads) {
    for (;;) {
      const uint32_t seen = events.load(std::memory_order_acquire);
      if (pass.groups_posted.load(std::memory_order_acquire) > n) break;
      if (stopping(pass)) return;
      workers_wait_change(events, seen);
    }
    const WriteGroup g = pass.write_groups[n % pass.ring_tracks];
    if (g.tracks > 1) {
      try_group(pass, g);
    } else {
      TrackWork& w = pass.work[g.first];
      for (w.runs_written = 0; w.runs_written < w.run_count;) {
        WriteRun& run = w.runs[w.runs_written];
        if (pass.io.try_write == nullptr) write_run(pass, w, run);
        else if (!try_run(pass, w, run)) break;
        ++w.runs_written;
        if (run.end != TransferEnd::done) break;
      }
    }
    for (uint32_t i = 0; i < g.tracks; ++i)
      pass.work[g.first + i].written.store(true, std::memory_order_release);
    announce(pass, Waiter::writer);
  }
}

// Tells writing thread `index` of a change it may look for.
void tell_writing(Pass& pass, uint32_t index) {
  pass.writing_events[index].fetch_add(1, std::memory_order_release);
  workers_wake(pass.writing_events[index]);
}

// What the writing threads did of a queued track, once they are done
// with it (the same as write_track's, told in the same order), and the
// runs their quiet tries left written now. (Without quiet tries, a track
// whose runs were not all written ends at its last one's failure.)
PassEnd queued_result(Pass& pass, TrackWork& w) {
  for (uint8_t i = 0; i < w.run_count; ++i) {
    if (i == w.runs_written) {
      write_run(pass, w, w.runs[i]);
      ++w.runs_written;
    }
    if (PassEnd e = run_result(pass, w, w.runs[i]); e != PassEnd::completed) return e;
  }
  note_written(pass, w);
  return PassEnd::completed;
}

bool stop_requested(const Pass& pass) {
  return pass.observer.stop_requested != nullptr &&
         pass.observer.stop_requested(pass.observer.context) != 0;
}

// Waits until the journal of zone k is durable; how the closer ended
// when it stopped short. A stop is acted on meanwhile (on a slow disk
// the first journal waits for the reads of two zones).
PassEnd await_durable(Pass& pass, uint32_t k, uint64_t& told) {
  PassEnd end = PassEnd::completed;
  pipeline_await(
      pass, Waiter::writer,
      [&] { return pass.clock.durable.load(std::memory_order_acquire) >= static_cast<int32_t>(k); },
      [&] {
        if (pass.failure.closer.load(std::memory_order_acquire)) end = pass.failure.closer_end;
        else if (stop_requested(pass)) end = PassEnd::interrupted;
        return end != PassEnd::completed;
      },
      [&] { tell_reader(pass, told); });
  return end;
}

// The tracks queued for the writing threads and not yet told, oldest
// first (the writer's): those from `handed` on wait to be handed out with
// the next tracks, in one write.
struct WritesInFlight {
  uint64_t posted = 0, finished = 0, handed = 0, groups = 0;
};

// Hands the tracks queued and not handed out yet to a writing thread, as
// one write.
void hand_out(Pass& pass, WritesInFlight& f) {
  if (f.handed == f.posted) return;
  pass.write_groups[f.groups % pass.ring_tracks] = {
      pass.write_queue[f.handed % pass.ring_tracks], static_cast<uint32_t>(f.posted - f.handed)};
  f.handed = f.posted;
  pass.groups_posted.store(++f.groups, std::memory_order_release);
  tell_writing(pass, static_cast<uint32_t>((f.groups - 1) % pass.writing_threads));
}

void free_slot(Pass& pass, TrackWork& w) {
  w.free.store(true, std::memory_order_release);
  ++pass.freed;
}

// Waits for the oldest track in flight and frees its slot; what it did, or
// nothing of it once the pass ends otherwise (`tell` false: a track after
// a failure neither counts nor names a sector).
PassEnd finish_oldest(Pass& pass, WritesInFlight& f, uint64_t& told, bool tell) {
  if (f.finished >= f.handed) hand_out(pass, f);
  TrackWork& w = pass.work[pass.write_queue[f.finished++ % pass.ring_tracks]];
  pipeline_await(
      pass, Waiter::writer, [&] { return w.written.load(std::memory_order_acquire); },
      [] { return false; }, [&] { tell_reader(pass, told); });
  PassEnd e = tell ? queued_result(pass, w) : PassEnd::completed;
  free_slot(pass, w);
  return e;
}

// Every track in flight done, each told in order (`tell`) up to the first
// that failed: that failure, which came first, or else `end`.
PassEnd finish_all(Pass& pass, WritesInFlight& f, uint64_t& told, PassEnd end, bool tell = true) {
  PassEnd first = PassEnd::completed;
  while (f.finished < f.posted) {
    PassEnd e = finish_oldest(pass, f, told, tell);
    if (e == PassEnd::completed) continue;
    tell = false;
    if (first == PassEnd::completed) first = e;
  }
  return first != PassEnd::completed ? first : end;
}

// Writes the track, or (io.writers > 1) queues it for the writing threads
// (a whole track joins the whole tracks before it while their write is one
// run of the disk and of the ring, up to io.tracks_at_once) and tells the
// oldest once as many are in flight as the threads take.
PassEnd write_or_queue(Pass& pass, TrackWork& w, WritesInFlight& f, uint64_t& told) {
  if (pass.writing_threads == 0) {
    PassEnd e = write_track(pass, w);
    free_slot(pass, w);
    return e;
  }
  if (PassEnd e = prepare_track(pass, w); e != PassEnd::completed) {
    free_slot(pass, w);
    return finish_all(pass, f, told, e);
  }
  const auto slot = static_cast<uint32_t>(&w - pass.work.data());
  const uint32_t at_once = std::max(1u, pass.io.tracks_at_once);
  const bool whole = at_once > 1 && w.run_count == 1 && w.runs[0].from == 1 &&
                     w.runs[0].count == pass.plan.geometry.sectors_per_track;
  // Tracks waiting to be handed out are whole ones (any other is handed
  // out at once), the last of them queued just before this one.
  auto follows_the_last = [&] {
    const uint32_t last = pass.write_queue[(f.posted - 1) % pass.ring_tracks];
    return slot == last + 1 && w.track == pass.work[last].track + 1;
  };
  const bool joins = whole && f.posted > f.handed && f.posted - f.handed < at_once &&
                     follows_the_last();
  if (!joins) hand_out(pass, f);
  w.written.store(false, std::memory_order_relaxed);
  pass.write_queue[f.posted++ % pass.ring_tracks] = slot;
  if (!whole || f.posted - f.handed == at_once) hand_out(pass, f);
  if (f.posted - f.finished < uint64_t{pass.writing_threads} * at_once) return PassEnd::completed;
  PassEnd e = finish_oldest(pass, f, told, true);
  return e == PassEnd::completed ? e : finish_all(pass, f, told, e, false);
}

// The writer's part of the pass: the boot sector in progress once the
// first journal is durable, then every zone's tracks as they come
// converted from the ring, in order; zone k+1 once the journal of zone k
// is durable. A stop is acted on between tracks; the writes in flight are
// done first.
PassEnd write_zones(Pass& pass) {
  JournalRecord& j = pass.journal;
  uint64_t told = 0;  // the slots the reader knows are free
  WritesInFlight f;
  // Zone 0 of a run that resumes is in the journal the run that stopped
  // left, which is durable.
  if (pass.zones.journal_zones == 0)
    if (PassEnd e = await_durable(pass, 0, told); e != PassEnd::completed) return e;
  if (PassEnd e = write_boot_sector(pass, false); e != PassEnd::completed) return e;
  for (uint32_t k = 0; k < zone_count(pass.zones); ++k) {
    if (k > 0)
      if (PassEnd e = await_durable(pass, k - 1, told); e != PassEnd::completed) return e;
    for (uint32_t t = zone_start(pass.zones, k); t < pass.zones.ends[k]; ++t) {
      if (stop_requested(pass)) return finish_all(pass, f, told, PassEnd::interrupted);
      if (pass.failure.closer.load(std::memory_order_acquire))
        return finish_all(pass, f, told, pass.failure.closer_end);
      TrackWork* w = next_converted(pass, told);
      // The reader met a host error.
      if (w == nullptr) return finish_all(pass, f, told, PassEnd::host_error);
      if (PassEnd e = write_or_queue(pass, *w, f, told); e != PassEnd::completed) return e;
      if (pass.freed - told >= pass.batch) tell_reader(pass, told);
    }
    if (PassEnd e = finish_all(pass, f, told, PassEnd::completed); e != PassEnd::completed)
      return e;
    pass.left_after[k] = j.left_count;
    pass.clock.written.store(static_cast<int32_t>(k), std::memory_order_release);
    announce(pass, Waiter::closer);
  }
  // The last zone synced, and the journal past it.
  return await_durable(pass, zone_count(pass.zones), told);
}

}  // namespace

const SectorDigest& no_digest() {
  static const SectorDigest none{};
  return none;
}

bool carried_over(LeftWhy why) { return why == LeftWhy::kept || why == LeftWhy::done; }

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

bool save_journal(Pass& pass, const JournalContent& content) {
  bool saved = journal_save(pass.journal, content, *pass.job.journal_keys, pass.job.journal_name,
                            pass.journal_error);
  pass.result.journal_saved = pass.result.journal_saved || saved;
  pass.result.last_saved = saved;
  return saved;
}

// The check value the in-progress marker carries: the key being written,
// or for a decryption the key being removed.
void in_progress_boot_sector(const PassPlan& plan, const JournalRecord& j, BootSectorEdit boot) {
  std::copy(plan.boot_sector.begin(), plan.boot_sector.end(), boot.begin());
  mark_in_progress(boot, plan.operation == JournalOperation::decryption ? plan.old_check
                                                                        : plan.new_check);
  mark_pass_id(boot, j.pass_id);
}

PassEnd transfer_end(TransferEnd end) {
  if (end == TransferEnd::host_error) return PassEnd::host_error;
  return end == TransferEnd::abort ? PassEnd::write_protected : PassEnd::completed;
}

std::span<uint8_t> sector_at(uint8_t* track, const DiskGeometry& g, uint16_t s) {
  return std::span<uint8_t>(track + size_t{s - 1u} * g.bytes_per_sector, g.bytes_per_sector);
}

PassEnd write_boot_sector(Pass& pass, bool final) {
  const PassPlan& plan = pass.plan;
  std::array<uint8_t, boot_sector_size> boot{};
  in_progress_boot_sector(plan, pass.journal, boot);
  if (final) journal_final_boot_sector(pass.journal, boot);
  BadSectors unwritten = 0;
  TransferEnd end = pass.io.write(pass.io.context, plan.address.cylinder, plan.address.head, 1, 1,
                                  std::span<const uint8_t>(boot.data(), plan.geometry.bytes_per_sector),
                                  unwritten);
  if (end != TransferEnd::done) return transfer_end(end);
  if (unwritten != 0) return PassEnd::boot_unwritten;
  pass.result.disk_written = true;
  if (!pass.io.sync(pass.io.context)) return PassEnd::host_error;
  return PassEnd::completed;
}

PassEnd convert_zones(Pass& pass) {
  const JournalRecord& j = pass.journal;
  const DiskGeometry& g = pass.plan.geometry;
  uint32_t most = most_zone_tracks(g.sectors_per_track, pass.ring_tracks);
  pass.zones = plan_zones(j.position, j.zone_end, j.total_tracks, most);
  pass.digests.assign(size_t{digest_zones} * most * g.sectors_per_track, SectorDigest{});
  pass.left_after.assign(pass.zones.ends.size(), 0);
  if (pass.zones.ends.empty()) return PassEnd::completed;
  // What the run that stopped left in its zones is done again.
  forget_left_in(pass.journal, j.position, j.zone_end);
  pass.left_before = j.left_count;
  // The writer needs a track only a zone after it is read: each helper may
  // take half a batch before another wakes.
  workers_begin(work_on_track, &pass, std::max(1u, pass.batch / 2));
  PassEnd end = PassEnd::host_error;
  bool started = thread_start(pass.reader, read_zones, &pass) &&
                 thread_start(pass.closer, close_zones, &pass);
  std::array<WritingThread, std::tuple_size_v<decltype(pass.writing)>> writing{};
  if (started && pass.io.writers > 1) {
    pass.write_queue.assign(pass.ring_tracks, 0);
    pass.write_groups.assign(pass.ring_tracks, WriteGroup{});
    // Each thread's share is fixed by the count: it is set before any starts.
    pass.writing_threads = std::min<uint32_t>(pass.io.writers, pass.writing.size());
    for (uint32_t i = 0; started && i < pass.writing_threads; ++i) {
      writing[i] = {&pass, i};
      started = thread_start(pass.writing[i], write_queued, &writing[i]);
    }
  }
  if (started)
    end = write_zones(pass);
  else if (pass.result.error.empty())
    pass.result.error = std::string("the pass could not start its threads: ") + std::strerror(EAGAIN);
  pass.stopping.store(true, std::memory_order_release);
  for (Waiter who : {Waiter::reader, Waiter::writer, Waiter::closer}) announce(pass, who);
  for (uint32_t i = 0; i < pass.writing_threads; ++i) {
    tell_writing(pass, i);
    thread_join(pass.writing[i]);
  }
  thread_join(pass.reader);
  thread_join(pass.closer);
  workers_finish();  // the ring is not touched once this returns
  return end;
}
