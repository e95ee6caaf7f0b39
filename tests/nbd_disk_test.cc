// Disks served over NBD: the dialogue takes an NBD URI for a drive as QEMU
// does, and its pass over an export (nbdkit's file plugin, or qemu-nbd
// serving a qcow2) gives byte for byte what the pass over the raw image
// gives, a stop and its resume included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "encrypted_images.h"

namespace {

const std::string passphrase = "served over the network";

// A server of one image on a Unix socket, in the foreground; stopped at the
// end of its scope.
struct Server {
  std::string socket, log;
  int pid = -1;
  Server(const TempDir& dir, std::vector<std::string> argv, const std::string& tag)
      : socket(dir.file(tag + ".sock")), log(dir.file(tag + ".log")) {
    for (std::string& a : argv)
      if (a == "@SOCKET@") a = socket;
    pid = spawn_to_log(argv, log);
  }
  ~Server() { stop(); }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::string uri() const { return "nbd+unix:///?socket=" + socket; }
  // True once it answers; false once it has ended.
  bool serves() { return wait_for_nbd_server(pid, socket); }
};

// A shell condition that holds when the request (nbdkit's sh plugin: $3
// bytes at $4) touches the sector at byte `at`.
std::string touches(size_t at) {
  return "[ \"$4\" -lt " + std::to_string(at + 512) + " ] && [ $(($4 + $3)) -gt " +
         std::to_string(at) + " ]";
}

// A script for nbdkit's sh plugin that serves `image` (its connections
// consistent where `multi_conn`), running `before_read` and `before_write`
// (shell lines that may end the request) first.
std::string sh_medium(const TempDir& dir, const std::string& image, bool multi_conn,
                      const std::string& before_read, const std::string& before_write) {
  const std::string script = dir.file("medium.sh");
  write_file(script,
             "case \"$1\" in\n"
             "  get_size) echo " + std::to_string(read_file(image).size()) + " ;;\n"
             "  thread_model) echo parallel ;;\n"
             "  can_write|can_flush|flush" + (multi_conn ? "|can_multi_conn" : "") + ") exit 0 ;;\n"
             "  pread)\n"
             "    " + before_read + "\n"
             "    dd if='" + image + "' skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none ;;\n"
             "  pwrite)\n"
             "    " + before_write + "\n"
             "    dd of='" + image + "' seek=$4 oflag=seek_bytes conv=notrunc status=none ;;\n"
             "  *) exit 2 ;;\n"
             "esac\n");
  EXPECT_EQ(chmod(script.c_str(), 0700), 0);
  return script;
}

// A standard floppy at `image`, the key file of the passphrase, and at
// `raw` the dialogue's encryption of a copy: what a pass over the floppy
// must give.
struct FloppyAndPass {
  std::string image, raw, key;
};
FloppyAndPass floppy_and_pass(const TempDir& dir, uint32_t volume_id) {
  FloppyAndPass f{dir.file("floppy.img"), dir.file("raw.img"), dir.file("key")};
  write_file(f.key, passphrase + "\n");
  make_standard_floppy(f.image, 1440, volume_id);
  write_file(f.raw, read_file(f.image));
  drellic_encrypt(f.raw, 'A', passphrase);
  return f;
}

ProcessResult dialogue(const std::vector<std::string>& drive, const std::string& keys,
                       const std::string& state, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = drive;
  args.insert(args.end(), {"--state", state});
  args.insert(args.end(), extra.begin(), extra.end());
  return run_drellic(args, keys, {{"PGPPASS", passphrase}});
}

TEST(NbdDisk, ThePassOverAnExportEqualsThePassOverTheImageAndResumes) {
  TempDir dir;
  const std::string image = dir.file("floppy.img"), raw = dir.file("raw.img");
  make_standard_floppy(image, 1440, 0x1A2B3C4D);
  write_file(raw, read_file(image));
  drellic_encrypt(raw, 'A', passphrase);
  const Bytes want = read_file(raw);

  Server nbd(dir, {"nbdkit", "-f", "-U", "@SOCKET@", "--exit-with-parent", "file", image}, "file");
  ASSERT_TRUE(nbd.serves());
  // Stopped as by a kill, then resumed, both over the export.
  ProcessResult stopped =
      dialogue({"-fda", nbd.uri()}, "a yyy", dir.file("state"), {"--crash", "kill,write=4"});
  ASSERT_EQ(stopped.status, 128 + SIGKILL) << stopped.out;
  ProcessResult resumed = dialogue({"-fda", nbd.uri()}, "a ry", dir.file("state"));
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_NE(resumed.out.find("\n\nDone.\n"), std::string::npos) << resumed.out;
  nbd.stop();
  EXPECT_TRUE(read_file(image) == want) << "the pass over the export differs";
}

TEST(NbdDisk, AQcow2ServedByQemuNbdIsConvertedInPlace) {
  TempDir dir;
  const std::string raw = dir.file("raw.img"), qcow = dir.file("disk.qcow2");
  HardDiskLayout layout = make_hard_disk(raw, view_test_disk, 0x600DCAFE);
  (void)layout;
  ASSERT_EQ(run_process({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, qcow}).status, 0);
  drellic_encrypt(raw, 'D', passphrase);
  {
    Server nbd(dir, {"qemu-nbd", "-k", "@SOCKET@", "-t", "-f", "qcow2", qcow}, "qemu");
    ASSERT_TRUE(nbd.serves());
    ProcessResult r = dialogue({"-hda", nbd.uri()}, "dyyy", dir.file("state"));
    ASSERT_EQ(r.status, 0) << r.out;
  }
  const std::string back = dir.file("back.img");
  ASSERT_EQ(run_process({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", qcow, back}).status, 0);
  EXPECT_TRUE(read_file(back) == read_file(raw)) << "the qcow2's pass differs from the raw image's";
}

// drellic-img reads and converts in place through an export as through a
// file: a qcow2 served by qemu-nbd, encrypted in place and resumed after a
// kill, equals the dialogue's pass over the raw image, and its copy
// decrypted from the export into a file equals the raw image's.
TEST(NbdDisk, DrellicImgConvertsAnExportInPlace) {
  TempDir dir;
  const std::string raw = dir.file("raw.img"), qcow = dir.file("disk.qcow2"), key = dir.file("key");
  write_file(key, passphrase + "\n");
  make_hard_disk(raw, view_test_disk, 0x600DF00D);
  ASSERT_EQ(run_process({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, qcow}).status, 0);
  drellic_encrypt(raw, 'D', passphrase);
  std::vector<Bytes> copies;
  {
    Server nbd(dir, {"qemu-nbd", "-k", "@SOCKET@", "-t", "-f", "qcow2", qcow}, "qemu");
    ASSERT_TRUE(nbd.serves());
    const std::vector<std::string> in_place = {DRELLIC_IMG, "convert", "--in-place", "--encrypt",
                                               "--key-file", key, "--letter", "D", "--state",
                                               dir.file("state"), nbd.uri()};
    std::vector<std::string> killed = in_place;
    killed.insert(killed.end(), {"--crash", "kill,write=3"});
    EXPECT_EQ(run_process(killed).status, 128 + SIGKILL);
    ProcessResult info = run_process({DRELLIC_IMG, "info", "--letter", "D", "--state",
                                      dir.file("state"), nbd.uri()});
    EXPECT_NE(info.out.find("unfinished"), std::string::npos) << info.out << info.err;
    ProcessResult resumed = run_process({DRELLIC_IMG, "resume", "--key-file", key, "--letter", "D",
                                         "--state", dir.file("state"), nbd.uri()});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    // Read from the export, the copy is the raw image's copy.
    for (const std::string& in : {nbd.uri(), raw}) {
      ProcessResult decrypted = run_process({DRELLIC_IMG, "convert", "--decrypt", "--key-file",
                                             key, "--letter", "D", in, dir.file("copy.img")});
      ASSERT_EQ(decrypted.status, 0) << in << ": " << decrypted.err;
      copies.push_back(read_file(dir.file("copy.img")));
    }
  }
  const std::string back = dir.file("back.img");
  ASSERT_EQ(run_process({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", qcow, back}).status, 0);
  EXPECT_TRUE(read_file(back) == read_file(raw)) << "drellic-img's pass through the export differs";
  EXPECT_TRUE(copies[0] == copies[1]) << "the copy decrypted from the export differs";
}

// An export whose sector 300 cannot be read and whose sector 500 cannot be
// written (nbdkit's sh plugin over a floppy, its connections consistent
// with one another): the pass of either door over it, reading ahead and
// with many writes in flight, leaves those sectors as they were and names
// them (the dialogue at their rows, as over a file), and everything else
// comes out as the copy conversion told by a mapfile of sector 300 gives it
// (but for the boot sector, which stays in progress while a sector is
// left, and sector 500).
class ExportSectors : public ::testing::TestWithParam<bool> {};  // the dialogue's pass

TEST_P(ExportSectors, ThatCannotBeReadOrWrittenAreLeftAsTheyWere) {
  TempDir dir;
  const std::string disk = dir.file("floppy.img"), key = dir.file("key");
  write_file(key, passphrase + "\n");
  make_floppy(disk, 1440);
  const Bytes plain = read_file(disk);
  const size_t unreadable = 300 * 512, unwritable = 500 * 512;
  const std::string script =
      sh_medium(dir, disk, true,
                "if " + touches(unreadable) + "; then echo 'EIO bad sector' >&2; exit 1; fi",
                "if " + touches(unwritable) +
                    "; then cat >/dev/null; echo 'EIO bad sector' >&2; exit 1; fi");
  {
    Server nbd(dir, {"nbdkit", "-f", "-U", "@SOCKET@", "--exit-with-parent", "sh", script}, "sh");
    ASSERT_TRUE(nbd.serves());
    if (GetParam()) {
      ProcessResult r = dialogue({"-fda", nbd.uri()}, "a yyy", dir.file("state"));
      EXPECT_EQ(r.status, 1) << r.out;
      for (const char* line : {"Read error (10): drive 00, head 0, cyl 8\n",
                               "Bad sector (10): drive 00, head 0, cyl 8, sector 13\n",
                               "Write error (10): drive 00, head 1, cyl 13\nWriting one sector at a time.\n",
                               "Bad sector (10): drive 00, head 1, cyl 13, sector 15\n",
                               "The encryption is finished but for 2 sectors, which were left as they were.\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    } else {
      ProcessResult r = run_process({DRELLIC_IMG, "convert", "--in-place", "--encrypt", "--key-file",
                                     key, "--state", dir.file("state"), nbd.uri()});
      EXPECT_EQ(r.status, 5) << r.err;
      EXPECT_NE(r.err.find("but for 2 sectors"), std::string::npos) << r.err;
    }
  }
  write_file(dir.file("plain.img"), plain);
  write_file(dir.file("map"), "0x00000000     +     1\n"
                              "0x00000000  0x00025800  +\n"
                              "0x00025800  0x00000200  -\n"
                              "0x00025A00  0x00142600  +\n");
  ProcessResult copy = run_process({DRELLIC_IMG, "convert", "--encrypt", "--key-file", key,
                                    "--mapfile", dir.file("map"), dir.file("plain.img"),
                                    dir.file("copy.img")});
  ASSERT_EQ(copy.status, 5) << copy.err;
  const Bytes in_place = read_file(disk), copied = read_file(dir.file("copy.img"));
  ASSERT_EQ(in_place.size(), copied.size());
  for (size_t at = 512; at < in_place.size(); at += 512) {
    const Bytes& expected = at == unwritable ? plain : copied;
    ASSERT_TRUE(std::equal(in_place.begin() + at, in_place.begin() + at + 512,
                           expected.begin() + at))
        << "sector " << at / 512;
  }
  EXPECT_TRUE(std::equal(in_place.begin() + unreadable, in_place.begin() + unreadable + 512,
                         plain.begin() + unreadable));
}

INSTANTIATE_TEST_SUITE_P(Doors, ExportSectors, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Dialogue" : "DrellicImg"; });

// drellic-img over an export whose connections are consistent (nbdkit's
// file plugin), writing over several of them at once: killed amid the
// writes, then resumed, it gives the dialogue's pass over the image.
TEST(NbdDisk, DrellicImgWritingOverSeveralConnectionsResumesToTheSamePass) {
  TempDir dir;
  const auto [image, raw, key] = floppy_and_pass(dir, 0x5EED1234);
  Server nbd(dir, {"nbdkit", "-f", "-U", "@SOCKET@", "--exit-with-parent", "file", image}, "file");
  ASSERT_TRUE(nbd.serves());
  const std::vector<std::string> in_place = {DRELLIC_IMG, "convert", "--in-place", "--encrypt",
                                             "--key-file", key, "--state", dir.file("state"),
                                             nbd.uri()};
  std::vector<std::string> killed = in_place;
  killed.insert(killed.end(), {"--crash", "kill,write=4"});
  EXPECT_EQ(run_process(killed).status, 128 + SIGKILL);
  ProcessResult resumed = run_process(
      {DRELLIC_IMG, "resume", "--key-file", key, "--state", dir.file("state"), nbd.uri()});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  nbd.stop();
  EXPECT_TRUE(read_file(image) == read_file(raw)) << "drellic-img's pass through the export differs";
}

// A server that goes away amid the pass's writes (nbdkit's sh plugin over a
// floppy, killed by the write of sector 1000 while others are in flight):
// the pass ends at once, says why, and resumed through another server it
// gives the dialogue's pass over the image.
TEST(NbdDisk, AServerThatGoesAwayMidPassLeavesItResumable) {
  TempDir dir;
  const auto [image, raw, key] = floppy_and_pass(dir, 0x60A7BEEF);
  const std::string script =
      sh_medium(dir, image, false, ":",
                "if " + touches(1000 * 512) + "; then kill -KILL $PPID; exit 1; fi");
  {
    Server nbd(dir, {"nbdkit", "-f", "-U", "@SOCKET@", "--exit-with-parent", "sh", script}, "sh");
    ASSERT_TRUE(nbd.serves());
    ProcessResult r = run_process({DRELLIC_IMG, "convert", "--in-place", "--encrypt", "--key-file",
                                   key, "--state", dir.file("state"), nbd.uri()});
    EXPECT_EQ(r.status, 5) << r.err;
    // Met by a write or by the sync of a zone, whichever came first.
    EXPECT_NE(r.err.find(std::strerror(ESHUTDOWN)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("finish it with drellic-img resume"), std::string::npos) << r.err;
  }
  Server again(dir, {"nbdkit", "-f", "-U", "@SOCKET@", "--exit-with-parent", "file", image},
               "file");
  ASSERT_TRUE(again.serves());
  ProcessResult resumed = run_process(
      {DRELLIC_IMG, "resume", "--key-file", key, "--state", dir.file("state"), again.uri()});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  again.stop();
  EXPECT_TRUE(read_file(image) == read_file(raw)) << "the resumed pass differs";
}

// A server that takes requests of at most 4 KiB, less than a track
// (nbdkit's blocksize-policy filter, which fails larger ones): drellic-img
// moves everything in pieces it takes, in place and into a copy.
TEST(NbdDisk, RequestsLargerThanTheServerTakesGoInPieces) {
  TempDir dir;
  const auto [image, raw, key] = floppy_and_pass(dir, 0x5117E5);
  Server nbd(dir, {"nbdkit", "-f", "-U", "@SOCKET@", "--exit-with-parent",
                   "--filter=blocksize-policy", "file", image, "blocksize-maximum=4096",
                   "blocksize-error-policy=error"},
             "small");
  ASSERT_TRUE(nbd.serves());
  ProcessResult r = run_process({DRELLIC_IMG, "convert", "--in-place", "--encrypt", "--key-file",
                                 key, "--state", dir.file("state"), nbd.uri()});
  ASSERT_EQ(r.status, 0) << r.err;
  ProcessResult copy = run_process({DRELLIC_IMG, "convert", "--decrypt", "--key-file", key,
                                    nbd.uri(), dir.file("copy.img")});
  ASSERT_EQ(copy.status, 0) << copy.err;
  ProcessResult direct = run_process({DRELLIC_IMG, "convert", "--decrypt", "--key-file", key, raw,
                                      dir.file("direct.img")});
  ASSERT_EQ(direct.status, 0) << direct.err;
  nbd.stop();
  EXPECT_TRUE(read_file(image) == read_file(raw)) << "the pass in pieces differs";
  EXPECT_TRUE(read_file(dir.file("copy.img")) == read_file(dir.file("direct.img")));
}

TEST(NbdDisk, AnExportThatCanOnlyBeReadIsAWriteProtectedDisk) {
  TempDir dir;
  const std::string image = dir.file("floppy.img");
  make_standard_floppy(image, 1440);
  const Bytes plain = read_file(image);
  Server nbd(dir, {"nbdkit", "-f", "-r", "-U", "@SOCKET@", "--exit-with-parent", "file", image},
             "ro");
  ASSERT_TRUE(nbd.serves());
  ProcessResult r = dialogue({"-fda", nbd.uri()}, "a ", dir.file("state"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR: Disk A is Write-Protected!"), std::string::npos) << r.out;
  ProcessResult bad = dialogue({"-fda", "nbd+unix:///?socket=" + dir.file("none.sock")}, "",
                               dir.file("state"));
  EXPECT_NE(bad.status, 0);
  EXPECT_NE((bad.out + bad.err).find("cannot open nbd+unix:///?socket="), std::string::npos)
      << bad.out << bad.err;
  EXPECT_TRUE(read_file(image) == plain);
}

}  // namespace
