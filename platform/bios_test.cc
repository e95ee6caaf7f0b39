/*
 * Drives the BIOS disk service in register form against image files in a temporary folder. A
 * request goes in through far_call_int13 or int13, and the tests then look at the status, the
 * buffer, the trace and the bytes left in the file. Attached drives, fault rules, the trace and
 * the resident driver belong to the process, so the fixture resets them after a test. The
 * parameterized suites derive from that fixture and share its folder and teardown; geometry,
 * attachment and the parsing of fault rules are tested by calling their functions directly.
 */
#include "platform/bios.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/disk_lock.h"
#include "platform/kestor.h"
#include "test_support.h"

namespace {

// Calls the BIOS service directly with a request in register form.
uint8_t bios_call(uint8_t function, uint8_t drive, unsigned cylinder, unsigned head,
                  unsigned sector, unsigned count, std::span<uint8_t> buffer) {
  DiskRegisters regs;
  regs.ah = function;
  regs.al = static_cast<uint8_t>(count);
  regs.ch = static_cast<uint8_t>(cylinder);
  // Bits 8 and 9 of the cylinder travel in bits 6 and 7 of CL: cylinder 256, sector 1 gives CH 00
  // and CL 41. The sector is not masked, so a caller that passed more than 63 would change the
  // cylinder too.
  regs.cl = static_cast<uint8_t>((cylinder >> 8 & 3u) << 6 | sector);
  regs.dh = static_cast<uint8_t>(head);
  regs.dl = drive;
  regs.es_bx = buffer;
  far_call_int13(bios_service_segment, bios_service_offset, regs);
  // Checked here so that the tests that call through this helper also cover the carry rule, on
  // success and on failure.
  EXPECT_EQ(regs.carry, regs.ah != 0);
  return regs.ah;
}

// Every sector of the image tells its own number: byte j of sector n is
// (n * 7 + j) & 0xFF, its first 4 bytes are n little-endian.
Bytes patterned(size_t sectors) {
  Bytes image(sectors * 512);
  for (size_t n = 0; n < sectors; ++n) {
    for (size_t j = 0; j < 512; ++j) image[n * 512 + j] = static_cast<uint8_t>(n * 7 + j);
    // The number goes in after the fill because the fill alone repeats: 256 * 7 is a multiple of
    // 256, so sectors 0 and 256 would hold the same bytes.
    for (size_t j = 0; j < 4; ++j) image[n * 512 + j] = static_cast<uint8_t>(n >> (8 * j));
  }
  return image;
}

// The range must lie within `bytes`; nothing here checks it.
Bytes slice(const Bytes& bytes, size_t offset, size_t length) {
  return Bytes(bytes.begin() + static_cast<long>(offset),
               bytes.begin() + static_cast<long>(offset + length));
}

// Statuses are compared as two hex digits so that a failed check prints them as the BIOS tables
// write them, not as a character.
std::string status_hex(unsigned status) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", status);
  return text;
}

class Bios : public ::testing::Test {
 protected:
  // gtest runs this even when an ASSERT ended the test early, and before `dir` is destroyed, so
  // the drives are detached while the folder still exists.
  void TearDown() override {
    detach_all_drives();
    clear_faults();
    stop_trace();
    uninstall_kestor();
  }

  // A 1.44 MB floppy in A whose sectors tell their numbers.
  std::string patterned_floppy(bool read_only = false) {
    std::string path = dir.file("a.img");
    // 2880 sectors of 512 bytes are 1440 KiB, a standard format, so the empty geometry passed
    // below is worked out as 80/2/18.
    write_file(path, patterned(2880));
    std::string error;
    // EXPECT and not ASSERT: a fatal assertion returns void, which a function with a result cannot
    // do.
    EXPECT_TRUE(attach_drive(0x00, path, read_only, {}, error)) << error;
    return path;
  }

  TempDir dir;
};

