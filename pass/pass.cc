#include "pass/pass.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <cstring>
#include <memory>

#include "base/secret_buffer.h"
#include "base/wipe.h"
#include "cipher/track.h"
#include "journal/journal_store.h"
#include "pass/pipeline.h"
#include "pass/recovery.h"
#include "workers/workers.h"

namespace {

// The ring's size: the reader may be this far ahead of the writer, and a
// zone is at most half of it. Within the 8 MiB an ordinary user may lock.
constexpr size_t ring_bytes = size_t{6} * 1024 * 1024;
constexpr unsigned most_helpers = 8;

// Helpers for the cipher, as many as help, at most one per processor.
bool start_ring(Pass& pass) {
  const DiskGeometry& g = pass.plan.geometry;
  pass.track_bytes = size_t{g.sectors_per_track} * g.bytes_per_sector;
  if (pass.job.ring.data() == nullptr || pass.job.ring.size() < 2 * pass.track_bytes) {
    pass.result.error =
        std::string("the memory for the pass's tracks could not be had: ") + std::strerror(ENOMEM);
    return false;
  }
  pass.ring = pass.job.ring.data();
  pass.ring_tracks = static_cast<uint32_t>(pass.job.ring.size() / pass.track_bytes);
  pass.ring_tracks = std::min(pass.ring_tracks, workers_most_outstanding);
  // A thread is told of work a batch at a time: a sixth of the ring.
  pass.batch = std::clamp(pass.ring_tracks / 6, 1u, 32u);
  pass.work = std::vector<TrackWork>(pass.ring_tracks);
  (void)cipher_path();  // chosen once, before any helper runs
  workers_start(std::min(most_helpers, pass.ring_tracks));
  return true;
}

void end_ring(Pass& pass) {
  workers_stop();
  secure_wipe(pass.ring, size_t{pass.ring_tracks} * pass.track_bytes);
  pass.ring = nullptr;
}

// The journal first, then the boot sector in progress, then the zones,
// each made durable before the journal moves past it, then the final boot
// sector.
PassEnd run_zones_and_retries(Pass& pass) {
  JournalRecord& j = pass.journal;
  while (pass.carried < j.left_count && carried_over(j.left[pass.carried].why)) ++pass.carried;
  if (j.position < j.total_tracks)
    if (PassEnd e = convert_zones(pass); e != PassEnd::completed) return e;
  if (j.left_count != 0 && pass.job.resuming)
    if (PassEnd e = retry_left(pass); e != PassEnd::completed) return e;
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

// After the last sync: the journal of a finished pass is removed, one done
// but for some sectors is kept, a stopped pass's records how many tracks
// are converted (its last content still points into the pass's digests).
void settle(const PassPlan& plan, const PassJob& job, const PassIo& io, bool durable,
            PassResult& result) {
  JournalRecord& journal = *job.journal;
  const std::string earlier_name = job.earlier_journal == nullptr ? "" : job.earlier_journal;
  if (!durable && result.end == PassEnd::completed) {
    result.end = PassEnd::host_error;
    if (io.error_text != nullptr) result.error = io.error_text(io.context);
  }
  std::string error;
  if (result.end == PassEnd::completed) {
    if (journal.left_count != 0) {
      if (!journal_save(journal, journal_own_content(journal), *job.journal_keys,
                        job.journal_name, error)) {
        result.end = PassEnd::journal_failed;
        result.error = error;
      }
    } else if (!journal_remove(job.journal_name, error)) {
      result.end = PassEnd::journal_failed;
      result.error = error;
    } else if (!earlier_name.empty() && earlier_name != job.journal_name) {
      // Its sectors are this pass's to tell now, and the disk is done.
      journal_remove(earlier_name, error);
    }
  } else if (durable && result.last_saved && result.started) {
    // Stopped between two updates with its writes durable: the journal
    // counts the tracks converted since the last, so the next run says how
    // far the pass really got.
    uint32_t through = (uint32_t{result.last.relative_cylinder} * plan.geometry.heads +
                        result.last.head) - plan.address.head + 1;
    if (through > journal.tracks_done) {
      journal.tracks_done = through;
      result.last_saved =
          journal_save(journal, result.last_content, *job.journal_keys, job.journal_name, error);
    }
  }
}

}  // namespace

TrackPlace track_place(const PassPlan& plan, uint32_t track) {
  uint32_t linear = plan.address.head + track;
  auto relative = static_cast<uint16_t>(linear / plan.geometry.heads);
  return {relative, static_cast<uint16_t>(plan.address.cylinder + relative),
          static_cast<uint16_t>(linear % plan.geometry.heads)};
}

uint32_t pass_total_tracks(const PassPlan& plan) {
  return (uint32_t{plan.geometry.last_cylinder} + 1) * plan.geometry.heads - plan.address.head;
}

size_t pass_ring_bytes(const DiskGeometry& geometry, uint32_t total_tracks) {
  size_t track = size_t{geometry.sectors_per_track} * geometry.bytes_per_sector;
  if (track == 0) return 0;
  // Two tracks at least: a zone of one read ahead of the one written.
  return std::clamp<size_t>(ring_bytes / track, 2, std::max(2u, total_tracks)) * track;
}

void pass_start_journal(const PassPlan& plan, JournalRecord& j) {
  // Made anew in place, but for its lists of left sectors and digests,
  // which mean nothing past the left count and the zone's span and are
  // written before they are read: zeroing their megabytes would cost the
  // pass the memory it keeps small. Every field before them is set here.
  static_assert(offsetof(JournalRecord, left) == 340, "a new field of the record is set here too");
  j.version = journal_form_written;
  j.sequence = 0;
  j.tracks_done = 0;
  j.image = {};
  j.position = j.zone_end = 0;
  j.left_count = 0;
  j.before = {};
  const bool old_key = plan.operation != JournalOperation::encryption;
  const bool new_key = plan.operation != JournalOperation::decryption;
  j.operation = plan.operation;
  j.old_v10 = old_key ? plan.old_v10 : 0;
  j.new_v10 = new_key ? plan.new_v10 : 0;
  if (old_key) j.old_check = plan.old_check;
  if (new_key) j.new_check = plan.new_check;
  j.drive = plan.address.drive;
  j.cylinder = plan.address.cylinder;
  j.head = plan.address.head;
  j.geometry = plan.geometry;
  j.pass_id = new_pass_id();
  // What the final boot sector has at 3 to 10: what the in-progress one
  // would have there without the id.
  std::array<uint8_t, boot_sector_size> boot = plan.boot_sector;
  mark_in_progress(boot, new_key ? plan.new_check : plan.old_check);
  std::copy_n(boot.begin() + pass_id_offset, j.final_oem.size(), j.final_oem.begin());
  j.total_tracks = pass_total_tracks(plan);
}

PassResult pass_run(const PassPlan& plan, const PassJob& job, const PassIo& io,
                    const PassObserver& observer) {
  PassResult result;
  result.journal_saved = job.resuming;
  result.disk_written = job.resuming;
  Pass pass{.plan = plan,
            .job = job,
            .io = io,
            .observer = observer,
            .journal = *job.journal,
            .conversion = {job.journal->operation, plan.old_schedule, plan.new_schedule,
                           plan.geometry.volume_serial},
            .result = result};
  // The schedules spread once, not for every track.
  SecretBuffer track_keys(2 * sizeof(TrackKey));
  if (track_keys.data != nullptr) {
    auto* prepared = reinterpret_cast<TrackKey*>(track_keys.data);
    std::construct_at(&prepared[0]);
    std::construct_at(&prepared[1]);
    if (plan.old_schedule) prepare_track_key(*plan.old_schedule, prepared[0]);
    if (plan.new_schedule) prepare_track_key(*plan.new_schedule, prepared[1]);
    pass.old_track_key = plan.old_schedule ? &prepared[0] : nullptr;
    pass.new_track_key = plan.new_schedule ? &prepared[1] : nullptr;
  }
  if (!job.start_durable) {
    result.end = PassEnd::host_error;
  } else if (track_keys.data == nullptr) {
    result.end = PassEnd::host_error;
    result.error = std::string("the memory for the pass's keys could not be had: ") + std::strerror(ENOMEM);
  } else if (start_ring(pass)) {
    result.end = run_zones_and_retries(pass);
    end_ring(pass);
  } else {
    result.end = PassEnd::host_error;
  }
  if (result.end == PassEnd::journal_failed) result.error = pass.journal_error;
  if (result.end == PassEnd::host_error && result.error.empty() && io.error_text != nullptr)
    result.error = io.error_text(io.context);
  // Whatever the pass wrote must be durable before anything is said of it.
  bool durable = (io.last_sync != nullptr ? io.last_sync : io.sync)(io.context);
  settle(plan, job, io, durable, result);
  return result;
}

