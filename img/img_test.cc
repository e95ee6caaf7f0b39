// drellic-img run as a program on images that the dialogue encrypted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "encrypted_images.h"

namespace {

// Runs the command-line tool as a separate process on small disk images and checks its exit
// status, both output streams and the bytes it leaves. A test starts with a Fixture, which
// supplies paths and key files; most then have make_plain build an image, encrypt it in place with
// the dialogue's helper and hand it to img. Expected bytes come from running the dialogue's own
// pass over a copy, so an image that must stay as it was is copied first. JSON answers go through
// a real parser in json_value, and the tests of interrupted runs watch the live process through
// /proc.
constexpr size_t sector = 512;

// The arguments follow the program's path unchanged. `input` becomes standard input, which is how
// `--key-file -` gets its passphrase in the check test.
ProcessResult img(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {DRELLIC_IMG};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input);
}

// The value of `expression` (Python, over the parsed document `d`) for the
// JSON `text`, or "invalid JSON".
std::string json_value(const std::string& text, const std::string& expression) {
  // The expression is pasted into the Python source and its value printed with repr, so expected
  // strings are Python literals: a lone `len(d)` gives 5, a text comes quoted, and a comma list
  // becomes a tuple such as (80, 2, 18, 'A1B2-C3D4').
  ProcessResult r = run_process(
      {"/usr/bin/python3", "-c",
       "import json, sys\ntry:\n    d = json.loads(sys.stdin.read())\nexcept Exception:\n"
       "    print('invalid JSON'); sys.exit()\nprint(repr((" + expression + ")))"},
      text);
  // Cuts the newline that print adds. When the expression raises, as for a missing field, standard
  // output is empty and the traceback is returned instead, so the failed comparison shows it.
  return r.out.empty() ? r.err : r.out.substr(0, r.out.size() - 1);
}

// `dir` must stay the first member, because `key` and `other` are initialised from it in
// declaration order. One key file ends in LF and the other in CRLF, so tests that use both also
// cover both line endings.
struct Fixture {
  TempDir dir;
  std::string key = dir.file("key.txt");
  std::string other = dir.file("other.txt");
  Fixture() {
    write_file(key, std::string("the right one\n"));
    write_file(other, std::string("Another Passphrase\r\n"));
  }
  // Builds a path inside the temporary folder; it creates nothing.
  std::string file(const std::string& name) const { return dir.file(name); }
};

// Makes `name` (a floppy of `kib`, or the hard disk) with a file on the
// disk of `letter`; returns where that disk starts and how long it is.
std::pair<size_t, size_t> make_plain(const Fixture& f, const std::string& name, char letter,
                                     int kib = 1440) {
  // `kib` matters for letter A alone; the hard disk has a fixed layout. The pair returned is in
  // bytes, not sectors.
  const std::string image = f.file(name);
  write_file(f.file("hello.txt"), std::string("hello\n"));
  if (letter == 'A') {
    make_standard_floppy(image, kib, 0xA1B2C3D4);
    run_shell("mcopy -i '" + image + "' '" + f.file("hello.txt") + "' ::");
    // A floppy has no partition table, so its disk starts at byte 0 and is as long as the image.
    return {0, read_file(image).size()};
  }
  HardDiskLayout layout = make_hard_disk(image, view_test_disk, 0x0DDBA11);
  const PartitionPlace& p = view_test_partition(layout, letter);
  // mtools takes a byte offset after @@, so the partition's first sector is multiplied by 512:
  // sector 63 would give 32256. The widening to size_t comes before the multiplication, so an
  // offset past 4 GiB does not wrap.
  run_shell("mcopy -i '" + image + "@@" + std::to_string(size_t{p.lba} * sector) + "' '" +
            f.file("hello.txt") + "' ::");
  return {size_t{p.lba} * sector, size_t{p.sectors} * sector};
}

