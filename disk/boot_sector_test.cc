/*
 * Checks the boot sector routines on synthetic sectors and on floppy images formatted for the
 * test. Most marker tests start from patterned_sector, plant texts with put, run one edit and
 * compare the list from changed with the offsets that range expects, so a stray write fails as
 * surely as a missing one. The geometry tests fill in the size fields by hand or take them from a
 * formatted image, then compare what get_geometry decodes.
 */
#include "disk/boot_sector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "disk_images.h"
#include "test_support.h"

namespace {

using Sector = std::array<uint8_t, boot_sector_size>;

std::string hex_value(uint32_t v) {
  // The longest result, 0xFFFFFFFF, needs 11 bytes with its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// The arguments appear again in the failure message, so they must be free of side effects.
#define EXPECT_HEX_EQ(expected, actual)                                               \
  EXPECT_EQ(expected, actual) << #actual ": expected " << hex_value(expected) << ", got " \
                              << hex_value(actual)

// A boot sector with recognisable filler everywhere, so that any byte
// written by mistake shows.
Sector patterned_sector() {
  Sector s;
  // Neighbouring bytes differ, and the pattern repeats only after 256 bytes because 7 is odd.
  // Bytes 502 to 509 become 0xBB to 0xEC in steps of 7, which none of the markers, check values or
  // fillers written there in these tests match at the same offset.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7 + 1);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// A literal passed as text ends at its first zero byte, so these strings cannot plant a 0x00. No
// terminator is written, and bytes after the text keep their old value.
void put(Sector& s, size_t at, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) s[at + i] = static_cast<uint8_t>(text[i]);
}

std::string text_at(const Sector& s, size_t at, size_t length) {
  return std::string(s.begin() + at, s.begin() + at + length);
}

// Offsets at which two sectors differ.
std::vector<size_t> changed(const Sector& before, const Sector& after) {
  // A byte overwritten with its old value does not show up, so a test that expects a full range
  // needs starting bytes that differ from the new ones throughout.
  std::vector<size_t> offsets;
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i]) offsets.push_back(i);
  return offsets;
}

// The end is exclusive: range(502, 510) is the marker and check value, and stops before the
// signature.
std::vector<size_t> range(size_t from, size_t to) {
  std::vector<size_t> offsets;
  for (size_t i = from; i < to; ++i) offsets.push_back(i);
  return offsets;
}

struct GeometryCase {
  const char* name;
  uint16_t total16;
  uint32_t total32;
  uint16_t sectors_per_track;
  uint16_t heads;
  uint16_t last_cylinder;
};

