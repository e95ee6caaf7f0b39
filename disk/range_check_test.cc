/*
 * Builds boot sectors and a partition table in memory and compares what the range checks return
 * and write with the exact text the user reads. One table of disks goes through the geometry
 * checks, the range check and the clip in turn; separate tests cover the partition lookup and the
 * warning. A second table runs the whole policy for plain and converted floppies. No drive is
 * read: the partition test serves its own table, and the policy cases name no partition, so their
 * empty source is not called.
 */
#include "disk/range_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "disk_images.h"

namespace {

using Sector = std::array<uint8_t, boot_sector_size>;

// The defaults describe a floppy of 80 cylinders: 80 * 2 * 18 = 2880 sectors. The cases fill the
// fields by position and leave the rest at these values, so the order matters: {2880, 64} changes
// just the sectors per track.
struct Bpb {
  uint32_t total = 2880;
  uint16_t sectors_per_track = 18;
  uint16_t heads = 2;
  uint16_t bytes_per_sector = 512;
};

// Writes the FAT parameter block fields at their standard offsets, little-endian. The other bytes
// stay 0.
Sector boot_sector(const Bpb& b) {
  Sector s{};
  // Keeps the low 16 bits of `v` and drops the rest, so a 32-bit total takes two calls.
  auto put16 = [&](size_t at, uint32_t v) {
    s[at] = static_cast<uint8_t>(v);
    s[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(11, b.bytes_per_sector);
  put16(24, b.sectors_per_track);
  put16(26, b.heads);
  // FAT has a 16-bit total and a 32-bit one, which counts when the first is 0. A total of 0 leaves
  // both at 0, as the zero_total case needs.
  if (b.total <= 0xFFFF) {
    put16(19, b.total);
  } else {
    put16(32, b.total);
    put16(34, b.total >> 16);
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// One disk as the checks see it, and what each of them says ("" for
// nothing); the clip's last cylinder, counted from the boot sector's, when
// it cuts the range.
struct RangeCase {
  const char* name;
  Bpb bpb;
  DiskAddress address;
  std::optional<PartitionEnd> partition_end;
  DriveParameters drive;
  const char* geometry;  // boot_geometry_problem, then drive_geometry_problem
  const char* range;
  // Empty when the clip must leave the range alone. For a start at cylinder 1022 cut at 1023 it is
  // 1, not 1023.
  std::optional<uint16_t> clipped_last_cylinder;
};

// Sectors in one cylinder of 16 heads and 63 sectors: 1008. A partition that starts at head 1 has
// one track less in its first cylinder, hence the 3 * hd_cylinder - 63 in the cases.
constexpr uint32_t hd_cylinder = 16 * 63;

class RangeCases : public testing::TestWithParam<RangeCase> {};

// The steps follow the order the checks depend on: a geometry that is refused ends the case, so
// the range check and the clip run just on geometries that passed both checks.
TEST_P(RangeCases, SayWhatTheDialogueSays) {
  const RangeCase& c = GetParam();
  const Sector sector = boot_sector(c.bpb);
  const BootSectorView boot(sector);
  char reason[300] = "";
  std::string geometry;
  // The || stops at the first refusal, so `reason` holds the message of the check that refused.
  if (boot_geometry_problem(boot, reason) ||
      drive_geometry_problem(get_geometry(boot), c.drive, reason))
    geometry = reason;
  EXPECT_EQ(geometry, c.geometry);
  if (!geometry.empty()) return;

  const PartitionEnd* end = c.partition_end ? &*c.partition_end : nullptr;
  // `reason` is read only when the check returns true; otherwise it may hold older text.
  EXPECT_EQ(range_problem(boot, c.address, end, c.drive, reason) ? std::string(reason) : "",
            c.range);

  DiskGeometry g = get_geometry(boot);
  // Kept to show that a clip which returns false has not changed the geometry.
  const uint16_t before = g.last_cylinder;
  char note[100] = "";
  const bool cut = clip_to_drive(c.address, c.drive, g, note);
  EXPECT_EQ(cut, c.clipped_last_cylinder.has_value());
  if (cut) {
    EXPECT_EQ(g.last_cylinder, *c.clipped_last_cylinder);
    EXPECT_EQ(std::string(note), "The pass ends at cylinder " +
                                     std::to_string(c.address.cylinder + g.last_cylinder) +
                                     ", the last that the drive has.");
  } else {
    EXPECT_EQ(g.last_cylinder, before);
  }
}

// 2881 sectors at 36 a cylinder need an 81st cylinder, so that floppy would end at cylinder 80 and
// is cut to 79. The case that passes its partition's end is not clipped, because cylinder 3 is
// still on the drive of 10.
INSTANTIATE_TEST_SUITE_P(
    Disks, RangeCases,
    testing::Values(
        RangeCase{"floppy_1440", {}, {0, 0, 0}, {}, {80, 2, 18}, "", "", {}},
        RangeCase{"floppy_one_sector_past_the_drive", {2881}, {0, 0, 0}, {}, {80, 2, 18}, "",
                  "the disk would end at cylinder 80, beyond the drive's last cylinder 79", 79},
        RangeCase{"zero_heads", {2880, 18, 0}, {}, {}, {80, 2, 18},
                  "the boot sector gives 0 sectors per track or 0 heads", "", {}},
        RangeCase{"zero_total", {0}, {}, {}, {80, 2, 18},
                  "the boot sector gives a total of 0 sectors", "", {}},
        RangeCase{"sixty_four_sectors", {2880, 64}, {}, {}, {80, 2, 18},
                  "the boot sector gives more than 63 sectors per track", "", {}},
        RangeCase{"heads_past_256", {2880, 18, 257}, {}, {}, {80, 2, 18},
                  "the boot sector gives more than 256 heads", "", {}},
        RangeCase{"small_sectors", {2880, 18, 2, 256}, {}, {}, {80, 2, 18},
                  "the boot sector gives a sector size of 256 bytes, the drive's is 512", "", {}},
        RangeCase{"other_geometry", {1440, 9}, {}, {}, {80, 2, 18},
                  "the boot sector gives 2 heads and 9 sectors per track, the drive has 2 and 18",
                  "", {}},
        // A DOS partition: head 1 of cylinder 1 to the end of cylinder 3.
        RangeCase{"dos_partition",
                  {3 * hd_cylinder - 63, 63, 16},
                  {0x80, 1, 1},
                  PartitionEnd{3, 15, 63},
                  {10, 16, 63},
                  "",
                  "",
                  {}},
        RangeCase{"past_its_partition",
                  {3 * hd_cylinder - 63, 63, 16},
                  {0x80, 1, 1},
                  PartitionEnd{3, 14, 63},
                  {10, 16, 63},
                  "",
                  "the disk would end at cylinder 3, head 15, sector 63, beyond the end of its "
                  "partition at cylinder 3, head 14, sector 63",
                  {}},
        // Head 1 and a whole number of cylinders: the last track is in the
        // cylinder after the range.
        RangeCase{"file_system_past_the_range",
                  {3 * hd_cylinder, 63, 16},
                  {0x80, 1, 1},
                  {},
                  {10, 16, 63},
                  "",
                  "the file system would end at cylinder 4, head 0, sector 63, beyond the last "
                  "track the disk's range covers, cylinder 3, head 15",
                  {}},
        RangeCase{"past_cylinder_1023",
                  {3 * hd_cylinder - 63, 63, 16},
                  {0x80, 1022, 1},
                  {},
                  {2000, 16, 63},
                  "",
                  "the disk ends beyond cylinder 1023, which a BIOS request cannot reach",
                  1}),
    [](const testing::TestParamInfo<RangeCase>& p) { return std::string(p.param.name); });

// The master table of a disk of 10 cylinders of 16 heads and 63 sectors,
// served as BIOS drive 0x80.
struct TableSource {
  Bytes mbr = Bytes(512);
  static uint16_t read(void* context, uint16_t drive, uint16_t head, uint16_t cylinder,
                       uint16_t sector, uint16_t count, std::span<uint8_t> buffer) {
    const auto& self = *static_cast<TableSource*>(context);
    // Answers a read of the one master table sector and gives a non-zero status to any other
    // request, so the test depends on the lookup asking for exactly that sector.
    if (drive != 0x80 || head != 0 || cylinder != 0 || sector != 1 || count != 1) return 0x04;
    std::copy(self.mbr.begin(), self.mbr.end(), buffer.begin());
    return 0;
  }
  // The source points at this object, which must outlive it. The table is copied at each read, so
  // a later change to `mbr` is seen by the next check.
  SectorSource source() { return {read, this}; }
};

TEST(PartitionProblem, ReadsTheTablesFromItsSourceAndNamesWhatDisagrees) {
  const DriveParameters drive = {10, 16, 63};
  TableSource tables;
  // The two descriptions agree: LBA 63 is head 1 of cylinder 0, and 63 + 2961 - 1 = 3023 is the
  // last sector of cylinder 2, at 2/15/63.
  TableEntry c{.start = {0, 1, 1}, .type = 0x06, .end = {2, 15, 63}, .lba = 63,
               .sectors = 3 * hd_cylinder - 63};
  put_table_entry(tables.mbr, 0, c);
  const DiskAddress at = {0x80, 0, 1};
  const PartitionEnd end = {2, 15, 63};
  char reason[300] = "";
  EXPECT_FALSE(partition_problem(tables.source(), at, end, drive, reason)) << reason;

  c.sectors += 1;  // the LBA size no longer agrees with the CHS end
  put_table_entry(tables.mbr, 0, c);
  ASSERT_TRUE(partition_problem(tables.source(), at, end, drive, reason));
  // rfind from position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(std::string(reason).rfind("entry 0 of the partition table at cylinder 0, head 0 ", 0),
            0u)
      << reason;

  // No entry ends at head 14, so the lookup fails before the entry's sizes are compared, although
  // the table still holds the entry that disagrees.
  EXPECT_TRUE(partition_problem(tables.source(), at, {2, 14, 63}, drive, reason));
  EXPECT_STREQ(reason, "the partition's entry is no longer in the partition tables");
}

TEST(RangeWarning, NamesTheReasonAndTheRangeItGoesOnWith) {
  char warning[400];
  say_converted_anyway(warning, "the disk would end at cylinder 80, beyond the drive's last "
                                "cylinder 79");
  EXPECT_STREQ(warning,
               "Warning: the disk would end at cylinder 80, beyond the drive's last cylinder 79; "
               "the disk is encrypted, so it is processed over the range its boot sector gives.");
}

}  // namespace

namespace {

// The one policy every door follows, for a disk a new encryption would
// write and for one a pass converts.
struct PolicyCase {
  const char* name;
  uint32_t total;
  bool converted;
  bool go_on;
  std::vector<std::string> paragraphs;
  // Counted after the clip, which also cuts the range of a disk that is refused.
  uint16_t last_cylinder;
};

class RangePolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(RangePolicy, RefusesAnEncryptionAndWarnsAConvertedDisk) {
  const PolicyCase& c = GetParam();
  const Sector sector = boot_sector({c.total});
  const BootSectorView boot(sector);
  DiskGeometry range = get_geometry(boot);
  RangeFinding finding;
  const bool go_on = apply_range_policy(SectorSource{}, boot, {0, 0, 0}, nullptr, {80, 2, 18},
                                        c.converted, range, finding);
  EXPECT_EQ(go_on, c.go_on);
  std::vector<std::string> paragraphs;
  for (uint8_t i = 0; i < finding.paragraphs; ++i) paragraphs.push_back(finding.paragraph[i].data());
  EXPECT_EQ(paragraphs, c.paragraphs);
  EXPECT_EQ(range.last_cylinder, c.last_cylinder);
  // 2880 sectors fill the drive exactly, so in these cases a doubt must be there just when the
  // total differs. A converted disk has one too, although it may go on.
  EXPECT_EQ(finding.doubt[0] != 0, c.total != 2880);
}

const char* const past_drive = "the disk would end at cylinder 80, beyond the drive's last cylinder 79";

// The converted disk past the drive's end gets two paragraphs in a fixed order, the warning and
// then the clip. The plain one gets none: its reason stays in `doubt`.
INSTANTIATE_TEST_SUITE_P(
    Disks, RangePolicy,
    testing::Values(
        PolicyCase{"plain_floppy", 2880, false, true, {}, 79},
        PolicyCase{"encrypted_floppy", 2880, true, true, {}, 79},
        PolicyCase{"plain_past_the_drive", 2881, false, false, {}, 79},
        PolicyCase{"encrypted_past_the_drive", 2881, true, true,
                   {std::string("Warning: ") + past_drive +
                        "; the disk is encrypted, so it is processed over the range its boot "
                        "sector gives.",
                    "The pass ends at cylinder 79, the last that the drive has."},
                   79}),
    [](const testing::TestParamInfo<PolicyCase>& p) { return std::string(p.param.name); });

}  // namespace
