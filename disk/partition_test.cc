/*
 * Runs find_partition against hard disk images attached as BIOS drives 0x80 and 0x81 and compares
 * each letter's result with the layout that the image writer returned. A LayoutCase describes the
 * disks, the expected letters and optional faults or table edits, and run_case takes it through
 * writing, patching, attaching, adding faults and looking up, in that order. The last test checks
 * the images themselves with the outside tools sfdisk and mdir, so that the lookup is not measured
 * only against the project's own writer.
 */
#include "disk/partition.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "disk/boot_sector.h"
#include "disk_bios/bios_disk.h"
#include "disk_images.h"
#include "platform/bios.h"
#include "test_support.h"

namespace {

// Negative, to stay apart from the disk indexes 0 and 1.
constexpr int not_found = -1;

// What a letter should give: the partition of master entry `entry` (and,
// with `logical` not -1, that extended partition's logical drive) on
// hard disk `disk`.
struct Expect {
  char letter;
  int disk;  // not_found: drive 255
  int entry = 0;
  int logical = -1;
};

using Patch = std::function<void(const std::string& path, const HardDiskLayout& layout)>;

// A disk left as nullopt is not attached. `format` chooses between make_hard_disk and
// write_hard_disk, and without it run_case leaves out the boot sector checks.
struct LayoutCase {
  const char* name;
  std::optional<HardDiskSpec> disk0, disk1;
  std::vector<Expect> letters;
  std::vector<FaultRule> faults = {};
  Patch patch = nullptr;  // edits disk 0's tables after they are written
  bool format = true;
};

std::string hex_value(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

std::string describe(Chs chs) {
  return hex_value(chs.cylinder) + "/" + hex_value(chs.head) + "/" + hex_value(chs.sector);
}

// Rewrites one entry of the table at `table` on the image.
void edit_entry(const std::string& path, const HardDiskLayout& layout, Chs table, int index,
                const std::function<void(TableEntry&)>& edit) {
  // The whole sector is read and written back, so the table's other entries keep their bytes.
  Bytes sector = read_sector(path, table, layout.geometry);
  TableEntry entry = get_table_entry(sector, index);
  edit(entry);
  put_table_entry(sector, index, entry);
  write_sector(path, table, layout.geometry, sector);
}

// An extended partition whose chain has `tables` tables, all of them
// holding a partition of a type that takes no letter but the last, which
// holds a DOS partition.
HardDiskSpec long_chain(int tables) {
  Partition extended{.type = 0x05, .cylinders = 0};
  // Starts at 1 to leave room for the DOS partition: 64 tables mean 63 of type 0x83 and one of
  // 0x06, which is logical drive 63.
  for (int i = 1; i < tables; ++i) extended.logical.push_back({0x83, 1});
  extended.logical.push_back({0x06, 1});
  return {.partitions = {extended}};
}

void run_case(const LayoutCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  // Drives and faults outlast a case, and a failed ASSERT leaves this function before the cleanup
  // at its end, so each case also clears them at its start.
  detach_all_drives();
  clear_faults();
  reset_bios_route();
  std::optional<HardDiskLayout> layouts[2];
  const std::optional<HardDiskSpec>* specs[2] = {&c.disk0, &c.disk1};
  for (int d = 0; d < 2; ++d) {
    if (!*specs[d]) continue;
    std::string path = dir.file("disk" + std::to_string(d) + ".img");
    layouts[d] = c.format ? make_hard_disk(path, **specs[d]) : write_hard_disk(path, **specs[d]);
    // Edits the image before it is attached, so the lookup meets the changed tables from its first
    // read.
    if (d == 0 && c.patch) c.patch(path, *layouts[d]);
    std::string error;
    DriveGeometry geometry = {layouts[d]->cylinders, layouts[d]->geometry.heads,
                              layouts[d]->geometry.sectors};
    ASSERT_TRUE(attach_drive(static_cast<uint8_t>(0x80 + d), path, false, geometry, error))
        << error;
  }
  for (const FaultRule& f : c.faults) add_fault(f);

  for (const Expect& e : c.letters) {
    SCOPED_TRACE(std::string("letter ") + e.letter);
    // Recognisable values, so that an output left alone can be told from one that was written: a
    // letter not found must change `drive` to 255 and leave the others as set here.
    uint16_t drive = 0x1111, head = 0x2222, cylinder = 0x3333;
    PartitionEnd end{0x4444, 0x5555, 0x6666};
    find_partition(bios_sector_source(), e.letter, drive, head, cylinder, end);
    if (e.disk == not_found) {
      EXPECT_EQ(255, drive) << "found on disk " << hex_value(drive) << " at cylinder "
                            << hex_value(cylinder) << ", head " << hex_value(head);
      EXPECT_EQ(0x2222, head);
      EXPECT_EQ(0x3333, cylinder);
      EXPECT_EQ(0x4444, end.cylinder);
      continue;
    }
    // An Expect must name a disk that the case defines, since the optional is dereferenced
    // unchecked.
    const HardDiskLayout& layout = *layouts[e.disk];
    const PartitionPlace& place =
        e.logical < 0 ? layout.primary(e.entry) : layout.logical(e.entry, e.logical);
    // find_partition returns no sector, because the boot sector is sector 1 of the track it names.
    Chs found = {cylinder, head, 1};
    Chs found_end = {end.cylinder, end.head, end.sector};
    ASSERT_EQ(e.disk, drive) << "drive " << hex_value(drive);
    EXPECT_EQ(place.boot, found) << "expected " << describe(place.boot) << ", got "
                                 << describe(found);
    EXPECT_EQ(place.end, found_end) << "end: expected " << describe(place.end) << ", got "
                                    << describe(found_end);

    // The boot sector there, read as the program reads it, describes the
    // partition up to its last cylinder.
    if (!c.format) continue;
    std::array<uint8_t, boot_sector_size> boot{};
    ASSERT_EQ(0, bios_disk(bios_read, static_cast<uint16_t>(0x80 + drive), head, cylinder, 1, 1,
                           boot));
    ASSERT_TRUE(has_boot_signature(boot));
    DiskGeometry g = get_geometry(boot);
    // last_cylinder counts from the partition's own start: a partition in cylinders 5 to 8 must
    // give 3, as 5 + 3 = 8. Comparing as text makes a failure print in hexadecimal.
    EXPECT_EQ(hex_value(place.end.cylinder), hex_value(cylinder + g.last_cylinder));
  }
  clear_faults();
  detach_all_drives();
}

// The primary partition and two logical drives most tests share.
HardDiskSpec primary_and_two_logical() {
  return {.partitions = {{.type = 0x06, .cylinders = 5},
                         {.type = 0x05, .cylinders = 0, .logical = {{0x06, 4}, {0x04, 3}}}}};
}

// In the first case 'E' starts the countdown at E. The first pass over disk 0 meets the primary
// and leaves D, disk 1 is absent, and the raise restores E. The full pass then counts the primary
// (D) and the first logical drive (C), so the second logical drive is the match.
TEST(PartitionLookup, LettersInDosOrder) {
  // Two cases show what the raise does. With no DOS partition on disk 0, 'D' falls to C on disk
  // 1's primary, is raised twice to E, and the full pass over disk 1 leaves C after its last
  // partition, so nothing matches. With the extended partition first, the first pass already
  // counts its logical drive, but the raise gives back one count only, so 'D' and 'E' both end on
  // entry 1.
  const LayoutCase cases[] = {
      {"one disk: primary, then extended with two logical drives",
       primary_and_two_logical(),
       std::nullopt,
       {{'C', 0, 0}, {'D', 0, 1, 0}, {'E', 0, 1, 1}, {'F', not_found}, {'B', not_found}}},
      {"two disks, one logical drive on disk 0",
       HardDiskSpec{.partitions = {{.type = 0x06, .cylinders = 4},
                                   {.type = 0x05, .cylinders = 0, .logical = {{0x06, 3}}}}},
       HardDiskSpec{.partitions = {{.type = 0x06, .cylinders = 5}}},
       {{'C', 0, 0}, {'D', 1, 0}, {'E', 0, 1, 0}, {'F', not_found}}},
      {"two disks with logical drives on both",
       primary_and_two_logical(),
       HardDiskSpec{.partitions = {{.type = 0x01, .cylinders = 2},
                                   {.type = 0x05, .cylinders = 0, .logical = {{0x06, 3}}}}},
       {{'C', 0, 0}, {'D', 1, 0}, {'E', 0, 1, 0}, {'F', 0, 1, 1}, {'G', 1, 1, 0},
        {'H', not_found}}},
      {"disk 0 without a DOS partition: disk 1's is C, and D is lost to the raise",
       HardDiskSpec{.partitions = {{.type = 0x83, .cylinders = 4}}},
       HardDiskSpec{.partitions = {{.type = 0x06, .cylinders = 3},
                                   {.type = 0x05, .cylinders = 0, .logical = {{0x06, 2}}}}},
       {{'C', 1, 0}, {'D', not_found}, {'E', not_found}}},
      {"extended partition in entry 0, primary in entry 1",
       HardDiskSpec{.partitions = {{.type = 0x05, .cylinders = 0, .logical = {{0x06, 2}}},
                                   {.type = 0x06, .cylinders = 4}}},
       std::nullopt,
       {{'C', 0, 0, 0}, {'D', 0, 1}, {'E', 0, 1}, {'F', not_found}}},
      {"no second disk, empty entries between",
       HardDiskSpec{.partitions = {{.type = 0x00}, {.type = 0x04, .cylinders = 3},
                                   {.type = 0x00}, {.type = 0x06, .cylinders = 2}}},
       std::nullopt,
       {{'C', 0, 1}, {'D', 0, 3}, {'E', not_found}}},
  };
  for (const LayoutCase& c : cases) run_case(c);
}

// The logical drive under type 0x0F stands before entry 3, so following that link would already
// give C to the wrong partition. The partition map treats 0x0F as extended when it looks for
// overlaps, but the lookup does not.
TEST(PartitionLookup, OtherTypesAreNeitherCountedNorFollowed) {
  run_case({"types 0B, 0C, 0E, 0F",
            HardDiskSpec{.partitions = {{.type = 0x0C, .cylinders = 2},
                                        {.type = 0x0F, .cylinders = 0, .logical = {{0x06, 2}}},
                                        {.type = 0x0E, .cylinders = 1},
                                        {.type = 0x06, .cylinders = 2}}},
            HardDiskSpec{.partitions = {{.type = 0x0B, .cylinders = 2},
                                        {.type = 0x01, .cylinders = 2}}},
            {{'C', 0, 3}, {'D', 1, 1}, {'E', not_found}}});
}

// The lookup must still give the same tracks, with the boot sector read from sector 1.
// partition_entry_problem is the one that refuses such entries.
TEST(PartitionLookup, StartSectorIsNotUsed) {
  run_case({"start sectors 5 and 9",
            primary_and_two_logical(),
            std::nullopt,
            {{'C', 0, 0}, {'D', 0, 1, 0}, {'E', 0, 1, 1}},
            {},
            [](const std::string& path, const HardDiskLayout& layout) {
              edit_entry(path, layout, {0, 0, 1}, 0, [](TableEntry& e) { e.start.sector = 5; });
              edit_entry(path, layout, layout.logical(1, 0).table, 0,
                         [](TableEntry& e) { e.start.sector = 9; });
            }});
}

// Losing the first extended table also loses the second logical drive, because the link to it
// stands in the table that cannot be read. Losing disk 0's master table moves C to disk 1, just as
// if disk 0 had no DOS partition.
TEST(PartitionLookup, UnreadableTablesCountAsEmpty) {
  HardDiskSpec spec = primary_and_two_logical();
  // Planned without writing an image, because the fault rule needs the table's cylinder before
  // run_case builds the disk.
  Chs first_extended_table = plan_hard_disk(spec).logical(1, 0).table;
  run_case({"the first extended table cannot be read",
            spec,
            std::nullopt,
            {{'C', 0, 0}, {'D', not_found}, {'E', not_found}},
            {{.function = 0x02, .drive = 0x80, .cylinder = first_extended_table.cylinder,
              .head = 0, .sector = 1, .count = 1}}});
  run_case({"disk 0's master table cannot be read",
            HardDiskSpec{.partitions = {{.type = 0x06, .cylinders = 2}}},
            HardDiskSpec{.partitions = {{.type = 0x06, .cylinders = 2}}},
            {{'C', 1, 0}, {'D', not_found}},
            {{.function = 0x02, .drive = 0x80, .cylinder = 0, .head = 0, .sector = 1}}});
}

// The letters must come out as they do without the extra links. 'Y' is the sharper check: a walk
// that went round the loop would count the same partitions again and could bring even a late
// letter down to C.
TEST(PartitionLookup, ChainsThatLeadBackEnd) {
  run_case({"links back to an earlier table and to the master table",
            primary_and_two_logical(),
            std::nullopt,
            {{'C', 0, 0}, {'D', 0, 1, 0}, {'E', 0, 1, 1}, {'F', not_found}, {'Y', not_found}},
            {},
            [](const std::string& path, const HardDiskLayout& layout) {
              Chs first = layout.logical(1, 0).table;
              Chs second = layout.logical(1, 1).table;
              // The last table links back to the first, the first also
              // to the master table, and the master table to itself.
              edit_entry(path, layout, second, 1, [&](TableEntry& e) {
                // Only the type and the CHS start matter to the lookup, so the LBA start of 0 and
                // the size of 1 have no effect.
                e = {0, first, 0x05, first, 0, 1};
              });
              edit_entry(path, layout, first, 2, [&](TableEntry& e) {
                e = {0, {0, 0, 1}, 0x05, {0, 0, 1}, 0, 1};
              });
              edit_entry(path, layout, {0, 0, 1}, 3, [&](TableEntry& e) {
                e = {0, {0, 0, 1}, 0x05, {0, 0, 1}, 0, 1};
              });
            }});
}

// The walked list has room for the master table and max_extended_depth more. A chain of 64 tables
// fills it exactly and its last table is still read; with 65 the last link is skipped, and the
// only DOS partition stands behind it.
TEST(PartitionLookup, ExtendedChainIsFollowedToABoundedDepth) {
  std::string deepest = std::to_string(max_extended_depth);
  // LayoutCase keeps just the pointer, which is valid here because the temporary string lives
  // until the run_case call ends. A named LayoutCase built this way would be left with a dangling
  // name.
  run_case({("a chain of " + deepest + " tables").c_str(),
            long_chain(max_extended_depth),
            std::nullopt,
            {{'C', 0, 0, max_extended_depth - 1}}});
  run_case({"a chain one table longer",
            long_chain(max_extended_depth + 1),
            std::nullopt,
            {{'C', not_found}}});
}

// The helper's tables read back as a partitioner reads them, and what
// mkfs.fat made inside the partitions is a file system.
TEST(DiskImages, TablesAsSfdiskReadsThem) {
  TempDir dir;
  std::string path = dir.file("disk.img");
  HardDiskLayout layout =
      make_hard_disk(path, {.cylinders = 30,
                            .partitions = {{.type = 0x06, .cylinders = 5},
                                           {.type = 0x05,
                                            .cylinders = 0,
                                            .logical = {{0x06, 4}, {0x04, 3}, {0x01, 2}}}}});
  ProcessResult dump = run_process({"sfdisk", "-d", path});
  ASSERT_EQ(0, dump.status) << dump.err;

  std::string expected;
  // Raised before use, so the first logical drive is number 5: sfdisk keeps 1 to 4 for the master
  // table's entries, used or not.
  int logical_number = 4;
  char line[256];
  for (const PartitionPlace& p : layout.partitions) {
    int number = p.logical < 0 ? p.entry + 1 : ++logical_number;
    // Must match sfdisk's dump format to the character, padding included, since the lines are
    // compared as text.
    std::snprintf(line, sizeof line, "%s%d : start=%12u, size=%12u, type=%x\n", path.c_str(),
                  number, p.lba, p.sectors, p.type);
    expected += line;
  }
  std::string listed;
  std::istringstream lines(dump.out);
  // Keeps the lines that begin with the image's path, which drops the dump's header.
  for (std::string l; std::getline(lines, l);)
    if (l.rfind(path, 0) == 0) listed += l + "\n";
  EXPECT_EQ(expected, listed) << dump.out;
  // 30 cylinders of 16 heads, 63 sectors and 512 bytes make 15482880 bytes.
  EXPECT_EQ(30u * 16 * 63 * 512, read_file(path).size());

  for (const PartitionPlace& p : layout.partitions) {
    // An extended partition holds tables and logical drives, not a file system of its own.
    if (p.type == 0x05) continue;
    // mtools takes a byte offset after "@@": a partition at sector 63 is opened at 63 * 512 =
    // 32256. The product is made in 64 bits so that a high sector number cannot wrap.
    std::string at = path + "@@" + std::to_string(uint64_t{p.lba} * 512);
    EXPECT_EQ(0, run_shell("mdir -i '" + at + "' :: >/dev/null")) << "partition at " << p.lba;
  }
}

}  // namespace