TEST(BootSectorGeometry, LastCylinderFromTheBpb) {
  // The partition case has 100737 = 63 * 1599 sectors, one track short of 100 full cylinders.
  // Dividing by 63 and 16 gives 99 with a remainder, so nothing is subtracted. In the last case
  // the division gives 0xFFFFFFFF, an exact multiple of 1, so one is taken off and the low 16 bits
  // are 0xFFFE.
  const GeometryCase cases[] = {
      {"1.44 MB floppy", 2880, 0, 18, 2, 79},
      {"360 KB floppy", 720, 0, 9, 2, 39},
      {"32-bit total wins over the 16-bit one", 2880, 5760, 18, 2, 159},
      {"exact multiple of a cylinder", 0, 10080, 63, 16, 9},
      {"one sector into the next cylinder", 0, 10081, 63, 16, 10},
      {"partition from head 1 over 100 cylinders", 0, 100737, 63, 16, 99},
      {"16-bit total alone, hard disk", 10017, 0, 63, 16, 9},
      {"0 heads", 2880, 0, 18, 0, 0},
      {"0 sectors per track", 2880, 0, 0, 2, 0},
      {"0 total wraps in 16 bits", 0, 0, 18, 2, 0xFFFF},
      // 256 x 256 is 0 in 16 bits: no multiple, and no division by 0.
      {"cylinder size wrapping to 0", 0, 3 * 65536, 256, 256, 3},
      {"more than 65536 cylinders keeps the low 16 bits", 0, 0xFFFFFFFF, 1, 1, 0xFFFE},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sector s = patterned_sector();
    store_le16(&s[11], 512);
    // Both totals are written in each case, zeros included, because leftover pattern bytes would
    // read as a nonzero size.
    store_le16(&s[19], c.total16);
    s[32] = static_cast<uint8_t>(c.total32);
    s[33] = static_cast<uint8_t>(c.total32 >> 8);
    s[34] = static_cast<uint8_t>(c.total32 >> 16);
    s[35] = static_cast<uint8_t>(c.total32 >> 24);
    store_le16(&s[24], c.sectors_per_track);
    store_le16(&s[26], c.heads);
    DiskGeometry g = get_geometry(s);
    EXPECT_HEX_EQ(c.last_cylinder, g.last_cylinder);
    // These hold in the cases with 0 heads or 0 sectors too, since get_geometry fills the plain
    // fields before it returns early.
    EXPECT_HEX_EQ(c.heads, g.heads);
    EXPECT_HEX_EQ(c.sectors_per_track, g.sectors_per_track);
    EXPECT_HEX_EQ(512, g.bytes_per_sector);
    EXPECT_HEX_EQ(c.total32 != 0 ? c.total32 : c.total16, total_sectors(s));
  }
}

TEST(BootSectorGeometry, VolumeSerialIsTheFourBytesInTheirOrder) {
  Sector s = patterned_sector();
  s[38] = 0x00;  // no extended-BPB signature: the bytes are taken anyway
  s[39] = 0x78;
  s[40] = 0x56;
  s[41] = 0x34;
  s[42] = 0x12;
  // Loading the field as a little-endian number would give 0x12345678; comparing arrays shows that
  // the bytes are kept in disk order.
  VolumeSerial expected = {0x78, 0x56, 0x34, 0x12};
  VolumeSerial actual = get_geometry(s).volume_serial;
  EXPECT_EQ(expected, actual) << "got " << hex(actual);
}

