// An unfinished disk read out through every door but the dialogue, with its
// pass's journal: drellic-img's convert --decrypt and the nbdkit filter give
// exactly the plaintext, whatever state each sector was left in; info tells
// how far the pass got.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pass_disk.h"
#include "previous_journal.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string pass1 = "unfinished read passphrase";
const std::string pass2 = "The Passphrase It Changed To";

// The tests' disk, with a key file of each passphrase.
struct Disk : PassDisk {
  Disk() : PassDisk(pass1, 0x0BADF00D) {
    write_file(dir.file("k1"), pass1 + "\n");
    write_file(dir.file("k2"), pass2 + "\n");
  }
  ProcessResult img(std::vector<std::string> args) const {
    args.insert(args.begin(), DRELLIC_IMG);
    return run_process(args);
  }
};

struct Operation {
  const char* name;
  const char* keys;
  bool starts_encrypted;
  bool change;
};

const Operation operations[] = {
    {"encryption", "a yyy", false, false},
    {"decryption", "a dy", true, false},
    {"change", nullptr, true, true},
};

// The filter's read-out of the disk into nbd.img, by nbdcopy through
// nbdkit: the shell's status. Under the sanitizers nbdkit loads the filter
// with their runtime; nbdcopy goes without it.
int filter_read_out(const Disk& d, bool change) {
  fs::remove(d.dir.file("nbd.img"));
  std::string command = std::string(DRELLIC_PRELOAD[0] ? "LD_PRELOAD=" DRELLIC_PRELOAD " " : "") +
                        "nbdkit -U - file '" + d.image + "' --filter=" FILTER_PATH
                        " passphrase=+" + d.dir.file("k1") + " state=" + d.state +
                        (change ? " new-passphrase=+" + d.dir.file("k2") : "") +
                        " --run 'env -u LD_PRELOAD nbdcopy \"$uri\" " + d.dir.file("nbd.img") + "'";
  return run_shell(command);
}

// Stopped at many points by each kind of crash, every read-out equals the
// plaintext; the disk itself is left as it was for the dialogue's resume.
TEST(UnfinishedRead, EveryDoorGivesThePlaintext) {
  const bool have_nbdkit =
      FILTER_PATH[0] && run_shell("command -v nbdkit >/dev/null && command -v nbdcopy >/dev/null") == 0;
  Disk d;
  const std::string change_keys = "a cn" + pass2 + "\r" + pass2 + "\ry";
  int read_outs = 0;
  for (const Operation& op : operations) {
    for (const char* crash : {"kill,write=20", "kill,write=95", "power,write=70,keep=random,seed=3",
                              "torn,write=120,sectors=7", "kill,sync=4"}) {
      SCOPED_TRACE(std::string(op.name) + " " + crash);
      write_file(d.image, op.starts_encrypted ? d.encrypted : d.plain);
      fs::remove_all(d.state);
      ProcessResult stopped = d.run(op.change ? change_keys : op.keys, {"--crash", crash});
      ASSERT_EQ(stopped.status, 137) << stopped.out;
      if (!d.in_progress()) continue;  // stopped before its first write
      Bytes before = read_file(d.image);
      std::vector<std::string> keys = {"--key-file", d.dir.file("k1")};
      if (op.change) keys.insert(keys.end(), {"--new-key-file", d.dir.file("k2")});

      std::vector<std::string> convert = {"convert", "--decrypt", "--state", d.state};
      convert.insert(convert.end(), keys.begin(), keys.end());
      convert.insert(convert.end(), {d.image, d.dir.file("out.img")});
      fs::remove(d.dir.file("out.img"));
      ProcessResult out = d.img(convert);
      ASSERT_EQ(out.status, 0) << out.err;
      EXPECT_TRUE(read_file(d.dir.file("out.img")) == d.decrypted) << "drellic-img's read-out";
      ++read_outs;

      if (have_nbdkit) {
        ASSERT_EQ(filter_read_out(d, op.change), 0);
        EXPECT_TRUE(read_file(d.dir.file("nbd.img")) == d.decrypted) << "the filter's read-out";
      }
      EXPECT_TRUE(read_file(d.image) == before) << "a read-out wrote to the disk";
    }
  }
  EXPECT_GT(read_outs, 10);
}

