// What the disk says, against what a journal says: a pass stopped, then
// something happens to the disk or its journal before the next run. The
// next run either finishes the pass to the uninterrupted result or takes
// the disk for what its boot sector says; it never resumes from a journal
// that the disk does not bear out, and never reports success over a disk
// it left wrong.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "pass_disk.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The tests' disk.
struct Disk : PassDisk {
  Disk() : PassDisk("disk state passphrase", 0x2468ACE0) {}
};

// Between a stop and the next run, the disk is put back from a copy: the
// run takes the disk for what its boot sector says (a plain or encrypted
// backup converts from scratch; an older copy of the unfinished disk is
// refused, its journal set aside), and every pass that reports Done leaves
// the uninterrupted result.
TEST(DiskState, ABackupPutBackIsTakenForWhatItIs) {
  struct Case {
    const char* name;
    bool decryption;        // the pass stopped is a decryption (else an encryption)
    const char* next_keys;  // the next run's dialogue
    std::vector<std::string> stop;
    int stop_status;
  };
  const std::vector<std::string> kill = {"--crash", "kill,write=70"};
  // A sector that cannot be read: the pass is done but for it.
  const std::vector<std::string> bad = {"--fault", "read,drive=0,cyl=9,head=1,count=18", "--fault",
                                        "read,drive=0,cyl=9,head=1,sector=4,count=1"};
  const Case cases[] = {
      {"plain backup of a stopped encryption", false, "a yyy", kill, 137},
      {"encrypted backup of a stopped decryption", true, "a dy", kill, 137},
      {"plain backup of an encryption that left a sector", false, "a yyy", bad, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk d;
    write_file(d.image, c.decryption ? d.encrypted : d.plain);
    Bytes backup = read_file(d.image);
    ASSERT_EQ(d.run(c.decryption ? "a dy" : "a yyy", c.stop).status, c.stop_status);
    ASSERT_TRUE(d.in_progress());
    write_file(d.image, backup);
    ProcessResult r = d.run(c.next_keys);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Select (R)esume"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(d.image) == (c.decryption ? d.decrypted : d.encrypted)) << r.out;
  }
}

// An older copy of the unfinished disk: the journal's pass, but the track
// before its position is not converted there. Refused, nothing written,
// the journal kept aside; the newer disk still resumes from it, named.
TEST(DiskState, AnOlderCopyOfTheUnfinishedDiskIsRefused) {
  Disk d;
  write_file(d.image, d.plain);
  ASSERT_EQ(d.run("a yyy", {"--crash", "kill,write=20"}).status, 137);
  Bytes older = read_file(d.image);
  // 119 tracks on: the journal must have moved past the older copy's last
  // converted track, since no zone is written before the journal of the
  // zone before it is durable.
  ASSERT_EQ(d.run("a ry", {"--crash", "kill,write=120"}).status, 137);
  Bytes newer = read_file(d.image);
  write_file(d.image, older);
  ProcessResult r = d.run("a r");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("the disk is an older copy"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("it was set aside as "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Nothing was written.\n")) << r.out;
  EXPECT_TRUE(read_file(d.image) == older);
  std::vector<std::string> aside = d.journals(".stale-");
  ASSERT_EQ(aside.size(), 1u);

  write_file(d.image, newer);
  ProcessResult resumed = d.run("a ry", {"--journal", d.state + "/" + aside[0]});
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_TRUE(read_file(d.image) == d.encrypted);
}

// The journal is found by the disk wherever the disk is now: moved,
// renamed, hard-linked; and a fresh disk at the old path is never refused.
TEST(DiskState, TheJournalIsFoundByTheDiskNotByItsPath) {
  Disk d;
  write_file(d.image, d.plain);
  ASSERT_EQ(d.run("a yyy", {"--crash", "kill,write=50"}).status, 137);
  std::string moved = d.dir.file("elsewhere/renamed.img");
  fs::create_directories(d.dir.file("elsewhere"));
  fs::rename(d.image, moved);
  std::string linked = d.dir.file("linked.img");
  fs::create_hard_link(moved, linked);

  // A fresh floppy where the stopped one was.
  make_floppy(d.image, 1440, 0x11112222);
  Bytes fresh = read_file(d.image);
  ProcessResult f = d.run("a n");
  EXPECT_NE(f.out.find("This disk is not encrypted. Do you want to encrypt it?"), std::string::npos)
      << f.out;
  EXPECT_TRUE(read_file(d.image) == fresh);

  ProcessResult r = d.run("a ry", {}, linked);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The encryption of this disk stopped after "), std::string::npos);
  EXPECT_TRUE(read_file(moved) == d.encrypted);
  EXPECT_TRUE(d.journals().empty());
}

// Two copies of one plain disk, each stopped in a pass of its own: each
// resumes from its own journal.
TEST(DiskState, TwoCopiesEachResumeFromTheirOwnJournal) {
  Disk d;
  std::string other = d.dir.file("other.img");
  write_file(d.image, d.plain);
  write_file(other, d.plain);
  ASSERT_EQ(d.run("a yyy", {"--crash", "kill,write=30"}).status, 137);
  ASSERT_EQ(d.run("a yyy", {"--crash", "kill,write=80"}, other).status, 137);
  EXPECT_EQ(d.journals().size(), 2u);
  for (const std::string& image : {d.image, other}) {
    ProcessResult r = d.run("a ry", {}, image);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(image) == d.encrypted) << image;
  }
  EXPECT_TRUE(d.journals().empty());
}

// The newest slot damaged (not as a crash tears it): refused, nothing
// written. The update after it torn while it was written (blocks of it in
// the other slot, which held the update before): the pass resumes from
// the newest whole one.
TEST(DiskState, ADamagedJournalIsRefusedATornOneFallsBack) {
  for (bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged" : "torn");
    Disk d;
    write_file(d.image, d.plain);
    // Stopped at a sync of a written zone, before the next update.
    ASSERT_EQ(d.run("a yyy", {"--crash", "kill,sync=5"}).status, 137);
    std::vector<std::string> names = d.journals();
    ASSERT_EQ(names.size(), 1u);
    std::string path = d.state + "/" + names[0];
    Bytes j = read_file(path);
    auto sequence = [&](size_t at) {
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = v << 8 | j[at + size_t(i)];
      return v;
    };
    auto put = [&](size_t at, uint64_t v) {
      for (int i = 0; i < 8; ++i) j[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    ASSERT_GT(j.size(), journal_slot_size + 2 * journal_block_size);
    size_t newest = sequence(journal_slot_size) > sequence(0) ? journal_slot_size : 0;
    size_t other = journal_slot_size - newest;
    uint64_t n = sequence(newest);
    if (damaged) {
      put(newest + journal_block_size, n + 7);
    } else {
      put(other, n + 1);
      put(other + journal_block_size, n + 1);
    }
    write_file(path, j);
    Bytes before = read_file(d.image);
    ProcessResult r = d.run("a ry");
    if (damaged) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find("is damaged: "), std::string::npos) << r.out;
      EXPECT_TRUE(r.out.ends_with("lets the pass go on.\n")) << r.out;
      EXPECT_TRUE(read_file(d.image) == before);
    } else {
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(read_file(d.image) == d.encrypted);
    }
  }
}

// Stopped by a signal between two updates of its journal, the pass says
// how far it really got, and a run that converts nothing new never says
// less.
TEST(DiskState, TheResumeLineCountsTheTracksConverted) {
  Disk d;
  write_file(d.image, d.plain);
  // A write error that is not the medium's (a full file system) stops the
  // pass after the track before it, its writes durable.
  ProcessResult stopped = d.run("a yyy", {"--crash", "error,write=40,errno=ENOSPC"});
  ASSERT_EQ(stopped.status, 1) << stopped.out;
  ProcessResult look = d.run("a e");
  EXPECT_NE(look.out.find("The encryption of this disk stopped after 38 of its 160 tracks."),
            std::string::npos) << look.out;
  // The next run cannot write its first journal (its temporary name is
  // taken by a folder): it reports no less.
  std::vector<std::string> names = d.journals();
  ASSERT_EQ(names.size(), 1u);
  fs::create_directory(d.state + "/" + names[0] + ".new");
  ProcessResult nothing = d.run("a ry");
  EXPECT_EQ(nothing.status, 1) << nothing.out;
  fs::remove(d.state + "/" + names[0] + ".new");
  ProcessResult again = d.run("a e");
  EXPECT_NE(again.out.find("stopped after 38 of its 160 tracks."), std::string::npos) << again.out;
}

// A journal of the earlier form, found by the image's path: set aside when
// the disk at that path is another, refused with a word on what to do when
// it is the disk whose pass it tells of.
TEST(DiskState, AJournalOfTheEarlierFormIsNeverMisread) {
  Disk d;
  auto earlier_journal = [&](const Bytes& disk_boot, bool unfinished) {
    Bytes j(320 + 32, 0);
    std::memcpy(j.data(), "DRLJRNL1", 8);
    j[8] = 5;  // sequence
    j[16] = 1;  // an encryption
    std::copy(disk_boot.begin() + 506, disk_boot.begin() + 510, j.begin() + 24);
    const uint8_t geometry[] = {79, 0, 2, 0, 18, 0, 0, 2};
    std::copy(std::begin(geometry), std::end(geometry), j.begin() + 34);
    std::copy(disk_boot.begin() + 39, disk_boot.begin() + 43, j.begin() + 42);
    j[46] = static_cast<uint8_t>(d.image.size());
    std::copy(d.image.begin(), d.image.end(), j.begin() + 48);
    j[304] = 160;                    // tracks
    j[308] = j[312] = unfinished ? 16 : 160;  // position and end of the zone
    fs::create_directories(d.state);
    write_file(d.state + "/" + earlier_journal_file_name(d.image, 0, 0, 0), j);
  };
  // Another disk at the path: set aside, and the run goes on.
  earlier_journal(d.encrypted, true);
  ProcessResult other = d.run("a n");
  EXPECT_NE(other.out.find("it was written for another disk at this path); it was set aside as "),
            std::string::npos) << other.out;
  EXPECT_NE(other.out.find("Do you want to encrypt it?"), std::string::npos) << other.out;
  EXPECT_EQ(d.journals(".stale-").size(), 1u);

  // The disk it tells of: refused, nothing written.
  write_file(d.image, d.plain);
  ASSERT_EQ(d.run("a yyy", {"--crash", "kill,write=30"}).status, 137);
  Bytes stopped = read_file(d.image);
  for (const std::string& name : d.journals()) fs::remove(d.state + "/" + name);
  earlier_journal(stopped, true);
  ProcessResult mine = d.run("a r");
  EXPECT_EQ(mine.status, 1) << mine.out;
  EXPECT_NE(mine.out.find("was written by an earlier release of drellic"), std::string::npos)
      << mine.out;
  EXPECT_TRUE(read_file(d.image) == stopped);
}

}  // namespace
