// The zones of a run of the pass: whole tracks from the journal's position
// to the pass's last track. Each zone costs a sync of the disk and an
// update of the journal, and the journal holds the digests of the two it
// spans, so zones start small (a stop early in a pass loses little) and
// double up to the largest the journal and the memory allow.
//
// A resumed run first redoes the span the stopped run's journal recorded
// (position to zone end), in zones of at most the largest size: their
// digests are that journal's ("journal zones").
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint32_t first_zone_tracks = 16;

struct ZonePlan {
  uint32_t first_track = 0;        // where zone 0 starts
  std::vector<uint32_t> ends;      // zone k is [ends[k-1] or first_track, ends[k])
  uint32_t journal_zones = 0;      // the first zones, within the stopped run's span
  uint32_t most_tracks = 1;        // the largest zone
};

// The largest zone for tracks of this size: within half the journal's
// room for digests (a journal spans two zones) and half the ring (the pass holds a zone read ahead while the
// zone before it is written), and at least one track.
uint32_t most_zone_tracks(uint16_t sectors_per_track, uint32_t ring_tracks);

ZonePlan plan_zones(uint32_t position, uint32_t zone_end, uint32_t total_tracks,
                    uint32_t most_tracks);

inline uint32_t zone_start(const ZonePlan& plan, uint32_t k) {
  return k == 0 ? plan.first_track : plan.ends[k - 1];
}
inline uint32_t zone_tracks(const ZonePlan& plan, uint32_t k) {
  return plan.ends[k] - zone_start(plan, k);
}
inline uint32_t zone_count(const ZonePlan& plan) { return static_cast<uint32_t>(plan.ends.size()); }
