// Failures during the pass are never reported as success: a host error, a
// failed sync, a boot sector that cannot be written, a medium that becomes
// write-protected, each stops the pass with status 1, says why and what to
// do next, and never prints "Done.".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "disk_images.h"
#include "test_support.h"

namespace {

const std::string encrypt_floppy = "a yyy";  // drive A, a key, encrypt, PGPPASS, last chance
const std::string again = "Run drellic on this disk again to finish the encryption.\n";

struct StopCase {
  const char* name;
  std::vector<std::string> faults;
  std::string says;       // a line the run prints
  bool nothing_written;   // the image is as it was
};

class PassStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(PassStops, WithStatusOneAndTheNextStep) {
  const StopCase& c = GetParam();
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_floppy(image, 1440);
  Bytes original = read_file(image);
  std::vector<std::string> args = {"-fda", image};
  for (const std::string& f : c.faults) {
    args.push_back("--fault");
    args.push_back(f);
  }
  ProcessResult r = run_drellic(args, encrypt_floppy, {{"PGPPASS", "stop me"}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  // Only a pass that has begun is run again.
  EXPECT_TRUE(r.out.ends_with(c.nothing_written
                                  ? "Stopped: the encryption did not begin; the disk is as it was.\n"
                                  : again))
      << r.out;
  EXPECT_EQ(r.out.find("Done."), std::string::npos) << r.out;
  if (c.nothing_written) {
    EXPECT_EQ(read_file(image), original);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PassStops,
    ::testing::Values(
        StopCase{"FullFileSystem", {"write,drive=0,cyl=40,errno=ENOSPC"},
                 "\nError: the image file could not grow: No space left on device.\n"
                 "Stopped: the encryption stopped after cylinder 39, head 1.\n", false},
        StopCase{"QuotaExceeded", {"write,drive=0,cyl=7,head=1,errno=EDQUOT"},
                 "Error: the image file could not grow: Disk quota exceeded.\n", false},
        StopCase{"DeviceGone", {"read,drive=0,cyl=40,errno=ENXIO"},
                 "Error: the device went away: No such device or address.\n", false},
        // Before the first write the journal holds the digests of two
        // zones (cylinders 0 to 23 here).
        StopCase{"DeviceGoneBeforeTheFirstWrite", {"read,drive=0,cyl=12,errno=ENXIO"},
                 "Error: the device went away: No such device or address.\n", true},
        StopCase{"FailedSync", {"sync,errno=EIO"},
                 "Error: the writes to the image could not be made durable: Input/output error.\n",
                 true},
        StopCase{"BootSectorUnwritable",
                 {"write,drive=0,cyl=0,head=0,count=18", "write,drive=0,cyl=0,head=0,sector=1,count=1"},
                 "\nError: the boot sector could not be written.\n", false},
        StopCase{"WriteProtectedAtCylinderForty", {"write,drive=0,cyl=40,status=03"},
                 "\nERROR: Disk A is Write-Protected!\n\n\n"
                 "Stopped: the encryption stopped after cylinder 39, head 1.\n", false}),
    [](const auto& p) { return std::string(p.param.name); });

// A hard disk whose medium turns write-protected is stopped as a floppy is;
// one that can only be read is refused before any key is asked for.
TEST(HardDiskStops, WriteProtectionStopsThePassAndAReadOnlyDiskIsRefusedAtOnce) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  make_hard_disk(image, {.partitions = {{.type = 0x06, .cylinders = 6}}});
  Bytes original = read_file(image);
  ProcessResult r = run_drellic({"-hda", image, "--fault", "write,drive=0x80,cyl=3,status=03"},
                                "cyyy", {{"PGPPASS", "hard stop"}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("\nERROR: Hard disk 0 is Write-Protected!\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(again)) << r.out;
  EXPECT_EQ(r.out.find("Bad sector"), std::string::npos);

  write_file(image, original);
  ProcessResult ro = run_drellic({"-drive", "if=ide,index=0,file=" + image + ",readonly=on"}, "c",
                                 {{"PGPPASS", "hard stop"}});
  EXPECT_EQ(ro.status, 1) << ro.out;
  EXPECT_TRUE(ro.out.ends_with("Allocated 32256 bytes for track buffer\n\n"
                               "ERROR: Hard disk 0 is Write-Protected!\n")) << ro.out;
  EXPECT_EQ(read_file(image), original);
}

}  // namespace

namespace {

// Without a usable state directory no pass begins: the run ends before any
// key is asked for, and nothing is written.
TEST(JournalStops, AStateDirectoryThatCannotBeUsedIsReportedBeforeAnyKey) {
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_floppy(image, 1440);
  Bytes original = read_file(image);
  write_file(dir.file("not-a-folder"), std::string("x"));
  ProcessResult r = run_drellic({"-fda", image, "--state", dir.file("not-a-folder/drellic")},
                                encrypt_floppy, {{"PGPPASS", "no journal"}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nError: the state directory " + dir.file("not-a-folder/drellic") +
                              " cannot be opened: Not a directory.\n"))
      << r.out;
  EXPECT_EQ(read_file(image), original);
}

// A state folder that others may write is refused the same way.
TEST(JournalStops, AStateDirectoryOthersMayWriteIsRefusedBeforeAnyKey) {
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_floppy(image, 1440);
  Bytes original = read_file(image);
  ASSERT_EQ(mkdir(dir.file("state").c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.file("state").c_str(), 0777), 0);
  ProcessResult r = run_drellic({"-fda", image, "--state", dir.file("state")}, encrypt_floppy,
                                {{"PGPPASS", "no journal"}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nError: the state directory " + dir.file("state") +
                              " may be written by other users (mode 0777); it is not used.\n"))
      << r.out;
  EXPECT_EQ(read_file(image), original);
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("state")));
}

}  // namespace
