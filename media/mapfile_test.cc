/*
 * Checks the mapfile functions and the sector runs they build on, all in memory. The tests compare
 * parsed records, exact error lines and the areas produced by each conversion. Several tables hold
 * edge cases, such as areas that begin or end inside a sector, and their expected values are
 * worked out for sectors of 512 bytes.
 */
#include "media/mapfile.h"

#include <gtest/gtest.h>

namespace {

// A mapfile as GNU ddrescue 1.27 writes it, with a bad sector, an area
// not trimmed and one not tried.
const char* const rescued =
    "# Mapfile. Created by GNU ddrescue version 1.27\n"
    "# Command line: ddrescue -b512 /dev/nbd0 disk.img disk.map\n"
    "# Start time:   2026-12-19 07:00:00\n"
    "# Current time: 2026-12-19 07:00:01\n"
    "# Finished\n"
    "# current_pos  current_status  current_pass\n"
    "0x00000400     +               1\n"
    "#      pos        size  status\n"
    "0x00000000  0x00000400  +\n"
    "0x00000400  0x00000200  -\n"
    "0x00000600  0x00000A00  +\n"
    "0x00001000  0x00000400  *\n"
    "0x00001400  0x00000C00  ?\n";

TEST(Mapfile, ReadsWhatDdrescueWritesAndWritesItBack) {
  Mapfile map;
  std::string error;
  ASSERT_TRUE(mapfile_parse(rescued, map, error)) << error;
  EXPECT_EQ(map.current_pos, 0x400u);
  EXPECT_EQ(map.current_status, '+');
  EXPECT_EQ(map.current_pass, 1);
  const std::vector<MapArea> areas = {{0, 0x400, '+'}, {0x400, 0x200, '-'}, {0x600, 0xA00, '+'},
                                      {0x1000, 0x400, '*'}, {0x1400, 0xC00, '?'}};
  EXPECT_EQ(map.areas, areas);
  EXPECT_TRUE(mapfile_fits(map, 0x2000, error));
  // 0x2200 is 8704, one sector more than the 8192 bytes the areas cover; an image of another size
  // must be refused.
  EXPECT_FALSE(mapfile_fits(map, 0x2200, error));
  EXPECT_EQ(error, "its areas cover 8192 bytes, the image has 8704");
  // 0x400 is sector 2 and 0x1000 is sector 8. The areas marked * and ? touch, so they come out as
  // one run of 8 sectors although their statuses differ.
  EXPECT_EQ(mapfile_unread_sectors(map, 512), (SectorRuns{{2, 1}, {8, 8}}));

  Mapfile again;
  // The records are compared rather than the text, since the header comments written are not those
  // that were read.
  ASSERT_TRUE(mapfile_parse(mapfile_text(map), again, error)) << error;
  EXPECT_EQ(again.areas, map.areas);
  EXPECT_EQ(again.current_pos, map.current_pos);
  EXPECT_EQ(again.current_status, map.current_status);
  EXPECT_EQ(again.current_pass, map.current_pass);
}

TEST(Mapfile, RefusesWhatIsNotAMapOfOneImage) {
  struct Case {
    // A string_view with a length of its own, because one case holds a NUL byte. Its 11 characters
    // end with that NUL, which stands where the status should be and must not match the end of the
    // status list.
    std::string_view text;
    const char* error;
  };
  const Case cases[] = {
      {"", "no current position: not a ddrescue mapfile"},
      {"# only comments\n", "no current position: not a ddrescue mapfile"},
      {"0 +\n", "no areas"},
      {"0 X\n0 512 +\n", "line 1: not the current position and status of a ddrescue mapfile"},
      {"0 + 1 2\n", "line 1: not the current position and status of a ddrescue mapfile"},
      {"0 +\n0 512 x\n", "line 2: not an area (position, size and one of + - * / ?)"},
      {"0 +\n0 512\n", "line 2: not an area (position, size and one of + - * / ?)"},
      {std::string_view("0 +\n0 512 \0\n", 11), "line 2: not an area (position, size and one of + - * / ?)"},
      {"0 +\n0 0x1G +\n", "line 2: not an area (position, size and one of + - * / ?)"},
      {"0 +\n0 -512 +\n", "line 2: not an area (position, size and one of + - * / ?)"},
      {"0 +\n512 512 +\n", "line 2: the area starts at 512, not at 0 where the one before it ends"},
      {"0 +\n0 512 +\n# gap\n1024 512 -\n",
       "line 4: the area starts at 1024, not at 512 where the one before it ends"},
      {"0 +\n0 512 +\n256 512 -\n",
       "line 3: the area starts at 256, not at 512 where the one before it ends"},
      {"0 +\n0 0 +\n", "line 2: an area of no bytes"},
      {"0 +\n0 0x7FFFFFFFFFFFFFFF +\n0x7FFFFFFFFFFFFFFF 1 -\n",
       "line 3: an area past the largest position"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that no error text is left over from the one before.
    Mapfile map;
    std::string error;
    EXPECT_FALSE(mapfile_parse(c.text, map, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(Mapfile, TakesCNumbersOldCurrentLinesAndCarriageReturns) {
  Mapfile map;
  std::string error;
  // In one text: leading blanks, a current line without a pass, octal 01000 for 512, lines with
  // and without a carriage return, and an empty last line.
  ASSERT_TRUE(mapfile_parse("  0x200 ?\r\n0 01000 +\r\n512 512 /\n\n", map, error)) << error;
  EXPECT_EQ(map.current_pass, 0);
  EXPECT_EQ(map.areas, (std::vector<MapArea>{{0, 512, '+'}, {512, 512, '/'}}));
}

// Each case gives the areas, the sectors not read and the map by whole sectors. In the third, the
// first area grows to 512 and swallows the read bytes 100 to 150; the area marked * ends at 1150,
// grows to 1536 and keeps only what lies after 512.
TEST(Mapfile, SectorsReadInPartAreNotRead) {
  struct Case {
    std::vector<MapArea> areas;
    SectorRuns unread;
    std::vector<MapArea> by_sectors;
  };
  const Case cases[] = {
      // aligned: as it was
      {{{0, 1024, '+'}, {1024, 512, '-'}, {1536, 512, '+'}},
       {{2, 1}},
       {{0, 1024, '+'}, {1024, 512, '-'}, {1536, 512, '+'}}},
      // a bad area of 4 bytes inside sector 1
      {{{0, 600, '+'}, {600, 4, '-'}, {604, 1444, '+'}},
       {{1, 1}},
       {{0, 512, '+'}, {512, 512, '-'}, {1024, 1024, '+'}}},
      // a short read area between two not read: swallowed, the second
      // one's status taking the sectors it alone touches
      {{{0, 100, '-'}, {100, 50, '+'}, {150, 1000, '*'}, {1150, 898, '+'}},
       {{0, 3}},
       {{0, 512, '-'}, {512, 1024, '*'}, {1536, 512, '+'}}},
      // an image that ends in part of a sector
      {{{0, 512, '+'}, {512, 100, '?'}}, {{1, 1}}, {{0, 512, '+'}, {512, 100, '?'}}},
      // all read
      {{{0, 2048, '+'}}, {}, {{0, 2048, '+'}}},
  };
  for (const Case& c : cases) {
    Mapfile map;
    map.areas = c.areas;
    EXPECT_EQ(mapfile_unread_sectors(map, 512), c.unread);
    EXPECT_EQ(mapfile_by_sectors(map, 512).areas, c.by_sectors);
  }
}

TEST(Mapfile, MapOfUnreadSectors) {
  // Sector 0 is bad, so no read area comes before it; sectors 3 and 4 cover bytes 1536 to 2560,
  // and the last 440 bytes fill the image up to 3000.
  const Mapfile map = mapfile_of_runs({{0, 1}, {3, 2}}, 512, 3000);
  EXPECT_EQ(map.areas, (std::vector<MapArea>{{0, 512, '-'}, {512, 1024, '+'}, {1536, 1024, '-'},
                                              {2560, 440, '+'}}));
  // With no runs the whole image is a single read area.
  EXPECT_EQ(mapfile_of_runs({}, 512, 1024).areas, (std::vector<MapArea>{{0, 1024, '+'}}));
}

TEST(SectorRuns, AddMergesAndWithinClips) {
  SectorRuns runs;
  runs_add(runs, 10, 5);
  // Added out of order on purpose: the runs must still come out sorted.
  runs_add(runs, 0, 2);
  runs_add(runs, 20, 1);
  EXPECT_EQ(runs, (SectorRuns{{0, 2}, {10, 5}, {20, 1}}));
  // Sectors 15 to 19 overlap nothing but close the gap between 10 to 14 and 20, so three runs'
  // worth become one of 11 sectors.
  runs_add(runs, 15, 5);  // touches both sides
  EXPECT_EQ(runs, (SectorRuns{{0, 2}, {10, 11}}));
  // Sectors 1 to 12 overlap both remaining runs and join them into 0 to 20.
  runs_add(runs, 1, 12);
  EXPECT_EQ(runs, (SectorRuns{{0, 21}}));
  // A run of no sectors must change nothing, even inside an existing run.
  runs_add(runs, 5, 0);
  EXPECT_EQ(runs_sectors(runs), 21u);

  const SectorRuns some = {{2, 3}, {10, 4}};
  EXPECT_EQ(runs_within(some, 0, 100), some);
  // The window is a start and a count: sectors 3 to 11, which cuts the first run at its front and
  // the second at its back.
  EXPECT_EQ(runs_within(some, 3, 9), (SectorRuns{{3, 2}, {10, 2}}));
  EXPECT_EQ(runs_within(some, 5, 5), SectorRuns{});
  // The run from 10 with 4 sectors ends at 13, so 14 is the first sector outside it.
  EXPECT_TRUE(runs_contain(some, 13));
  EXPECT_FALSE(runs_contain(some, 14));
}

}  // namespace