// Every standard floppy as mkfs.fat formats it.
TEST(BootSectorGeometry, StandardFloppies) {
  TempDir dir;
  for (const FloppyFormat& f : floppy_formats) {
    SCOPED_TRACE(std::to_string(f.kib) + " KiB");
    std::string path = dir.file("floppy.img");
    make_standard_floppy(path, f.kib, 0xA1B2C3D4);
    // Sector numbers start at 1, so this address is the first sector of the image.
    Bytes bytes = read_sector(path, {0, 0, 1}, {f.heads, f.sectors});
    Sector s;
    std::copy(bytes.begin(), bytes.end(), s.begin());
    ASSERT_TRUE(has_boot_signature(s));
    EXPECT_FALSE(boot_sector_marked(s));
    DiskGeometry g = get_geometry(s);
    // The format gives a count and the geometry an index: 80 cylinders end at 79.
    EXPECT_HEX_EQ(f.cylinders - 1u, g.last_cylinder);
    EXPECT_HEX_EQ(f.heads, g.heads);
    EXPECT_HEX_EQ(f.sectors, g.sectors_per_track);
    EXPECT_HEX_EQ(512, g.bytes_per_sector);
    // The serial passed to the formatter is stored low byte first, hence the reversed order.
    VolumeSerial serial = {0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(serial, g.volume_serial) << "got " << hex(g.volume_serial);
  }
}

TEST(BootSectorSignature, OnlyFiftyFiveThenAa) {
  struct Case {
    uint8_t at510, at511;
    bool boot;
  };
  // The swapped pair catches a signature read in the wrong byte order; the two half-right pairs
  // catch a test of one byte alone.
  for (Case c : {Case{0x55, 0xAA, true}, Case{0x55, 0x00, false}, Case{0xAA, 0x55, false},
                 Case{0x00, 0xAA, false}}) {
    Sector s = patterned_sector();
    s[510] = c.at510;
    s[511] = c.at511;
    EXPECT_EQ(c.boot, has_boot_signature(s))
        << "bytes " << hex_value(c.at510) << " " << hex_value(c.at511);
  }
}

TEST(BootSectorMarker, EitherLayoutCountsCaseSensitively) {
  struct Case {
    const char* name;
    const char* at3;
    const char* at502;
    bool marked;
  };
  // The last case differs from the marker only in its fourth letter, so a comparison that stops
  // after three would fail here.
  const Case cases[] = {
      {"plain", "MSDOS5.0", "\x01\x02\x03\x04", false},
      {"V1.0 layout alone", "VRAX", "\x01\x02\x03\x04", true},
      {"current layout alone", "MSDOS5.0", "VRAX", true},
      {"both layouts", "VRAX", "VRAX", true},
      {"lower case at 3", "vrax", "\x01\x02\x03\x04", false},
      {"lower case at 502", "MSDOS5.0", "vrax", false},
      {"three letters only", "VRAM", "VRAY", false},
  };
  for (const Case& c : cases) {
    Sector s = patterned_sector();
    put(s, 3, c.at3);
    put(s, 502, c.at502);
    EXPECT_EQ(c.marked, boot_sector_marked(s)) << c.name;
  }
}

TEST(BootSectorMarker, CheckValueMatchesAtEitherPlace) {
  const CheckValue check = {0xDE, 0xAD, 0xBE, 0xEF};
  // Only the last byte differs, which proves that all four are compared.
  const CheckValue other = {0xDE, 0xAD, 0xBE, 0xEE};
  Sector s = patterned_sector();
  put(s, 502, "VRAX");
  // A marker without the right check value behind it is no match.
  EXPECT_FALSE(check_matches_disk(s, check));

  std::copy(check.begin(), check.end(), s.begin() + 7);  // V1.0 place, marker at 502
  EXPECT_TRUE(check_matches_disk(s, check));
  EXPECT_FALSE(check_matches_disk(s, other));

  // Starting afresh removes the check value at 7, which would otherwise match and hide a failure
  // to look at 506.
  s = patterned_sector();
  put(s, 3, "VRAX");
  std::copy(check.begin(), check.end(), s.begin() + 506);  // current place, marker at 3
  EXPECT_TRUE(check_matches_disk(s, check));
  EXPECT_FALSE(check_matches_disk(s, other));
}

TEST(BootSectorMarker, MarkingAPlainSectorChangesOnlyTheCurrentLayout) {
  const CheckValue check = {0x11, 0x22, 0x33, 0x44};
  Sector before = patterned_sector();
  Sector s = before;
  mark_boot_sector(s, check);
  EXPECT_EQ(range(502, 510), changed(before, s));
  EXPECT_EQ("VRAX", text_at(s, 502, 4));
  EXPECT_TRUE(check_matches_disk(s, check));
  EXPECT_TRUE(boot_sector_marked(s));

  // A change of key writes only the new check value.
  const CheckValue next = {0x55, 0x66, 0x77, 0x88};
  Sector marked = s;
  mark_boot_sector(s, next);
  // The marker is rewritten with the same bytes and so does not show; the two check values differ
  // in every byte, so all four offsets do.
  EXPECT_EQ(range(506, 510), changed(marked, s));
  EXPECT_FALSE(check_matches_disk(s, check));
  EXPECT_TRUE(check_matches_disk(s, next));
}

TEST(BootSectorMarker, MarkingAV10SectorMovesItToTheCurrentLayout) {
  const CheckValue check = {0x11, 0x22, 0x33, 0x44};
  Sector before = patterned_sector();
  put(before, 3, "VRAX\x01\x02\x03\x04");
  Sector s = before;
  mark_boot_sector(s, check);
  // The lower range comes first because changed lists offsets in ascending order.
  std::vector<size_t> expected = range(3, 11);
  for (size_t i : range(502, 510)) expected.push_back(i);
  EXPECT_EQ(expected, changed(before, s));
  EXPECT_EQ("MSDOS   ", text_at(s, 3, 8));
  EXPECT_EQ("VRAX", text_at(s, 502, 4));
  EXPECT_TRUE(check_matches_disk(s, check));
}

TEST(BootSectorMarker, Unmarking) {
  struct Case {
    const char* name;
    bool v10_marker;
    bool current_marker;
  };
  for (Case c : {Case{"current layout", false, true}, Case{"V1.0 layout", true, false},
                 Case{"both layouts", true, true}}) {
    SCOPED_TRACE(c.name);
    Sector before = patterned_sector();
    put(before, 3, c.v10_marker ? "VRAX\x01\x02\x03\x04" : "MSDOS5.0");
    if (c.current_marker) put(before, 502, "VRAX\x05\x06\x07\x08");
    Sector s = before;
    unmark_boot_sector(s);
    // Bytes 3 to 10 may change only if the V1.0 marker stood there; otherwise the OEM name must
    // survive. Bytes 502 to 509 are filled in every case, even over plain pattern bytes.
    std::vector<size_t> expected = c.v10_marker ? range(3, 11) : std::vector<size_t>{};
    for (size_t i : range(502, 510)) expected.push_back(i);
    EXPECT_EQ(expected, changed(before, s));
    if (c.v10_marker) {
      EXPECT_EQ("MSDOS   ", text_at(s, 3, 8));
    }
    EXPECT_EQ("MSDOS   ", text_at(s, 502, 8));
    EXPECT_FALSE(boot_sector_marked(s));
  }
}

TEST(BootSectorMarker, InProgressIsNeitherMarkedNorPlain) {
  const CheckValue check = {0x11, 0x22, 0x33, 0x44};
  // The second text carries a V1.0 marker, which mark_in_progress has to remove or the sector
  // would still count as marked.
  for (const char* v10 : {"MSDOS5.0", "VRAX\x01\x02\x03\x04"}) {
    SCOPED_TRACE(v10);
    Sector s = patterned_sector();
    put(s, 3, v10);
    EXPECT_FALSE(boot_sector_in_progress(s));
    mark_in_progress(s, check);
    EXPECT_TRUE(boot_sector_in_progress(s));
    EXPECT_FALSE(boot_sector_marked(s));
    EXPECT_EQ("VRAP", text_at(s, 502, 4));
    EXPECT_TRUE(check_matches_disk(s, check));
    // The final marker replaces it.
    mark_boot_sector(s, check);
    EXPECT_FALSE(boot_sector_in_progress(s));
    EXPECT_TRUE(boot_sector_marked(s));
  }
}

// On a real boot sector a mark and unmark touch nothing the file system or
// the geometry needs.
TEST(BootSectorMarker, RoundTripOnAFormattedFloppy) {
  TempDir dir;
  make_standard_floppy(dir.file("f.img"), 1440);
  Bytes bytes = read_file(dir.file("f.img"));
  Sector before;
  std::copy_n(bytes.begin(), before.size(), before.begin());
  Sector s = before;
  mark_boot_sector(s, {1, 2, 3, 4});
  EXPECT_TRUE(boot_sector_marked(s));
  unmark_boot_sector(s);
  EXPECT_FALSE(boot_sector_marked(s));
  // Unmarking does not bring back the original bytes: the filler stays at 502 to 509, and
  // everything else is as formatted.
  EXPECT_EQ(range(502, 510), changed(before, s));
  EXPECT_TRUE(has_boot_signature(s));
  DiskGeometry a = get_geometry(before), b = get_geometry(s);
  EXPECT_EQ(a.last_cylinder, b.last_cylinder);
  EXPECT_EQ(a.volume_serial, b.volume_serial);
}

}  // namespace
