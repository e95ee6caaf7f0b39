/*
 * Settles the sectors that earlier runs left, one at a time, through the pass's own read and write
 * calls. Both functions read a sector again where its state is in doubt and let classify_sector
 * compare it with its recorded digest. retry_left then converts what is still as it was and
 * shrinks the journal's list in place; pass_carry_earlier writes nothing to the disk and only adds
 * entries to the list of a new pass. Both work in a sector buffer on the stack, which they wipe
 * before returning.
 */
#include "pass/recovery.h"

#include <algorithm>

#include "base/wipe.h"
#include "cipher/sector.h"

PassEnd retry_left(Pass& pass) {
  const PassPlan& plan = pass.plan;
  JournalRecord& j = pass.journal;
  std::array<uint8_t, 512> sector{};
  const std::span<uint8_t> data(sector.data(), plan.geometry.bytes_per_sector);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < j.left_count; ++i) {
    LeftSector left = j.left[i];
    if (carried_over(left.why)) {
      // `kept` never passes `i`, so this overwrites only entries the loop has already copied out.
      j.left[kept++] = left;
      continue;
    }
    TrackPlace place = track_place(plan, left.track);
    TrackRead read;
    TransferEnd got = pass.io.read_track(pass.io.context, place.cylinder, place.head, left.sector,
                                         1, data, read);
    if (read.status != 0 && pass.observer.read_met != nullptr)
      pass.observer.read_met(pass.observer.context, place, left.sector, 1, read);
    if (got == TransferEnd::host_error) {
      secure_wipe(sector);
      return PassEnd::host_error;
    }
    bool done = false;
    // A sector that still reads bad falls through to the end of the loop and stays on the list.
    if (read.bad == 0) {
      // An unread sector has no digest to compare with, but was never written, so it counts as it
      // was. A torn one matches neither state and stays listed.
      SectorState state = left.why == LeftWhy::unread
                              ? SectorState::as_it_was
                              : classify_sector(*pass.job.journal_keys, pass.conversion,
                                                left.digest, left.track, place.cylinder,
                                                place.head, left.sector, data);
      if (state == SectorState::converted) done = true;
      if (state == SectorState::as_it_was) {
        convert_sector(pass.conversion, data, place.cylinder, place.head, left.sector);
        BadSectors failed = 0;
        TransferEnd written = pass.io.write(pass.io.context, place.cylinder, place.head,
                                            left.sector, 1, data, failed);
        if (written != TransferEnd::done) {
          secure_wipe(sector);
          return transfer_end(written);
        }
        done = failed == 0;
        if (!done && left.why == LeftWhy::unread) {
          // The failed write may still have changed the sector. Left as unread, it would be taken
          // as it was at the next retry and perhaps converted twice; as unwritten it is told by
          // its digest.
          left.why = LeftWhy::unwritten;
          // The digest of what it was is needed to tell it later.
          unconvert_sector(pass.conversion, data, place.cylinder, place.head, left.sector);
          // The buffer held the converted bytes, so it had to be turned back first: the digest
          // must be of the sector before conversion.
          left.digest = sector_digest(*pass.job.journal_keys, left.track, left.sector, data);
        }
      }
    }
    if (!done) j.left[kept++] = left;
  }
  secure_wipe(sector);
  j.left_count = kept;
  // The rewritten sectors are synced before the retry counts as completed; the shortened list is
  // not saved here.
  return pass.io.sync(pass.io.context) ? PassEnd::completed : PassEnd::host_error;
}

// A sector an encryption never enciphered is already what a decryption
// gives (done); anything else stays as it is (kept).
void pass_carry_earlier(const PassPlan& plan, const PassIo& io, const IdeaKey& earlier_schedule,
                        JournalOperation earlier_operation, SectorDigestKind earlier_digests,
                        std::span<const LeftSector> earlier, JournalRecord& j) {
  const DiskGeometry& g = plan.geometry;
  JournalKeys keys;
  // The digests in `earlier` were made under the earlier pass's key, so they are compared with
  // keys derived from its schedule, not from this pass's.
  derive_journal_keys(&earlier_schedule, nullptr, keys, earlier_digests);
  ConversionKeys conversion{JournalOperation::encryption, nullptr, &earlier_schedule,
                            g.volume_serial};
  std::array<uint8_t, 512> sector{};
  const std::span<uint8_t> data(sector.data(), g.bytes_per_sector);
  for (size_t i = 0; i < earlier.size() && j.left_count < j.left.size(); ++i) {
    LeftSector left = earlier[i];
    bool plain = false;
    if (earlier_operation == JournalOperation::encryption) {
      if (left.why == LeftWhy::unread) {
        // Never written by the encryption, so still plain; no read is needed.
        plain = true;
      } else if (left.why == LeftWhy::unwritten || left.why == LeftWhy::torn) {
        TrackPlace place = track_place(plan, left.track);
        TrackRead read;
        // If the sector cannot be read now, `plain` stays false and it is carried as kept.
        if (io.read_track(io.context, place.cylinder, place.head, left.sector, 1, data, read) ==
                TransferEnd::done &&
            read.bad == 0) {
          SectorState state = classify_sector(keys, conversion, left.digest, left.track,
                                              place.cylinder, place.head, left.sector, data);
          // Dropped from the list, it is an ordinary sector to the new pass.
          if (state == SectorState::converted) continue;  // enciphered after all
          plain = state == SectorState::as_it_was;
        }
      }
    }
    // For example, a sector an encryption left unread is done for a decryption, but kept for
    // another encryption.
    bool done = plain && plan.operation == JournalOperation::decryption;
    j.left[j.left_count++] = {left.track, left.sector, done ? LeftWhy::done : LeftWhy::kept, {}};
  }
  secure_wipe(sector);
  secure_wipe(keys);
  // Entries are kept by track, then sector, the order the pipeline expects of the carried ones.
  std::sort(j.left.begin(), j.left.begin() + j.left_count,
            [](const LeftSector& a, const LeftSector& b) {
              return a.track != b.track ? a.track < b.track : a.sector < b.sector;
            });
}
