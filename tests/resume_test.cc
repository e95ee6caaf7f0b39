// Resume on the real binary: a pass stopped by a crash, a signal or a full
// file system is finished by the next run with the journal's keys, to
// exactly the result of an uninterrupted pass; without its journal, with a
// journal of another disk or an altered one, nothing is written.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "disk_images.h"
#include "journal/journal.h"
#include "previous_journal.h"
#include "test_support.h"

namespace {

const std::string pass1 = "first resume passphrase";
const std::string pass2 = "Second Resume Passphrase";
const std::map<std::string, std::string> env = {{"PGPPASS", pass1}};

struct Operation {
  const char* name;
  std::string keys;         // the whole dialogue of the operation
  std::string resume_keys;  // the dialogue of its resume
  bool starts_encrypted;
};

const Operation encryption{"encryption", "a yyy", "a ry", false};
const Operation decryption{"decryption", "a dy", "a ry", true};
const Operation change{"passphrase change", "a cn" + pass2 + "\r" + pass2 + "\ry",
                       "a r" + pass2 + "\ry", true};

// The key the disk is under once the operation is done, from which its
// journal's keys are derived.
const std::string& final_passphrase(const Operation& op) {
  return &op == &change ? pass2 : pass1;
}

class Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.file("floppy.img");
    make_floppy(image, 1440, 0x2468ACE0);
    write_file(dir.file("a.txt"), std::string(20000, 'x'));
    ASSERT_EQ(run_shell("mcopy -i '" + image + "' '" + dir.file("a.txt") + "' ::A.TXT"), 0);
    plain = read_file(image);
    ASSERT_EQ(drellic(encryption.keys).status, 0);
    encrypted = read_file(image);
  }

  ProcessResult drellic(const std::string& keys, std::vector<std::string> extra = {},
                        const std::string& which = "") {
    std::vector<std::string> args = {"-fda", which.empty() ? image : which, "--state", state()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_drellic(args, keys, env);
  }
  std::string state() const { return dir.file("state"); }
  // The one journal in the state directory.
  std::string journal() const {
    for (const auto& entry : std::filesystem::directory_iterator(state())) return entry.path();
    return "";
  }
  // The form of the newest journal of the one journal file; 0 when none
  // loads.
  int journal_form() {
    auto r = load_journal_file(journal());
    return r ? r->version : 0;
  }

  // What the operation gives on the disk it starts from, uninterrupted.
  Bytes uninterrupted(const Operation& op) {
    std::string copy = dir.file("copy.img");
    write_file(copy, op.starts_encrypted ? encrypted : plain);
    EXPECT_EQ(drellic(op.keys, {}, copy).status, 0);
    return read_file(copy);
  }

  TempDir dir;
  std::string image;
  Bytes plain, encrypted;
};

TEST_F(Resume, EachOperationKilledMidPassResumesToTheUninterruptedResult) {
  for (const Operation* op : {&encryption, &decryption, &change}) {
    SCOPED_TRACE(op->name);
    Bytes expected = uninterrupted(*op);
    write_file(image, op->starts_encrypted ? encrypted : plain);
    ProcessResult killed = drellic(op->keys, {"--crash", "kill,write=90"});
    EXPECT_EQ(killed.status, 128 + 9) << killed.out;
    Bytes stopped = read_file(image);
    EXPECT_EQ(0, std::memcmp(&stopped[502], "VRAP", 4));
    EXPECT_EQ(journal_form(), 3);

    // Neither (C)hange nor (D)ecrypt is offered, and E writes nothing.
    ProcessResult left = drellic("a e");
    EXPECT_EQ(left.status, 0) << left.out;
    EXPECT_NE(left.out.find(std::string("The ") + op->name + " of this disk stopped after "),
              std::string::npos) << left.out;
    EXPECT_TRUE(left.out.ends_with("Select (R)esume, (E)xit: E\n\n")) << left.out;
    EXPECT_EQ(read_file(image), stopped);
    // A cursor key (Insert: its zero code, then scan code 0x52, an 'R') is
    // one key, which chooses nothing.
    ProcessResult insert = drellic(std::string("a \0Re", 6));
    EXPECT_TRUE(insert.out.ends_with("Select (R)esume, (E)xit: E\n\n")) << insert.out;
    EXPECT_EQ(read_file(image), stopped);

    ProcessResult resumed = drellic(op->resume_keys);
    ASSERT_EQ(resumed.status, 0) << resumed.out;
    EXPECT_NE(resumed.out.find("\nLast chance to abort. Continue? Yes\n"), std::string::npos);
    EXPECT_TRUE(read_file(image) == expected) << "differs from the uninterrupted " << op->name;
    EXPECT_TRUE(std::filesystem::is_empty(state())) << "the journal was not removed";
  }
}

