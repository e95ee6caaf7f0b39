// Runs on hard-disk images: letters resolved through the partition tables,
// partitions converted without touching their neighbours, and the resident
// driver's protection entry filled, refreshed and retired byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disk_images.h"
#include "test_support.h"

namespace {

const std::string decline = "This disk is not encrypted. Do you want to encrypt it? No\n\n\n";

std::string geometry_lines(unsigned cylinders) {
  return "This disk has " + std::to_string(cylinders) +
         " cylinders, 63 sectors, 16 heads, sector size 512 bytes\n\n"
         "Allocated 32256 bytes for track buffer\n\n";
}

// Disk 0: a primary partition and an extended one with two logical drives;
// disk 1: one primary partition.
struct TwoDisks {
  TwoDisks() {
    disk0 = make_hard_disk(dir.file("disk0.img"),
                           {.cylinders = 0, .heads = 16, .sectors = 63,
                            .partitions = {{.type = 0x06, .cylinders = 4},
                                           {.type = 0x05, .cylinders = 0,
                                            .logical = {{0x06, 3}, {0x04, 2}}}}});
    disk1 = make_hard_disk(dir.file("disk1.img"),
                           {.partitions = {{.type = 0x06, .cylinders = 5}}}, 0x55660000);
  }
  std::vector<std::string> args() const {
    return {"-hda", dir.file("disk0.img"), "-hdb", dir.file("disk1.img")};
  }
  TempDir dir;
  HardDiskLayout disk0, disk1;
};

struct LetterCase {
  char letter;
  int disk;              // -1: not found
  int entry, logical;    // where the partition lies
  unsigned cylinders;
};

class Letters : public ::testing::TestWithParam<LetterCase> {};

TEST_P(Letters, NameThePartitionsInTheOrderOfDos) {
  const LetterCase& c = GetParam();
  TwoDisks disks;
  std::string key(1, static_cast<char>(c.letter + 'a' - 'A'));
  ProcessResult r = run_drellic(disks.args(), key + (c.disk < 0 ? "z" : "n"));
  EXPECT_EQ(r.status, 0) << r.out;
  std::string chosen = std::string(1, c.letter) + "\n";
  if (c.disk < 0) {
    EXPECT_TRUE(r.out.ends_with(chosen + "\nDrive not found.\n\n" +
                                "\nEnter the letter of the drive to process, or X to enter the\n"
                                "drive, cylinder, and head manually, or Z to cancel: Z\n\n"))
        << r.out;
    return;
  }
  const HardDiskLayout& layout = c.disk == 0 ? disks.disk0 : disks.disk1;
  const PartitionPlace& place = c.logical < 0 ? layout.primary(c.entry) : layout.logical(c.entry, c.logical);
  std::string found = "\nDrive " + std::string(1, c.letter) + " is physical hard drive " +
                      std::to_string(c.disk) + ", cylinder " + std::to_string(place.boot.cylinder) +
                      ", head " + std::to_string(place.boot.head) + "\n\n";
  EXPECT_TRUE(r.out.ends_with(chosen + found + geometry_lines(c.cylinders) + decline)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(TwoDisks, Letters,
                         ::testing::Values(LetterCase{'C', 0, 0, -1, 4}, LetterCase{'D', 1, 0, -1, 5},
                                           LetterCase{'E', 0, 1, 0, 3}, LetterCase{'F', 0, 1, 1, 2},
                                           LetterCase{'G', -1, 0, -1, 0}),
                         [](const auto& p) { return std::string(1, p.param.letter); });

TEST(HardDisk, EncryptingALogicalDriveLeavesEverythingElseAsItWas) {
  TwoDisks disks;
  std::string image = disks.dir.file("disk0.img");
  Bytes before = read_file(image);
  const PartitionPlace& e = disks.disk0.logical(1, 0);
  ProcessResult r = run_drellic(disks.args(), "eyyy", {{"PGPPASS", "logical drive"}});
  ASSERT_EQ(r.status, 0) << r.out;
  Bytes after = read_file(image);
  size_t first = size_t{e.lba} * 512, last = (size_t{e.lba} + e.sectors) * 512;
  EXPECT_EQ(first_difference_outside(after, before, first, last), std::nullopt);
  EXPECT_EQ(0, std::memcmp(&after[first + 502], "VRAX", 4));
  ProcessResult back = run_drellic(disks.args(), "edy", {{"PGPPASS", "logical drive"}});
  ASSERT_EQ(back.status, 0) << back.out;
  Bytes restored = read_file(image);
  EXPECT_EQ(first_difference_outside(restored, before, first + 502, first + 510), std::nullopt);
  EXPECT_EQ(run_shell("dd if='" + image + "' bs=512 skip=" + std::to_string(e.lba) + " count=" +
                      std::to_string(e.sectors) + " of='" + disks.dir.file("e.img") + "' 2>/dev/null && fsck.fat -n '" +
                      disks.dir.file("e.img") + "' >/dev/null"),
            0);
}

TEST(HardDisk, PartitionEndingInsideACylinderIsRefused) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  HardDiskLayout layout = make_hard_disk(image, {.partitions = {{.type = 0x06, .cylinders = 3}, {.type = 0x06, .cylinders = 2}}});
  // Shorten partition C by one track in its table: its file system (and so
  // the pass) would still reach the last track of its last cylinder.
  Bytes mbr = read_sector(image, {0, 0, 1}, layout.geometry);
  TableEntry entry = get_table_entry(mbr, 0);
  entry.end.head = 14;
  entry.sectors -= 63;
  put_table_entry(mbr, 0, entry);
  write_sector(image, {0, 0, 1}, layout.geometry, mbr);
  Bytes before = read_file(image);
  // The table no longer tells the geometry; give it.
  ProcessResult r = run_drellic(
      {"-hda", image, "-hdachs", std::to_string(layout.cylinders) + ",16,63"}, "c");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: this disk cannot be processed: the disk would end at cylinder 2, "
                       "head 15, sector 63, beyond the end of its partition at cylinder 2, head 14, "
                       "sector 63.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(image), before);
}

// ---- the resident driver's protection table ----

constexpr size_t table_at = 276, entry_size = 20, hard_check_at = 120, hard_key_at = 124;

class Protection : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.file("disk.img");
    memory = dir.file("kestor.mem");
    // sfdisk makes the table; the partition starts at head 1 of cylinder 0
    // and ends with cylinder 5 of a 255-head, 63-sector disk.
    ASSERT_EQ(run_shell("truncate -s " + std::to_string(size_t{12} * 255 * 63 * 512) + " '" + image +
                        "' && echo 'start=63, size=" + std::to_string(6 * 255 * 63 - 63) +
                        ", type=6' | sfdisk -q '" + image + "' && mkfs.fat --offset=63 -h 63 -g 255/63 -i 0BADF00D '" +
                        image + "' " + std::to_string((6 * 255 * 63 - 63) / 2) + " >/dev/null"),
              0);
    ASSERT_EQ(run_drellic({"--kestor", memory}, "z").status, 0);
  }

