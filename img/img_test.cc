// drellic-img run as a program on images that the dialogue encrypted.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "encrypted_images.h"

namespace {

constexpr size_t sector = 512;

ProcessResult img(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {DRELLIC_IMG};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input);
}

// The value of `expression` (Python, over the parsed document `d`) for the
// JSON `text`, or "invalid JSON".
std::string json_value(const std::string& text, const std::string& expression) {
  ProcessResult r = run_process(
      {"/usr/bin/python3", "-c",
       "import json, sys\ntry:\n    d = json.loads(sys.stdin.read())\nexcept Exception:\n"
       "    print('invalid JSON'); sys.exit()\nprint(repr((" + expression + ")))"},
      text);
  return r.out.empty() ? r.err : r.out.substr(0, r.out.size() - 1);
}

struct Fixture {
  TempDir dir;
  std::string key = dir.file("key.txt");
  std::string other = dir.file("other.txt");
  Fixture() {
    write_file(key, std::string("the right one\n"));
    write_file(other, std::string("Another Passphrase\r\n"));
  }
  std::string file(const std::string& name) const { return dir.file(name); }
};

// Makes `name` (a floppy of `kib`, or the hard disk) with a file on the
// disk of `letter`; returns where that disk starts and how long it is.
std::pair<size_t, size_t> make_plain(const Fixture& f, const std::string& name, char letter,
                                     int kib = 1440) {
  const std::string image = f.file(name);
  write_file(f.file("hello.txt"), std::string("hello\n"));
  if (letter == 'A') {
    make_standard_floppy(image, kib, 0xA1B2C3D4);
    run_shell("mcopy -i '" + image + "' '" + f.file("hello.txt") + "' ::");
    return {0, read_file(image).size()};
  }
  HardDiskLayout layout = make_hard_disk(image, view_test_disk, 0x0DDBA11);
  const PartitionPlace& p = view_test_partition(layout, letter);
  run_shell("mcopy -i '" + image + "@@" + std::to_string(size_t{p.lba} * sector) + "' '" +
            f.file("hello.txt") + "' ::");
  return {size_t{p.lba} * sector, size_t{p.sectors} * sector};
}

TEST(DrellicImg, InfoOnPlainEncryptedV10LayoutAndUnfinishedDisks) {
  Fixture f;
  make_plain(f, "plain.img", 'A');
  write_file(f.file("enc.img"), read_file(f.file("plain.img")));
  drellic_encrypt(f.file("enc.img"), 'A', "the right one");
  const Bytes plain = read_file(f.file("plain.img"));
  write_file(f.file("v10.img"), read_file(f.file("plain.img")));
  drellic_encrypt(f.file("v10.img"), 'A', "the right one", 'Y');
  move_marker_to_v10_layout(f.file("v10.img"), 0, Bytes(plain.begin() + 502, plain.begin() + 510));
  Bytes unfinished = read_file(f.file("enc.img"));
  std::memcpy(unfinished.data() + 502, "VRAP", 4);
  write_file(f.file("unfinished.img"), unfinished);
  auto [from, length] = make_plain(f, "hd.img", 'D');
  drellic_encrypt(f.file("hd.img"), 'D', "the right one");
  const Bytes hd_before = read_file(f.file("hd.img"));

  ProcessResult r = img({"info", "--json", "--key-file", f.key, f.file("plain.img"),
                         f.file("enc.img"), f.file("v10.img"), f.file("unfinished.img"),
                         f.file("hd.img")});
  ASSERT_EQ(r.status, 0) << r.err;
  struct Expect {
    const char* expression;
    std::string value;
  };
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
  for (const Expect& e : expected) EXPECT_EQ(json_value(r.out, e.expression), e.value) << e.expression;
  EXPECT_EQ(read_file(f.file("hd.img")), hd_before);

  ProcessResult text = img({"info", f.file("v10.img")});
  EXPECT_EQ(text.out, f.file("v10.img") +
                          " A: encrypted, marker at 3 (V1.0 layout), 80 cylinders, 2 heads, 18 "
                          "sectors per track, 512-byte sectors, sectors 0 to 2879 (2880 "
                          "converted), volume serial A1B2-C3D4\n");
}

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
    ProcessResult r = img(args, "the right one\n");
    EXPECT_EQ(r.status, c.status) << c.out << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.out.find("the right one"), std::string::npos);
  }
}

struct ConvertCase {
  const char* name;
  char letter;
  int kib;
};

class Convert : public testing::TestWithParam<ConvertCase> {};