// A pass stopped by the previous release, whose journal is in the form
// "DRLJRNL2" (SipHash digests; made here from this release's journal, with
// the digests of the disk as the pass found it): it resumes in that form,
// stops again, and resumes to the uninterrupted result.
TEST_F(Resume, AJournalOfThePreviousFormResumesInItsForm) {
  for (const Operation* op : {&encryption, &decryption, &change}) {
    SCOPED_TRACE(op->name);
    Bytes expected = uninterrupted(*op);
    const Bytes& start = op->starts_encrypted ? encrypted : plain;
    write_file(image, start);
    ASSERT_EQ(drellic(op->keys, {"--crash", "kill,write=90"}).status, 128 + 9);

    make_over_in_previous_form(journal(), start, final_passphrase(*op));

    ASSERT_EQ(drellic(op->resume_keys, {"--crash", "kill,write=40"}).status, 128 + 9);
    EXPECT_EQ(journal_form(), 2);
    ProcessResult resumed = drellic(op->resume_keys);
    ASSERT_EQ(resumed.status, 0) << resumed.out;
    EXPECT_TRUE(read_file(image) == expected) << "differs from the uninterrupted " << op->name;
    EXPECT_TRUE(std::filesystem::is_empty(state()));
  }
}

TEST_F(Resume, ChangeAsksForTheOldAndTheNewPassphraseAndChecksEach) {
  write_file(image, encrypted);
  ASSERT_EQ(drellic(change.keys, {"--crash", "power,write=50,keep=random,seed=5"}).status, 137);
  // PGPPASS opens the old key; the new one is typed, wrong first.
  ProcessResult r = drellic("a rwrong one\r" + pass2 + "\ry");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("PGPPASS entered as old (V 1.1) passphrase fits this disk's journal.\n"
                       "\nPGPPASS is wrong passphrase.\n"
                       "\nEnter new passphrase: *********\nWrong passphrase.\n"
                       "\nEnter new passphrase: ************************\n"),
            std::string::npos) << r.out;
  EXPECT_TRUE(read_file(image) == uninterrupted(change));
}

struct Refusal {
  const char* name;
  std::string says;
};

class Refused : public Resume, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, AndNothingIsWritten) {
  std::string name = GetParam().name;
  write_file(image, plain);
  ASSERT_EQ(drellic(encryption.keys, {"--crash", "kill,write=60"}, "").status, 137);
  std::string keys = "a ";
  if (name == "JournalGone") {
    std::filesystem::remove(journal());
  } else if (name == "JournalOfAnotherDisk") {
    // Another floppy's journal in this disk's place.
    std::string other = dir.file("other.img");
    make_floppy(other, 1440, 0x13579BDF);
    std::string mine = journal();
    std::filesystem::rename(mine, dir.file("mine"));
    ASSERT_EQ(drellic("a yyy", {"--crash", "kill,write=30"}, other).status, 137);
    std::filesystem::rename(journal(), mine);
  } else {
    // One byte of the zone's digests altered in each of the journal's
    // slots: the keys are asked, then refused.
    Bytes j = read_file(journal());
    for (size_t at : {size_t{600}, journal_slot_size + 600}) {
      ASSERT_LT(at, j.size());
      j[at] ^= 0x04;
    }
    write_file(journal(), j);
    keys += "r";
  }
  Bytes before = read_file(image);
  ProcessResult r = drellic(keys);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(GetParam().says), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Nothing was written.\n")) << r.out;
  EXPECT_EQ(r.out.find("Select (C)hange"), std::string::npos);
  EXPECT_EQ(read_file(image), before);
}

