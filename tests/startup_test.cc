// The start of a run through the real binary, driven through a pipe: the
// banner, the compatibility mode, the resident driver check, the drive
// dialogue and the boot-sector check, compared byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "disk_images.h"
#include "test_support.h"

namespace {

// Runs the program with a string of keys and compares its exit status and output with text joined
// from the constants below, in the order the program prints it, so a missing or doubled line shows
// as a mismatch. Tests that need a disk build an image in their own temporary directory, and some
// then damage its boot sector. Keys are consumed from left to right: in "a n", a picks the drive,
// the space answers "press any key" and n declines encryption.
const std::string banner =
    "Quorvane Drellic Version 1.3d\n\n"
    "This program will encrypt or decrypt a floppy disk or hard drive partition.\n";
// Expected after any compatibility notice and before the first drive prompt; runs given --kestor
// do not print it.
const std::string no_driver = "Warning: KESTOR not installed.\n";
// Ends without a newline because the chosen letter is echoed on the same line, in upper case:
// drive_prompt + "A\n".
const std::string drive_prompt =
    "\nEnter the letter of the drive to process, or X to enter the\n"
    "drive, cylinder, and head manually, or Z to cancel: ";
const std::string insert_a = "\nInsert disk in drive A and press any key to continue \n\n";
// The n key is echoed as the word No. Declining is not an error, so such a run ends with status 0.
const std::string decline_encryption =
    "This disk is not encrypted. Do you want to encrypt it? No\n\n\n";

// The track buffer holds one head's track, so the caller passes sectors times 512 and leaves the
// heads out: 18 sectors give 9216 bytes.
std::string geometry_lines(int cylinders, int sectors, int heads, int track_bytes) {
  return "This disk has " + std::to_string(cylinders) + " cylinders, " + std::to_string(sectors) +
         " sectors, " + std::to_string(heads) + " heads, sector size 512 bytes\n\n" +
         "Allocated " + std::to_string(track_bytes) + " bytes for track buffer\n\n";
}

// Overwrites bytes in place and keeps the file's length. The file must already exist and reach
// past the last patched byte: at() throws on an index beyond the end, before anything is written
// back.
void patch(const std::string& path, size_t offset, std::initializer_list<uint8_t> bytes) {
  Bytes image = read_file(path);
  size_t i = offset;
  for (uint8_t b : bytes) image.at(i++) = b;
  write_file(path, image);
}

// The size in KiB builds the image and names the test; the other three are the geometry the
// program must report. They have to agree: 80 cylinders * 18 sectors * 2 heads is 2880 sectors of
// 512 bytes, or 1440 KiB.
struct FloppyCase {
  int kib, cylinders, sectors, heads;
};

class FloppySizes : public ::testing::TestWithParam<FloppyCase> {};

TEST_P(FloppySizes, GeometryAndTrackBufferFollowTheBootSector) {
  const FloppyCase& c = GetParam();
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_standard_floppy(image, c.kib);
  ProcessResult r = run_drellic({"-fda", image}, "a n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, banner + no_driver + drive_prompt + "A\n" + insert_a +
                       geometry_lines(c.cylinders, c.sectors, c.heads, c.sectors * 512) +
                       decline_encryption);
}

INSTANTIATE_TEST_SUITE_P(Standard, FloppySizes,
                         ::testing::Values(FloppyCase{160, 40, 8, 1}, FloppyCase{180, 40, 9, 1},
                                           FloppyCase{320, 40, 8, 2}, FloppyCase{360, 40, 9, 2},
                                           FloppyCase{720, 80, 9, 2}, FloppyCase{1200, 80, 15, 2},
                                           FloppyCase{1440, 80, 18, 2},
                                           FloppyCase{2880, 80, 36, 2}),
                         [](const auto& p) { return std::to_string(p.param.kib) + "K"; });

// The key string needs its explicit length of 7 to keep the zero byte at its end. The literal
// after it is split because a hex escape takes in every hex digit that follows, so "\x3ba" would
// swallow the drive letter.
TEST(DriveDialogue, IgnoresNonLettersAndTakesLowerCase) {
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_floppy(image, 1440);
  // Digits, Enter, Escape, punctuation and codes from 0x80 up are ignored
  // without output; an extended key's zero code is ignored and its scan
  // code judged like any other code.
  ProcessResult r = run_drellic({"-fda", image}, std::string("1\r\x1b.,\x85\x00", 7) + "\x3b" "a n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner + no_driver + drive_prompt + "A\n" + insert_a +
                       geometry_lines(80, 18, 2, 9216) + decline_encryption);
}

// No disk is attached, so c names no drive and the prompt returns; cancelling with Z then counts
// as success.
TEST(DriveDialogue, UnknownLetterAsksAgainAndZCancels) {
  ProcessResult r = run_drellic({}, "cz");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner + no_driver + drive_prompt + "C\n\nDrive not found.\n\n" +
                       drive_prompt + "Z\n\n");
}