TEST_F(Bios, FloppyGeometryFollowsFromTheImageSize) {
  struct Format {
    int kib;
    DriveGeometry geometry;
  };
  // Each row multiplies out to its size: 40 * 1 * 8 sectors of 512 bytes are 160 KiB, 80 * 2 * 36
  // are 2880 KiB.
  for (Format f : {Format{160, {40, 1, 8}}, Format{180, {40, 1, 9}}, Format{320, {40, 2, 8}},
                   Format{360, {40, 2, 9}}, Format{720, {80, 2, 9}}, Format{1200, {80, 2, 15}},
                   Format{1440, {80, 2, 18}}, Format{2880, {80, 2, 36}}}) {
    std::string path = dir.file("f" + std::to_string(f.kib) + ".img");
    make_floppy(path, f.kib);
    std::string error;
    // Drive B is not detached between rounds, so the test also relies on a new image taking the
    // place of the one before it.
    ASSERT_TRUE(attach_drive(0x01, path, false, {}, error)) << f.kib << " KiB: " << error;
    DriveGeometry g = drive_geometry(0x01);
    EXPECT_EQ(g.cylinders, f.geometry.cylinders) << f.kib << " KiB";
    EXPECT_EQ(g.heads, f.geometry.heads) << f.kib << " KiB";
    EXPECT_EQ(g.sectors_per_track, f.geometry.sectors_per_track) << f.kib << " KiB";

    // The last sector of the disk is there, the next track is not.
    Bytes buffer(512);
    unsigned last_cylinder = f.geometry.cylinders - 1u, last_head = f.geometry.heads - 1u;
    EXPECT_EQ(bios_call(0x02, 0x01, last_cylinder, last_head, f.geometry.sectors_per_track, 1, buffer), 0)
        << f.kib << " KiB";
    EXPECT_EQ(bios_call(0x02, 0x01, f.geometry.cylinders, 0, 1, 1, buffer), 0x04) << f.kib << " KiB";
  }
}

TEST_F(Bios, FloppyOfAnOddSizeNeedsAnExplicitGeometry) {
  std::string path = dir.file("odd.img");
  write_file(path, Bytes(1000 * 1024));
  std::string error;
  EXPECT_FALSE(attach_drive(0x00, path, false, {}, error));
  EXPECT_NE(error.find("not the size of a standard floppy"), std::string::npos) << error;
  // 50 * 2 * 20 sectors of 512 bytes are exactly the 1000 KiB of the file. The refusal above must
  // leave both the drive and the file free for this second try.
  EXPECT_TRUE(attach_drive(0x00, path, false, {50, 2, 20}, error)) << error;
  EXPECT_EQ(drive_geometry(0x00).sectors_per_track, 20);
}

TEST_F(Bios, RequestsLandAtTheirFileOffsets) {
  std::string path = patterned_floppy();
  const Bytes original = read_file(path);
  struct Case {
    unsigned cylinder, head, sector, count;
  };
  // lba = (cylinder * 2 + head) * 18 + sector - 1
  for (Case c : {Case{0, 0, 1, 1}, Case{0, 1, 1, 18}, Case{5, 1, 3, 4}, Case{79, 1, 18, 1},
                 Case{40, 0, 7, 12}}) {
    // The test works out the offset on its own instead of asking the service: 5/1/3 is (5 * 2 + 1)
    // * 18 + 2 = sector 200, byte 102400.
    size_t offset = ((c.cylinder * 2 + c.head) * 18 + c.sector - 1) * 512;
    // The 0xEE fill makes bytes that the read did not deliver stand out.
    Bytes buffer(c.count * 512, 0xEE);
    ASSERT_EQ(bios_call(0x02, 0x00, c.cylinder, c.head, c.sector, c.count, buffer), 0);
    EXPECT_EQ(buffer, slice(original, offset, buffer.size()))
        << "read C/H/S " << c.cylinder << "/" << c.head << "/" << c.sector << ": got "
        << hex(buffer, 8);

    Bytes data(c.count * 512);
    // The data changes from byte to byte and with the cylinder, so a transfer that is shifted by a
    // few bytes does not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA5 ^ i ^ c.cylinder);
    ASSERT_EQ(bios_call(0x03, 0x00, c.cylinder, c.head, c.sector, c.count, data), 0);
    Bytes after = read_file(path);
    EXPECT_EQ(slice(after, offset, data.size()), data) << "write C/H/S " << c.cylinder << "/" << c.head
                                                       << "/" << c.sector;
    // Nothing around it moved.
    Bytes expected = original;
    std::copy(data.begin(), data.end(), expected.begin() + static_cast<long>(offset));
    // Comparing the whole file also catches an image that grew or shrank.
    EXPECT_EQ(after, expected);
    // The cases share one image. Without this the next case would still find these sectors changed
    // when it compares the whole file with `original`.
    write_file(path, original);
  }
}

