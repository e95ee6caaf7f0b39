/*
 * Runs the transfer functions against image files attached as drives, with faults injected per
 * request and the console scripted. A test sets up script and fault rules, makes the transfer,
 * then compares the end value or mask, the console text, the traced requests or the bytes moved.
 * Sectors are filled from their own number, so one that lands in the wrong place shows up. Images
 * are read back from the file, not through the calls under test. Faults, script and drives are
 * shared state, so table tests clear or refill them between cases.
 */
#include "disk_bios/transfer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "disk_bios/bios_disk.h"
#include "disk_images.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "test_support.h"

namespace {

constexpr uint16_t floppy_a = 0x00;
constexpr uint16_t floppy_b = 0x01;
constexpr uint16_t hard_disk = 0x80;
constexpr uint16_t sector_size = 512;
constexpr uint16_t floppy_sectors = 18;
constexpr ImageGeometry floppy_geometry = {2, floppy_sectors};
constexpr ImageGeometry disk_geometry = {16, 63};
// Filler of buffers before a read: what a failed read leaves in place.
constexpr uint8_t untouched = 0xEE;

// The bytes of sector `lba` of the images: unlike any other sector.
Bytes pattern(uint32_t lba, uint8_t salt = 0) {
  Bytes s(sector_size);
  // The filler for sector 198 (cylinder 5, head 1, sector 1 on the floppy) has 0xB4 at byte 2, and
  // 0x0E with salt 0x5A, so a newly written track differs from what was there.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(lba * 37 + i * 11 + salt);
  // The first two bytes carry the sector number itself, which keeps all 20160 sectors of the
  // larger image distinct where the 8-bit filler repeats. The salt does not reach them.
  s[0] = static_cast<uint8_t>(lba);
  s[1] = static_cast<uint8_t>(lba >> 8);
  return s;
}

// The expected content of `count` sectors of a track from sector 1.
Bytes track_pattern(Chs start, ImageGeometry g, uint16_t count, uint8_t salt = 0) {
  Bytes track;
  for (uint16_t k = 0; k < count; ++k) {
    // Only cylinder and head of `start` are used; numbering begins at sector 1 whatever
    // start.sector says.
    Bytes s = pattern(chs_to_lba({start.cylinder, start.head, uint16_t(1 + k)}, g), salt);
    track.insert(track.end(), s.begin(), s.end());
  }
  return track;
}

// Reads the image file itself, so a write is checked without relying on the code that made it.
// Inside this namespace the name hides the transfer function, which the tests reach as
// ::read_track.
Bytes read_track(const std::string& path, Chs start, ImageGeometry g, uint16_t count) {
  Bytes track;
  for (uint16_t k = 0; k < count; ++k) {
    Bytes s = read_sector(path, {start.cylinder, start.head, uint16_t(1 + k)}, g);
    track.insert(track.end(), s.begin(), s.end());
  }
  return track;
}

std::string sector_hex(const Bytes& track, size_t k) {
  return hex(std::span<const uint8_t>(track).subspan(k * sector_size, sector_size), 16);
}

// Which sectors of two tracks differ, as "1 5 18".
std::string differing_sectors(const Bytes& expected, const Bytes& actual) {
  // std::equal below takes its length from `expected`, so a shorter `actual` would be read past
  // its end.
  if (expected.size() != actual.size()) return "sizes differ";
  std::string list;
  for (size_t k = 0; k * sector_size < expected.size(); ++k)
    if (!std::equal(expected.begin() + k * sector_size, expected.begin() + (k + 1) * sector_size,
                    actual.begin() + k * sector_size))
      list += (list.empty() ? "" : " ") + std::to_string(k + 1);
  return list;
}

// The part of a trace record that tests compare. The cylinder is the low eight bits alone, enough
// for images of 80 and 20 cylinders.
struct Request {
  uint8_t function, drive, head, cylinder, sector, count;
  bool operator==(const Request&) const = default;
};

std::string describe(const std::vector<Request>& requests) {
  std::string s;
  char line[64];
  for (const Request& r : requests) {
    std::snprintf(line, sizeof line, "%02X d%02X h%u c%u s%u n%u; ", r.function, r.drive, r.head,
                  r.cylinder, r.sector, r.count);
    s += line;
  }
  return s;
}

// A floppy in A (1.44 MB) and a small hard disk, each filled with the
// pattern, on the emulated BIOS; the console scripted.
class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_bios_route();
    floppy = dir.file("floppy.img");
    disk = dir.file("disk.img");
    fill(floppy, 80 * 2 * floppy_sectors);
    fill(disk, 20 * 16 * 63);
    attach(floppy_a, floppy, false, {80, 2, floppy_sectors});
    attach(hard_disk, disk, false, {20, 16, 63});
  }
  void TearDown() override {
    stop_trace();
    clear_faults();
    detach_all_drives();
    console_unscript();
  }

  // Rewrites the file whole, also while it is attached as a drive: the table tests use this to
  // undo what an earlier case wrote.
  static void fill(const std::string& path, uint32_t sectors) {
    Bytes image;
    image.reserve(size_t{sectors} * sector_size);
    for (uint32_t lba = 0; lba < sectors; ++lba) {
      Bytes s = pattern(lba);
      image.insert(image.end(), s.begin(), s.end());
    }
    write_file(path, image);
  }

  // A failed ASSERT here only returns from this helper. During SetUp that still keeps the test
  // body from running; in a test body the lines after the call go on.
  static void attach(uint16_t drive, const std::string& path, bool read_only,
                     DriveGeometry geometry) {
    std::string error;
    ASSERT_TRUE(attach_drive(static_cast<uint8_t>(drive), path, read_only, geometry, error))
        << error;
  }

  static std::vector<Request> requests() {
    std::vector<Request> list;
    for (const RequestRecord& r : stop_trace())
      list.push_back({r.function, r.drive, r.head, r.ch, static_cast<uint8_t>(r.cl & 0x3F),
                      r.count});
    return list;
  }

  TempDir dir;
  std::string floppy, disk;
};