// A pass stopped by the previous release, its journal in the form
// "DRLJRNL2": both doors read it out with its SipHash digests.
TEST(UnfinishedRead, AJournalOfThePreviousFormIsReadOut) {
  const bool have_nbdkit =
      FILTER_PATH[0] && run_shell("command -v nbdkit >/dev/null && command -v nbdcopy >/dev/null") == 0;
  Disk d;
  const std::string change_keys = "a cn" + pass2 + "\r" + pass2 + "\ry";
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    write_file(d.image, op.starts_encrypted ? d.encrypted : d.plain);
    fs::remove_all(d.state);
    ASSERT_EQ(d.run(op.change ? change_keys : op.keys, {"--crash", "power,write=95,keep=random,seed=4"})
                  .status,
              137);
    ASSERT_TRUE(d.in_progress());
    ASSERT_EQ(d.journals().size(), 1u);
    make_over_in_previous_form(d.state + "/" + d.journals()[0],
                               op.starts_encrypted ? d.encrypted : d.plain, op.change ? pass2 : pass1);
    std::vector<std::string> convert = {"convert", "--decrypt", "--state", d.state,
                                        "--key-file", d.dir.file("k1")};
    if (op.change) convert.insert(convert.end(), {"--new-key-file", d.dir.file("k2")});
    convert.insert(convert.end(), {d.image, d.dir.file("out.img")});
    fs::remove(d.dir.file("out.img"));
    ProcessResult out = d.img(convert);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(read_file(d.dir.file("out.img")) == d.decrypted) << "drellic-img's read-out";
    if (have_nbdkit) {
      ASSERT_EQ(filter_read_out(d, op.change), 0);
      EXPECT_TRUE(read_file(d.dir.file("nbd.img")) == d.decrypted) << "the filter's read-out";
    }
  }
}

// What info tells of an unfinished disk; one key of a change is not
// enough; without its journal the disk is refused with a word on how to
// go on.
TEST(UnfinishedRead, InfoTellsThePassAndMissingPiecesAreNamed) {
  Disk d;
  write_file(d.image, d.encrypted);
  ASSERT_EQ(d.run("a cn" + pass2 + "\r" + pass2 + "\ry", {"--crash", "kill,write=60"}).status, 137);
  ProcessResult info = d.img({"info", "--state", d.state, d.image});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("unfinished"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("pass: passphrase change, "), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(" of 160 tracks converted, 0 sectors left as they were, journal " +
                          d.state + "/journal-"),
            std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("18446744073709551615"), std::string::npos) << info.out;
  ProcessResult json = d.img({"info", "--json", "--state", d.state, d.image});
  ASSERT_EQ(json.status, 0);
  write_file(d.dir.file("info.json"), json.out);
  EXPECT_EQ(run_shell("python3 -c 'import json,sys; p=json.load(open(sys.argv[1]))[0][\"disks\"][0][\"pass\"];"
                      " assert p[\"operation\"]==\"change\" and p[\"tracks\"]==160 and "
                      "p[\"sectors_left\"]==0' " + d.dir.file("info.json")),
            0) << json.out;

  ProcessResult one = d.img({"convert", "--decrypt", "--state", d.state, "--key-file",
                             d.dir.file("k1"), d.image, d.dir.file("out.img")});
  EXPECT_EQ(one.status, 1) << one.err;
  EXPECT_NE(one.err.find("its new passphrase is needed too"), std::string::npos) << one.err;
  EXPECT_FALSE(fs::exists(d.dir.file("out.img")));

  fs::create_directory(d.dir.file("empty"));
  ProcessResult none = d.img({"convert", "--decrypt", "--state", d.dir.file("empty"), "--key-file",
                d.dir.file("k1"), d.image, d.dir.file("out.img")});
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find("no journal for it is in " + d.dir.file("empty") +
                          "; name its journal (--journal FILE"),
            std::string::npos) << none.err;
  ProcessResult encrypt = d.img({"convert", "--encrypt", "--state", d.state, "--key-file",
                                 d.dir.file("k1"), d.image, d.dir.file("out.img")});
  EXPECT_NE(encrypt.err.find("finish it with drellic, or read it out with --decrypt"),
            std::string::npos) << encrypt.err;
}

// A pass that could not read a sector keeps the disk in progress; the
// read-out gives that sector as it was, the rest converted back.
TEST(UnfinishedRead, ASectorLeftIsReadAsItWas) {
  Disk d;
  write_file(d.image, d.plain);
  ProcessResult r = d.run("a yyy", {"--fault", "read,drive=0,cyl=9,head=1,count=18", "--fault",
                                    "read,drive=0,cyl=9,head=1,sector=4,count=1"});
  ASSERT_EQ(r.status, 1) << r.out;
  ASSERT_TRUE(d.in_progress());
  ProcessResult info = d.img({"info", "--state", d.state, d.image});
  EXPECT_NE(info.out.find("160 of 160 tracks converted, 1 sector left as it was"), std::string::npos)
      << info.out;
  ProcessResult out = d.img({"convert", "--decrypt", "--state", d.state, "--key-file",
                             d.dir.file("k1"), d.image, d.dir.file("out.img")});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(read_file(d.dir.file("out.img")) == d.decrypted);
}

}  // namespace