TEST_F(Bios, WholeTrackAndSingleSectorsGiveTheSameBytes) {
  patterned_floppy();
  Bytes track(18 * 512);
  ASSERT_EQ(bios_call(0x02, 0x00, 12, 1, 1, 18, track), 0);
  for (unsigned sector = 1; sector <= 18; ++sector) {
    Bytes one(512);
    ASSERT_EQ(bios_call(0x02, 0x00, 12, 1, sector, 1, one), 0);
    // Sectors count from 1 and the buffer from 0, so sector 18 sits at byte 17 * 512 of the track.
    EXPECT_EQ(one, slice(track, (sector - 1) * 512, 512)) << "sector " << sector;
  }
}

struct RefusalCase {
  // Becomes part of the test's name, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* name;
  uint8_t function;
  uint8_t drive;
  unsigned cylinder, head, sector, count;
  // Kept apart from `count` so that a case can offer a buffer shorter than its request.
  size_t buffer_sectors;
  uint8_t status;
};

// WithParamInterface and not TestWithParam, because Bios already derives from testing::Test and a
// second such base would be ambiguous.
class BiosRefusals : public Bios, public ::testing::WithParamInterface<RefusalCase> {};

// The image on A is 1.44 MB; the one on B is given 80/2/18 but ends half
// way through cylinder 75, head 0.
TEST_P(BiosRefusals, FailedRequestMovesNothing) {
  const RefusalCase& c = GetParam();
  std::string a = patterned_floppy();
  std::string b = dir.file("b.img");
  // 75 * 2 * 18 + 9 is 2709 sectors where the geometry promises 2880. Requests past the end thus
  // pass the geometry check and must be stopped by the size: two sectors from 75/0/9 start at
  // sector 2708, which exists, and end one beyond the file.
  write_file(b, patterned(75 * 2 * 18 + 9));
  std::string error;
  ASSERT_TRUE(attach_drive(0x01, b, false, {80, 2, 18}, error)) << error;
  // Both images are kept, since a request sent to the wrong drive would change the other one.
  const Bytes a_before = read_file(a), b_before = read_file(b);

  Bytes buffer(c.buffer_sectors * 512, 0xEE);
  EXPECT_EQ(status_hex(bios_call(c.function, c.drive, c.cylinder, c.head, c.sector, c.count, buffer)),
            status_hex(c.status))
      << c.name;
  // Only a read may fill the buffer; for a write it is the input and tells nothing.
  if (c.function == 0x02) {
    EXPECT_EQ(buffer, Bytes(buffer.size(), 0xEE)) << c.name;
  }
  EXPECT_EQ(read_file(a), a_before) << c.name;
  EXPECT_EQ(read_file(b), b_before) << c.name << ": the image changed (size " << read_file(b).size() << ")";
}