  ProcessResult run(const std::string& keys, const std::string& pass) {
    return run_drellic({"-hda", image, "--kestor", memory}, keys, {{"PGPPASS", pass}});
  }

  Bytes entry(const Bytes& block, int i) {
    auto at = block.begin() + static_cast<long>(table_at + entry_size * static_cast<size_t>(i));
    return Bytes(at, at + entry_size);
  }

  TempDir dir;
  std::string image, memory;
};

TEST_F(Protection, EntryIsFilledRefreshedAndRetired) {
  Bytes fresh = read_file(memory);
  ProcessResult enc = run("cyyy", "partition key");
  ASSERT_EQ(enc.status, 0) << enc.out;
  EXPECT_NE(enc.out.find("KESTOR will protect drive during encryption.\n"), std::string::npos);
  EXPECT_TRUE(enc.out.ends_with("\n\nDone.\nEncrypted hard disk now in safe mode.  Use VALDEN to access.\n"
                                "Before re-boot, add appropriate VALDEN /S to AUTOEXEC.BAT.\n"))
      << enc.out;
  Bytes filled = fresh;
  const uint8_t expected_entry[entry_size] = {0x80, 'C', 0, 0, 1, 1, 5, 0, 63, 255, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(&filled[table_at], expected_entry, entry_size);
  Bytes now = read_file(memory);
  // The run also writes the two marker offsets (3 and 502) into the block.
  filled[232] = 3, filled[233] = 0, filled[234] = 0xF6, filled[235] = 0x01;
  EXPECT_EQ(hex(now), hex(filled)) << "entry now " << hex(entry(now, 0));
  EXPECT_EQ(now, filled);

  // The driver has served the partition since: access enabled, a key held.
  now[table_at + 16] = 1;
  std::memset(&now[hard_key_at], 0x42, 104);
  std::memset(&now[hard_check_at], 0x24, 4);
  write_file(memory, now);
  ProcessResult change = run("cc" "n" "Another Partition Key\rAnother Partition Key\ry", "partition key");
  ASSERT_EQ(change.status, 0) << change.out;
  EXPECT_NE(change.out.find("KESTOR will protect drive during passphrase change.\n"), std::string::npos);
  EXPECT_TRUE(change.out.ends_with("Encrypted hard disk now in safe mode.  Use VALDEN to access.\n"));
  Bytes refreshed = now;
  refreshed[table_at + 16] = 0;
  std::memset(&refreshed[hard_key_at], 0xBB, 104);
  EXPECT_EQ(read_file(memory), refreshed);

  ProcessResult dec2 = run_drellic({"-hda", image, "--kestor", memory}, "cd" "Another Partition Key\ry");
  ASSERT_EQ(dec2.status, 0) << dec2.out;
  EXPECT_TRUE(dec2.out.ends_with("Decrypted disk may now be accessed. Before re-boot,\n"
                                 "remove corresponding VALDEN  /S from AUTOEXEC.BAT.\n"))
      << dec2.out;
  Bytes retired = refreshed;
  retired[table_at] = 0x7F;
  EXPECT_EQ(read_file(memory), retired);

  // A released entry is neither free nor this partition's: the next run
  // takes entry 1.
  ProcessResult again = run("cyyy", "partition key");
  ASSERT_EQ(again.status, 0) << again.out;
  Bytes block = read_file(memory);
  EXPECT_EQ(block[table_at], 0x7F);
  EXPECT_EQ(entry(block, 1), Bytes(expected_entry, expected_entry + entry_size));
}

TEST_F(Protection, SearchStopsAtAFreeEntryBeforeAMatchingOne) {
  Bytes block = read_file(memory);
  const uint8_t matching[entry_size] = {0x80, 'C', 0, 0, 1, 1, 5, 0, 63, 255, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0};
  std::memcpy(&block[table_at + entry_size], matching, entry_size);
  write_file(memory, block);
  ProcessResult r = run("cyyy", "first free entry");
  ASSERT_EQ(r.status, 0) << r.out;
  Bytes now = read_file(memory);
  EXPECT_EQ(now[table_at], 0x80);
  EXPECT_EQ(entry(now, 1), Bytes(matching, matching + entry_size));
}

// A partition as today's sfdisk writes it, starting on a track but not
// ending on a cylinder: the guess from its end (here 81 heads of 23 sectors)
// is named when the disk is refused, with -hdachs, which then serves it.
// (The file system inside ends on a cylinder, short of the partition's end,
// so that the pass may cover whole cylinders.)
TEST(Geometry, DoubtfulGuessIsNamedWithTheOptionThatMendsIt) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  const uint32_t sectors = 30 * 255 * 63 + 5000;  // ends at head 80, sector 23 of cylinder 30
  ASSERT_EQ(run_shell("truncate -s " + std::to_string(uint64_t{32} * 255 * 63 * 512) + " " + image +
                      " && echo 'start=63, size=" + std::to_string(sectors) +
                      ", type=6' | sfdisk -q " + image + " >/dev/null 2>&1 && mkfs.fat --offset=63 -h 63 -g 255/63 " +
                      image + " " + std::to_string((30 * 255 - 1) * 63 / 2) + " >/dev/null 2>&1"),
            0);
  ProcessResult guessed = run_drellic({"-hda", image}, "c");
  EXPECT_EQ(guessed.status, 1);
  EXPECT_NE(guessed.out.find("This is not a boot sector.\n\n"
                             "Hard disk 0 is read as 275 cylinders, 81 heads, 23 sectors per track, a\n"
                             "guess that its partition table does not bear out. If it is wrong, give the\n"
                             "geometry with -hdachs C,H,S (see --help).\n"),
            std::string::npos)
      << guessed.out;

  ProcessResult given = run_drellic({"-hda", image, "-hdachs", "32,255,63"}, "cn");
  EXPECT_EQ(given.status, 0) << given.out;
  EXPECT_NE(given.out.find("This disk has 30 cylinders, 63 sectors, 255 heads"), std::string::npos)
      << given.out;
  EXPECT_EQ(given.out.find("-hdachs"), std::string::npos);
}

