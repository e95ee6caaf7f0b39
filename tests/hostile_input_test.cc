// Input that contradicts itself or is not the user's, through the real
// binary: keys typed past a full passphrase line, the driver's memory file
// and the trace file when they belong to someone else, and memory that
// cannot be locked.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cipher/sector.h"
#include "derived_key.h"
#include "disk/boot_sector.h"
#include "disk_images.h"
#include "test_support.h"

namespace {

constexpr uid_t nobody = 65534;

// ---- keys typed past a full passphrase line ----

TEST(LongPassphrase, KeysPastAFullLineAnswerNoQuestion) {
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_standard_floppy(image, 1440);
  const std::string passphrase(255, 'p');
  ASSERT_EQ(run_drellic({"-fda", image}, "a yyy", {{"PGPPASS", passphrase}}).status, 0);
  Bytes encrypted = read_file(image);

  // "yes" after the 255th key once answered the last-chance question.
  for (const std::string& rest : {std::string("yes\r"), std::string("yes")}) {
    ProcessResult r = run_drellic({"-fda", image}, "a d" + passphrase + rest);
    EXPECT_EQ(r.status, 1) << r.out;
    if (rest.ends_with('\r')) {
      EXPECT_TRUE(r.out.ends_with("\nLast chance to abort. Continue? \nInput ended while a key "
                                  "was awaited.\n"))
          << r.out;
    }
    EXPECT_EQ(r.out.find("Last chance to abort. Continue? Yes"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(image), encrypted);
  }
  // Enter after the spill: the run goes on to the question and its answer.
  ProcessResult r = run_drellic({"-fda", image}, "a d" + passphrase + "xyz\ry");
  EXPECT_EQ(r.status, 0) << r.out;
}

// ---- ranges and partition tables that cannot be trusted ----

constexpr ImageGeometry geometry = {16, 63};
const std::string range_passphrase = "range passphrase";
const std::string warning_tail =
    "; the disk is encrypted, so it is processed over the range its boot sector gives.\n";

// Enciphers the partition whose boot sector is at `boot` as a release that
// trusted its range left it: every sector of the tracks from the boot
// sector's to the last cylinder its total reaches, but the boot sector,
// which gets the marker.
void encrypt_like_a_release(const std::string& image, Chs boot) {
  Bytes disk = read_file(image);
  size_t boot_at = size_t{chs_to_lba(boot, geometry)} * 512;
  DiskGeometry g = get_geometry(BootSectorView(&disk[boot_at], 512));
  DerivedKey key = derive_new_key(range_passphrase);
  for (uint32_t i = 0; i <= g.last_cylinder; ++i) {
    for (uint16_t h = i == 0 ? boot.head : 0; h < geometry.heads; ++h) {
      for (uint16_t sector = 1; sector <= geometry.sectors; ++sector) {
        Chs at = {static_cast<uint16_t>(boot.cylinder + i), h, sector};
        if (at == boot) continue;
        encrypt_sector(std::span<uint8_t>(disk).subspan(size_t{chs_to_lba(at, geometry)} * 512, 512),
                       at.cylinder, h, sector, g.volume_serial, key.schedule);
      }
    }
  }
  mark_boot_sector(BootSectorEdit(&disk[boot_at], 512), key.check);
  write_file(image, disk);
}

void edit_entry(const std::string& image, Chs table, int index,
                void (*edit)(TableEntry&)) {
  Bytes sector = read_sector(image, table, geometry);
  TableEntry entry = get_table_entry(sector, index);
  edit(entry);
  put_table_entry(sector, index, entry);
  write_sector(image, table, geometry, sector);
}

// C: cylinders 0 to 2 (sectors 63 to 3023); D: cylinders 3 and 4 (3087 to
// 5039); an extended partition from cylinder 5 with its table at cylinder
// 5, head 0, holding E: cylinders 5 and 6 (5103 to 7055). 7 cylinders.
const HardDiskSpec three_letters = {
    .partitions = {{.type = 0x06, .cylinders = 3},
                   {.type = 0x06, .cylinders = 2},
                   {.type = 0x05, .cylinders = 0, .logical = {{0x06, 2}}}}};

struct TableCase {
  const char* name;
  char letter;
  Chs table;  // the table whose entry is broken
  int index;
  void (*edit)(TableEntry&);
  std::string reason;
  bool encrypted_too;  // also run on the disk as a release encrypted it
};

const TableCase table_cases[] = {
    {"start_sector_not_1", 'C', {0, 0, 1}, 0, [](TableEntry& e) { e.start.sector = 5; },
     "entry 0 of the partition table at cylinder 0, head 0 starts at sector 5 of its track, not "
     "at sector 1", false},
    {"lba_start_disagrees", 'C', {0, 0, 1}, 0, [](TableEntry& e) { e.lba += 1; e.sectors -= 1; },
     "entry 0 of the partition table at cylinder 0, head 0 gives its start as cylinder 0, head 1, "
     "sector 1, but its LBA fields put it at sector 64, which is cylinder 0, head 1, sector 2",
     false},
    // The end that bounded the pass once reached into D's files.
    {"chs_end_into_the_next_partition", 'C', {0, 0, 1}, 0, [](TableEntry& e) { e.end = {4, 15, 63}; },
     "entry 0 of the partition table at cylinder 0, head 0 gives its end as cylinder 4, head 15, "
     "sector 63, but its LBA fields put it at sector 3023, which is cylinder 2, head 15, sector 63",
     true},
    {"end_past_the_drive", 'C', {0, 0, 1}, 0, [](TableEntry& e) { e.sectors = 8 * 1008; },
     "entry 0 of the partition table at cylinder 0, head 0 ends at sector 8126, beyond the "
     "drive's last sector 7055", false},
    {"overlaps_the_next_partition", 'C', {0, 0, 1}, 0,
     [](TableEntry& e) { e.sectors += 6 * 63; e.end = {3, 5, 63}; },
     "entry 0 of the partition table at cylinder 0, head 0 (sectors 63 to 3401) overlaps entry 1 "
     "of the partition table at cylinder 0, head 0 (sectors 3087 to 5039)", false},
    {"covers_an_extended_table", 'D', {0, 0, 1}, 1,
     [](TableEntry& e) { e.sectors += 63; e.end = {5, 0, 63}; },
     "entry 1 of the partition table at cylinder 0, head 0 (sectors 3087 to 5102) covers the "
     "partition table at cylinder 5, head 0", true},
    // A consistent entry that ends a track before the cylinder its boot
    // sector's total fills: refused today, and an encrypted disk once
    // converted that track too.
    {"range_past_the_partition_end", 'C', {0, 0, 1}, 0,
     [](TableEntry& e) { e.end.head = 14; e.sectors -= 63; },
     "the disk would end at cylinder 2, head 15, sector 63, beyond the end of its partition at "
     "cylinder 2, head 14, sector 63", true},
    {"logical_start_disagrees", 'E', {5, 0, 1}, 0, [](TableEntry& e) { e.lba -= 1; e.sectors += 1; },
     "entry 0 of the partition table at cylinder 5, head 0 gives its start as cylinder 5, head 1, "
     "sector 1, but its LBA fields put it at sector 5102, which is cylinder 5, head 0, sector 63",
     false},
};

TEST(UntrustedTable, EntryIsRefusedForANewEncryptionAndNothingIsWritten) {
  for (const TableCase& c : table_cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string image = dir.file("disk.img");
    HardDiskLayout layout = make_hard_disk(image, three_letters);
    ASSERT_EQ(layout.cylinders, 7);
    edit_entry(image, c.table, c.index, c.edit);
    Bytes before = read_file(image);
    std::vector<std::string> args = {"-hda", image, "-hdachs", "7,16,63"};
    ProcessResult r = run_drellic(args, std::string(1, c.letter) + "yyy",
                                  {{"PGPPASS", range_passphrase}});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Error: this disk cannot be processed: " + c.reason + ".\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Allocated"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(image), before);
  }
}

// A release that trusted the table encrypted the range the boot sector
// gives; that range, and only it, is decrypted.
TEST(UntrustedTable, EncryptedDiskIsDecryptedOverItsOwnRangeWithAWarning) {
  for (const TableCase& c : table_cases) {
    if (!c.encrypted_too) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string image = dir.file("disk.img");
    HardDiskLayout layout = make_hard_disk(image, three_letters);
    const PartitionPlace& place = layout.primary(c.letter - 'C');
    Bytes plain = read_file(image);
    encrypt_like_a_release(image, place.boot);
    edit_entry(image, c.table, c.index, c.edit);
    Bytes table_after_edit = read_sector(image, c.table, geometry);
    ProcessResult r = run_drellic({"-hda", image, "-hdachs", "7,16,63"},
                                  std::string(1, c.letter) + "dy", {{"PGPPASS", range_passphrase}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Warning: " + c.reason + warning_tail), std::string::npos) << r.out;
    Bytes now = read_file(image);
    size_t boot_at = size_t{place.lba} * 512;
    // Everything is as it was before the encryption, but the broken entry
    // and the marker's place.
    size_t table_at = size_t{chs_to_lba(c.table, geometry)} * 512;
    std::copy(plain.begin() + static_cast<long>(table_at),
              plain.begin() + static_cast<long>(table_at + 512),
              now.begin() + static_cast<long>(table_at));
    EXPECT_EQ(first_difference_outside(now, plain, boot_at + 502, boot_at + 510), std::nullopt);
    EXPECT_EQ(Bytes(now.begin() + static_cast<long>(boot_at + 502),
                    now.begin() + static_cast<long>(boot_at + 510)),
              Bytes({'M', 'S', 'D', 'O', 'S', ' ', ' ', ' '}));
    EXPECT_EQ(read_sector(image, c.table, geometry), table_after_edit);
  }
}

// A partition that starts at head 1 and is a whole number of cylinders
// long ends at head 0 of the cylinder after the range its total gives.
struct HeadOneDisk {
  HeadOneDisk() {
    HardDiskLayout spec_layout = write_hard_disk(image, {.partitions = {{.type = 0x06, .cylinders = 4}}});
    place = spec_layout.primary(0);
    place.sectors = 3 * 16 * 63;
    place.end = lba_to_chs(place.lba + place.sectors - 1, geometry);
    edit_entry(image, {0, 0, 1}, 0, [](TableEntry& e) {
      e.sectors = 3 * 16 * 63;
      e.end = {3, 0, 63};
    });
    format_partition(image, spec_layout, place);
  }
  TempDir dir;
  std::string image = dir.file("disk.img");
  PartitionPlace place;
};

const std::string head_one_reason =
    "the file system would end at cylinder 3, head 0, sector 63, beyond the last track the "
    "disk's range covers, cylinder 2, head 15";

TEST(UntrustedRange, FileSystemPastTheRangeRefusesEncryptionAndAnEncryptedDiskKeepsItsRange) {
  HeadOneDisk disk;
  ASSERT_EQ(disk.place.end, (Chs{3, 0, 63}));
  Bytes before = read_file(disk.image);
  ProcessResult r = run_drellic({"-hda", disk.image, "-hdachs", "4,16,63"}, "cyyy",
                                {{"PGPPASS", range_passphrase}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("This disk has 3 cylinders, 63 sectors, 16 heads, sector size 512 bytes\n\n"
                       "Error: this disk cannot be processed: " + head_one_reason + ".\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(disk.image), before);

  // The same disk as a release encrypted it: its last track stayed plain,
  // and the decryption leaves it so.
  Bytes plain = before;
  encrypt_like_a_release(disk.image, disk.place.boot);
  size_t last_track = size_t{chs_to_lba({3, 0, 1}, geometry)} * 512;
  EXPECT_EQ(first_difference_outside(read_file(disk.image), plain, 0, last_track), std::nullopt);
  // A change of key goes over the same range; the last track stays plain.
  ProcessResult c = run_drellic({"-hda", disk.image, "-hdachs", "4,16,63"},
                                "ccn" "Second Range Key\rSecond Range Key\ry",
                                {{"PGPPASS", range_passphrase}});
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find("Warning: " + head_one_reason + warning_tail), std::string::npos) << c.out;
  Bytes rekeyed = read_file(disk.image);
  EXPECT_EQ(Bytes(rekeyed.begin() + static_cast<long>(last_track), rekeyed.end()),
            Bytes(plain.begin() + static_cast<long>(last_track), plain.end()));
  ProcessResult d = run_drellic({"-hda", disk.image, "-hdachs", "4,16,63"},
                                "cd" "Second Range Key\ry");
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_NE(d.out.find("Warning: " + head_one_reason + warning_tail), std::string::npos) << d.out;
  size_t boot_at = size_t{disk.place.lba} * 512;
  EXPECT_EQ(first_difference_outside(read_file(disk.image), plain, boot_at + 502, boot_at + 510),
            std::nullopt);
}

// The same layout as sfdisk writes it on a 255-head disk.
TEST(UntrustedRange, SfdiskPartitionOfWholeCylindersFromHeadOneIsRefused) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  const int per_cylinder = 255 * 63;
  ASSERT_EQ(run_shell("truncate -s " + std::to_string(3 * per_cylinder * 512) + " '" + image +
                      "' && echo 'start=63, size=" + std::to_string(2 * per_cylinder) +
                      ", type=6' | sfdisk -q '" + image + "' && mkfs.fat --offset=63 -h 63 -g 255/63 '" +
                      image + "' " + std::to_string(per_cylinder) + " >/dev/null"),
            0);
  Bytes before = read_file(image);
  // Its end at head 0 tells no geometry: give it.
  ProcessResult r = run_drellic({"-hda", image, "-hdachs", "3,255,63"}, "cyyy",
                                {{"PGPPASS", range_passphrase}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Error: this disk cannot be processed: the file system would end at "
                       "cylinder 2, head 0, sector 63, beyond the last track the disk's range "
                       "covers, cylinder 1, head 254.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(image), before);
}

// Today's refusal of a range past the drive: an encrypted floppy opens
// over the range its boot sector gives; the track that is not there is
// reported and nothing else changes.
TEST(UntrustedRange, EncryptedFloppyPastTheDriveIsDecryptedWithAWarning) {
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_standard_floppy(image, 1440);
  Bytes plain = read_file(image);
  ASSERT_EQ(run_drellic({"-fda", image}, "a yyy", {{"PGPPASS", range_passphrase}}).status, 0);
  Bytes encrypted = read_file(image);
  encrypted[19] = 0x41;  // a total of 2881: one sector into a cylinder 80
  write_file(image, encrypted);
  plain[19] = 0x41;
  const std::string warning = "Warning: the disk would end at cylinder 80, beyond the drive's "
                              "last cylinder 79" + warning_tail +
                              "\nThe pass ends at cylinder 79, the last that the drive has.\n";
  const std::string state = dir.file("state");
  auto decrypt = [&](const std::string& keys, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-fda", image, "--state", state};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_drellic(args, keys, {{"PGPPASS", range_passphrase}});
  };
  // Whole, and stopped then resumed: the cylinder the drive lacks is no
  // sector left unconverted, and the resume is held to the same range.
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped and resumed" : "whole");
    write_file(image, encrypted);
    if (stopped) {
      ASSERT_EQ(decrypt("a dy", {"--crash", "kill,write=40"}).status, 137);
      ProcessResult r = decrypt("a ry", {});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
    } else {
      ProcessResult r = decrypt("a dy", {});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\nDone.\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(first_difference_outside(read_file(image), plain, 502, 510), std::nullopt);
  }
}

// ---- the driver's memory file and the trace file ----

struct FileCase {
  const char* name;
  const char* option;  // --kestor or --trace
  // Prepares the folder `dir` and returns the file to name; `target` is the
  // file whose bytes must stay as they are.
  std::string (*prepare)(const TempDir& dir, const std::string& folder, std::string& target);
  const char* refusal;  // a part of the one line on standard error; null: accepted
  bool needs_root;
};

// A driver memory as a first run leaves it.
std::string fresh_memory(const std::string& path) {
  EXPECT_EQ(run_drellic({"--kestor", path}, "z").status, 0);
  return path;
}

std::string make_folder(const std::string& folder, mode_t mode, uid_t owner) {
  EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(chown(folder.c_str(), owner, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(chmod(folder.c_str(), mode), 0);
  return folder;
}

const FileCase file_cases[] = {
    {"memory_through_a_symlink", "--kestor",
     [](const TempDir& dir, const std::string&, std::string& target) {
       target = fresh_memory(dir.file("real.mem"));
       EXPECT_EQ(symlink(target.c_str(), dir.file("link.mem").c_str()), 0);
       return dir.file("link.mem");
     },
     "is a symbolic link", false},
    {"memory_of_another_user", "--kestor",
     [](const TempDir& dir, const std::string&, std::string& target) {
       target = fresh_memory(dir.file("kestor.mem"));
       EXPECT_EQ(chown(target.c_str(), nobody, nobody), 0);
       return target;
     },
     "belongs to user 65534", true},
    {"memory_group_writable", "--kestor",
     [](const TempDir& dir, const std::string&, std::string& target) {
       target = fresh_memory(dir.file("kestor.mem"));
       EXPECT_EQ(chmod(target.c_str(), 0620), 0);
       return target;
     },
     "other users may access it (mode 0620)", false},
    {"memory_in_a_folder_others_write", "--kestor",
     [](const TempDir& dir, const std::string& folder, std::string& target) {
       target = dir.file("untouched");
       write_file(target, "nothing");
       return make_folder(folder, 0777, geteuid()) + "/kestor.mem";
     },
     "which other users may write (mode 0777", false},
    {"memory_in_a_sticky_folder_of_another_user", "--kestor",
     [](const TempDir& dir, const std::string& folder, std::string& target) {
       target = dir.file("untouched");
       write_file(target, "nothing");
       return make_folder(folder, 01777, nobody) + "/kestor.mem";
     },
     "which other users may write (mode 1777, owner 65534)", true},
    {"memory_in_a_sticky_folder_of_the_user", "--kestor",
     [](const TempDir& dir, const std::string& folder, std::string& target) {
       target = dir.file("untouched");
       write_file(target, "nothing");
       return make_folder(folder, 01777, geteuid()) + "/kestor.mem";
     },
     nullptr, false},
    {"trace_through_a_symlink", "--trace",
     [](const TempDir& dir, const std::string&, std::string& target) {
       target = dir.file("precious.txt");
       write_file(target, "precious\n");
       EXPECT_EQ(symlink(target.c_str(), dir.file("trace.txt").c_str()), 0);
       return dir.file("trace.txt");
     },
     "is a symbolic link", false},
    {"trace_of_another_user", "--trace",
     [](const TempDir& dir, const std::string&, std::string& target) {
       target = dir.file("trace.txt");
       write_file(target, "theirs\n");
       EXPECT_EQ(chown(target.c_str(), nobody, nobody), 0);
       return target;
     },
     "belongs to user 65534", true},
    {"trace_group_writable", "--trace",
     [](const TempDir& dir, const std::string&, std::string& target) {
       target = dir.file("trace.txt");
       write_file(target, "shared\n");
       EXPECT_EQ(chmod(target.c_str(), 0620), 0);
       return target;
     },
     "may be written by other users (mode 0620)", false},
};

TEST(OwnFiles, DriverMemoryAndTraceMustBeTheUsersAlone) {
  for (const FileCase& c : file_cases) {
    if (c.needs_root && geteuid() != 0) continue;  // only root can give a file away
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string target;
    std::string named = c.prepare(dir, dir.file("folder"), target);
    Bytes before = read_file(target);
    struct stat st_before {};
    ASSERT_EQ(lstat(target.c_str(), &st_before), 0);

    ProcessResult r = run_drellic({c.option, named}, "z");
    if (c.refusal == nullptr) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 2) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("drellic: ")) << r.err;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      struct stat st {};
      // A memory that was refused in its folder is not created there.
      if (named.ends_with("/folder/kestor.mem")) {
        EXPECT_NE(lstat(named.c_str(), &st), 0);
      }
    }
    EXPECT_EQ(read_file(target), before);
    struct stat st_after {};
    ASSERT_EQ(lstat(target.c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_mode, st_before.st_mode);
    EXPECT_EQ(st_after.st_uid, st_before.st_uid);
  }
}

TEST(OwnFiles, NewTraceIsPrivate) {
  TempDir dir;
  std::string trace = dir.file("trace.txt");
  ProcessResult r = run_drellic({"--trace", trace}, "z");
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// ---- memory that cannot be locked ----

// The command line that runs drellic under a memory-lock limit of `limit`
// bytes, as nobody when this is root (root may lock whatever its limit);
// empty when that cannot be done here, with the reason in `why`.
std::vector<std::string> under_lock_limit(const std::string& limit, std::string& why) {
#if defined(__SANITIZE_ADDRESS__)
  why = "the address sanitizer makes mlock succeed without locking";
  return {};
#endif
  if (run_shell("command -v prlimit >/dev/null") != 0) {
    why = "prlimit is missing";
    return {};
  }
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    if (run_shell("command -v setpriv >/dev/null") != 0) {
      why = "setpriv is missing";
      return {};
    }
    if (run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups test -x '" +
                  drellic_binary() + "'") != 0) {
      why = "nobody cannot run " + drellic_binary();
      return {};
    }
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const std::string& a : {std::string("prlimit"), "--memlock=" + limit + ":" + limit,
                               drellic_binary(), std::string("-nodefaults")})
    argv.push_back(a);
  return argv;
}

const std::string lock_warning = "Warning: key material may be swapped to disk: ";

TEST(MemoryLock, FailureIsToldBeforeTheFirstKeyAndTheRunGoesOn) {
  std::string why;
  std::vector<std::string> argv = under_lock_limit("0", why);
  if (argv.empty()) GTEST_SKIP() << why;
  ProcessResult r = run_process(argv, "z", {{"PGPPASS", unset_variable}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  size_t at = r.out.find(lock_warning);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_LT(at, r.out.find("Enter the letter of the drive")) << r.out;
  EXPECT_EQ(r.out.find(lock_warning, at + 1), std::string::npos) << "told once: " << r.out;
  EXPECT_TRUE(r.out.ends_with("or Z to cancel: Z\n\n")) << r.out;
}

// A limit that holds the run's first buffers but not the pass's ring of
// track buffers: the ring is locked with the track buffer, so its failure
// too is told before any key is asked for.
TEST(MemoryLock, TheRingOfTrackBuffersIsLockedBeforeAnyKey) {
  std::string why;
  std::vector<std::string> argv = under_lock_limit("524288", why);
  if (argv.empty()) GTEST_SKIP() << why;
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_standard_floppy(image, 1440);
  const std::string state = dir.file("state");
  if (geteuid() == 0) {
    ASSERT_EQ(run_shell("chown 65534:65534 '" + dir.path() + "' '" + image + "'"), 0);
  }
  for (const std::string& a : {std::string("-fda"), image, std::string("--state"), state})
    argv.push_back(a);
  ProcessResult r = run_process(argv, "a n", {{"PGPPASS", unset_variable}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  size_t at = r.out.find(lock_warning);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_GT(at, r.out.find("This disk has 80 cylinders")) << r.out;
  EXPECT_LT(at, r.out.find("Do you want to encrypt it?")) << r.out;
  EXPECT_EQ(r.out.find(lock_warning, at + 1), std::string::npos) << "told once: " << r.out;
}

}  // namespace