INSTANTIATE_TEST_SUITE_P(
    Journals, Refused,
    ::testing::Values(
        Refusal{"JournalGone", "The last pass over this disk did not finish, and no journal for "
                               "it is in "},
        Refusal{"JournalOfAnotherDisk", "does not describe this disk (the disk shows another pass); "
                                        "it was set aside as "},
        Refusal{"JournalAlteredInOneByte", "does not authenticate under these keys; it is refused.\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// A sector that could not be read is named in the journal; the next run
// offers to retry it, and then the disk is whole.
TEST_F(Resume, SectorsLeftAsTheyWereAreRetried) {
  Bytes expected = read_file(image);
  write_file(image, plain);
  ProcessResult r = drellic(encryption.keys, {"--fault", "read,drive=0,cyl=9,head=1,count=18",
                                              "--fault", "read,drive=0,cyl=9,head=1,sector=4,count=1"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("The encryption is finished but for 1 sector, which was left as it was.\n"),
            std::string::npos) << r.out;
  // The disk is not marked encrypted while a sector of it is plain.
  EXPECT_EQ(0, std::memcmp(&read_file(image)[502], "VRAP", 4));
  ProcessResult retry = drellic("a yy");
  ASSERT_EQ(retry.status, 0) << retry.out;
  EXPECT_NE(retry.out.find("The encryption of this disk left 1 sector as it was. Retry it? Yes\n"),
            std::string::npos) << retry.out;
  EXPECT_TRUE(read_file(image) == expected);
  EXPECT_TRUE(std::filesystem::is_empty(state()));
}

// Not retried, the sector an encryption never enciphered is left as it is
// by the decryption that follows, which then gives back the whole disk.
TEST_F(Resume, ALaterDecryptionLeavesANeverEncryptedSectorAsItIs) {
  write_file(image, plain);
  const std::vector<std::string> faults = {"--fault", "read,drive=0,cyl=9,head=1,count=18",
                                           "--fault", "read,drive=0,cyl=9,head=1,sector=4,count=1"};
  ASSERT_EQ(drellic(encryption.keys, faults).status, 1);
  ProcessResult r = drellic("a nd" "y");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The encryption of this disk left 1 sector as it was. Retry it? No\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\nDone.\n"), std::string::npos);
  Bytes now = read_file(image);
  std::copy(plain.begin() + 502, plain.begin() + 510, now.begin() + 502);
  EXPECT_TRUE(now == plain) << "the decryption garbled the sector the encryption left";
  EXPECT_TRUE(std::filesystem::is_empty(state()));

  // An encryption cannot leave what a decryption left: refused.
  write_file(image, encrypted);
  ASSERT_EQ(drellic(decryption.keys, faults).status, 1);
  Bytes before = read_file(image);
  ProcessResult again = drellic("a nyy");
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_NE(again.out.find("Run drellic on this disk again and retry them first.\n"), std::string::npos)
      << again.out;
  EXPECT_EQ(read_file(image), before);
}

// A sector whose write failed is told by the earlier journal's digest, in
// either form, as never enciphered: the decryption that follows, not
// retrying it, leaves it as it is and gives back the whole disk.
TEST_F(Resume, ALaterDecryptionTellsAnUnwrittenSectorByEitherFormsDigest) {
  for (int form : {3, 2}) {
    SCOPED_TRACE(form);
    write_file(image, plain);
    ASSERT_EQ(drellic(encryption.keys, {"--fault", "write,drive=0,cyl=9,head=1,count=18", "--fault",
                                        "write,drive=0,cyl=9,head=1,sector=4,count=1"})
                  .status,
              1);
    auto r = load_journal_file(journal());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->left_count, 1u);
    ASSERT_EQ(r->left[0].why, LeftWhy::unwritten);
    if (form == 2) make_over_in_previous_form(journal(), plain, pass1);
    ProcessResult r2 = drellic("a nd" "y");
    ASSERT_EQ(r2.status, 0) << r2.out;
    EXPECT_NE(r2.out.find("\n\nDone.\n"), std::string::npos) << r2.out;
    Bytes now = read_file(image);
    std::copy(plain.begin() + 502, plain.begin() + 510, now.begin() + 502);
    EXPECT_TRUE(now == plain) << "the decryption garbled the sector the encryption left";
    EXPECT_TRUE(std::filesystem::is_empty(state()));
  }
}

// A sparse image on a file system that fills up: the pass stops with the
// host error; once there is room, resume finishes it.
TEST_F(Resume, FullFileSystemStopsThePassAndResumeFinishesIt) {
  std::string mount_point = dir.file("small");
  std::filesystem::create_directory(mount_point);
  if (mount("drellic-test", mount_point.c_str(), "tmpfs", 0, "size=600k") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
  std::string sparse = mount_point + "/floppy.img";
  ASSERT_EQ(run_shell("truncate -s 1440K '" + sparse + "' && mkfs.fat -i 2468ACE0 '" + sparse +
                      "' >/dev/null"), 0);
  Bytes before = read_file(sparse);
  std::string copy = dir.file("copy.img");
  write_file(copy, before);
  ASSERT_EQ(drellic(encryption.keys, {}, copy).status, 0);

  ProcessResult full = drellic(encryption.keys, {}, sparse);
  EXPECT_EQ(full.status, 1) << full.out;
  EXPECT_NE(full.out.find("\nError: the image file could not grow: No space left on device.\n"),
            std::string::npos) << full.out;
  EXPECT_TRUE(full.out.ends_with("Run drellic on this disk again to finish the encryption.\n"));
  ASSERT_EQ(mount("drellic-test", mount_point.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0);
  ProcessResult resumed = drellic("a ry", {}, sparse);
  EXPECT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_TRUE(read_file(sparse) == read_file(copy));
  umount(mount_point.c_str());
}

}  // namespace

namespace {

// A hard disk of 2639 tracks, whose pass reaches zones of the largest
// size: stopped while its journal spans two of them (more than a zone of
// the run that resumes), it resumes to the uninterrupted result.
TEST(ResumeLargeZones, AJournalOfTwoLargestZonesResumes) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  make_hard_disk(image, {.partitions = {{.type = 0x06, .cylinders = 165}}});
  Bytes plain = read_file(image);
  auto run = [&](const std::string& keys, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-hda", image, "--state", dir.file("state")};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_drellic(args, keys, env);
  };
  ASSERT_EQ(run("cyyy", {}).status, 0);
  Bytes expected = read_file(image);
  for (const char* crash : {"kill,write=1800", "power,write=1900,keep=random,seed=5"}) {
    SCOPED_TRACE(crash);
    write_file(image, plain);
    EXPECT_EQ(run("cyyy", {"--crash", crash}).status, 128 + 9);
    ProcessResult resumed = run("cry", {});
    ASSERT_EQ(resumed.status, 0) << resumed.out;
    EXPECT_TRUE(read_file(image) == expected);
  }
}

}  // namespace