TEST(DriveDialogue, ManualEntryIsAskedAgainUntilItParses) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  // A disk without a table; the boot sector read at 0x80, cylinder 0, head 0
  // finds no signature.
  write_file(image, Bytes(16 * 63 * 512 * 4, 0));
  const std::string manual_prompt =
      "\nEnter physical drive (0,1,2,...), cylinder, and head for the beginning\n"
      "(boot sector) of this partition: ";
  // Three entries are turned down (text, cylinder 1024, drive 128) and the fourth is accepted,
  // hence four prompts in the expected output. What is typed here is not echoed to the pipe, so
  // the prompts follow each other directly.
  ProcessResult r = run_drellic({"-hda", image}, "x" "abc\r" "0,1024,0\r" "128,0,0\r" "0,0,0\r");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner + no_driver + drive_prompt + "X\n" + manual_prompt + manual_prompt +
                       manual_prompt + manual_prompt + "This is not a boot sector.\n\n");
}

// An empty line means that no notice is expected for this value of QV10CMP.
struct CompatCase {
  const char* value;
  std::string line;
};

class CompatModes : public ::testing::TestWithParam<CompatCase> {};

TEST_P(CompatModes, NoticeFollowsTheFirstCharacter) {
  const CompatCase& c = GetParam();
  ProcessResult r = run_drellic({}, "z", {{"QV10CMP", c.value}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner + c.line + no_driver + drive_prompt + "Z\n\n");
}

// Tests are named by index because a value may be empty, which gtest does not take as a name.
INSTANTIATE_TEST_SUITE_P(
    Values, CompatModes,
    ::testing::Values(
        CompatCase{"x", "\nVersion 1.0 eXclusive Compatibility is Active\n"},
        CompatCase{"yes", "\nVersion 1.0 Normal Compatibility is Active\n"},
        CompatCase{"Y", "\nVersion 1.0 Normal Compatibility is Active\n"},
        CompatCase{"no", ""}, CompatCase{"1", ""}, CompatCase{"", ""},
        CompatCase{unset_variable.c_str(), ""}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

TEST(ResidentDriver, FreshDriverIsAcceptedWithoutWarning) {
  TempDir dir;
  std::string memory = dir.file("kestor.mem");
  ProcessResult r = run_drellic({"--kestor", memory}, "z");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, banner + drive_prompt + "Z\n\n");
  struct stat st {};
  ASSERT_EQ(stat(memory.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the memory file that the run
  // created may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The order of the two runs matters: the first leaves the memory file that patch() then edits. The
// second run drops the interface option, so only the changed tag can cause its refusal.
TEST(ResidentDriver, WrongVersionEndsTheRunBeforeThePrompt) {
  TempDir dir;
  std::string memory = dir.file("kestor.mem");
  const std::string wrong = "\nERROR: Wrong Version (not 1.3D) of KESTOR is Installed\n";
  ProcessResult old_interface = run_drellic({"--kestor", memory, "--kestor-interface", "old"}, "z");
  EXPECT_EQ(old_interface.status, 1);
  EXPECT_EQ(old_interface.out, banner + wrong);

  patch(memory, 0, {'1', '3', '0', 'C'});
  ProcessResult wrong_tag = run_drellic({"--kestor", memory}, "z");
  EXPECT_EQ(wrong_tag.status, 1);
  EXPECT_EQ(wrong_tag.out, banner + wrong);
}

TEST(BootSectorCheck, RefusesASectorWithoutTheSignature) {
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_floppy(image, 1440);
  // A boot sector ends in 0x55, 0xAA. The first pair has only the second byte wrong, the other has
  // both bytes swapped, so a check of one byte or in the wrong order would be caught.
  for (auto signature : {std::pair<uint8_t, uint8_t>{0x55, 0x00}, {0xAA, 0x55}}) {
    patch(image, 510, {signature.first, signature.second});
    ProcessResult r = run_drellic({"-fda", image}, "a ");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + no_driver + drive_prompt + "A\n" + insert_a +
                         "This is not a boot sector.\n\n");
  }
}

TEST(BootSectorCheck, FailedReadAsksAbortRetryIgnore) {
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_floppy(image, 1440);
  const std::string failure = "\nRead error: drive 00, head 0, track 0\nAbort, Retry, Ignore? ";
  // Without a times= part the fault lasts for the whole run, as the Ignore and Abort cases need.
  const std::string fault = "read,drive=0,cyl=0,head=0,sector=1,count=1,status=0x10";
  // Ignore: the cleared buffer is not a boot sector.
  ProcessResult ignored = run_drellic({"-fda", image, "--fault", fault}, "a i");
  EXPECT_EQ(ignored.status, 1);
  EXPECT_EQ(ignored.out, banner + no_driver + drive_prompt + "A\n" + insert_a + failure + "I\n" +
                             "This is not a boot sector.\n\n");
  // Abort ends the run.
  ProcessResult aborted = run_drellic({"-fda", image, "--fault", fault}, "a a");
  EXPECT_EQ(aborted.status, 1);
  EXPECT_EQ(aborted.out, banner + no_driver + drive_prompt + "A\n" + insert_a + failure + "A\n");
  // Retry after the fault has passed reads the sector.
  ProcessResult retried =
      run_drellic({"-fda", image, "--fault", fault + ",times=3"}, "a rn");
  // The fault strikes three times, yet one r is enough and the question appears once: the failures
  // are used up before the retried read succeeds.
  EXPECT_EQ(retried.status, 0);
  EXPECT_EQ(retried.out, banner + no_driver + drive_prompt + "A\n" + insert_a + failure + "R\n" +
                             geometry_lines(80, 18, 2, 9216) + decline_encryption);
}

// The bytes replace those at offset in the image, low byte first as boot sector fields are stored:
// {0, 1} at 11 is a sector size of 256.
struct RefusalCase {
  const char* name;
  size_t offset;
  std::vector<uint8_t> bytes;
  std::string reason;
};

class GeometryRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GeometryRefusals, DiskIsRefusedBeforeAnyTrackIsRead) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_floppy(image, 1440);
  Bytes original = read_file(image);
  Bytes patched = original;
  for (size_t i = 0; i < c.bytes.size(); ++i) patched[c.offset + i] = c.bytes[i];
  write_file(image, patched);
  ProcessResult r = run_drellic({"-fda", image}, "a ");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: this disk cannot be processed: " + c.reason + ".\n"),
            std::string::npos)
      << r.out;
  // The track buffer is announced after the geometry is accepted, so its absence shows that the
  // refusal came first. The image is then compared with the patched bytes, not the original ones.
  EXPECT_EQ(r.out.find("Allocated"), std::string::npos);
  EXPECT_EQ(read_file(image), patched);
}

// Each case changes a single two-byte field of a valid 1440K boot sector. PastTheDrive sets the
// total to 0x0B41, or 2881 sectors, one more than the disk's 2880; at 36 sectors per cylinder,
// sector 2880 falls on cylinder 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeometryRefusals,
    ::testing::Values(
        RefusalCase{"ZeroSectorsPerTrack", 24, {0, 0}, "the boot sector gives 0 sectors per track or 0 heads"},
        RefusalCase{"ZeroHeads", 26, {0, 0}, "the boot sector gives 0 sectors per track or 0 heads"},
        RefusalCase{"ZeroTotal", 19, {0, 0}, "the boot sector gives a total of 0 sectors"},
        RefusalCase{"SixtyFourSectors", 24, {64, 0}, "the boot sector gives more than 63 sectors per track"},
        RefusalCase{"SmallSectors", 11, {0, 1}, "the boot sector gives a sector size of 256 bytes, the drive's is 512"},
        RefusalCase{"OtherGeometry", 24, {9, 0}, "the boot sector gives 2 heads and 9 sectors per track, the drive has 2 and 18"},
        RefusalCase{"PastTheDrive", 19, {0x41, 0x0B}, "the disk would end at cylinder 80, beyond the drive's last cylinder 79"}),
    [](const auto& p) { return std::string(p.param.name); });