// ---- whole tracks ----

struct TrackCase {
  const char* name;
  bool write;
  int whole_track_failures;  // -1: always
  std::string output;
  // Requests the trace must hold: 1 for a first success, up to 3 + 18 = 21 when the track fails
  // and each sector is then asked for once.
  size_t requests;
};

TEST_F(Transfer, WholeTrackRetriesAndFallback) {
  const TrackCase cases[] = {
      {"read at once", false, 0, "", 1},
      {"read at the third attempt", false, 2, "", 3},
      {"read sector by sector",
       false,
       -1,
       "\nRead error (10): drive 00, head 1, cyl 5\nReading one sector at a time.\n",
       3 + floppy_sectors},
      {"write at once", true, 0, "", 1},
      {"write at the second attempt", true, 1, "", 2},
      {"write sector by sector",
       true,
       -1,
       "\nWrite error (10): drive 00, head 1, cyl 5\nWriting one sector at a time.\n",
       3 + floppy_sectors},
  };
  // Chs lists the cylinder first, the transfer functions the head: {5, 1, 1} here is the `1, 5, 1`
  // in the calls below.
  const Chs track = {5, 1, 1};
  for (const TrackCase& c : cases) {
    SCOPED_TRACE(c.name);
    fill(floppy, 80 * 2 * floppy_sectors);
    console_script("");
    // With count 18 in the rule, single-sector requests do not match it and succeed, which is what
    // lets the fallback finish. Two failures leave the third try to succeed, and -1 fails all
    // three.
    if (c.whole_track_failures != 0)
      add_fault({.function = c.write ? 0x03 : 0x02, .count = floppy_sectors,
                 .status = 0x10, .times = c.whole_track_failures});
    // The salt makes the written bytes differ from those already on the image; a read starts from
    // filler, so a sector left unread would show.
    Bytes buffer = c.write ? track_pattern(track, floppy_geometry, floppy_sectors, 0x5A)
                           : Bytes(size_t{floppy_sectors} * sector_size, untouched);
    start_trace();
    if (c.write) {
      EXPECT_EQ(TransferEnd::done, write_with_retry(floppy_a, 1, 5, 1, floppy_sectors,
                                                    sector_size, buffer));
      Bytes written = read_track(floppy, track, floppy_geometry, floppy_sectors);
      EXPECT_EQ("", differing_sectors(buffer, written)) << "sectors not written as given";
    } else {
      EXPECT_EQ(0u, read_with_retry(floppy_a, 1, 5, 1, floppy_sectors, sector_size, buffer));
      Bytes expected = track_pattern(track, floppy_geometry, floppy_sectors);
      EXPECT_EQ("", differing_sectors(expected, buffer)) << "sectors not read into place";
    }
    std::vector<Request> seen = requests();
    EXPECT_EQ(c.requests, seen.size()) << describe(seen);
    EXPECT_EQ(c.output, console_take_output());
    // The fallback asks for each sector of the track in turn, one at a time.
    if (seen.size() == 3 + floppy_sectors)
      for (uint8_t k = 0; k < floppy_sectors; ++k) {
        // Entries 0 to 2 are the whole-track tries, so sector 1 is at index 3.
        Request single = {uint8_t(c.write ? 3 : 2), 0, 1, 5, uint8_t(1 + k), 1};
        EXPECT_EQ(single, seen[3 + k]) << describe({seen[3 + k]});
      }
    // A rule with -1 would otherwise hit the next case too.
    clear_faults();
  }
}