// The status shows which check refused. A missing drive (80) is found before the count and the
// buffer are looked at (01), and those before the geometry and the file's end (04).
// "count_past_track" asks for sectors 10 to 19 of 18. "cylinder_high_bits" has CH 0, so a service
// that dropped the two high bits in CL would read cylinder 0 and succeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, BiosRefusals,
    ::testing::Values(
        RefusalCase{"sector_0", 0x02, 0x00, 0, 0, 0, 1, 1, 0x04},
        RefusalCase{"sector_past_track", 0x02, 0x00, 0, 0, 19, 1, 1, 0x04},
        RefusalCase{"count_past_track", 0x03, 0x00, 3, 0, 10, 10, 10, 0x04},
        RefusalCase{"head_past_geometry", 0x03, 0x00, 0, 2, 1, 1, 1, 0x04},
        RefusalCase{"cylinder_past_geometry", 0x03, 0x00, 80, 0, 1, 1, 1, 0x04},
        RefusalCase{"cylinder_high_bits", 0x02, 0x00, 256, 0, 1, 1, 1, 0x04},
        RefusalCase{"read_past_file_end", 0x02, 0x01, 76, 0, 1, 1, 1, 0x04},
        RefusalCase{"write_past_file_end", 0x03, 0x01, 79, 1, 1, 18, 18, 0x04},
        RefusalCase{"read_across_file_end", 0x02, 0x01, 75, 0, 1, 18, 18, 0x04},
        RefusalCase{"write_across_file_end", 0x03, 0x01, 75, 0, 9, 2, 2, 0x04},
        RefusalCase{"count_0", 0x02, 0x00, 0, 0, 1, 0, 1, 0x01},
        RefusalCase{"short_buffer_read", 0x02, 0x00, 0, 0, 1, 2, 1, 0x01},
        RefusalCase{"short_buffer_write", 0x03, 0x00, 0, 0, 1, 18, 17, 0x01},
        RefusalCase{"unknown_function", 0x05, 0x00, 0, 0, 1, 1, 1, 0x01},
        RefusalCase{"empty_drive", 0x02, 0x80, 0, 0, 1, 1, 1, 0x80},
        RefusalCase{"no_such_drive", 0x03, 0x05, 0, 0, 1, 1, 1, 0x80}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Bios, ReadOnlyMediumRefusesWritesOnly) {
  std::string path = patterned_floppy(true);
  const Bytes before = read_file(path);
  Bytes buffer(18 * 512, 0x11);
  // The request is well formed, so 03 comes from the drive being read-only and not from an earlier
  // check.
  EXPECT_EQ(status_hex(bios_call(0x03, 0x00, 0, 0, 1, 18, buffer)), "03");
  EXPECT_EQ(bios_call(0x02, 0x00, 0, 0, 1, 18, buffer), 0);
  EXPECT_EQ(read_file(path), before);
}

TEST_F(Bios, FileThatCanOnlyBeReadIsWriteProtected) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens a mode 0444 file for writing";
  std::string path = dir.file("ro.img");
  write_file(path, patterned(2880));
  chmod(path.c_str(), 0444);
  std::string error;
  // The drive is asked for with read_only false and must still attach; it is the write that is
  // refused later.
  ASSERT_TRUE(attach_drive(0x00, path, false, {}, error)) << error;
  Bytes buffer(512);
  EXPECT_EQ(status_hex(bios_call(0x03, 0x00, 0, 0, 1, 1, buffer)), "03");
  EXPECT_EQ(bios_call(0x02, 0x00, 0, 0, 1, 1, buffer), 0);
}

