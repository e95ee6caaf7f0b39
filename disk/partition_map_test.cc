/*
 * Checks the partition map on tables built in memory, without a disk image. `table` encodes
 * entries into a 512-byte sector, dos_layout adds three such sectors in the order a walk would
 * meet them, and `problem` turns the verdict into a string to compare. The tests vary just the
 * second table, which holds the first logical drive and the link to the next.
 */
#include "disk/partition_map.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 8 cylinders, 16 heads and 63 sectors per track: 8064 sectors, numbered 0 to 8063.
constexpr DriveParameters drive = {8, 16, 63};
constexpr uint32_t cylinder = 16 * 63;

// An entry in its 16 bytes, CHS worked out from `first` and `count` under
// `drive` unless given.
struct RawEntry {
  uint8_t type = 0;
  uint32_t first = 0, count = 0;  // absolute
  uint32_t relative_to = 0;
};

// Sector 3087 gives c = 3, h = 49 % 16 = 1 and s = 0 + 1 = 1. Cylinder bits 8 and 9 go into the
// top two bits of p[1].
void put_chs(uint8_t* p, uint32_t lba) {
  uint32_t c = lba / cylinder, h = lba / 63 % 16, s = lba % 63 + 1;
  p[0] = static_cast<uint8_t>(h);
  p[1] = static_cast<uint8_t>(s | (c >> 2 & 0xC0));
  p[2] = static_cast<uint8_t>(c);
}

std::array<uint8_t, 512> table(std::initializer_list<RawEntry> entries) {
  std::array<uint8_t, 512> sector{};
  size_t at = 446;
  for (const RawEntry& e : entries) {
    put_chs(&sector[at + 1], e.first);
    sector[at + 4] = e.type;
    put_chs(&sector[at + 5], e.first + e.count - 1);
    // The CHS fields take the absolute start, but the LBA field counts from relative_to: 3087 with
    // a base of 3024 is stored as 63.
    uint32_t lba = e.first - e.relative_to;
    for (int i = 0; i < 4; ++i) {
      sector[at + 8 + i] = static_cast<uint8_t>(lba >> 8 * i);
      sector[at + 12 + i] = static_cast<uint8_t>(e.count >> 8 * i);
    }
    at += 16;
  }
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

// C in cylinders 0 to 2; an extended partition from cylinder 3 with two
// logical drives, in cylinders 3-4 and 5-7, chained as DOS chains them.
PartitionMap dos_layout(std::array<uint8_t, 512> second_table) {
  // Parents go in before children, because a child's link_base is worked out from the stored
  // parent.
  PartitionMap map;
  EXPECT_TRUE(add_partition_table(
      map, table({{0x06, 63, 3 * cylinder - 63}, {0x05, 3 * cylinder, 5 * cylinder}}), {0, 0, 1},
      {}, drive));
  EXPECT_TRUE(add_partition_table(
      map, second_table, {3, 0, 1}, {0, 1}, drive));
  EXPECT_TRUE(add_partition_table(
      map, table({{0x04, 5 * cylinder + 63, 3 * cylinder - 63, 5 * cylinder}}), {5, 0, 1}, {1, 1},
      drive));
  return map;
}

std::array<uint8_t, 512> dos_second_table() {
  return table({{0x06, 3 * cylinder + 63, 2 * cylinder - 63, 3 * cylinder},
                {0x05, 5 * cylinder, 3 * cylinder, 3 * cylinder}});
}

std::string problem(const PartitionMap& map, EntryPlace place) {
  char reason[300];
  return partition_entry_problem(map, place, drive, reason) ? reason : "";
}

TEST(PartitionMap, DosLayoutPassesAndCountsLinksFromTheExtendedPartition) {
  PartitionMap map = dos_layout(dos_second_table());
  EXPECT_EQ(absolute_start(map, {1, 0}), 3 * cylinder + 63);
  EXPECT_EQ(absolute_start(map, {1, 1}), 5 * cylinder);
  EXPECT_EQ(absolute_start(map, {2, 0}), 5 * cylinder + 63);
  for (EntryPlace place : {EntryPlace{0, 0}, EntryPlace{1, 0}, EntryPlace{2, 0}})
    EXPECT_EQ(problem(map, place), "") << place.table << "," << place.entry;
  EXPECT_FALSE(add_partition_table(map, dos_second_table(), {3, 0, 1}, {0, 1}, drive))
      << "a table already walked";
}

TEST(PartitionMap, LinkThatDisagreesWithItselfRefusesTheDrivesBeyondIt) {
  auto second = dos_second_table();
  // The stored 2016 becomes 2017, so the link now points to 3024 + 2017 = 5041, one sector past
  // the table.
  second[446 + 16 + 8] ^= 1;  // the link's LBA start no longer matches its CHS start
  PartitionMap map = dos_layout(second);
  // The drive in the same table still passes, because the chain to it holds only the master
  // table's link.
  EXPECT_EQ(problem(map, {1, 0}), "");
  EXPECT_EQ(problem(map, {2, 0}),
            "entry 1 of the partition table at cylinder 3, head 0 gives its start as cylinder 5, "
            "head 0, sector 1, but its LBA fields put it at sector 5041, which is cylinder 5, "
            "head 0, sector 2");
}

TEST(PartitionMap, LogicalDriveReachingTheNextTableIsRefused) {
  // The first logical drive runs into the region of the next link.
  auto second = table({{0x06, 3 * cylinder + 63, 2 * cylinder, 3 * cylinder},
                       {0x05, 5 * cylinder, 3 * cylinder, 3 * cylinder}});
  // 2016 sectors from 3087 end at 5102, past the table at 5040.
  PartitionMap map = dos_layout(second);
  EXPECT_EQ(problem(map, {1, 0}),
            "entry 0 of the partition table at cylinder 3, head 0 (sectors 3087 to 5102) covers "
            "the partition table at cylinder 5, head 0");
}

}  // namespace