// With today's sfdisk defaults the partition starts at sector 2048, head 32
// of the table's CHS fields, and the guess from its end has fewer heads: the
// note comes before the read of the boot sector fails, and only then.
TEST(Geometry, DoubtfulGuessThatMissesTheBootSectorIsNamedBeforeTheReadFails) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  ASSERT_EQ(run_shell("truncate -s 8M " + image + " && echo type=6 | sfdisk -q " + image +
                      " >/dev/null 2>&1"),
            0);
  ProcessResult r = run_drellic({"-hda", image}, "cri");
  EXPECT_EQ(r.status, 1);
  const std::string note =
      "Hard disk 0 is read as 682 cylinders, 6 heads, 4 sectors per track, a\n"
      "guess that its partition table does not bear out. If it is wrong, give the\n"
      "geometry with -hdachs C,H,S (see --help).\n";
  EXPECT_NE(r.out.find("Drive C is physical hard drive 0, cylinder 0, head 32\n\n" + note +
                       "\nRead error: drive 80, head 32, track 0\nAbort, Retry, Ignore? R\n"
                       "\nRead error: drive 80, head 32, track 0\nAbort, Retry, Ignore? I\n"
                       "This is not a boot sector.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(note), r.out.rfind(note)) << r.out;
}

}  // namespace