TEST_F(Bios, AttachRefusals) {
  std::string error;
  EXPECT_FALSE(attach_drive(0x00, dir.file("missing.img"), false, {}, error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  // A folder can be opened for reading but not for writing, so read_only is true here to keep the
  // refusal from being a plain failure to open.
  EXPECT_FALSE(attach_drive(0x00, dir.path(), true, {}, error));
  EXPECT_NE(error.find("neither an image file nor a block device"), std::string::npos) << error;

  std::string path = patterned_floppy();
  EXPECT_FALSE(attach_drive(0x01, path, false, {}, error));
  EXPECT_NE(error.find("attached to two drives"), std::string::npos) << error;
  // 0x02 is not among the four drive numbers the machine has.
  EXPECT_FALSE(attach_drive(0x02, path, false, {}, error));
  std::string hd = dir.file("hd.img");
  write_file(hd, Bytes(512 * 100));
  // A request carries the head in the one byte of DH, 0 to 255, so 300 heads could not be
  // addressed.
  EXPECT_FALSE(attach_drive(0x80, hd, false, {10, 300, 9}, error));
  EXPECT_NE(error.find("256 heads"), std::string::npos) << error;
}

TEST_F(Bios, ImageHeldByAnotherProgramIsRefused) {
  std::string path = dir.file("held.img");
  write_file(path, patterned(2880));
  std::string error, message;
  bool in_use = false;
  {
    // Stands in for the other program from within this process. That works only with locks that
    // conflict between two holders in one process, which classic fcntl record locks do not. The
    // lock must end with this block for the writable attach below to succeed.
    DiskLock reader;
    ASSERT_EQ(lock_disk(path, path, DiskUse::read, reader, message), DiskLockResult::locked);
    EXPECT_FALSE(attach_drive(0x00, path, false, {}, error, &in_use));
    EXPECT_TRUE(in_use);
    EXPECT_EQ(error, path + " is in use by another program; nothing was written.");
    // Read-only, the drive is one more reader.
    EXPECT_TRUE(attach_drive(0x00, path, true, {}, error, &in_use)) << error;
    // The flag is still true from the refusal above, so a successful attach has to reset it.
    EXPECT_FALSE(in_use);
  }
  // The drive still holds the image as a reader from the attach above, and that hold of its own
  // must not stop it from becoming the writer.
  EXPECT_TRUE(attach_drive(0x00, path, false, {}, error)) << error;
  // Now this run holds it, and gives it up when it is detached.
  DiskLock other;
  // Even a reader is refused, which shows that the drive holds the image as a writer.
  EXPECT_EQ(lock_disk(path, path, DiskUse::read, other, message), DiskLockResult::in_use);
  detach_all_drives();
  // Asks for the writer's lock, which no remaining holder of any kind would allow.
  EXPECT_EQ(lock_disk(path, path, DiskUse::write, other, message), DiskLockResult::locked)
      << message;
}

// ---- hard disks ----

struct HardDiskCase {
  const char* name;
  const char* command;  // makes the image "hd.img" in the current folder
  DriveGeometry geometry;
};

class HardDiskGeometry : public Bios, public ::testing::WithParamInterface<HardDiskCase> {};

TEST_P(HardDiskGeometry, IsGuessedFromThePartitionTable) {
  const HardDiskCase& c = GetParam();
  // The command runs in the test's folder, whose path must not contain a single quote. The cases
  // need truncate, fdisk, sfdisk and dd on the host; where a command is a pipe, the status checked
  // is that of its last program.
  ASSERT_EQ(run_shell("cd '" + dir.path() + "' && " + c.command), 0) << c.name;
  std::string error;
  ASSERT_TRUE(attach_drive(0x80, dir.file("hd.img"), false, {}, error)) << c.name << ": " << error;
  DriveGeometry g = drive_geometry(0x80);
  EXPECT_EQ(g.cylinders, c.geometry.cylinders) << c.name;
  EXPECT_EQ(g.heads, c.geometry.heads) << c.name;
  EXPECT_EQ(g.sectors_per_track, c.geometry.sectors_per_track) << c.name;
}

// The sizes match the expected geometries: 40 MiB are 81920 sectors, or 80 * 32 * 32, and the
// sfdisk partition ends at 63 + 321237 = 321300, or 20 * 255 * 63. The 4096 bytes extra in
// "no_table" are 8 sectors, less than a cylinder of 1008, so the count rounds down to 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardDiskGeometry,
    ::testing::Values(
        // fdisk told the geometry: the table's CHS ends say 32 heads, 32 sectors.
        HardDiskCase{"fdisk_32_heads_32_sectors",
                     "truncate -s 40M hd.img && printf 'n\\np\\n1\\n\\n\\nt\\n6\\nw\\n' | "
                     "fdisk -H 32 -S 32 -C 80 hd.img >/dev/null",
                     {80, 32, 32}},
        // sfdisk with a partition that ends on a 255/63 cylinder boundary.
        HardDiskCase{"sfdisk_255_heads_63_sectors",
                     "truncate -s $((255 * 63 * 20 * 512)) hd.img && "
                     "echo 'start=63, size=321237, type=6' | sfdisk -q hd.img",
                     {20, 255, 63}},
        // No table at all: 16 heads, 63 sectors.
        HardDiskCase{"no_table", "truncate -s $((16 * 63 * 100 * 512 + 4096)) hd.img", {100, 16, 63}},
        // A table whose entries have no usable end head: the same.
        HardDiskCase{"table_without_chs_ends",
                     "truncate -s $((16 * 63 * 50 * 512)) hd.img && "
                     "printf '\\125\\252' | dd of=hd.img bs=1 seek=510 conv=notrunc status=none",
                     {50, 16, 63}},
        // Larger than the BIOS can address: the truth, of which 1024
        // cylinders are reachable.
        HardDiskCase{"beyond_1024_cylinders", "truncate -s $((16 * 63 * 2000 * 512)) hd.img",
                     {2000, 16, 63}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Bios, TinyHardDiskIsRefused) {
  std::string path = dir.file("tiny.img");
  // 100 sectors do not fill one cylinder of the fallback geometry, 16 * 63 = 1008, yet they are
  // exactly the 10 * 1 * 10 given explicitly below.
  write_file(path, Bytes(100 * 512));
  std::string error;
  EXPECT_FALSE(attach_drive(0x80, path, false, {}, error));
  EXPECT_NE(error.find("too small"), std::string::npos) << error;
  EXPECT_TRUE(attach_drive(0x80, path, false, {10, 1, 10}, error)) << error;
}

TEST_F(Bios, DriveParametersInTheBiosForm) {
  patterned_floppy();
  std::string hd = dir.file("hd.img");
  // truncate makes a sparse file, so an image of about 1 GB takes almost no room or time.
  ASSERT_EQ(run_shell("truncate -s $((16 * 63 * 2000 * 512)) '" + hd + "'"), 0);
  std::string error;
  ASSERT_TRUE(attach_drive(0x80, hd, false, {}, error)) << error;

  // For drive 0x80 the last cylinder 1023 gives CH FF, and CL is 63 with both high bits set, again
  // FF. DL returns the number of drives of that kind and not the drive asked for, so the empty
  // drives 0x01 and 0x81 answer 1 as well.
  struct Case {
    uint8_t drive;
    uint8_t status, ch, cl, dh, dl;
  };
  // Beyond 1024 cylinders the last addressable one, 1023, is given.
  for (Case c : {Case{0x00, 0x00, 79, 18, 1, 1}, Case{0x80, 0x00, 0xFF, 0xFF, 15, 1},
                 Case{0x01, 0x01, 0, 0, 0, 1}, Case{0x81, 0x01, 0, 0, 0, 1}}) {
    DiskRegisters regs;
    regs.ah = 0x08;
    regs.dl = c.drive;
    far_call_int13(bios_service_segment, bios_service_offset, regs);
    std::string name = "drive " + status_hex(c.drive);
    EXPECT_EQ(status_hex(regs.ah), status_hex(c.status)) << name;
    EXPECT_EQ(regs.carry, c.status != 0) << name;
    EXPECT_EQ(status_hex(regs.ch), status_hex(c.ch)) << name;
    EXPECT_EQ(status_hex(regs.cl), status_hex(c.cl)) << name;
    EXPECT_EQ(regs.dh, c.dh) << name;
    EXPECT_EQ(regs.dl, c.dl) << name;
  }
  // Requests check the true geometry: cylinder 1023 is there, of a disk of 2000.
  Bytes buffer(512);
  // 1023 is the most that ten bits can hold, so the cylinders after it exist but no register
  // request can name them.
  EXPECT_EQ(bios_call(0x02, 0x80, 1023, 15, 63, 1, buffer), 0);
}

// ---- faults ----

TEST_F(Bios, FaultFailsItsCountThenTheRequestSucceeds) {
  std::string path = patterned_floppy();
  const Bytes before = read_file(path);
  // Sector and count stay at -1, so the rule matches a whole track and a single sector alike.
  FaultRule read_fault;
  read_fault.function = 0x02;
  read_fault.drive = 0;
  read_fault.cylinder = 3;
  read_fault.head = 1;
  read_fault.status = 0x10;
  // Shared by all requests the rule matches: the track read and the single read below use up one
  // each.
  read_fault.times = 2;
  add_fault(read_fault);
  FaultRule write_fault;
  write_fault.function = 0x03;
  // Sector and count are compared with those of the request, not with the sectors it covers. That
  // is why the write of two sectors from 5 passes below although it includes sector 5.
  write_fault.sector = 5;
  write_fault.count = 1;
  write_fault.status = 0x03;
  add_fault(write_fault);  // always

  Bytes buffer(18 * 512, 0xEE);
  EXPECT_EQ(status_hex(bios_call(0x02, 0x00, 3, 1, 1, 18, buffer)), "10");
  EXPECT_EQ(buffer, Bytes(buffer.size(), 0xEE)) << "a faulted read filled the buffer";
  EXPECT_EQ(status_hex(bios_call(0x02, 0x00, 3, 1, 4, 1, buffer)), "10");
  // Other tracks are not hit, and the third request passes.
  EXPECT_EQ(bios_call(0x02, 0x00, 3, 0, 1, 18, buffer), 0);
  EXPECT_EQ(bios_call(0x02, 0x00, 3, 1, 1, 18, buffer), 0);
  EXPECT_EQ(buffer, slice(before, (3 * 2 + 1) * 18 * 512, buffer.size()));

  Bytes data(512, 0x77);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_hex(bios_call(0x03, 0x00, 0, 0, 5, 1, data)), "03");
  // Has to come before the two-sector write, which does change the image.
  EXPECT_EQ(read_file(path), before) << "a faulted write reached the medium";
  Bytes two(1024, 0x77);
  EXPECT_EQ(bios_call(0x03, 0x00, 0, 0, 5, 2, two), 0);  // count 2 is not hit

  clear_faults();
  EXPECT_EQ(bios_call(0x03, 0x00, 0, 0, 5, 1, data), 0);
}

TEST(FaultRules, Parse) {
  struct Case {
    const char* text;
    bool ok;
    FaultRule rule;
  };
  // The fields stand in the order of FaultRule: function, drive, cylinder, head, sector, count,
  // status, times. Those a text leaves out keep the rule's defaults, so a bare "read" means status
  // 10, always. Drive, cylinder and sector are refused one past what their registers hold: 256,
  // 1024 and 64. The status is hex even without 0x, and -1 is accepted for times but not for a
  // drive.
  const Case cases[] = {
      {"write,drive=0,cyl=3,head=1,sector=1,count=18,status=03,times=3", true,
       {0x03, 0, 3, 1, 1, 18, 0x03, 3}},
      {"read", true, {0x02, -1, -1, -1, -1, -1, 0x10, -1}},
      {"any,drive=0x80,status=0x20", true, {-1, 0x80, -1, -1, -1, -1, 0x20, -1}},
      {"read,status=10,times=-1,cylinder=1023", true, {0x02, -1, 1023, -1, -1, -1, 0x10, -1}},
      {"read,status=ff", true, {0x02, -1, -1, -1, -1, -1, 0xFF, -1}},
      {"", false, {}},
      {"format,drive=0", false, {}},
      {"drive=0", false, {}},
      {"read,", false, {}},
      {"read,drive", false, {}},
      {"read,drive=", false, {}},
      {"read,drive=256", false, {}},
      {"read,cyl=1024", false, {}},
      {"read,sector=64", false, {}},
      {"read,status=0", false, {}},
      {"read,status=100", false, {}},
      {"read,status=xyz", false, {}},
      {"read,times=0", false, {}},
      {"read,times=2x", false, {}},
      {"read,speed=3", false, {}},
      {"read,drive=-1", false, {}},
  };
  for (const Case& c : cases) {
    // A new rule each round, so that values from an earlier text cannot make a later one pass.
    FaultRule rule;
    ASSERT_EQ(parse_fault(c.text, rule), c.ok) << "'" << c.text << "'";
    // What a refused text leaves in the rule is not specified, so it is not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(rule.function, c.rule.function) << c.text;
    EXPECT_EQ(rule.drive, c.rule.drive) << c.text;
    EXPECT_EQ(rule.cylinder, c.rule.cylinder) << c.text;
    EXPECT_EQ(rule.head, c.rule.head) << c.text;
    EXPECT_EQ(rule.sector, c.rule.sector) << c.text;
    EXPECT_EQ(rule.count, c.rule.count) << c.text;
    EXPECT_EQ(status_hex(rule.status), status_hex(c.rule.status)) << c.text;
    EXPECT_EQ(rule.times, c.rule.times) << c.text;
  }
}

// ---- routes and tracing ----

TEST_F(Bios, EachRouteIsRecorded) {
  patterned_floppy();
  Bytes buffer(512);
  start_trace();
  DiskRegisters regs;
  regs.ah = 0x02;
  regs.al = 1;
  regs.cl = 1;
  regs.es_bx = buffer;
  // The service answers in the registers it is given and overwrites AH, so each call gets its own
  // copy of the request. The copies share one buffer.
  DiskRegisters plain = regs;
  int13(plain);
  EXPECT_EQ(plain.ah, 0);

  std::string error;
  // Installed between two identical int13 calls: the driver's presence alone changes the route
  // recorded for the second.
  ASSERT_TRUE(install_kestor(dir.file("kestor.mem"), KestorInterface::current, error)) << error;
  DiskRegisters through_driver = regs;
  int13(through_driver);
  EXPECT_EQ(through_driver.ah, 0);
  // The driver is still installed, but a direct call goes around it.
  DiskRegisters direct = regs;
  far_call_int13(bios_service_segment, bios_service_offset, direct);
  EXPECT_EQ(direct.ah, 0);
  DiskRegisters elsewhere = regs;
  // No routine is at this address, so the call fails, but it must be recorded like the others.
  far_call_int13(0x9F00, 0x0010, elsewhere);
  EXPECT_EQ(elsewhere.ah, 0x01);

  std::vector<RequestRecord> records = stop_trace();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].route, Route::interrupt_bios);
  EXPECT_EQ(records[1].route, Route::interrupt_kestor);
  EXPECT_EQ(records[2].route, Route::direct);
  EXPECT_EQ(records[3].route, Route::direct);
  EXPECT_EQ(records[3].status, 0x01);
  // The records keep the request as it came in: AH by now holds the status, and the failed call
  // has cleared AL, yet function 02 and count 1 are expected of all four.
  for (const RequestRecord& r : records) {
    EXPECT_EQ(r.function, 0x02);
    EXPECT_EQ(r.cl, 0x01);
    EXPECT_EQ(r.count, 1);
  }
}