// Track 5, head 1 of the floppy: the whole track fails, then sectors 5 and
// 18 singly (9 is good at the third try).
void add_bad_track_faults() {
  // A rule without .times fails all three tries, and one without .status reports 0x10, as the text
  // expected below shows.
  add_fault({.function = 0x02, .count = floppy_sectors});
  add_fault({.function = 0x02, .sector = 5, .count = 1, .status = 0x04});
  // Two failures use up two of the three tries, so sector 9 is read and must not be in the report.
  add_fault({.function = 0x02, .sector = 9, .count = 1, .times = 2});
  add_fault({.function = 0x02, .sector = 18, .count = 1, .status = 0x10});
}

constexpr const char* bad_track_report =
    "\nRead error (10): drive 00, head 1, cyl 5\n"
    "Reading one sector at a time.\n"
    "Bad sector (04): drive 00, head 1, cyl 5, sector 5\n"
    "Bad sector (10): drive 00, head 1, cyl 5, sector 18\n";

TEST_F(Transfer, ReadFallbackReportsEachBadSectorAndGoesOn) {
  console_script("");
  add_bad_track_faults();
  Bytes buffer(size_t{floppy_sectors} * sector_size, untouched);
  console_print("Track 5");  // the progress line of the pass is left open
  BadSectors bad = read_with_retry(floppy_a, 1, 5, 1, floppy_sectors, sector_size, buffer);
  // Bit 0 is sector 1, so sectors 5 and 18 are bits 4 and 17.
  EXPECT_EQ(bad, BadSectors{1} << 4 | BadSectors{1} << 17);
  // The open progress line gets its own line end before the message, whose text starts with a
  // further one.
  EXPECT_EQ(std::string("Track 5\n") + bad_track_report, console_take_output());
  Bytes expected = track_pattern({5, 1, 1}, floppy_geometry, floppy_sectors);
  std::fill_n(expected.begin() + 4 * sector_size, sector_size, untouched);
  std::fill_n(expected.begin() + 17 * sector_size, sector_size, untouched);
  EXPECT_EQ("", differing_sectors(expected, buffer)) << "sector 9: " << sector_hex(buffer, 8);
}

// A read on one thread, its report on another: the same sectors, the same
// words, only later.
TEST_F(Transfer, KeptReadReportsAsTheReadWould) {
  console_script("");
  add_bad_track_faults();
  Bytes buffer(size_t{floppy_sectors} * sector_size, untouched);
  TrackRead read;
  EXPECT_EQ(::read_track(floppy_a, 1, 5, 1, floppy_sectors, sector_size, buffer, read),
            TransferEnd::done);
  EXPECT_EQ(read.bad, BadSectors{1} << 4 | BadSectors{1} << 17);
  EXPECT_EQ("", console_take_output());
  report_track_read(read, floppy_a, 1, 5, 1, floppy_sectors);
  EXPECT_EQ(bad_track_report, console_take_output());

  clear_faults();
  // A read that succeeds leaves status 0, and its report prints nothing.
  TrackRead good;
  EXPECT_EQ(::read_track(floppy_a, 0, 6, 1, floppy_sectors, sector_size, buffer, good),
            TransferEnd::done);
  report_track_read(good, floppy_a, 0, 6, 1, floppy_sectors);
  EXPECT_EQ(good.bad, 0u);
  EXPECT_EQ("", console_take_output());
}

