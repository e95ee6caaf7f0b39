#include "pass/zones.h"

#include <gtest/gtest.h>

#include <vector>

#include "journal/journal.h"

namespace {

struct ZoneCase {
  const char* name;
  uint32_t position, zone_end, total, most;
  std::vector<uint32_t> ends;
  uint32_t journal_zones;
};

class Zones : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(Zones, PlanCoversTheRestInGrowingZones) {
  const ZoneCase& c = GetParam();
  ZonePlan plan = plan_zones(c.position, c.zone_end, c.total, c.most);
  EXPECT_EQ(plan.first_track, c.position);
  EXPECT_EQ(plan.ends, c.ends);
  EXPECT_EQ(plan.journal_zones, c.journal_zones);
  // Whatever the case: contiguous, none empty, none over the largest, and
  // the last ends at the pass's end.
  for (uint32_t k = 0; k < zone_count(plan); ++k) {
    EXPECT_GT(zone_tracks(plan, k), 0u) << "zone " << k;
    EXPECT_LE(zone_tracks(plan, k), c.most) << "zone " << k;
  }
  if (!plan.ends.empty()) {
    EXPECT_EQ(plan.ends.back(), c.total);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Zones,
    ::testing::Values(
        // A new pass: 16, 32, 64... up to the largest, the last cut short.
        ZoneCase{"fresh", 0, 0, 160, 64, {16, 48, 112, 160}, 0},
        ZoneCase{"fresh_small_most", 0, 0, 30, 8, {8, 16, 24, 30}, 0},
        ZoneCase{"shorter_than_first_zone", 0, 0, 5, 64, {5}, 0},
        ZoneCase{"one_track_zones", 0, 0, 3, 1, {1, 2, 3}, 0},
        // Resumed: the stopped run's span first, in zones of the largest
        // size, then growing zones again.
        ZoneCase{"resumed_inside_span", 48, 112, 160, 64, {112, 128, 160}, 1},
        ZoneCase{"resumed_span_over_two_zones", 10, 90, 200, 40, {50, 90, 106, 138, 178, 200}, 2},
        ZoneCase{"resumed_span_to_end", 100, 160, 160, 64, {160}, 1},
        ZoneCase{"nothing_left", 160, 160, 160, 64, {}, 0}),
    [](const ::testing::TestParamInfo<ZoneCase>& p) { return std::string(p.param.name); });

TEST(Zones, LargestZoneKeepsToRingAndJournal) {
  // Half the ring: a zone is read ahead while the one before it is written.
  EXPECT_EQ(most_zone_tracks(18, 682), 341u);
  EXPECT_EQ(most_zone_tracks(63, 3), 1u);
  // A ring of two tracks still makes zones of one.
  EXPECT_EQ(most_zone_tracks(63, 2), 1u);
  // The journal's room for the two zones it spans bounds it too.
  EXPECT_EQ(most_zone_tracks(1, 4096), 2048u);
  EXPECT_EQ(most_zone_tracks(64, 1u << 20), max_zone_sectors / 128);
}

}  // namespace
