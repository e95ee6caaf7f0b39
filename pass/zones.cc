/*
 * Splits the tracks a pass still has to do into zones: first the recorded span in steps of the
 * largest size, then zones that double from a small start.
 */
#include "pass/zones.h"

#include <algorithm>

#include "journal/journal.h"

uint32_t most_zone_tracks(uint16_t sectors_per_track, uint32_t ring_tracks) {
  return static_cast<uint32_t>(
      std::max<size_t>(1, std::min(max_zone_sectors / 2 / sectors_per_track, size_t{ring_tracks / 2})));
}

ZonePlan plan_zones(uint32_t position, uint32_t zone_end, uint32_t total_tracks,
                    uint32_t most_tracks) {
  ZonePlan plan;
  plan.first_track = position;
  plan.most_tracks = most_tracks;
  uint32_t at = position;
  for (; at < zone_end; ++plan.journal_zones) {
    // most_tracks must be at least 1, or `at` would not move on.
    at = std::min(zone_end, at + most_tracks);
    plan.ends.push_back(at);
  }
  uint32_t size = std::min(first_zone_tracks, most_tracks);
  while (at < total_tracks) {
    at = std::min(total_tracks, at + size);
    plan.ends.push_back(at);
    // With a largest size of 40 the sizes run 16, 32, 40: 64 is capped.
    size = std::min(most_tracks, size * 2);
  }
  return plan;
}