TEST_F(Transfer, WriteFallbackSkipsBadSectors) {
  console_script("");
  add_fault({.function = 0x03, .count = floppy_sectors});
  // A single sector that reports write protection is one more bad sector.
  add_fault({.function = 0x03, .sector = 7, .count = 1, .status = 0x03});
  // Taken before the write: sector 7 must still hold these bytes afterwards.
  Bytes before = read_track(floppy, {5, 1, 1}, floppy_geometry, floppy_sectors);
  Bytes buffer = track_pattern({5, 1, 1}, floppy_geometry, floppy_sectors, 0x5A);
  EXPECT_EQ(TransferEnd::done,
            write_with_retry(floppy_a, 1, 5, 1, floppy_sectors, sector_size, buffer));
  EXPECT_EQ(
      "\nWrite error (10): drive 00, head 1, cyl 5\n"
      "Writing one sector at a time.\n"
      "Bad sector (03): drive 00, head 1, cyl 5, sector 7\n",
      console_take_output());
  Bytes expected = buffer;
  std::copy_n(before.begin() + 6 * sector_size, sector_size, expected.begin() + 6 * sector_size);
  EXPECT_EQ("", differing_sectors(expected, read_track(floppy, {5, 1, 1}, floppy_geometry,
                                                       floppy_sectors)));
}

TEST_F(Transfer, WriteProtectedFloppyEndsTheRunBeforeAnySingleSector) {
  struct Case {
    uint16_t drive;
    const char* output;
  };
  std::string floppy_b_path = dir.file("b.img");
  fill(floppy_b_path, 80 * 2 * floppy_sectors);
  // SetUp attached the floppy as writable; it is detached first and comes back read-only.
  detach_all_drives();
  attach(floppy_a, floppy, true, {80, 2, floppy_sectors});
  attach(floppy_b, floppy_b_path, true, {80, 2, floppy_sectors});
  for (Case c : {Case{floppy_a, "Track 0\n\nERROR: Disk A is Write-Protected!\n"},
                 Case{floppy_b, "Track 0\n\nERROR: Disk B is Write-Protected!\n"}}) {
    console_script("");
    Bytes buffer = track_pattern({0, 0, 1}, floppy_geometry, floppy_sectors, 0x5A);
    console_print("Track 0");
    start_trace();
    EXPECT_EQ(TransferEnd::abort,
              write_with_retry(c.drive, 0, 0, 1, floppy_sectors, sector_size, buffer));
    std::vector<Request> seen = requests();
    EXPECT_EQ(3u, seen.size()) << describe(seen);
    EXPECT_EQ(c.output, console_take_output());
  }
  Bytes expected = track_pattern({0, 0, 1}, floppy_geometry, floppy_sectors);
  EXPECT_EQ("", differing_sectors(expected,
                                  read_track(floppy, {0, 0, 1}, floppy_geometry, floppy_sectors)));
}

// Status 0x03 on a track write ends the pass on a hard disk too: every
// track after it would fail as well.
TEST_F(Transfer, HardDiskStatusThreeIsWriteProtection) {
  console_script("");
  add_fault({.function = 0x03, .drive = hard_disk, .count = 63, .status = 0x03});
  Bytes before = read_track(disk, {17, 3, 1}, disk_geometry, 63);
  Bytes buffer = track_pattern({17, 3, 1}, disk_geometry, 63, 0x5A);
  BadSectors unwritten = 0;
  console_print("Track 0");
  EXPECT_EQ(TransferEnd::abort,
            write_with_retry(hard_disk, 3, 17, 1, 63, sector_size, buffer, &unwritten));
  EXPECT_EQ("Track 0\n\nERROR: Hard disk 0 is Write-Protected!\n", console_take_output());
  // 63 low bits, one for each sector of the track: an aborted write counts as wholly unwritten.
  EXPECT_EQ(unwritten, (BadSectors{1} << 63) - 1);
  EXPECT_EQ(before, read_track(disk, {17, 3, 1}, disk_geometry, 63));
}

