// drellic-img mount: the files of an encrypted floppy at a folder, read
// through the decrypted view, and written there with --rw; unmounted, it
// leaves no process and no folder behind. The same of the floppy kept as
// an evidence set (ewfacquire), an ImageDisk archive (dsktrans) and an NBD
// export (nbdkit), only read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "encrypted_images.h"

namespace {

ProcessResult img(std::vector<std::string> args) {
  args.insert(args.begin(), DRELLIC_IMG);
  return run_process(args);
}

bool mounted_at(const std::string& dir) {
  struct stat here {}, parent {};
  return stat(dir.c_str(), &here) == 0 && stat((dir + "/..").c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

// The programs the mount runs, still running with `image` in their command line.
std::string left_running(const std::string& image) {
  return run_process({"/bin/sh", "-c", "ps -eo pid,args | grep -F -- '" + image + "' | grep -v grep || true"}).out;
}

// Why the mount tests cannot run here, or "".
std::string cannot_mount() {
  if (access("/dev/fuse", R_OK | W_OK) != 0 || run_shell("command -v fusefat nbdfuse fusermount3 >/dev/null") != 0)
    return "no FUSE here, or no fusefat and nbdfuse";
  // A sanitized filter loads only into an nbdkit with the sanitizer's
  // runtime preloaded, and mount starts nbdkit through nbdfuse.
  if (std::string(DRELLIC_PRELOAD) != "") return "the filter is built with a sanitizer";
  return "";
}

TEST(Mount, ShowsTheFilesAndWritesWithRwAndLeavesNothingBehind) {
  if (std::string why = cannot_mount(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string image = dir.file("floppy.img"), key = dir.file("key"), at = dir.file("files");
  make_standard_floppy(image, 1440, 0x2468ACE0);
  write_file(dir.file("a.txt"), std::string(30000, 'a'));
  ASSERT_EQ(run_shell("mcopy -i '" + image + "' '" + dir.file("a.txt") + "' ::A.TXT"), 0);
  drellic_encrypt(image, 'A', "mount me");
  write_file(key, std::string("mount me\n"));
  std::filesystem::create_directory(at);

  // A wrong key: the filter's own line, nothing mounted.
  write_file(dir.file("wrong"), std::string("not it\n"));
  ProcessResult wrong = img({"mount", "--key-file", dir.file("wrong"), image, at});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("drellic: floppy A: wrong passphrase"), std::string::npos) << wrong.err;
  EXPECT_FALSE(mounted_at(at));

  ProcessResult r = img({"mount", "--key-file", key, image, at});
  ASSERT_EQ(r.status, 0) << r.err;
  if (!mounted_at(at)) GTEST_SKIP() << "FUSE mounts do not work here: " << r.out;
  EXPECT_TRUE(read_file(at + "/A.TXT") == Bytes(30000, 'a'));
  EXPECT_NE(run_shell("echo no >'" + at + "/B.TXT' 2>/dev/null"), 0) << "a read-only mount took a write";
  ASSERT_EQ(img({"unmount", at}).status, 0);
  EXPECT_FALSE(mounted_at(at));

  ASSERT_EQ(img({"mount", "--key-file", key, "--rw", image, at}).status, 0);
  ASSERT_TRUE(mounted_at(at));
  write_file(at + "/B.TXT", std::string("written through the view\n"));
  ASSERT_EQ(run_process({"fusermount3", "-u", at}).status, 0);
  // The keeper ends its programs once the folder is unmounted.
  std::string running;
  for (int i = 0; i < 500; ++i) {
    running = left_running(image);
    if (running.empty()) break;
    usleep(10000);
  }
  EXPECT_EQ(running, "") << "left running after the unmount";

  // The write went through the view: a decryption shows it, and the file
  // system is whole.
  const std::string plain = dir.file("plain.img");
  ASSERT_EQ(img({"convert", "--decrypt", "-q", "--key-file", key, image, plain}).status, 0);
  ProcessResult got = run_process({"mtype", "-i", plain, "::B.TXT"});
  EXPECT_EQ(got.out, "written through the view\n");
  EXPECT_EQ(run_shell("fsck.fat -n '" + plain + "' >/dev/null"), 0);
}

// An encrypted floppy with two files written by mtools before the
// encryption, and a private XDG_RUNTIME_DIR for drellic-img, where the
// mount keeps everything of its own.
struct Kept {
  TempDir dir;
  std::string encrypted = dir.file("enc.img"), key = dir.file("key"), at = dir.file("files");
  std::string runtime = dir.file("run");
  std::string small = dir.file("a.txt"), large = dir.file("b.bin");
  Kept() {
    make_standard_floppy(encrypted, 1440, 0x13572468);
    write_file(small, std::string(30000, 'a'));
    Bytes data(200 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 512);
    write_file(large, data);
    // A.TXT takes the first 59 sectors of the data area (from sector 33),
    // B.BIN the 400 after them.
    EXPECT_EQ(run_shell("mcopy -i '" + encrypted + "' '" + small + "' ::A.TXT && mcopy -i '" +
                        encrypted + "' '" + large + "' ::B.BIN"),
              0);
    drellic_encrypt(encrypted, 'A', "kept safe");
    write_file(key, std::string("kept safe\n"));
    std::filesystem::create_directory(at);
    std::filesystem::create_directory(runtime, dir.path());
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  }
  ProcessResult img(std::vector<std::string> args) const {
    args.insert(args.begin(), DRELLIC_IMG);
    return run_process(args, "", {{"XDG_RUNTIME_DIR", runtime}});
  }
  // What the mount left: its programs still running, and anything in its
  // runtime folder. The keeper ends them once the folder is unmounted,
  // after fusermount3 has returned.
  std::string left() const {
    std::string found;
    for (int i = 0; i < 500; ++i) {
      found = left_running(runtime);
      // A folder a FUSE server is leaving may not be read for a moment:
      // that counts as left, and the look is made again.
      std::error_code error;
      for (std::filesystem::recursive_directory_iterator entry(runtime, error), end;
           !error && entry != end; entry.increment(error))
        found += " " + entry->path().string();
      if (error) found += " (" + error.message() + ")";
      if (found.empty()) break;
      usleep(10000);
    }
    return found;
  }
};

// The evidence set (two segments) and the ImageDisk archive of the
// floppy, each mounted read-only: the files as written, then nothing left.
TEST(Mount, EvidenceSetsAndFloppyArchivesAreMountedReadOnly) {
  if (std::string why = cannot_mount(); !why.empty()) GTEST_SKIP() << why;
  if (run_shell("command -v ewfacquire ewfmount dsktrans >/dev/null") != 0)
    GTEST_SKIP() << "no ewf-tools or libdsk-utils";
  Kept k;
  const std::string e01 = k.dir.file("set.E01"), imd = k.dir.file("enc.imd");
  ASSERT_EQ(run_shell("cd '" + k.dir.path() + "' && ewfacquire -u -q -S 1048576 -t set '" +
                      k.encrypted + "' >/dev/null && test -f set.E02"),
            0);
  ASSERT_EQ(run_shell("dsktrans -otype imd '" + k.encrypted + "' '" + imd + "' >/dev/null 2>&1"), 0);
  for (const std::string& image : {e01, imd}) {
    SCOPED_TRACE(image);
    ProcessResult r = k.img({"mount", "--key-file", k.key, image, k.at});
    ASSERT_EQ(r.status, 0) << r.err;
    if (!mounted_at(k.at)) GTEST_SKIP() << "FUSE mounts do not work here: " << r.out;
    EXPECT_EQ(r.out, image + ": the files are at " + k.at + ", read-only; fusermount3 -u " + k.at +
                         " (or drellic-img unmount) ends it\n");
    EXPECT_EQ(run_process({"cmp", k.small, k.at + "/A.TXT"}).status, 0);
    EXPECT_EQ(run_process({"cmp", k.large, k.at + "/B.BIN"}).status, 0);
    EXPECT_NE(run_shell("echo no >'" + k.at + "/C.TXT' 2>/dev/null"), 0) << "a read-only mount took a write";
    // What the mount keeps of its own is the user's alone.
    for (const auto& entry : std::filesystem::directory_iterator(k.runtime)) {
      struct stat st {};
      ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << entry.path();
      if (stat((entry.path() / "archive.img").c_str(), &st) == 0)
        EXPECT_EQ(st.st_mode & 07777, 0600u);
      else
        EXPECT_NE(image, imd) << "no copy of the archive's sectors";
    }
    // A second mount at the folder is refused, the first left as it is.
    ProcessResult again = k.img({"mount", "--key-file", k.key, image, k.at});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, "drellic-img: " + image + ": " + k.at +
                             " is a mount point already; nothing was mounted\n");
    EXPECT_EQ(run_process({"cmp", k.small, k.at + "/A.TXT"}).status, 0);
    ASSERT_EQ(run_process({"fusermount3", "-u", k.at}).status, 0);
    EXPECT_FALSE(mounted_at(k.at));
    EXPECT_EQ(k.left(), "") << "left behind after the unmount";
  }
  // Neither was written.
  EXPECT_EQ(run_process({"ewfverify", "-q", e01}).status, 0);
}

// The keeper of the mount at `at`: the parent of the fusefat that shows
// it; 0 when there is none.
pid_t keeper_of(const std::string& at) {
  std::istringstream lines(run_process({"ps", "-eo", "ppid=,args="}).out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    pid_t parent = 0;
    std::string program;
    words >> parent >> program;
    if (program == "fusefat" && line.ends_with(" " + at)) return parent;
  }
  return 0;
}

// True while `pid` runs (a zombie, not yet reaped by whoever took it on,
// has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
}

// SIGTERM to the keeper (as a user or a service manager stops it) ends the
// mount as an unmount does: DIR unmounted, what was written there in the
// disk, every program ended, the private folder (with an archive's copy)
// removed, and the keeper gone. Of a raw image with --rw, an evidence set
// and an ImageDisk archive: each has something more to undo.
TEST(Mount, SigtermToTheKeeperEndsTheMountAsAnUnmountDoes) {
  if (std::string why = cannot_mount(); !why.empty()) GTEST_SKIP() << why;
  Kept k;
  std::vector<std::string> images = {k.encrypted};
  if (run_shell("command -v ewfacquire ewfmount >/dev/null") == 0) {
    ASSERT_EQ(run_shell("cd '" + k.dir.path() + "' && ewfacquire -u -q -t set '" + k.encrypted +
                        "' >/dev/null"),
              0);
    images.push_back(k.dir.file("set.E01"));
  }
  if (run_shell("command -v dsktrans >/dev/null") == 0) {
    images.push_back(k.dir.file("enc.imd"));
    ASSERT_EQ(run_shell("dsktrans -otype imd '" + k.encrypted + "' '" + images.back() + "' >/dev/null 2>&1"), 0);
  }
  for (const std::string& image : images) {
    SCOPED_TRACE(image);
    const bool rw = image == k.encrypted;
    std::vector<std::string> args = {"mount", "--key-file", k.key, image, k.at};
    if (rw) args.insert(args.begin() + 1, "--rw");
    ProcessResult r = k.img(args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!mounted_at(k.at)) GTEST_SKIP() << "FUSE mounts do not work here: " << r.out;
    if (rw) write_file(k.at + "/C.TXT", std::string("before the signal\n"));
    const pid_t keeper = keeper_of(k.at);
    ASSERT_GT(keeper, 0) << "no fusefat at " << k.at;
    ASSERT_EQ(kill(keeper, SIGTERM), 0);
    for (int i = 0; i < 2000 && (running(keeper) || mounted_at(k.at)); ++i) usleep(10000);
    EXPECT_FALSE(running(keeper)) << "the keeper is still running";
    EXPECT_FALSE(mounted_at(k.at));
    EXPECT_EQ(k.left(), "") << "left behind after SIGTERM";
  }
  const std::string decrypted = k.dir.file("dec.img");
  ASSERT_EQ(k.img({"convert", "--decrypt", "-q", "--key-file", k.key, k.encrypted, decrypted}).status, 0);
  EXPECT_EQ(run_process({"mtype", "-i", decrypted, "::C.TXT"}).out, "before the signal\n");
  EXPECT_EQ(run_shell("fsck.fat -n '" + decrypted + "' >/dev/null"), 0);
}

// SIGTERM to the keeper while the mount starts (here while fusefat, held
// back by a wrapper until then, is about to mount DIR): the caller is told
// the mount was stopped, and nothing is left, DIR not mounted.
TEST(Mount, SigtermWhileTheMountStartsLeavesNothing) {
  if (std::string why = cannot_mount(); !why.empty()) GTEST_SKIP() << why;
  Kept k;
  const std::string bin = k.dir.file("bin"), started = k.dir.file("started"), go = k.dir.file("go");
  std::filesystem::create_directory(bin);
  std::string fusefat = run_process({"/bin/sh", "-c", "command -v fusefat"}).out;
  while (!fusefat.empty() && fusefat.back() == '\n') fusefat.pop_back();
  write_file(bin + "/fusefat", "#!/bin/sh\n: >'" + started + "'\nwhile [ ! -e '" + go +
                                   "' ]; do sleep 0.01; done\nexec '" + fusefat + "' \"$@\"\n");
  std::filesystem::permissions(bin + "/fusefat", std::filesystem::perms::owner_all);
  Spawned mount = spawn_process(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", DRELLIC_IMG, "mount", "--key-file", k.key, k.encrypted, k.at},
      "", {{"XDG_RUNTIME_DIR", k.runtime}, {"PATH", bin + ":" + std::getenv("PATH")}});
  for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i) usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(started)) << "fusefat was never started";
  // The keeper is the child of drellic-img, which waits for it.
  const std::string child = run_process({"ps", "-o", "pid=", "--ppid", std::to_string(mount.pid)}).out;
  const pid_t keeper = static_cast<pid_t>(std::atol(child.c_str()));
  ASSERT_GT(keeper, 0) << "no keeper";
  ASSERT_EQ(kill(keeper, SIGTERM), 0);
  write_file(go, std::string());
  EXPECT_EQ(wait_process(mount), 1);
  EXPECT_EQ(mount.out, "drellic-img: " + k.encrypted + ": stopped by SIGTERM before " + k.at +
                           " was ready; nothing was mounted\n");
  for (int i = 0; i < 2000 && (running(keeper) || mounted_at(k.at)); ++i) usleep(10000);
  EXPECT_FALSE(running(keeper));
  EXPECT_FALSE(mounted_at(k.at));
  EXPECT_EQ(k.left(), "") << "left behind after SIGTERM";
}