// A cursor or function key is one key: F10's scan code is not the letter D.
TEST(DriveDialogue, ExtendedKeyIsNoLetter) {
  // The length of 5 is needed because the string begins with a zero byte and would otherwise be
  // empty. Were D taken as a letter, its echo would appear before the Z.
  ProcessResult r = run_drellic({}, std::string("\0D\0\x3bz", 5));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner + no_driver + drive_prompt + "Z\n\n");
}

// A floppy drive with nothing in it is named as the cause, and the drive
// prompt comes again, instead of a read error.
TEST(DriveDialogue, EmptyFloppyDriveIsNamed) {
  // An empty drive skips the "press any key" step, so b is read as the next drive letter.
  ProcessResult r = run_drellic({}, "abz");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner + no_driver + drive_prompt + "A\n" +
                       "\nThere is no disk in drive A: give its image with -fda FILE (see --help).\n\n" +
                       drive_prompt + "B\n" +
                       "\nThere is no disk in drive B: give its image with -fdb FILE (see --help).\n\n" +
                       drive_prompt + "Z\n\n");
}

TEST(Input, EndOfInputWhereAKeyIsAwaitedEndsTheRun) {
  ProcessResult r = run_drellic({}, "");
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(r.out.starts_with(banner + no_driver + drive_prompt)) << r.out;
  std::string rest = r.out.substr((banner + no_driver + drive_prompt).size());
  // One line says so, and nothing follows it.
  ASSERT_FALSE(rest.empty());
  // Leading newlines are skipped, and the next newline must be the last character: in "\nX\n" it
  // is at index 2 of 3. The check for an empty rest has to come first, since find() would give
  // npos and size() - 1 would wrap round to the same value.
  EXPECT_EQ(rest.find('\n', rest.find_first_not_of('\n')), rest.size() - 1) << rest;
}

}  // namespace