// One call of info takes five images, one for each state it must tell apart, and the results are
// read back by position: d[0] is the first image named and d[4] the hard disk.
TEST(DrellicImg, InfoOnPlainEncryptedV10LayoutAndUnfinishedDisks) {
  Fixture f;
  make_plain(f, "plain.img", 'A');
  write_file(f.file("enc.img"), read_file(f.file("plain.img")));
  drellic_encrypt(f.file("enc.img"), 'A', "the right one");
  const Bytes plain = read_file(f.file("plain.img"));
  write_file(f.file("v10.img"), read_file(f.file("plain.img")));
  drellic_encrypt(f.file("v10.img"), 'A', "the right one", 'Y');
  // The image was encrypted with the V1.0 scheme Y, but its marker still stands at 502. The helper
  // moves it to offset 3 and is given the eight bytes that the plain boot sector had at 502 to
  // 509.
  move_marker_to_v10_layout(f.file("v10.img"), 0, Bytes(plain.begin() + 502, plain.begin() + 510));
  Bytes unfinished = read_file(f.file("enc.img"));
  // Offset 502 is where info reports the marker of enc.img. Changing just these four bytes makes
  // the tool call the disk unfinished, while every other byte stays that of a fully encrypted one.
  std::memcpy(unfinished.data() + 502, "VRAP", 4);
  write_file(f.file("unfinished.img"), unfinished);
  auto [from, length] = make_plain(f, "hd.img", 'D');
  drellic_encrypt(f.file("hd.img"), 'D', "the right one");
  const Bytes hd_before = read_file(f.file("hd.img"));

  // No letter is given, so the hard disk must be reported with its three partitions C, D and E,
  // although D alone is encrypted.
  ProcessResult r = img({"info", "--json", "--key-file", f.key, f.file("plain.img"),
                         f.file("enc.img"), f.file("v10.img"), f.file("unfinished.img"),
                         f.file("hd.img")});
  ASSERT_EQ(r.status, 0) << r.err;
  struct Expect {
    const char* expression;
    std::string value;
  };
  // The plain disk must have no 'key' field at all, even though a key file was given. The last
  // entry ties the reported sector numbers to the byte range that make_plain returned, hence the
  // factor 512.
  const Expect expected[] = {
      {"len(d)", "5"},
      {"d[0]['disks'][0]['state'], d[0]['disks'][0]['marker_offset'], 'key' in d[0]['disks'][0]",
       "('plain', None, False)"},
      {"d[0]['disks'][0]['cylinders'], d[0]['disks'][0]['heads'], "
       "d[0]['disks'][0]['sectors_per_track'], d[0]['disks'][0]['volume_serial']",
       "(80, 2, 18, 'A1B2-C3D4')"},
      {"d[1]['disks'][0]['state'], d[1]['disks'][0]['marker_offset'], d[1]['disks'][0]['key']",
       "('encrypted', 502, {'opens': True, 'line': 1, 'scheme': 'V1.1'})"},
      {"d[2]['disks'][0]['marker_offset'], d[2]['disks'][0]['key']['scheme']", "(3, 'V1.0')"},
      {"d[3]['disks'][0]['state'], d[3]['disks'][0]['unfinished']", "('unfinished', True)"},
      {"[(x['letter'], x['state']) for x in d[4]['disks']]",
       "[('C', 'plain'), ('D', 'encrypted'), ('E', 'plain')]"},
      {"d[4]['disks'][1]['first_sector'] * 512, d[4]['disks'][1]['sectors'] * 512",
       "(" + std::to_string(from) + ", " + std::to_string(length) + ")"},
  };
  // EXPECT rather than ASSERT, so one wrong field does not hide the others; the expression is
  // printed to tell which one failed.
  for (const Expect& e : expected) EXPECT_EQ(json_value(r.out, e.expression), e.value) << e.expression;
  EXPECT_EQ(read_file(f.file("hd.img")), hd_before);

  // No key file this time: the marker, geometry and file system are told without one, and the line
  // says nothing about a key. 80 cylinders of 2 heads and 18 sectors make the 2880 sectors it
  // names.
  ProcessResult text = img({"info", f.file("v10.img")});
  EXPECT_EQ(text.out, f.file("v10.img") +
                          " A: encrypted, marker at 3 (V1.0 layout), 80 cylinders, 2 heads, 18 "
                          "sectors per track, 512-byte sectors, sectors 0 to 2879 (2880 "
                          "converted), volume serial A1B2-C3D4, file system vfat (FAT12), read "
                          "in a decrypted copy with mtools -i COPY\n");
  // A partition's file system, and where a decrypted copy holds it.
  ProcessResult hd = img({"info", "--json", "--letter", "D", f.file("hd.img")});
  // The offset is in bytes from the start of the whole image, the same number that make_plain used
  // after @@.
  EXPECT_EQ(json_value(hd.out, "d[0]['disks'][0]['file_system']['type'], d[0]['disks'][0]['mtools_offset']"),
            "('vfat', " + std::to_string(from) + ")");
}