TEST_F(Bios, InstallCheckWithoutTheDriverIsAMissingDrive) {
  DiskRegisters regs;
  // Function 08 on drive 0xF0 is the driver's install check. With no driver it reaches the BIOS as
  // a question about a drive that is not attached, and AX comes back as 0100, which must not pass
  // for either of the driver's answers.
  regs.ah = 0x08;
  regs.dl = 0xF0;
  int13(regs);
  EXPECT_EQ(regs.ah, 0x01);
  EXPECT_TRUE(regs.carry);
  EXPECT_NE(regs.ax(), kestor_answer_current);
  EXPECT_NE(regs.ax(), kestor_answer_old);
}

TEST_F(Bios, TraceFileHasOneLinePerRequest) {
  patterned_floppy();
  std::string trace = dir.file("trace.txt");
  std::string error;
  ASSERT_TRUE(trace_to_file(trace, error)) << error;
  FaultRule fault;
  // Drive and position stay open, so this hits the write below. Its cylinder 256 is not on the
  // floppy and would give 04, but faults are looked at first, so the trace shows 03.
  fault.function = 0x03;
  fault.status = 0x03;
  add_fault(fault);
  Bytes buffer(18 * 512);
  // Goes through far_call_int13, hence "direct" in the first line; cylinder 79 is 4F in CH.
  bios_call(0x02, 0x00, 79, 1, 1, 18, buffer);
  DiskRegisters regs;
  regs.ah = 0x03;
  regs.al = 1;
  regs.ch = 0x00;
  regs.cl = 0x41;  // cylinder 256, sector 1
  regs.dh = 1;
  regs.es_bx = buffer;
  int13(regs);
  // Ends the file trace before the file is read, so the comparison sees exactly the two requests
  // made since it began.
  stop_trace();
  Bytes text = read_file(trace);
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "route=direct function=02 drive=00 head=1 cyl=79 sector=1 count=18 ch=4F cl=01 status=00\n"
            "route=int13 function=03 drive=00 head=1 cyl=256 sector=1 count=1 ch=00 cl=41 status=03\n");
}

}  // namespace