// Every direction; OUT against the dialogue's pass on a copy, IN unchanged.
TEST_P(Convert, EveryDirectionGivesWhatThePassGives) {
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
  const Step steps[] = {
      {"--decrypt", f.file("enc.img"), {"--key-file", f.key}, f.file("dec.img")},
      {"--encrypt", f.file("dec.img"), {"--key-file", f.key}, f.file("enc.img")},
      {"--change", f.file("enc.img"), {"--key-file", f.key, "--new-key-file", f.other},
       f.file("rekeyed.img")},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.direction);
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
  write_file(f.file("volume.img"), read_range(f.file("out.img"), from, length));
  EXPECT_EQ(run_process({"mtype", "-i", f.file("volume.img"), "::hello.txt"}).out, "hello\n");
  EXPECT_EQ(run_shell("fsck.fat -n '" + f.file("volume.img") + "' >/dev/null"), 0);
  EXPECT_EQ(read_file(f.file("enc.img")), enc_before);
  EXPECT_EQ(read_file(plain), plain_before);

  // Refusals: each status, and no OUT.
  std::filesystem::remove(f.file("out.img"));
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
  EXPECT_EQ(img({"convert", "--change", "--letter", letter, "--key-file", f.key, "--new-key-file",
                 f.key, f.file("enc.img"), f.file("out.img")})
                .status,
            1);
  EXPECT_FALSE(std::filesystem::exists(f.file("out.img")));
  // OUT never replaces IN, under any of its names.
  std::filesystem::create_hard_link(f.file("enc.img"), f.file("link.img"));
  EXPECT_EQ(img({"convert", "--decrypt", "--letter", letter, "--key-file", f.key,
                 f.file("enc.img"), f.file("link.img")})
                .status,
            2);
  EXPECT_EQ(read_file(f.file("enc.img")), enc_before);
}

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
  for (const std::string& path : {image, f.file("enc.img")}) {
    Bytes bytes = read_file(path);
    bytes[446 + 12] ^= 0x01;  // entry 0: its sector count
    write_file(path, bytes);
  }
  ProcessResult refused = img({"convert", "--encrypt", "--letter", "C", "--key-file", f.key, image,
                               f.file("out.img")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(" C: this disk cannot be processed: "), std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(f.file("out.img")));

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
  encrypted[19] = 0x41;  // a total of 2881
  write_file(f.file("enc.img"), encrypted);
  const std::string name = "drellic-img: " + f.file("enc.img") + " A: ";
  const std::string warning =
      name + "Warning: the disk would end at cylinder 80, beyond the drive's last cylinder 79; "
             "the disk is encrypted, so it is processed over the range its boot sector gives.\n" +
      name + "The pass ends at cylinder 79, the last that the drive has.\n";

  ProcessResult r = img({"convert", "--decrypt", "--key-file", f.key, f.file("enc.img"),
                         f.file("out.img")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, warning);
  write_file(f.file("dec.img"), encrypted);
  drellic_decrypt(f.file("dec.img"), 'A', "the right one");
  EXPECT_EQ(read_file(f.file("out.img")), read_file(f.file("dec.img")));
  EXPECT_EQ(read_file(f.file("enc.img")), encrypted);

  ProcessResult info = img({"info", "--json", f.file("enc.img")});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.err, warning);
  EXPECT_EQ(json_value(info.out, "d[0]['disks'][0]['warning']"),
            "\"Warning: the disk would end at cylinder 80, beyond the drive's last cylinder 79; the "
            "disk is encrypted, so it is processed over the range its boot sector gives.\\nThe "
            "pass ends at cylinder 79, the last that the drive has.\"");
  EXPECT_EQ(json_value(info.out, "d[0]['disks'][0]['sectors'], d[0]['disks'][0]['range_sectors']"),
            "(2880, 2880)");
}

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
  EXPECT_EQ(r.out, f.file("good.img") + " A: decrypted into " + f.file("out") +
                       "/good.img (opened by line 2 of " + f.file("list.txt") + ")\n");
  EXPECT_EQ(r.err, "drellic-img: " + f.file("plain.img") + " A: this disk is not encrypted\n" +
                       "drellic-img: " + f.file("missing.img") + ": No such file or directory\n");
  EXPECT_TRUE(std::filesystem::exists(f.file("out/good.img")));
  EXPECT_FALSE(std::filesystem::exists(f.file("out/plain.img")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.file("out")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(DrellicImg, UsageErrorsAndHelp) {
  Fixture f;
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

// A stopped convert leaves nothing under OUT's name, nor its temporary.
TEST(DrellicImg, ConvertStoppedBySigtermLeavesNoOut) {
  Fixture f;
  const std::string image = f.file("big.img");
  // A partition of about 200 MB: the signal comes right after the first
  // progress line, long before the end.
  const int cylinders = 24;
  const int sectors = cylinders * 255 * 63 - 63;
  ASSERT_EQ(run_shell("truncate -s " + std::to_string(size_t(cylinders + 1) * 255 * 63 * 512) +
                      " '" + image + "' && echo 'start=63, size=" + std::to_string(sectors) +
                      ", type=6' | sfdisk -q '" + image + "' && mkfs.fat --offset=63 -h 63 -g 255/63 '" +
                      image + "' " + std::to_string(sectors / 2) + " >/dev/null 2>&1"),
            0);
  drellic_encrypt(image, 'C', "the right one");
  std::filesystem::create_directory(f.file("out"));
  Spawned p = spawn_process({DRELLIC_IMG, "convert", "--decrypt", "--letter", "C", "--key-file",
                             f.key, "--progress-json", image, f.file("out/plain.img")},
                            "");
  ASSERT_TRUE(read_until(p, "\"bytes\":\"0\""));
  kill(p.pid, SIGTERM);
  EXPECT_EQ(wait_process(p), 1);
  EXPECT_TRUE(std::filesystem::is_empty(f.file("out")));
}

}  // namespace