// Each way of supplying a key is checked by exit status and by the exact line: 0 when a key opens
// the disk, 3 for a wrong key and 4 for a disk that is not encrypted.
TEST(DrellicImg, CheckTellsTheKeyAndAKeyListNamesTheLine) {
  Fixture f;
  make_plain(f, "a.img", 'A');
  write_file(f.file("plain.img"), read_file(f.file("a.img")));
  drellic_encrypt(f.file("a.img"), 'A', "the right one");
  write_file(f.file("list.txt"), std::string("first\nsecond\nthe right one\nfourth\n"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string a = f.file("a.img");
  // With `--v10 X` the right passphrase must fail on this V1.1 disk: asking for a V1.0 scheme does
  // not fall back to V1.1. The key list reports the number of the matching line, here 3, not its
  // text.
  const Case cases[] = {
      {{"--key-file", f.key, a}, 0, a + " A: the key opens it (V1.1)\n"},
      {{"--key-file", f.other, a}, 3, a + " A: wrong key\n"},
      {{"--key-file", f.key, "--v10", "X", a}, 3, a + " A: wrong key\n"},
      {{"--key-list", f.file("list.txt"), a}, 0,
       a + " A: line 3 of " + f.file("list.txt") + " opens it (V1.1)\n"},
      {{"--key-file", f.key, f.file("plain.img")}, 4,
       f.file("plain.img") + " A: this disk is not encrypted\n"},
      {{"--key-file", "-", a}, 0, a + " A: the key opens it (V1.1)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Every case gets the passphrase on standard input, but only the one with `--key-file -` asks
    // for it; the wrong-key cases show that it is not picked up otherwise.
    ProcessResult r = img(args, "the right one\n");
    EXPECT_EQ(r.status, c.status) << c.out << r.err;
    EXPECT_EQ(r.out, c.out);
    // The passphrase must not show in the output, whether it came from a file, a list or standard
    // input.
    EXPECT_EQ(r.out.find("the right one"), std::string::npos);
  }
}

// One disk to convert. `kib` is the floppy's size and is ignored for a partition, which passes 0.
struct ConvertCase {
  const char* name;
  char letter;
  int kib;
};

class Convert : public testing::TestWithParam<ConvertCase> {};

// Every direction; OUT against the dialogue's pass on a copy, IN unchanged.
TEST_P(Convert, EveryDirectionGivesWhatThePassGives) {
  // Three reference images are made first, each by the dialogue's pass over a copy of enc.img or
  // of the plain image. The encryption step later starts from dec.img and must arrive back at
  // enc.img, so the first two steps form a round trip.
  const ConvertCase& c = GetParam();
  Fixture f;
  auto [from, length] = make_plain(f, "plain.img", c.letter, c.kib);
  const std::string letter(1, c.letter);
  const std::string plain = f.file("plain.img");
  write_file(f.file("enc.img"), read_file(plain));
  drellic_encrypt(f.file("enc.img"), c.letter, "the right one");
  write_file(f.file("dec.img"), read_file(f.file("enc.img")));
  drellic_decrypt(f.file("dec.img"), c.letter, "the right one");
  write_file(f.file("rekeyed.img"), read_file(f.file("enc.img")));
  drellic_change(f.file("rekeyed.img"), c.letter, "the right one", "Another Passphrase");
  const Bytes enc_before = read_file(f.file("enc.img")), plain_before = read_file(plain);

  struct Step {
    const char* direction;
    std::string in;
    std::vector<std::string> keys;
    std::string want;
  };
  // The steps share out.img, so the second and third also show that an existing output file is
  // replaced completely.
  const Step steps[] = {
      {"--decrypt", f.file("enc.img"), {"--key-file", f.key}, f.file("dec.img")},
      {"--encrypt", f.file("dec.img"), {"--key-file", f.key}, f.file("enc.img")},
      {"--change", f.file("enc.img"), {"--key-file", f.key, "--new-key-file", f.other},
       f.file("rekeyed.img")},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.direction);
    // Read again for each step, because the input differs: enc.img for two of them, dec.img for
    // the encryption.
    const Bytes in_before = read_file(s.in);
    std::vector<std::string> args = {"convert", s.direction, "--letter", letter};
    args.insert(args.end(), s.keys.begin(), s.keys.end());
    args.insert(args.end(), {s.in, f.file("out.img")});
    ProcessResult r = img(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(first_difference_outside(read_file(f.file("out.img")), read_file(s.want), 0, 0),
              std::nullopt);
    EXPECT_EQ(read_file(s.in), in_before);
  }
  // The decryption reads as a FAT volume.
  ASSERT_EQ(img({"convert", "--decrypt", "--letter", letter, "--key-file", f.key, f.file("enc.img"),
                 f.file("out.img")})
                .status,
            0);
  // The change was the loop's last step, so the decryption was run once more to leave a plain disk
  // in out.img. Cutting out the partition's range puts the volume at offset 0, where mtype and
  // fsck.fat look for it.
  write_file(f.file("volume.img"), read_range(f.file("out.img"), from, length));
  EXPECT_EQ(run_process({"mtype", "-i", f.file("volume.img"), "::hello.txt"}).out, "hello\n");
  // -n makes fsck.fat check without repairing; a non-zero status means the decrypted file system
  // is inconsistent.
  EXPECT_EQ(run_shell("fsck.fat -n '" + f.file("volume.img") + "' >/dev/null"), 0);
  EXPECT_EQ(read_file(f.file("enc.img")), enc_before);
  EXPECT_EQ(read_file(plain), plain_before);

  // Refusals: each status, and no OUT.
  std::filesystem::remove(f.file("out.img"));
  // Encrypting an encrypted disk and decrypting a plain one both end with 4.
  EXPECT_EQ(img({"convert", "--encrypt", "--letter", letter, "--key-file", f.key,
                 f.file("enc.img"), f.file("out.img")})
                .status,
            4);
  EXPECT_EQ(img({"convert", "--decrypt", "--letter", letter, "--key-file", f.key, plain,
                 f.file("out.img")})
                .status,
            4);
  EXPECT_EQ(img({"convert", "--decrypt", "--letter", letter, "--key-file", f.other,
                 f.file("enc.img"), f.file("out.img")})
                .status,
            3);
  // The new key file is the old one: a change to the same passphrase is an error, with status 1,
  // not a conversion that changes nothing.
  EXPECT_EQ(img({"convert", "--change", "--letter", letter, "--key-file", f.key, "--new-key-file",
                 f.key, f.file("enc.img"), f.file("out.img")})
                .status,
            1);
  // One check covers the four refusals above, since out.img was removed before the first and any
  // of them could have created it.
  EXPECT_FALSE(std::filesystem::exists(f.file("out.img")));
  // OUT never replaces IN, under any of its names.
  std::filesystem::create_hard_link(f.file("enc.img"), f.file("link.img"));
  // A hard link is a second name for the same file, so comparing the two paths as text would not
  // reveal it. Writing there would replace the source's own data.
  EXPECT_EQ(img({"convert", "--decrypt", "--letter", letter, "--key-file", f.key,
                 f.file("enc.img"), f.file("link.img")})
                .status,
            2);
  EXPECT_EQ(read_file(f.file("enc.img")), enc_before);
}

// The floppy sizes differ from the 1440 KiB default of the other tests, and E is a logical drive
// inside an extended partition. The generator puts `name` in the test's name, so it must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Disks, Convert,
                         testing::Values(ConvertCase{"floppy_720", 'A', 720},
                                         ConvertCase{"floppy_2880", 'A', 2880},
                                         ConvertCase{"logical_drive", 'E', 0}),
                         [](const testing::TestParamInfo<ConvertCase>& p) {
                           return std::string(p.param.name);
                         });

// A partition entry whose LBA size disagrees with its CHS end: as the
// dialogue, never encrypted, and an encrypted disk converted with a warning.
TEST(DrellicImg, ADoubtfulPartitionEntryRefusesEncryptionAndWarnsOtherwise) {
  Fixture f;
  make_plain(f, "hd.img", 'C');
  const std::string image = f.file("hd.img");
  write_file(f.file("enc.img"), read_file(image));
  drellic_encrypt(f.file("enc.img"), 'C', "the right one");
  // Both images are altered after the encryption: a disk with this entry is refused for
  // encryption, so enc.img had to be encrypted while the entry was still sound.
  for (const std::string& path : {image, f.file("enc.img")}) {
    Bytes bytes = read_file(path);
    // The partition table starts at byte 446 and an entry's sector count at its byte 12, low byte
    // first. Flipping the lowest bit changes the count by one sector while the cylinder, head and
    // sector fields stay, so the two descriptions no longer agree.
    bytes[446 + 12] ^= 0x01;  // entry 0: its sector count
    write_file(path, bytes);
  }
  ProcessResult refused = img({"convert", "--encrypt", "--letter", "C", "--key-file", f.key, image,
                               f.file("out.img")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(" C: this disk cannot be processed: "), std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(f.file("out.img")));

  // The same altered entry is no obstacle here: the boot sector of the encrypted disk gives the
  // range. The status stays 0, so a script sees a success and the doubt shows on standard error
  // alone.
  ProcessResult warned = img({"convert", "--decrypt", "--letter", "C", "--key-file", f.key,
                              f.file("enc.img"), f.file("out.img")});
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_NE(warned.err.find(" C: Warning: entry 0 of the partition table at cylinder 0, head 0 "),
            std::string::npos)
      << warned.err;
  EXPECT_NE(warned.err.find("; the disk is encrypted, so it is processed over the range its boot "
                            "sector gives.\n"),
            std::string::npos)
      << warned.err;
  // The reference starts from the altered image too; otherwise the flipped byte alone would make
  // the comparison fail.
  write_file(f.file("dec.img"), read_file(f.file("enc.img")));
  drellic_decrypt(f.file("dec.img"), 'C', "the right one");
  EXPECT_EQ(read_file(f.file("out.img")), read_file(f.file("dec.img")));
}

// An encrypted floppy whose boot sector's total runs one sector past the
// image: converted as the dialogue converts it, up to the last track there
// is, with the dialogue's warning; info says the same.
TEST(DrellicImg, AnEncryptedFloppyPastTheImageIsDecryptedAsTheDialogueDecryptsIt) {
  Fixture f;
  make_plain(f, "enc.img", 'A');
  drellic_encrypt(f.file("enc.img"), 'A', "the right one");
  Bytes encrypted = read_file(f.file("enc.img"));
  // The boot sector keeps the total in bytes 19 and 20, low byte first. 2880 is 0x0B40, so writing
  // 0x41 makes it 0x0B41, or 2881. At 36 sectors a cylinder, the extra sector, number 2880, falls
  // on cylinder 80, one past the last.
  encrypted[19] = 0x41;  // a total of 2881
  write_file(f.file("enc.img"), encrypted);
  const std::string name = "drellic-img: " + f.file("enc.img") + " A: ";
  // On standard error each of the two lines carries the program's name, the image and the letter.
  // The JSON field checked below holds the same texts without that prefix, joined by a newline.
  const std::string warning =
      name + "Warning: the disk would end at cylinder 80, beyond the drive's last cylinder 79; "
             "the disk is encrypted, so it is processed over the range its boot sector gives.\n" +
      name + "The pass ends at cylinder 79, the last that the drive has.\n";

  ProcessResult r = img({"convert", "--decrypt", "--key-file", f.key, f.file("enc.img"),
                         f.file("out.img")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole stream is compared, so any further message would fail the test.
  EXPECT_EQ(r.err, warning);
  write_file(f.file("dec.img"), encrypted);
  drellic_decrypt(f.file("dec.img"), 'A', "the right one");
  EXPECT_EQ(read_file(f.file("out.img")), read_file(f.file("dec.img")));
  EXPECT_EQ(read_file(f.file("enc.img")), encrypted);

  ProcessResult info = img({"info", "--json", f.file("enc.img")});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.err, warning);
  // repr chooses double quotes because the text holds an apostrophe, and shows the newline as a
  // backslash and an n, which is why both are escaped here.
  EXPECT_EQ(json_value(info.out, "d[0]['disks'][0]['warning']"),
            "\"Warning: the disk would end at cylinder 80, beyond the drive's last cylinder 79; the "
            "disk is encrypted, so it is processed over the range its boot sector gives.\\nThe "
            "pass ends at cylinder 79, the last that the drive has.\"");
  // The count is limited to what the drive holds, 80 cylinders of 36 sectors, not the 2881 of the
  // boot sector.
  EXPECT_EQ(json_value(info.out, "d[0]['disks'][0]['sectors'], d[0]['disks'][0]['range_sectors']"),
            "(2880, 2880)");
}

// The good image comes last, so its output proves that the two failures before it did not end the
// run. The plain disk counts as 4 and the missing file as 5, and the highest becomes the exit
// status.
TEST(DrellicImg, ABatchGoesOnPastBadImagesAndEndsWithTheHighestStatus) {
  Fixture f;
  make_plain(f, "good.img", 'A');
  write_file(f.file("plain.img"), read_file(f.file("good.img")));
  drellic_encrypt(f.file("good.img"), 'A', "the right one");
  write_file(f.file("list.txt"), std::string("nope\nthe right one\n"));
  std::filesystem::create_directory(f.file("out"));
  ProcessResult r = img({"convert", "--decrypt", "--key-list", f.file("list.txt"), "--output-dir",
                         f.file("out"), f.file("plain.img"), f.file("missing.img"),
                         f.file("good.img")});
  EXPECT_EQ(r.status, 5);
  // The matching passphrase is the second line of the list. Successes go to standard output and
  // failures to standard error, each naming its image.
  EXPECT_EQ(r.out, f.file("good.img") + " A: decrypted into " + f.file("out") +
                       "/good.img (opened by line 2 of " + f.file("list.txt") + ")\n");
  EXPECT_EQ(r.err, "drellic-img: " + f.file("plain.img") + " A: this disk is not encrypted\n" +
                       "drellic-img: " + f.file("missing.img") + ": No such file or directory\n");
  EXPECT_TRUE(std::filesystem::exists(f.file("out/good.img")));
  EXPECT_FALSE(std::filesystem::exists(f.file("out/plain.img")));
  // Counting the folder's entries also catches a leftover temporary file under some other name,
  // which the two checks above would miss.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.file("out")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(DrellicImg, UsageErrorsAndHelp) {
  Fixture f;
  // In turn: no command, an unknown command, check without a key, convert without an output,
  // change without a new key, an option that does not exist, and a scheme letter that is not
  // accepted. The images named are not created here, so status 2 has to come from the arguments
  // alone.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"frobnicate", "a.img"},
                                             {"check", "a.img"},
                                             {"convert", "--decrypt", "--key-file", f.key, "a.img"},
                                             {"convert", "--change", "--key-file", f.key, "a", "b"},
                                             {"info", "--passphrase", "x", "a.img"},
                                             {"info", "--v10", "Q", "a.img"}}) {
    ProcessResult r = img(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("(see drellic-img --help)"), std::string::npos) << r.err;
  }
  ProcessResult help = img({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status: 0 done, 1 error, 2 usage, 3 wrong key, 4 not encrypted"),
            std::string::npos);
}

// Every file under `folder`, hidden ones too.
std::vector<std::string> files_under(const std::string& folder) {
  // Subfolders are listed as well, and the order is unspecified; the callers expect at most one
  // name, so no sorting is needed.
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    found.push_back(entry.path().string());
  return found;
}

// The output that `pid` writes, as /proc shows its descriptor (an unnamed
// file reads "FOLDER/#INODE (deleted)"), once it holds at least `bytes`;
// empty if the process ends first.
std::string output_descriptor(int pid, const std::string& folder, off_t bytes) {
  // The descriptors are polled without sleeping, merely yielding, so that the caller's signal
  // falls soon after the condition is met. With `bytes` 0 the output counts as soon as it is open.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (;;) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
      std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      struct stat st {};
      // The slash after the folder keeps a folder whose name merely begins the same from matching.
      // stat follows the /proc link to the open file itself, so it works although the file has no
      // name.
      if (target.rfind(folder + "/", 0) == 0 && stat(entry.path().c_str(), &st) == 0 &&
          st.st_size >= bytes)
        return target;
    }
    if (error) return "";
    std::this_thread::yield();
  }
}

// A partition of about 500 MB, encrypted: a convert of it takes long
// enough to be stopped in the middle.
std::string make_large_disk(const Fixture& f) {
  const std::string image = f.file("big.img");
  // A partition of about 200 MB: the signal comes right after the first
  // progress line, long before the end.
  const int cylinders = 24;
  // The partition starts at sector 63, one track in, and fills the rest of the 24 cylinders: 24 *
  // 255 * 63 - 63 is 385497 sectors, about 197 MB.
  const int sectors = cylinders * 255 * 63 - 63;
  // The image is one cylinder longer than the partition needs. sfdisk counts in sectors, but
  // mkfs.fat takes its size in blocks of 1024 bytes, hence the half. The commands are chained with
  // &&, so a failure of any gives a non-zero status.
  EXPECT_EQ(run_shell("truncate -s " + std::to_string(size_t(cylinders + 1) * 255 * 63 * 512) +
                      " '" + image + "' && echo 'start=63, size=" + std::to_string(sectors) +
                      ", type=6' | sfdisk -q '" + image + "' && mkfs.fat --offset=63 -h 63 -g 255/63 '" +
                      image + "' " + std::to_string(sectors / 2) + " >/dev/null 2>&1"),
            0);
  drellic_encrypt(image, 'C', "the right one");
  return image;
}

// A convert stopped (SIGTERM) or killed at any point leaves nothing
// readable behind: its output has no name until it is complete.
TEST(DrellicImg, ConvertStoppedOrKilledLeavesNothingBehind) {
  Fixture f;
  const std::string image = make_large_disk(f);
  struct Case {
    const char* name;
    int signal;
    bool after_data;  // once the unnamed output holds data, else at the first progress line
    std::vector<std::string> out_args;
  };
  const Case cases[] = {
      {"sigterm_at_start", SIGTERM, false, {}},
      {"kill_at_start", SIGKILL, false, {}},
      {"kill_with_data_written", SIGKILL, true, {}},
      {"kill_replacing_a_file", SIGKILL, true, {"existing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = f.file(std::string("out_") + c.name);
    // A folder for each case, so that something left by one run cannot be counted against the
    // next.
    std::filesystem::create_directory(folder);
    const std::string out = folder + "/plain.img";
    if (!c.out_args.empty()) write_file(out, std::string("an older file\n"));
    Spawned p = spawn_process({DRELLIC_IMG, "convert", "--decrypt", "--letter", "C", "--key-file",
                               f.key, "--progress-json", image, out},
                              "");
    // The first progress line reports 0 bytes done, which shows that the conversion has begun and
    // that its output can now be looked for.
    ASSERT_TRUE(read_until(p, "\"device_bytes\":\"0\""));
    // A threshold of 1 waits until data has reached the file, 0 takes it as soon as it is open.
    // The " (deleted)" ending shows that the output has no name yet; in the replacing case it also
    // shows that the older file is not the one being written.
    const std::string written = output_descriptor(p.pid, folder, c.after_data ? 1 : 0);
    EXPECT_NE(written.find(" (deleted)"), std::string::npos) << written;
    kill(p.pid, c.signal);
    // SIGTERM is handled and ends the program with its ordinary error status 1. SIGKILL cannot be
    // handled, so nothing gets cleaned up by the program itself, and the helper reports it as 128
    // + 9, or 137.
    EXPECT_EQ(wait_process(p), c.signal == SIGTERM ? 1 : 128 + SIGKILL);
    if (c.out_args.empty()) {
      EXPECT_EQ(files_under(folder), std::vector<std::string>{});
    } else {
      EXPECT_EQ(files_under(folder), std::vector<std::string>{out});
      // "an older file" and its newline make 14 bytes.
      EXPECT_EQ(read_file(out).size(), 14u);  // as it was
    }
  }

  // Ctrl-C under the progress bar, on a terminal (script's): the bar's
  // line is ended before the message.
  const std::string out = f.file("out_bar.img");
  // script runs the command on a pseudo-terminal. The exec replaces the shell with the tool, so
  // script's child is the tool itself and the signal below reaches it directly.
  Spawned p = spawn_process({"script", "-qfec",
                             std::string("exec '") + DRELLIC_IMG + "' convert --decrypt --progress " +
                                 "--letter C --key-file '" + f.key + "' '" + image + "' '" + out + "'",
                             "/dev/null"},
                            "");
  ASSERT_TRUE(read_until(p, "MB/s"));
  int img_pid = 0;
  // The kernel lists the children of script's main thread here. If the list cannot be read or is
  // empty, the pid stays 0 and the assertion stops the test before kill(0), which would signal the
  // test's own process group.
  std::ifstream("/proc/" + std::to_string(p.pid) + "/task/" + std::to_string(p.pid) + "/children") >>
      img_pid;
  ASSERT_GT(img_pid, 0);
  kill(img_pid, SIGINT);
  wait_process(p);
  const size_t message = p.out.find("drellic-img: " + image + ": stopped by signal 2; " + out +
                                    " was not written");
  ASSERT_NE(message, std::string::npos) << p.out;
  // The bar was already printed when "MB/s" was seen, so the message cannot stand at position 0
  // and the index is valid.
  EXPECT_EQ(p.out[message - 1], '\n') << p.out;
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Key files by the rule of every door: the first line less LF or CRLF;
// empty, NUL and over 255 refused with one line; the rest never read.
TEST(DrellicImg, KeyFilesOneRule) {
  Fixture f;
  make_plain(f, "plain.img", 'A');
  write_file(f.file("enc.img"), read_file(f.file("plain.img")));
  drellic_encrypt(f.file("enc.img"), 'A', "the right one");
  struct Case {
    const char* name;
    std::string content;
    int encrypt_status;  // convert --encrypt with it
    std::string error;   // after "drellic-img: FILE: "
  };
  // The two contents with a NUL are given with their lengths, 9 and 14, because a string built
  // from a bare literal would end at the NUL. 256 characters are refused, while 255 followed by
  // CRLF are accepted: the line ending does not count.
  const Case cases[] = {
      {"empty", "", 1, "the passphrase is empty"},
      {"lone_lf", "\n", 1, "the passphrase is empty"},
      {"lone_crlf", "\r\n", 1, "the passphrase is empty"},
      {"binary", std::string("\0abcdefgh", 9), 1, "the passphrase holds a NUL byte"},
      {"nul_inside", std::string("the\0right one\n", 14), 1, "the passphrase holds a NUL byte"},
      {"too_long", std::string(256, 'k') + "\n", 1, "the passphrase is longer than 255 characters"},
      {"longest", std::string(255, 'k') + "\r\n", 0, ""},
      {"crlf", "the right one\r\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = f.file(std::string("key_") + c.name);
    write_file(key, c.content);
    // Removed before each case, so an output found after a refusal was made by that very run.
    std::filesystem::remove(f.file("out.img"));
    ProcessResult r = img({"convert", "--encrypt", "--key-file", key, f.file("plain.img"),
                           f.file("out.img")});
    EXPECT_EQ(r.status, c.encrypt_status) << r.err;
    if (!c.error.empty()) {
      EXPECT_EQ(r.err, "drellic-img: " + key + ": " + c.error + "\n");
      EXPECT_FALSE(std::filesystem::exists(f.file("out.img")));
    }
  }
  // A CRLF key file and one whose first line is right but that is large
  // open the disk; a key list names its bad line.
  write_file(f.file("large"), "the right one\n" + std::string(3 << 20, 'x'));
  write_file(f.file("list"), std::string("first\r\nthe right one\r\n\r\nfourth\n"));
  const std::string enc = f.file("enc.img");
  // key_crlf was written by the loop above. The other file has 3 MiB after its first line, with no
  // line break, and must open the disk all the same.
  for (const std::string& key : {f.file("key_crlf"), f.file("large")})
    EXPECT_EQ(img({"check", "--key-file", key, enc}).out, enc + " A: the key opens it (V1.1)\n");
  ProcessResult list = img({"check", "--key-list", f.file("list"), enc});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.err, "drellic-img: " + f.file("list") + ": line 3: the passphrase is empty\n");
  // What the dialogue makes of a typed line of 255 keys opens with the
  // same line as a file.
  write_file(f.file("long.img"), read_file(f.file("plain.img")));
  // The same 255 characters as in key_longest, this time encrypted by the dialogue, so both
  // programs have to agree on the longest passphrase.
  drellic_encrypt(f.file("long.img"), 'A', std::string(255, 'k'));
  EXPECT_EQ(img({"check", "--key-file", f.file("key_longest"), f.file("long.img")}).status, 0);
}

bool have_tool(const std::string& tool) {
  // command -v is built into the shell, so this needs no extra program; its status is 0 when the
  // tool is found.
  return run_process({"/bin/sh", "-c", "command -v " + tool}).status == 0;
}

// Outputs: a device node other than a block device is refused and left as
// it is; two inputs that would give one output are refused before anything
// is written; a block device (a loop device) is written in place once its
// size is checked; a new file keeps holes where the disk holds zeros.
TEST(DrellicImg, OutputsOfEveryKind) {
  Fixture f;
  make_plain(f, "enc.img", 'A');
  drellic_encrypt(f.file("enc.img"), 'A', "the right one");
  write_file(f.file("dec.img"), read_file(f.file("enc.img")));
  drellic_decrypt(f.file("dec.img"), 'A', "the right one");
  const std::string enc = f.file("enc.img");
  // The arguments vary in form: an input and an output, or --output-dir followed by inputs.
  auto decrypt = [&](const std::vector<std::string>& outs) {
    std::vector<std::string> args = {"convert", "--decrypt", "--key-file", f.key};
    args.insert(args.end(), outs.begin(), outs.end());
    return img(args);
  };

  // Device 1, 3 is the null device on Linux. Without privilege mknod gives EPERM, which is
  // accepted, and the loop skips the missing node; any other error fails the test.
  ASSERT_EQ(mknod(f.file("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 || errno == EPERM,
            true);
  // A plain open of a FIFO for writing waits for a reader, and none comes here, so the tool has to
  // look at the file's type first or the test would hang.
  ASSERT_EQ(mkfifo(f.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(f.file("folder"));
  for (const char* name : {"null", "fifo", "folder"}) {
    if (!std::filesystem::exists(f.file(name))) continue;  // mknod needs privilege
    SCOPED_TRACE(name);
    const auto type = std::filesystem::status(f.file(name)).type();
    ProcessResult r = decrypt({enc, f.file(name)});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "drellic-img: " + f.file(name) +
                         ": neither a regular file nor a block device; nothing was written\n");
    // The type is compared with the one before the run: the node must not have been replaced by a
    // regular file.
    EXPECT_EQ(std::filesystem::status(f.file(name)).type(), type);
  }

  // Two inputs of one name; a folder named with its slash.
  std::filesystem::create_directories(f.file("a"));
  std::filesystem::create_directories(f.file("b"));
  std::filesystem::create_directories(f.file("plain"));
  // Equal file names in different folders lead to the same path under --output-dir.
  std::filesystem::copy_file(enc, f.file("a/disk.img"));
  std::filesystem::copy_file(enc, f.file("b/disk.img"));
  ProcessResult twice = decrypt({"--output-dir", f.file("plain"), f.file("a/disk.img"), f.file("b/disk.img")});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err, "drellic-img: " + f.file("a/disk.img") + " and " + f.file("b/disk.img") +
                           " would both be written to " + f.file("plain/disk.img") +
                           "; nothing was written\n");
  // Still empty, so the clash was found before even the first of the two was converted.
  EXPECT_TRUE(std::filesystem::is_empty(f.file("plain")));
  ProcessResult slash = decrypt({"--output-dir", f.file("plain") + "/", f.file("a/disk.img")});
  EXPECT_EQ(slash.status, 0) << slash.err;
  // The path in the message has a single slash, although the folder was given with one at its end.
  EXPECT_EQ(slash.out, f.file("a/disk.img") + " A: decrypted into " + f.file("plain/disk.img") + "\n");

  // Holes: a 1.44 MB floppy with one small file takes a few blocks; the
  // bytes are the pass's. A file that was there is replaced.
  write_file(f.file("old.img"), std::string("an older file\n"));
  for (const std::string& out : {f.file("new.img"), f.file("old.img")}) {
    ASSERT_EQ(decrypt({enc, out}).status, 0);
    EXPECT_EQ(read_file(out), read_file(f.file("dec.img")));
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1440 * 1024);
    // st_blocks counts units of 512 bytes whatever the file system's block size. The file is 1440
    // KiB long but must occupy less than 256 KiB.
    EXPECT_LT(st.st_blocks * 512, 256 * 1024) << "no holes";
    // A decrypted copy is readable by its owner alone, also when it takes the place of an older
    // file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // A loop device over an image: written in place, fully, when it is
  // large enough; a smaller one is refused and left as it was.
  if (geteuid() != 0 || !have_tool("losetup")) GTEST_SKIP() << "no loop devices here";
  // The first size is exactly the 1474560 bytes of the floppy, the second half of that.
  for (const size_t bytes : {size_t{1440 * 1024}, size_t{720 * 1024}}) {
    SCOPED_TRACE(bytes);
    const std::string backing = f.file("backing.img");
    // Filled with 0xAA, not zeros: on a device the zero blocks must really be written, and
    // skipping them as in a new file would leave 0xAA behind and fail the comparison.
    write_file(backing, std::string(bytes, '\xAA'));
    ProcessResult attached = run_process({"losetup", "--find", "--show", backing});
    if (attached.status != 0) GTEST_SKIP() << "losetup: " << attached.err;
    const std::string loop = attached.out.substr(0, attached.out.size() - 1);
    ProcessResult r = decrypt({enc, loop});
    // Detached before the checks, so that a failed one leaves no loop device in use and the
    // backing file is read after the device is done with it.
    run_process({"losetup", "-d", loop});
    if (bytes == 1440 * 1024) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(backing), read_file(f.file("dec.img")));
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find("smaller than the 1474560 bytes"), std::string::npos) << r.err;
      EXPECT_EQ(read_file(backing), Bytes(bytes, 0xAA));
    }
    // The node must still be a block device, which shows that the tool wrote into it and did not
    // put a new file in its place.
    EXPECT_EQ(std::filesystem::status(loop).type(), std::filesystem::file_type::block);
  }
}

// Machine-readable output, by a real JSON parser: --progress-json lines
// alone on standard output, with cryptsetup's fields; info --json valid
// UTF-8 for a file name that is not.
TEST(DrellicImg, MachineReadableOutput) {
  Fixture f;
  make_plain(f, "enc.img", 'A');
  drellic_encrypt(f.file("enc.img"), 'A', "the right one");
  ProcessResult r = img({"convert", "--decrypt", "--progress-json", "--key-file", f.key,
                         f.file("enc.img"), f.file("out.img")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output is kept for the JSON lines, so the closing message moves to standard error.
  EXPECT_EQ(r.err, f.file("enc.img") + " A: decrypted into " + f.file("out.img") + "\n");
  // The output is one JSON object a line, so the lines are joined with commas and bracketed to
  // parse as one list. The lookahead leaves the final newline alone, which would otherwise give a
  // trailing comma. Numbers must come as strings, and the last line must report all 1474560 bytes
  // done.
  EXPECT_EQ(json_value("[" + std::regex_replace(r.out, std::regex("\n(?=.)"), ",") + "]",
                       "sorted(set(k for line in d for k in line)), d[-1]['device_bytes'], "
                       "d[-1]['device_size'], all(type(v) is str for line in d for v in line.values())"),
            "(['device', 'device_bytes', 'device_size', 'eta_ms', 'speed', 'time_ms'], '1474560', "
            "'1474560', True)");
  // Three kinds of invalid UTF-8: a byte that cannot occur, a lead byte followed by a parenthesis,
  // and an encoded surrogate. The first two become one replacement character each and the
  // surrogate's three bytes one each, while the parenthesis is kept.
  const std::string odd = f.file("odd\xff\xc3(\xed\xa0\x80.img");
  std::filesystem::copy_file(f.file("enc.img"), odd);
  ProcessResult info = img({"info", "--json", odd});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(json_value(info.out, "d[0]['image'].endswith('/odd\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffd.img')"),
            "True");
  // json_value lets Python decode its input by the locale, which may tolerate bad bytes. Here the
  // raw bytes are decoded strictly, so any invalid sequence gives a non-zero status.
  EXPECT_EQ(run_process({"/usr/bin/python3", "-c", "import sys; sys.stdin.buffer.read().decode('utf-8')"},
                        info.out)
                .status,
            0);
}

// GNU habits: --opt=value, --, options among the images, COMMAND --help,
// one version; a missing letter named; counts that agree with their nouns.
TEST(DrellicImg, CommandLineHabits) {
  Fixture f;
  make_plain(f, "a.img", 'A');
  drellic_encrypt(f.file("a.img"), 'A', "the right one");
  // 160 KiB is 320 sectors, or 40 cylinders of 1 head and 8 sectors, which makes info use the
  // singular "1 head" checked at the end.
  make_plain(f, "small.img", 'A', 160);
  const std::string a = f.file("a.img");
  const std::string opens = a + " A: the key opens it (V1.1)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // All four spellings must give the same line, including a lower-case letter, which is reported
  // as A.
  const Case cases[] = {
      {{"check", "--key-file=" + f.key, a}, 0, opens},
      {{"check", a, "--key-file", f.key}, 0, opens},
      {{"check", "--key-file", f.key, "--", a}, 0, opens},
      {{"check", "--letter=a", "--key-file", f.key, a}, 0, opens},
  };
  for (const Case& c : cases) {
    ProcessResult r = img(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // "--" makes a name that starts with a dash an image.
  std::filesystem::copy_file(a, f.file("-x.img"));
  // An absolute path cannot begin with a dash, so the shell changes into the folder first and both
  // the key file and the image are named relative to it.
  ProcessResult dash = run_process({"/bin/sh", "-c", std::string("cd '") + f.dir.path() + "' && '" +
                                                         DRELLIC_IMG + "' check --key-file key.txt -- -x.img"});
  EXPECT_EQ(dash.out, "-x.img A: the key opens it (V1.1)\n") << dash.err;

  for (const char* command : {"info", "check", "convert"}) {
    ProcessResult help = img({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.out.find("Usage:"), std::string::npos);
  }
  const std::string img_version = img({"--version"}).out;
  const std::string drellic_version = run_process({DRELLIC_BINARY, "--version"}).out;
  EXPECT_EQ(img_version, std::string("drellic-img ") + DRELLIC_VERSION + "\n");
  EXPECT_EQ(drellic_version, std::string("drellic ") + DRELLIC_VERSION + " (emulated PC)\n");

  // A letter without a partition is reported on standard output like any other disk, and in JSON
  // as an entry whose state is 'missing'.
  EXPECT_EQ(img({"info", "--letter", "E", a}).out, a + " E: no partition has the letter E\n");
  EXPECT_EQ(json_value(img({"info", "--json", "--letter", "E", a}).out, "d[0]['disks'][0]['state']"),
            "'missing'");
  const std::string small = img({"info", f.file("small.img")}).out;
  EXPECT_NE(small.find(", 40 cylinders, 1 head, 8 sectors per track, "), std::string::npos) << small;
}

// The conversion's buffers are locked: under the common limit of 8 MiB a
// convert locks them all; where nothing can be locked it says so once, as
// the dialogue does, and goes on.
TEST(DrellicImg, BuffersAreLockedOrTheFailureIsTold) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer makes mlock succeed without locking";
#endif
  if (!have_tool("prlimit") || (geteuid() == 0 && !have_tool("setpriv")))
    GTEST_SKIP() << "prlimit or setpriv is missing";
  Fixture f;
  make_plain(f, "enc.img", 'A');
  drellic_encrypt(f.file("enc.img"), 'A', "the right one");
  // Root may lock whatever its limit: the run is nobody's.
  std::vector<std::string> prefix;
  if (geteuid() == 0) {
    // The unprivileged user has to read the image and the key and create the output in this
    // folder, so it is given the whole of it.
    ASSERT_EQ(run_shell("chown -R 65534:65534 '" + f.dir.path() + "'"), 0);
    prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  const std::string warning = "drellic-img: Warning: key material may be swapped to disk: ";
  for (const char* limit : {"8388608", "0"}) {
    SCOPED_TRACE(limit);
    // setpriv, where used, comes first and gives up root; prlimit then sets both the soft and the
    // hard limit and starts the tool. Each limit writes to an output of its own name.
    std::vector<std::string> argv = prefix;
    for (const std::string& a :
         {std::string("prlimit"), std::string("--memlock=") + limit + ":" + limit,
          std::string(DRELLIC_IMG), std::string("convert"), std::string("--decrypt"),
          std::string("--key-file"), f.key, f.file("enc.img"), f.file(std::string("out") + limit)})
      argv.push_back(a);
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.err.find(warning);
    if (std::string(limit) == "0") {
      EXPECT_NE(at, std::string::npos) << r.err;
      // Searching on from just after the first find shows that the warning is not repeated. Had
      // the first search failed, at + 1 would wrap to 0 and this would merely repeat it.
      EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << "told once: " << r.err;
    } else {
      EXPECT_EQ(at, std::string::npos) << r.err;
    }
  }
}

}  // namespace