// A sector the archive holds with a CRC error, or an acquisition error of
// an evidence set, reads as an error through the mount, never deciphered:
// the file over it fails, the other reads, and the mount names the sector.
TEST(Mount, SectorsNeverReadFailToRead) {
  if (std::string why = cannot_mount(); !why.empty()) GTEST_SKIP() << why;
  if (run_shell("command -v dsktrans ewfmount >/dev/null") != 0)
    GTEST_SKIP() << "no libdsk-utils or ewf-tools";
  Kept k;
  const std::string imd = k.dir.file("enc.imd"), bad = k.dir.file("bad.imd");
  ASSERT_EQ(run_shell("dsktrans -otype imd '" + k.encrypted + "' '" + imd + "' >/dev/null 2>&1"), 0);
  // Sector 300 (cylinder 8, head 0, sector 13), inside B.BIN: the IMD
  // record's type byte, its data kept, marked as read with a CRC error.
  Bytes data = read_file(imd);
  const size_t record = imd_record(data, 8, 0, 13);
  ASSERT_NE(record, 0u);
  ASSERT_TRUE(data[record] == 1 || data[record] == 2) << int{data[record]};
  data[record] += 4;
  write_file(bad, data);
  // The same re-keyed into an evidence set, the sector its acquisition
  // error.
  const std::string e01 = k.dir.file("changed.E01"), key = k.dir.file("key2");
  write_file(key, std::string("another\n"));
  ASSERT_EQ(k.img({"convert", "--change", "-q", "--key-file", k.key, "--new-key-file", key,
                   "--output-format", "ewf", bad, e01})
                .status,
            5);
  const struct {
    std::string image, key, teller;
  } cases[] = {{bad, k.key, "the archive"}, {e01, key, "the evidence set"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    ProcessResult r = k.img({"mount", "--key-file", c.key, c.image, k.at});
    ASSERT_EQ(r.status, 0) << r.err;
    if (!mounted_at(k.at)) GTEST_SKIP() << "FUSE mounts do not work here: " << r.out;
    EXPECT_EQ(r.err, "drellic-img: " + c.image + ": 1 sector not read, as " + c.teller +
                         " tells, fails to read through the mount (never deciphered): 300\n");
    EXPECT_EQ(run_process({"cmp", k.small, k.at + "/A.TXT"}).status, 0);
    EXPECT_NE(run_process({"cat", k.at + "/B.BIN"}).status, 0) << "an unread sector read as data";
    ASSERT_EQ(k.img({"unmount", k.at}).status, 0);
    EXPECT_EQ(k.left(), "") << "left behind after the unmount";
  }
}

// Refused before anything starts, in one line, leaving nothing: --rw for
// an evidence set or an archive, and a plain archive (the filter's own
// line, before anything of it is copied).
TEST(Mount, RefusedBeforeAnythingStarts) {
  if (run_shell("command -v ewfacquire dsktrans >/dev/null") != 0)
    GTEST_SKIP() << "no ewf-tools or libdsk-utils";
  Kept k;
  const std::string e01 = k.dir.file("set.E01"), imd = k.dir.file("enc.imd");
  const std::string plain = k.dir.file("plain.img"), plain_imd = k.dir.file("plain.imd");
  make_standard_floppy(plain, 1440, 0x11223344);
  ASSERT_EQ(run_shell("cd '" + k.dir.path() + "' && ewfacquire -u -q -t set '" + k.encrypted +
                      "' >/dev/null && dsktrans -otype imd '" + k.encrypted + "' '" + imd +
                      "' >/dev/null 2>&1 && dsktrans -otype imd '" + plain + "' '" + plain_imd +
                      "' >/dev/null 2>&1"),
            0);
  const struct {
    std::string image;
    bool rw;
    int status;
    std::string line;
  } cases[] = {
      {e01, true, 2, "an evidence set is only ever read: mount it without --rw; nothing was mounted"},
      {imd, true, 2, "a floppy archive is mounted read-only: mount it without --rw; nothing was mounted"},
      {plain_imd, false, 1, "drellic: floppy A: this disk is not encrypted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    std::vector<std::string> args = {"mount", "--key-file", k.key, c.image, k.at};
    if (c.rw) args.insert(args.begin() + 1, "--rw");
    ProcessResult r = k.img(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "drellic-img: " + c.image + ": " + c.line + "\n");
    EXPECT_EQ(k.left(), "") << "left behind after the refusal";
  }
}

// A wrong key, refused by the filter once everything else has started:
// its own line, and nothing left behind (the archive's copy removed).
TEST(Mount, AWrongKeyLeavesNothing) {
  if (std::string why = cannot_mount(); !why.empty()) GTEST_SKIP() << why;
  if (run_shell("command -v ewfacquire ewfmount dsktrans >/dev/null") != 0)
    GTEST_SKIP() << "no ewf-tools or libdsk-utils";
  Kept k;
  const std::string e01 = k.dir.file("set.E01"), imd = k.dir.file("enc.imd"), wrong = k.dir.file("wrong");
  ASSERT_EQ(run_shell("cd '" + k.dir.path() + "' && ewfacquire -u -q -t set '" + k.encrypted +
                      "' >/dev/null && dsktrans -otype imd '" + k.encrypted + "' '" + imd +
                      "' >/dev/null 2>&1"),
            0);
  write_file(wrong, std::string("not it\n"));
  for (const std::string& image : {e01, imd}) {
    SCOPED_TRACE(image);
    ProcessResult r = k.img({"mount", "--key-file", wrong, image, k.at});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "drellic-img: " + image + ": drellic: floppy A: wrong passphrase\n");
    EXPECT_FALSE(mounted_at(k.at));
    EXPECT_EQ(k.left(), "") << "left behind after the refusal";
  }
}

// An NBD export of the encrypted floppy (nbdkit on a Unix socket), by its
// URI, read-only and with --rw.
TEST(Mount, AnNbdExportIsMountedByItsUri) {
  if (std::string why = cannot_mount(); !why.empty()) GTEST_SKIP() << why;
  if (run_shell("command -v nbdkit >/dev/null") != 0) GTEST_SKIP() << "no nbdkit";
  Kept k;
  const std::string socket = k.dir.file("nbd.sock");
  int server = spawn_to_log({"nbdkit", "-f", "-U", socket, "file", k.encrypted}, k.dir.file("nbdkit.log"));
  ASSERT_TRUE(wait_for_nbd_server(server, socket));
  const std::string uri = "nbd+unix:///?socket=" + socket;
  ProcessResult r = k.img({"mount", "--key-file", k.key, uri, k.at});
  ASSERT_EQ(r.status, 0) << r.err;
  if (!mounted_at(k.at)) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    GTEST_SKIP() << "FUSE mounts do not work here: " << r.out;
  }
  EXPECT_EQ(run_process({"cmp", k.large, k.at + "/B.BIN"}).status, 0);
  ASSERT_EQ(k.img({"unmount", k.at}).status, 0);
  ASSERT_EQ(k.img({"mount", "--rw", "--key-file", k.key, uri, k.at}).status, 0);
  write_file(k.at + "/C.TXT", std::string("through the export\n"));
  ASSERT_EQ(k.img({"unmount", k.at}).status, 0);
  EXPECT_EQ(k.left(), "") << "left behind after the unmount";
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  const std::string decrypted = k.dir.file("dec.img");
  ASSERT_EQ(k.img({"convert", "--decrypt", "-q", "--key-file", k.key, k.encrypted, decrypted}).status, 0);
  EXPECT_EQ(run_process({"mtype", "-i", decrypted, "::C.TXT"}).out, "through the export\n");
}

}  // namespace
