// Whole runs of the real binary on real FAT images, driven through a pipe:
// encryption, decryption and change of passphrase, with every source of
// keys, checked sector by sector and with the FAT tools.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cipher/idea.h"
#include "cipher/sector.h"
#include "disk/boot_sector.h"
#include "derived_key.h"
#include "test_support.h"

namespace {

constexpr size_t sector_size = 512;

// Heads and sectors per track must fit the size, since the cylinder count is worked out from them.
struct FloppyShape {
  int kib;
  uint16_t heads, sectors;
};

// A FAT floppy with a few files on it, made by mkfs.fat and mcopy.
void make_filled_floppy(const TempDir& dir, const std::string& image, int kib) {
  // The serial goes into the boot sector, and the sector cipher takes it as an input, so a fixed
  // one keeps the images repeatable.
  make_floppy(image, kib, 0x1234ABCD);
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of a file on an encrypted floppy\r\n";
  write_file(dir.file("a.txt"), text);
  Bytes binary(5000);
  // As 7 is odd, the values modulo 256 run through all 256 byte values before they repeat.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 7 + 3);
  write_file(dir.file("b.bin"), binary);
  // A failed ASSERT returns from this helper only, and it needs a function that returns void.
  ASSERT_EQ(run_shell("mcopy -i '" + image + "' '" + dir.file("a.txt") + "' ::A.TXT && mcopy -i '" +
                      image + "' '" + dir.file("b.bin") + "' ::B.BIN"),
            0);
}

// A view into `image`, not a copy, so the image must outlive it. Indexes count from 0 at the boot
// sector: index 2 is bytes 1024 to 1535.
std::span<const uint8_t> sector_of(const Bytes& image, size_t index) {
  return std::span<const uint8_t>(image).subspan(index * sector_size, sector_size);
}

// Does not check bounds: both images must hold the whole sector.
bool same_sector(const Bytes& a, const Bytes& b, size_t index) {
  return std::equal(a.begin() + static_cast<long>(index * sector_size),
                    a.begin() + static_cast<long>((index + 1) * sector_size),
                    b.begin() + static_cast<long>(index * sector_size));
}

// Keys of a whole encryption with PGPPASS: drive A, any key, yes to
// encrypt, yes to PGPPASS, yes at the last chance.
const std::string encrypt_with_pgppass = "a yyy";
// Decryption with PGPPASS: drive A, any key, D, yes at the last chance.
const std::string decrypt_with_pgppass = "a dy";

class FloppyRoundTrip : public ::testing::TestWithParam<FloppyShape> {};

// Encrypts and decrypts one image with the same PGPPASS. After the first run it checks the printed
// track lines, each sector and the boot sector's marker; after the second, the bytes against the
// original and the files through the FAT tools.
TEST_P(FloppyRoundTrip, EncryptThenDecryptGivesTheFilesBack) {
  const FloppyShape& shape = GetParam();
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_filled_floppy(dir, image, shape.kib);
  Bytes original = read_file(image);
  const std::string pass = "a Fine passphrase 42";

  ProcessResult enc = run_drellic({"-fda", image}, encrypt_with_pgppass, {{"PGPPASS", pass}});
  ASSERT_EQ(enc.status, 0) << enc.out << enc.err;
  // Off a terminal, every track has its line, in order, up to "Done.".
  std::string track_lines;
  // A KiB is two sectors: 1440 * 2 / (2 * 18) = 80 cylinders, and 360 * 2 / (2 * 9) = 40.
  const int cylinders = shape.kib * 2 / (shape.heads * shape.sectors);
  for (int c = 0; c < cylinders; ++c)
    for (int h = 0; h < shape.heads; ++h)
      track_lines += "Cylinder " + std::to_string(c) + ", Head " + std::to_string(h) + " \n";
  // The text searched for is one unbroken piece from the end of the line before the tracks to
  // "Done.", so a missing, extra or misplaced track line fails.
  EXPECT_NE(enc.out.find(" bytes\n" + track_lines + "\n\nDone.\n"), std::string::npos) << enc.out;
  Bytes encrypted = read_file(image);
  ASSERT_EQ(encrypted.size(), original.size());
  size_t sectors = original.size() / sector_size;
  // Starts at 1 because the boot sector stays readable; it is checked on its own below.
  for (size_t i = 1; i < sectors; ++i)
    ASSERT_FALSE(same_sector(original, encrypted, i)) << "sector " << i << " left plain";
  CheckValue check = derive_new_key(pass, 'N').check;
  EXPECT_EQ(0, std::memcmp(&encrypted[502], "VRAX", 4));
  EXPECT_EQ(0, std::memcmp(&encrypted[506], check.data(), 4)) << hex(sector_of(encrypted, 0).subspan(502, 8));
  // Nothing of the boot sector but the marker and check value changes.
  Bytes boot(encrypted.begin(), encrypted.begin() + sector_size);
  Bytes original_boot(original.begin(), original.begin() + sector_size);
  // Bytes 502 to 505 hold the marker and 506 to 509 the check value. The end of the range is
  // exclusive, so the last two bytes of the sector, 510 and 511, are still compared.
  EXPECT_EQ(first_difference_outside(boot, original_boot, 502, 510), std::nullopt);

  ProcessResult dec = run_drellic({"-fda", image}, decrypt_with_pgppass, {{"PGPPASS", pass}});
  ASSERT_EQ(dec.status, 0) << dec.out << dec.err;
  Bytes decrypted = read_file(image);
  EXPECT_EQ(first_difference_outside(decrypted, original, 502, 510), std::nullopt);
  // Decryption does not bring back what mkfs.fat had in these eight bytes but leaves this text
  // there, which is why the comparison above skips them.
  EXPECT_EQ(0, std::memcmp(&decrypted[502], "MSDOS   ", 8));
  EXPECT_EQ(run_shell("fsck.fat -n '" + image + "' >/dev/null"), 0);
  EXPECT_EQ(run_shell("mtype -i '" + image + "' ::A.TXT | cmp - '" + dir.file("a.txt") + "'"), 0);
  EXPECT_EQ(run_shell("mcopy -n -i '" + image + "' ::B.BIN '" + dir.file("b.out") + "' && cmp '" +
                      dir.file("b.out") + "' '" + dir.file("b.bin") + "'"),
            0);
}

// The generated names, 1440K and 360K, hold only letters and digits, as googletest requires of
// parameter names.
INSTANTIATE_TEST_SUITE_P(Sizes, FloppyRoundTrip,
                         ::testing::Values(FloppyShape{1440, 2, 18}, FloppyShape{360, 2, 9}),
                         [](const auto& p) { return std::to_string(p.param.kib) + "K"; });

// Enciphers a plain floppy image in place as a version 1.0 program left it:
// every sector but the boot sector under the V1.0 key of `passphrase`, the
// marker at offset 3 and the check value at 7.
void encrypt_as_v10_layout(const std::string& image, const std::string& passphrase,
                           uint16_t heads, uint16_t sectors) {
  Bytes disk = read_file(image);
  // 'Y' derives the V1.0 key and check value, where the other tests use 'N' for the V1.1 ones.
  DerivedKey v10 = derive_new_key(passphrase, 'Y');
  VolumeSerial serial;
  // Offset 39 is the volume serial in the boot sector of a FAT floppy.
  std::memcpy(serial.data(), &disk[39], 4);
  for (size_t i = 1; i < disk.size() / sector_size; ++i) {
    // Turns the index into a disk address. With 2 heads and 18 sectors, index 1000 is cylinder
    // 1000 / 36 = 27, head 55 % 2 = 1 and sector 10 + 1 = 11, as sectors count from 1.
    auto cylinder = static_cast<uint16_t>(i / (heads * sectors));
    auto head = static_cast<uint16_t>(i / sectors % heads);
    auto sector = static_cast<uint16_t>(i % sectors + 1);
    encrypt_sector(std::span<uint8_t>(disk).subspan(i * sector_size, sector_size), cylinder, head,
                   sector, serial, v10.schedule);
  }
  // The marker and the check value together fill bytes 3 to 10, the eight-byte OEM name of a FAT
  // boot sector.
  std::memcpy(&disk[3], "VRAX", 4);
  std::memcpy(&disk[7], v10.check.data(), 4);
  write_file(image, disk);
}

// The keys of a typed new passphrase: entered and confirmed.
std::string typed_twice(const std::string& passphrase) {
  return passphrase + "\r" + passphrase + "\r";
}

// Gives each test its own folder with a fresh 1440 KiB image. `original` is the plain image that
// later comparisons go by, so a test that expects another result in some bytes must change it
// there first.
class WholeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.file("floppy.img");
    make_filled_floppy(dir, image, 1440);
    original = read_file(image);
  }

  // Encrypts the image with PGPPASS `pass` under compatibility mode `mode`.
  void encrypt(const std::string& pass, const std::string& mode = unset_variable) {
    ProcessResult r = run_drellic({"-fda", image}, encrypt_with_pgppass,
                                  {{"PGPPASS", pass}, {"QV10CMP", mode}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // Decrypts with one typed passphrase and checks that the files are back.
  void expect_decrypts_with(const std::string& pass) {
    // PGPPASS is unset in this run, so the passphrase is typed, once, and the last y answers the
    // last chance.
    ProcessResult r = run_drellic({"-fda", image}, "a d" + pass + "\ry");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_plain_again();
  }

  void expect_plain_again() {
    Bytes now = read_file(image);
    // Bytes 502 to 509 are left out because decryption writes its own text there.
    EXPECT_EQ(first_difference_outside(now, original, 502, 510), std::nullopt);
    EXPECT_EQ(run_shell("fsck.fat -n '" + image + "' >/dev/null"), 0);
  }

  TempDir dir;
  std::string image;
  Bytes original;
};

TEST_F(WholeRun, TypedPassphraseEncryptsAndOnlyTheNewOneOpensAfterAChange) {
  // Without PGPPASS there is no question about using it, so one y fewer comes before the
  // passphrase than in encrypt_with_pgppass.
  ProcessResult enc = run_drellic({"-fda", image}, "a y" + typed_twice("First Passphrase") + "y");
  ASSERT_EQ(enc.status, 0) << enc.out;
  EXPECT_NE(enc.out.find("Encrypting (V 1.1) disk A:  80 cyls, 18 sectors, 2 heads, sector size 512 bytes\n"),
            std::string::npos) << enc.out;

  ProcessResult change = run_drellic(
      {"-fda", image}, "a c" "First Passphrase\r" + typed_twice("Second Passphrase") + "y");
  ASSERT_EQ(change.status, 0) << change.out;
  EXPECT_NE(change.out.find("\nEnter old passphrase: "), std::string::npos);
  EXPECT_NE(change.out.find("Changing Old (V 1.1)  Passphrase to New (V 1.1)  Passphrase\n"),
            std::string::npos) << change.out;
  CheckValue check = derive_new_key("Second Passphrase", 'N').check;
  EXPECT_EQ(0, std::memcmp(&read_file(image)[506], check.data(), 4));

  Bytes before = read_file(image);
  // Three wrong entries end the run with status 1. The old passphrase must no longer open the
  // disk, and trying it must not write to the image.
  ProcessResult wrong = run_drellic({"-fda", image}, "a d" "First Passphrase\r" "First Passphrase\r" "First Passphrase\r");
  EXPECT_EQ(wrong.status, 1);
  // One star is shown for each character typed: "First Passphrase" has 16.
  EXPECT_NE(wrong.out.find("\nEnter passphrase: ****************\nWrong passphrase.\n"), std::string::npos)
      << wrong.out;
  EXPECT_EQ(read_file(image), before);
  expect_decrypts_with("Second Passphrase");
}

// The keys are those of a full encryption but for the last answer. Saying no this late gives
// status 1, unlike the early exits in Cancels, which give 0.
TEST_F(WholeRun, NoAtTheLastChanceLeavesTheImageUntouched) {
  ProcessResult r = run_drellic({"-fda", image}, "a yyn", {{"PGPPASS", "some passphrase"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("\nLast chance to abort. Continue? No\n\n")) << r.out;
  EXPECT_EQ(read_file(image), original);
}

// The pass holds its large records in static or locked memory, never on
// the stack: a stack of 1 MiB is plenty (megabytes on it would also be
// plaintext-sized memory that nothing locks).
TEST_F(WholeRun, APassNeedsLittleStack) {
  // run_shell gives its command an empty standard input, so the keys come from a file that the
  // command line redirects.
  write_file(dir.file("keys"), encrypt_with_pgppass);
  ASSERT_EQ(run_shell("ulimit -s 1024 && PGPPASS='small stack' '" + drellic_binary() + "' -fda '" +
                      image + "' --state '" + dir.file("state") + "' <'" + dir.file("keys") +
                      "' >/dev/null 2>&1"),
            0);
  EXPECT_NE(read_file(image), original);
}

TEST_F(WholeRun, ChangeToTheSameKeyIsRefused) {
  encrypt("same passphrase");
  Bytes before = read_file(image);
  // PGPPASS opens the disk as the old passphrase, and the y then offers it as the new one too,
  // which makes both keys the same.
  ProcessResult r = run_drellic({"-fda", image}, "a cy", {{"PGPPASS", "same passphrase"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("ERROR: Attempt to (C)hange Passphrase with same Key\n")) << r.out;
  EXPECT_EQ(read_file(image), before);
}

// Mode Y stores the V1.0 check value at the current place, offset 506. The second run has QV10CMP
// unset and must still recognise the key as V1.0.
TEST_F(WholeRun, KeyMadeUnderYOpensAsVersionOneUnderN) {
  encrypt("compatible passphrase", "Y");
  CheckValue v10 = derive_new_key("compatible passphrase", 'Y').check;
  EXPECT_EQ(0, std::memcmp(&read_file(image)[506], v10.data(), 4));
  ProcessResult r = run_drellic({"-fda", image}, decrypt_with_pgppass,
                                {{"PGPPASS", "compatible passphrase"}});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nPGPPASS entered as (V 1.0) passphrase will decrypt this disk.\n"),
            std::string::npos) << r.out;
  expect_plain_again();
}

// The passphrase is the right one, but under mode X it is refused at each of the three entries,
// and the disk stays as it was.
TEST_F(WholeRun, ExclusiveModeCannotOpenAVersionOneOneDisk) {
  encrypt("modern passphrase");
  Bytes before = read_file(image);
  ProcessResult r = run_drellic({"-fda", image}, "a d" "modern passphrase\r" "modern passphrase\r" "modern passphrase\r",
                                {{"QV10CMP", "X"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("Wrong passphrase.\n")) << r.out;
  EXPECT_EQ(read_file(image), before);
}

TEST_F(WholeRun, VersionOneLayoutMovesToTheCurrentPlaceOnAChange) {
  encrypt_as_v10_layout(image, "old style", 2, 18);
  ProcessResult r = run_drellic({"-fda", image}, "a cy", {{"PGPPASS", "old style"}});
  // PGPPASS opens the disk and is refused as the new key (same key), so
  // type a new one instead: answer no to PGPPASS as the new passphrase.
  r = run_drellic({"-fda", image}, "a cn" + typed_twice("New Style Passphrase") + "y",
                  {{"PGPPASS", "old style"}});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nPGPPASS entered as old (V 1.0) passphrase will decrypt this disk.\n"),
            std::string::npos) << r.out;
  Bytes now = read_file(image);
  // The change puts this text where the old marker and check value were, and the new ones go to
  // 502 and 506.
  EXPECT_EQ(0, std::memcmp(&now[3], "MSDOS   ", 8));
  EXPECT_EQ(0, std::memcmp(&now[502], "VRAX", 4));
  CheckValue check = derive_new_key("New Style Passphrase", 'N').check;
  EXPECT_EQ(0, std::memcmp(&now[506], check.data(), 4));
  // The OEM name that mkfs.fat wrote was lost to the old layout, so the expected image takes the
  // text the change left, or the comparison after decryption would fail.
  std::memcpy(&original[3], "MSDOS   ", 8);
  expect_decrypts_with("New Style Passphrase");
}

TEST_F(WholeRun, ReleaseOneThreeCheckBytesAreOfferedForUpdate) {
  encrypt("thirteen");
  // Put the check value in the form release 1.3 stored.
  CheckValue check_v13 = derive_new_key("thirteen", 'N').check_v13;
  Bytes disk = read_file(image);
  // Only the four check bytes are replaced. The sectors stay under the same key, so the passphrase
  // still decrypts them.
  std::memcpy(&disk[506], check_v13.data(), 4);
  write_file(image, disk);

  const std::string offer = "Check bytes in Disk A: Boot Sector need updating from 1.3 to 1.1/1.3A. Proceed? ";
  // Each entry is the passphrase and a no to the update. A refusal counts as a wrong passphrase,
  // so the third one ends the run.
  ProcessResult refused = run_drellic({"-fda", image}, "a d" "thirteen\rn" "thirteen\rn" "thirteen\rn");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("********\n" + offer + "No\n\nWrong passphrase.\n"), std::string::npos)
      << refused.out;
  EXPECT_EQ(read_file(image), disk);

  // The first y accepts the update of the check bytes, the second answers the last chance.
  ProcessResult accepted = run_drellic({"-fda", image}, "a d" "thirteen\ryy");
  ASSERT_EQ(accepted.status, 0) << accepted.out;
  EXPECT_NE(accepted.out.find(offer + "Yes\n\n"), std::string::npos);
  expect_plain_again();
}

TEST_F(WholeRun, WriteProtectedFloppyEndsThePass) {
  ProcessResult r = run_drellic({"-drive", "if=floppy,index=0,file=" + image + ",readonly=on"},
                                encrypt_with_pgppass, {{"PGPPASS", "locked out"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nERROR: Disk A is Write-Protected!\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(image), original);
}

TEST_F(WholeRun, SectorThatCannotBeReadIsNotWrittenBack) {
  // The track at cylinder 5, head 1 fails whole, and its sector 3 alone too.
  ProcessResult r = run_drellic({"-fda", image, "--fault", "read,drive=0,cyl=5,head=1,count=18",
                                 "--fault", "read,drive=0,cyl=5,head=1,sector=3,count=1"},
                                encrypt_with_pgppass, {{"PGPPASS", "bad sector"}});
  ASSERT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Bad sector (10): drive 00, head 1, cyl 5, sector 3\n"), std::string::npos);
  EXPECT_NE(r.out.find("The encryption is finished but for 1 sector, which was left as it was.\n"),
            std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Done."), std::string::npos);
  Bytes now = read_file(image);
  // Cylinder 5, head 1 is track 11, so it starts at sector index 11 * 18 = 198. Sector 3 is s ==
  // 2, index 200.
  const size_t track = (5 * 2 + 1) * 18;
  for (size_t s = 0; s < 18; ++s) {
    if (s == 2)
      EXPECT_TRUE(same_sector(now, original, track + s)) << "the unread sector was overwritten";
    else
      EXPECT_FALSE(same_sector(now, original, track + s)) << "sector " << s + 1 << " left plain";
  }
}

// `encrypted` tells whether the image is encrypted before the keys are sent, as the questions
// asked depend on the state of the disk.
struct CancelCase {
  const char* name;
  std::string keys;
  bool encrypted;
};

// WithParamInterface adds the parameter to the WholeRun fixture, whose SetUp still makes a fresh
// image for each case.
class Cancels : public WholeRun, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Cancels, EndWithStatusZeroAndTouchNothing) {
  if (GetParam().encrypted) encrypt("cancel me");
  // Read after the optional encryption, so the comparison covers only what the cancelled run did.
  Bytes before = read_file(image);
  ProcessResult r = run_drellic({"-fda", image}, GetParam().keys);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(image), before);
}

INSTANTIATE_TEST_SUITE_P(Keys, Cancels,
                         ::testing::Values(CancelCase{"DriveZ", "z", false},
                                           CancelCase{"NoToEncrypt", "a n", false},
                                           CancelCase{"ExitAtChoice", "a xe", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