// A host error (here a full file system) is not retried sector by sector:
// the transfer stops at once and says nothing, the caller names the error.
TEST_F(Transfer, HostErrorStopsAtOnce) {
  console_script("");
  // The rule fires once, so a second try would succeed; the single request counted below proves
  // that none was made.
  add_fault({.function = 0x03, .count = floppy_sectors, .times = 1, .host_errno = ENOSPC});
  Bytes buffer = track_pattern({5, 1, 1}, floppy_geometry, floppy_sectors, 0x5A);
  BadSectors unwritten = 0;
  start_trace();
  EXPECT_EQ(TransferEnd::host_error,
            write_with_retry(floppy_a, 1, 5, 1, floppy_sectors, sector_size, buffer, &unwritten));
  EXPECT_EQ(1u, requests().size());
  EXPECT_EQ("", console_take_output());
  // 0x3FFFF, all 18 sectors, though only one request was made.
  EXPECT_EQ(unwritten, (BadSectors{1} << floppy_sectors) - 1);
  EXPECT_TRUE(host_error_pending());
  EXPECT_EQ("the image file could not grow: No space left on device", host_error_text());
}

TEST_F(Transfer, StatusInUpperCaseHexAndDriveInLowerCase) {
  console_script("");
  // The rule has no count, so it hits the single sectors as well and all 63 are reported.
  add_fault({.function = 0x02, .drive = hard_disk, .status = 0x0C});
  Bytes buffer(63 * sector_size, untouched);
  read_with_retry(hard_disk, 3, 17, 1, 63, sector_size, buffer);
  std::string out = console_take_output();
  // Position 0 means the output begins with this text; only the first and last of the 63
  // bad-sector lines are checked.
  EXPECT_EQ(0u, out.find("\nRead error (0C): drive 80, head 3, cyl 17\n"
                         "Reading one sector at a time.\n"
                         "Bad sector (0C): drive 80, head 3, cyl 17, sector 1\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("Bad sector (0C): drive 80, head 3, cyl 17, sector 63\n"));
}

// A buffer shorter than the track: the sectors that do not fit are bad
// sectors, and nothing is read past its end.
TEST_F(Transfer, ShortBufferIsNeverOverrun) {
  console_script("");
  Bytes storage(size_t{floppy_sectors} * sector_size, untouched);
  // 8604 bytes: 16 whole sectors and 412 bytes of the seventeenth. The storage behind it has room
  // for all 18, so a byte written past the end of the span shows in the comparison.
  std::span<uint8_t> buffer(storage.data(), 17 * sector_size - 100);
  read_with_retry(floppy_a, 1, 5, 1, floppy_sectors, sector_size, buffer);
  EXPECT_EQ(
      "\nRead error (01): drive 00, head 1, cyl 5\n"
      "Reading one sector at a time.\n"
      "Bad sector (01): drive 00, head 1, cyl 5, sector 17\n"
      "Bad sector (01): drive 00, head 1, cyl 5, sector 18\n",
      console_take_output());
  Bytes expected = track_pattern({5, 1, 1}, floppy_geometry, floppy_sectors);
  // From sector 17 on the filler must be intact, including the 412 bytes that were inside the
  // buffer.
  std::fill(expected.begin() + 16 * sector_size, expected.end(), untouched);
  EXPECT_EQ("", differing_sectors(expected, storage));
}

// ---- the boot sector, with the question ----

struct PromptCase {
  const char* name;
  bool write;
  uint16_t drive;
  uint8_t status;
  // Counts single tries, three to a round: 3 brings up one question, 6 brings up two, and 2 none.
  // With -1 the failures do not stop.
  int failures;
  // A function key is two characters, a zero and its scan code, so that string needs an explicit
  // length: the zero would otherwise end it.
  std::string keys;
  std::string output;
  TransferEnd end;
  // False after Ignore or Abort: a read must leave the filler in the buffer and a write the old
  // bytes on the disk.
  bool transferred;  // the sector finally moved
};

TEST_F(Transfer, BootSectorAbortRetryIgnore) {
  const std::string read_error = "\nRead error: drive 00, head 0, track 0\n";
  const std::string question = "Abort, Retry, Ignore? ";
  // In the rows with two questions the first key starts tries 4 to 6, which fail too; the second
  // key then either ends the transfer or allows try 7, which succeeds.
  const PromptCase cases[] = {
      {"read at the third attempt", false, floppy_a, 0x10, 2, "", "", TransferEnd::done, true},
      {"read, retry", false, floppy_a, 0x10, 3, "r", read_error + question + "R\n",
       TransferEnd::done, true},
      {"read, Retry", false, floppy_a, 0x10, 3, "R", read_error + question + "R\n",
       TransferEnd::done, true},
      {"read, ignore", false, floppy_a, 0x10, 3, "i", read_error + question + "I\n",
       TransferEnd::done, false},
      {"read, abort", false, floppy_a, 0x10, 3, "a", read_error + question + "A\n",
       TransferEnd::abort, false},
      {"read, another key retries", false, floppy_a, 0x10, 6, "xI",
       read_error + question + "X\n" + read_error + question + "I\n", TransferEnd::done, false},
      {"read, two retries", false, floppy_a, 0x10, 6, "rr",
       read_error + question + "R\n" + read_error + question + "R\n", TransferEnd::done, true},
      // The scan code of a function key is part of the same answer: F7's
      // (0x41, 'A') must not abort at the next question.
      {"read, function key retries", false, floppy_a, 0x10, 6, std::string("\0\x41r", 3),
       read_error + question + "\n" + read_error + question + "R\n", TransferEnd::done, true},
      {"read, hard disk", false, hard_disk, 0x10, 3, "i",
       "\nRead error: drive 80, head 0, track 0\n" + question + "I\n", TransferEnd::done, false},
      {"write-protected floppy, protection removed", true, floppy_a, 0x03, 3, "r",
       "\nERROR: Disk A is Write-Protected!\n" + question + "R\n", TransferEnd::done, true},
      {"write-protected floppy, abort", true, floppy_a, 0x03, -1, "A",
       "\nERROR: Disk A is Write-Protected!\n" + question + "A\n", TransferEnd::abort, false},
      {"write, other error", true, floppy_a, 0x10, 3, "i",
       "\nWrite error: drive 00, head 0, track 0\n" + question + "I\n", TransferEnd::done, false},
      {"write, status 3 on a hard disk", true, hard_disk, 0x03, 3, "r",
       "\nWrite error: drive 80, head 0, track 0\n" + question + "R\n", TransferEnd::done, true},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& path = c.drive == hard_disk ? disk : floppy;
    ImageGeometry g = c.drive == hard_disk ? disk_geometry : floppy_geometry;
    // Earlier cases may have written the boot sector, so the image is made anew.
    fill(path, c.drive == hard_disk ? 20 * 16 * 63 : 80 * 2 * floppy_sectors);
    console_script(c.keys);
    add_fault({.function = c.write ? 0x03 : 0x02, .drive = c.drive, .status = c.status,
               .times = c.failures});
    Bytes original = pattern(0);
    Bytes buffer = c.write ? pattern(0, 0x5A) : Bytes(sector_size, untouched);
    // A read overwrites `buffer`, so the starting bytes are kept apart for the check at the end.
    Bytes given = buffer;
    TransferEnd end = c.write ? write_with_prompt(c.drive, 0, 0, 1, 1, buffer)
                              : read_with_prompt(c.drive, 0, 0, 1, 1, buffer);
    EXPECT_EQ(c.end, end);
    EXPECT_EQ(c.output, console_take_output());
    // Every scripted key must have been taken, which also shows that a function key is consumed
    // together with its scan code.
    EXPECT_EQ(0u, console_script_left());
    // This is sector 0 in both geometries, hence pattern(0) as the original.
    Bytes on_disk = read_sector(path, {0, 0, 1}, g);
    if (c.write) {
      EXPECT_EQ(hex(c.transferred ? given : original, 16), hex(on_disk, 16));
    } else {
      EXPECT_EQ(hex(c.transferred ? original : given, 16), hex(buffer, 16));
    }
    clear_faults();
  }
}

}  // namespace
