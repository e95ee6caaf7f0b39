/*
 * Checks the progress row with made-up clock readings, so that nothing here waits or depends on
 * the machine's speed. Most tests build a meter on the 1000-track geometry and compare what
 * text_at returns, which also checks the padded width at each drawing. Because a meter remembers
 * its last drawing, the order of the calls on one meter matters.
 */
#include "pass/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 1000 tracks of 63 sectors of 512 bytes (32256 bytes a track): cylinders 0
// to 39 of 25 heads, from head 0.
DiskGeometry geometry(uint16_t last_cylinder = 39, uint16_t heads = 25) {
  DiskGeometry g;
  g.last_cylinder = last_cylinder;
  g.heads = heads;
  g.sectors_per_track = 63;
  g.bytes_per_sector = 512;
  return g;
}

// The text at a clock reading, or "(none)" when nothing is drawn.
std::string text_at(ProgressMeter& meter, uint32_t cylinder, uint16_t head, uint64_t now_ms) {
  char text[64];
  if (!progress_text(meter, cylinder, head, now_ms, text)) return "(none)";
  // Checks the padding before trimming it, so that the expected texts can leave out the trailing
  // blanks; the leading blanks of the percentage stay.
  std::string s = text;
  EXPECT_EQ(s.size(), 32u) << "always one width: '" << s << "'";
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

TEST(Progress, CountsTracksFromTheBootSectorsHead) {
  ProgressMeter meter = progress_begin(geometry(9, 4), 1, true, 0);
  EXPECT_EQ(meter.total_tracks, 3u + 9u * 4u);
  EXPECT_EQ(progress_tracks_before(meter, 0, 1), 0u);
  EXPECT_EQ(progress_tracks_before(meter, 0, 3), 2u);
  EXPECT_EQ(progress_tracks_before(meter, 1, 0), 3u);
  EXPECT_EQ(progress_tracks_before(meter, 9, 3), 3u + 8u * 4u + 3u);
}

TEST(Progress, PercentRateAndTimeLeft) {
  struct Case {
    const char* name;
    uint32_t cylinder;
    uint16_t head;
    uint64_t now_ms;
    const char* expected;
  };
  // 32256 bytes a track.
  const Case cases[] = {
      {"nothing done yet: no rate", 0, 0, 600, "  0%"},
      {"410 tracks in 1 s", 16, 10, 1000, " 41%  13 MB/s  0:02 left"},
      {"slower: minutes left", 4, 0, 60000, " 10%  53 kB/s  9:00 left"},
      {"one decimal below 10 MB/s", 20, 0, 3000, " 50%  5.3 MB/s  0:03 left"},
      {"hours, at most 99:59:59", 0, 1, 600000, "  0%  53 B/s  99:59:59 left"},
      {"hours", 1, 0, 3600000, "  2%  224 B/s  39:00:00 left"},
      {"the one before the last", 39, 23, 10000, " 99%  3.2 MB/s  0:01 left"},
      {"the last track: done", 39, 24, 10000, "100%  3.2 MB/s"},
  };
  for (const Case& c : cases) {
    // A new meter for each case: on a shared one the limit between drawings would suppress a case
    // whose clock reading is close to the one before.
    ProgressMeter meter = progress_begin(geometry(), 0, true, 0);
    EXPECT_EQ(text_at(meter, c.cylinder, c.head, c.now_ms), c.expected) << c.name;
  }
}

// A resumed pass: the tracks of the earlier run count for the percentage,
// only this run's for the rate and the time left.
TEST(Progress, AResumedPassRatesOnlyItsOwnTracks) {
  ProgressMeter meter = progress_begin(geometry(), 0, true, 0);
  meter.tracks_at_start = 400;
  // Track 16 * 25 + 10 = 410 is 41% of the pass, but only 10 tracks are this run's: 322560 bytes
  // in 1 s, with 590 tracks left at that rate, 59 s.
  EXPECT_EQ(text_at(meter, 16, 10, 1000), " 41%  322 kB/s  0:59 left");
  ProgressMeter fresh = progress_begin(geometry(), 0, true, 0);
  fresh.tracks_at_start = 400;
  EXPECT_EQ(text_at(fresh, 16, 0, 1000), " 40%") << "nothing of its own done yet";
}

TEST(Progress, DrawsAfterHalfASecondThenFourTimesASecondAtMost) {
  ProgressMeter meter = progress_begin(geometry(), 0, true, 5000);
  EXPECT_EQ(text_at(meter, 0, 5, 5000), "(none)");
  EXPECT_EQ(text_at(meter, 1, 0, 5499), "(none)") << "a short pass shows nothing";
  EXPECT_NE(text_at(meter, 1, 0, 5500), "(none)");
  // Refused calls do not move the time of the last drawing: 5749 is 249 ms after the drawing at
  // 5500 and is refused, 5750 is 250 ms after it and is drawn.
  EXPECT_EQ(text_at(meter, 1, 1, 5600), "(none)");
  EXPECT_EQ(text_at(meter, 1, 2, 5749), "(none)");
  EXPECT_NE(text_at(meter, 1, 3, 5750), "(none)");
  EXPECT_EQ(text_at(meter, 1, 3, 4000), "(none)") << "a clock that went back";
  // Only 1 ms after the last drawing, yet drawn; all 1000 tracks count, 32256000 bytes in 751 ms.
  EXPECT_EQ(text_at(meter, 39, 24, 5751), "100%  42 MB/s") << "the last track, at once";
  ProgressMeter short_pass = progress_begin(geometry(), 0, true, 0);
  EXPECT_EQ(text_at(short_pass, 39, 24, 499), "(none)") << "not even at the end of a short pass";
}

TEST(Progress, NothingWithoutATerminal) {
  ProgressMeter meter = progress_begin(geometry(), 0, false, 0);
  // Ten seconds in, the time limits would allow a drawing, so only the meter's `on` can refuse it.
  EXPECT_EQ(text_at(meter, 20, 0, 10000), "(none)");
}

}  // namespace
