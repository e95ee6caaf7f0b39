// The filter in a real nbdkit on a Unix socket, read and written by real
// NBD clients (nbdcopy, nbdsh, nbdfuse, qemu-img), on images that the
// drellic binary encrypted through its dialogue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "encrypted_images.h"

namespace {

constexpr size_t sector = 512;

// The shell's own command -v looks the name up, and its exit status 0 means found. The name is
// pasted into the command unquoted, so it must be a plain word.
bool have(const std::string& tool) {
  return run_process({"/bin/sh", "-c", "command -v " + tool}).status == 0;
}

// nbdkit serving `image` through the filter, in the foreground, on a socket
// in `dir`; stopped at the end of its scope.
class Server {
 public:
  // The initializers run in the order in which socket_ and log_ are declared, so the count is
  // raised for the socket first and read again for the log: the first server of a run gets
  // nbd1.sock and nbdkit1.log. Swapping the two members would pair a socket with the previous
  // server's log name.
  Server(const TempDir& dir, const std::string& image, const std::vector<std::string>& options,
         bool read_only = false)
      : socket_(dir.file("nbd" + std::to_string(++count_) + ".sock")),
        log_(dir.file("nbdkit" + std::to_string(count_) + ".log")) {
    // With -f nbdkit stays the very process whose pid is kept here, so its exit status can be
    // waited for and its errors land in the log. --exit-with-parent ends it if the test process
    // dies before stop().
    std::vector<std::string> argv = {"nbdkit", "-f", "-U", socket_, "--exit-with-parent"};
    if (read_only) argv.push_back("-r");
    argv.insert(argv.end(), {"file", image, std::string("--filter=") + DRELLIC_FILTER});
    argv.insert(argv.end(), options.begin(), options.end());
    // A filter built with AddressSanitizer needs its runtime loaded first,
    // and nbdkit itself is not built with it.
    pid_ = spawn_to_log(argv, log_, DRELLIC_PRELOAD);
    // The socket exists before nbdkit opens the disk: up once a client is
    // served, refused once nbdkit has ended.
    for (int i = 0; i < 3000; ++i) {
      // An nbdkit that refused the disk is reaped here, which sets pid_ to -1: running() is then
      // false and status() holds the exit code. If no attempt succeeds in 3000 turns (30 seconds
      // of sleep, plus the probes), the constructor returns with running() still true, and the
      // test's first client shows the failure.
      if (reaped(WNOHANG)) return;
      // The file test comes first because it is cheap and spares starting a client before there is
      // an address to try. A socket alone is not enough, as it may be bound by a server that is
      // about to refuse.
      if (std::filesystem::exists(socket_) &&
          run_process({"nbdinfo", "--size", uri()}).status == 0)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Server() { stop(); }
  // The wait has no time limit: on return nbdkit is gone, and with it its lock on the image, so a
  // test may read the image or run drellic on it. The exit status is dropped here, so status()
  // tells of an end seen by reaped() or ended_within(), not of this one. A second call does
  // nothing, which lets the destructor follow an explicit stop.
  void stop() {
    // This guard matters beyond repeated calls: kill with a pid of -1 would signal every process
    // that the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0; }
  // Waits at most `timeout_ms` for a server that should refuse to serve to
  // end (it may have bound its socket first); true when it has ended.
  bool ended_within(int timeout_ms) {
    // The count adds up the sleeps alone, so 10000 means 1000 turns of 10 ms plus the cost of the
    // calls. When the constructor has already reaped nbdkit, the loop is skipped and the answer is
    // true at once, with the status found there.
    for (int waited = 0; pid_ > 0 && waited < timeout_ms; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // As a shell does it, an exit gives its own code and a signal gives 128 plus its number: a
        // server killed by signal 11 shows as 139, which a test expecting 1 cannot mistake for a
        // refusal.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid_ <= 0;
  }
  int status() const { return status_; }
  // The file is read afresh at each call, so lines that nbdkit wrote since the last call are seen.
  std::string log() const {
    Bytes b = read_file(log_);
    return std::string(b.begin(), b.end());
  }
  // The path goes in as it is, so it must hold no character that a URI would need escaped; the
  // tests also put the result between single quotes in shell commands.
  std::string uri() const { return "nbd+unix:///?socket=" + socket_; }
  const std::string& socket() const { return socket_; }

 private:
  bool reaped(int flags) {
    int status = 0;
    // With WNOHANG waitpid gives 0 while nbdkit runs, which counts as not reaped. Once it has been
    // reaped the pid may be given to another process, so pid_ is cleared in the same step.
    if (waitpid(pid_, &status, flags) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
  }

  // Shared by every Server of the process, so that servers started one after another in one folder
  // do not meet on a socket or a log. The refusal test compares whole logs and needs each to start
  // empty.
  static inline int count_ = 0;
  std::string socket_, log_;
  // Above zero exactly while there is a child still to be reaped.
  int pid_ = -1;
  int status_ = -1;
};

// One encrypted disk and what the decryption pass makes of a copy of it.
struct Disk {
  // Declared before image, whose initializer asks it for a path. The tests declare their Disk
  // before their Server, so the server is stopped before this folder goes.
  TempDir dir;
  std::string image = dir.file("disk.img");
  char letter = 'A';
  std::string pass = "served passphrase";
  char mode = 'N';
  // The byte range of the image that the export shows. A floppy keeps from at 0 and spans the
  // whole file; a partition gets its place from the disk's layout.
  size_t from = 0, length = 0;
  Bytes plain;      // the whole image before the encryption
  Bytes decrypted;  // the view's range after a decryption pass

  // Besides building the parameters this writes the key file, so it must be called before nbdkit
  // starts, and it replaces whatever a test had put in that file. Letter A and mode N add no
  // parameter, so those disks also try the filter's defaults.
  std::vector<std::string> options() const {
    write_file(dir.file("pass"), pass + "\n");
    std::vector<std::string> o = {"passphrase=+" + dir.file("pass")};
    if (letter != 'A') o.push_back(std::string("letter=") + letter);
    if (mode != 'N') o.push_back(std::string("v10=") + mode);
    return o;
  }
};

// Leaves d.image encrypted and copy.img decrypted, and records the bytes that the tests compare
// with. An ASSERT in here leaves this function alone, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE; without that they would go on with a half-made disk. The size in kib
// applies to the floppy and is ignored for a partition.
void make_disk(Disk& d, char letter, char mode = 'N', bool v10_layout = false, int kib = 1440) {
  d.letter = letter;
  d.mode = mode;
  const std::string file = d.dir.file("hello.txt");
  write_file(file, std::string("a file on ") + letter + ":\n");
  if (letter == 'A') {
    make_standard_floppy(d.image, kib, 0x5EED0001);
    d.length = read_file(d.image).size();
    ASSERT_EQ(run_shell("mcopy -i '" + d.image + "' '" + file + "' ::"), 0);
  } else {
    HardDiskLayout layout = make_hard_disk(d.image, view_test_disk, 0x0DDBA11);
    const PartitionPlace& p = view_test_partition(layout, letter);
    d.from = size_t{p.lba} * sector;
    d.length = size_t{p.sectors} * sector;
    // mtools takes the byte offset of a file system within an image after @@, so the file lands in
    // the chosen partition.
    ASSERT_EQ(run_shell("mcopy -i '" + d.image + "@@" + std::to_string(d.from) + "' '" + file +
                        "' ::"),
              0);
  }
  d.plain = read_file(d.image);
  drellic_encrypt(d.image, letter, d.pass, mode);
  // The eight bytes handed over are the plain boot sector's 502 to 509, just before its signature
  // at 510, taken from d.plain because the encrypted image no longer serves as their source. This
  // comes before the copy is made, so the filter and the decryption pass meet the same layout.
  if (v10_layout)
    move_marker_to_v10_layout(d.image, d.from, Bytes(d.plain.begin() + long(d.from + 502),
                                                     d.plain.begin() + long(d.from + 510)));
  write_file(d.dir.file("copy.img"), read_file(d.image));
  drellic_decrypt(d.dir.file("copy.img"), letter, d.pass, mode);
  // The reference is what the pass makes of the copy, cut to the partition, so the filter is held
  // to the dialogue's result and not to d.plain. The rest of copy.img stays of use as a whole
  // decrypted disk.
  d.decrypted = read_range(d.dir.file("copy.img"), d.from, d.length);
}

struct ReadCase {
  // Also becomes the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  char letter;
  char mode;
  bool v10_layout;
};

class FilterReads : public testing::TestWithParam<ReadCase> {};

TEST_P(FilterReads, NbdcopyGivesTheDecryptionAndTheImageStaysAsItWas) {
  const ReadCase& c = GetParam();
  Disk d;
  ASSERT_NO_FATAL_FAILURE(make_disk(d, c.letter, c.mode, c.v10_layout));
  const Bytes before = read_file(d.image);
  Server server(d.dir, d.image, d.options(), /*read_only=*/true);
  ASSERT_TRUE(server.running()) << server.log();
  const std::string out = d.dir.file("out.img");
  ASSERT_EQ(run_shell("nbdcopy '" + server.uri() + "' '" + out + "'"), 0);
  EXPECT_EQ(first_difference_outside(read_file(out), d.decrypted, 0, 0), std::nullopt);
  // The export begins at the partition's first sector, so mtools reads the copy without an offset,
  // even where the partition lies deep in the image.
  ProcessResult file = run_process({"mtype", "-i", out, "::hello.txt"});
  EXPECT_EQ(file.out, std::string("a file on ") + c.letter + ":\n") << file.err;
  // The comparison waits for nbdkit's end, so that a write made as late as its shutdown would be
  // caught too.
  server.stop();
  EXPECT_EQ(read_file(d.image), before);
}

// Between them the cases take a floppy, a primary and logical partitions, each of the modes N, Y
// and X, and both places of the marker.
INSTANTIATE_TEST_SUITE_P(Disks, FilterReads,
                         testing::Values(ReadCase{"floppy_v11", 'A', 'N', false},
                                         ReadCase{"floppy_v10", 'A', 'Y', false},
                                         ReadCase{"floppy_v10_layout", 'A', 'Y', true},
                                         ReadCase{"primary_v11", 'C', 'N', false},
                                         ReadCase{"logical_v10", 'E', 'Y', false},
                                         ReadCase{"logical_v10_layout_X", 'D', 'X', true}),
                         [](const testing::TestParamInfo<ReadCase>& p) {
                           return std::string(p.param.name);
                         });

// Unaligned and multi-track requests, reads across the end, unaligned
// writes; then the image is what the encryption pass makes of the changed
// plain disk, and the dialogue decrypts it.
TEST(Filter, RequestsOfAnyShapeAndWritesThatTheDialogueReadsBack) {
  // nbdsh runs under the system's Python, which has libnbd's module.
  if (run_process({"/usr/bin/python3", "-c", "import nbd"}).status != 0 || !have("nbdsh"))
    GTEST_SKIP() << "nbdsh (python3-libnbd) is not installed";
  Disk d;
  ASSERT_NO_FATAL_FAILURE(make_disk(d, 'D'));
  write_file(d.dir.file("reference"), d.decrypted);
  // The fixed seed repeats the same requests in each run. The write at 512 * 127 + 511 of 2 bytes
  // takes the last byte of sector 127 and the first of 128, so both ends are partial. The one at
  // sector 401 spans 129 sectors, leaving a second piece of one sector with a single new byte; 700
  // sectors make five pieces of 128 and one of 60. Writes start at byte 512 or later, since the
  // filter refuses changes to the boot sector's fields.
  write_file(d.dir.file("requests.py"), std::string(R"(
import os, random, sys
ref = open(os.environ['REFERENCE'], 'rb').read()
size = h.get_size()
assert size == len(ref), (size, len(ref))
rnd = random.Random(5)
for i in range(300):
    off = rnd.randrange(size)
    n = rnd.randrange(1, min(200000, size - off) + 1)
    got = h.pread(n, off)
    assert got == ref[off:off + n], ('read', off, n)
for off, n in ((size - 512, 1024), (size, 1), (size - 1, 2)):
    try:
        h.pread(n, off)
        sys.exit('a read across the end at %d, %d bytes, was served' % (off, n))
    except nbd.Error:
        pass
data = bytearray(ref)
# The filter writes in pieces of 128 sectors: over sectors made random
# first, writes across pieces, with and without partial first and last
# sectors, and within one sector; then any.
shapes = [(512, 512 * 700), (512 * 3 + 100, 512 * 300 + 7), (512 * 2, 512 * 256), (512 * 129 + 5, 500),
          (512 * 127 + 511, 2), (512 * 401, 512 * 128 + 1)]
for i in range(60):
    if i < len(shapes):
        off, n = shapes[i]
    else:
        off = rnd.randrange(512, size)
        n = rnd.randrange(1, min(70000, size - off) + 1)
    buf = bytes(rnd.getrandbits(8) for _ in range(n))
    h.pwrite(buf, off)
    data[off:off + n] = buf
    # Read back with its sectors, and from within them (partial ends).
    for a, b in ((off // 512 * 512, (off + n + 511) // 512 * 512),
                 (max(off - 37, 0), min(off + n + 41, size))):
        assert h.pread(b - a, a) == bytes(data[a:b]), ('write', off, n, 'read', a, b)
h.flush()
assert h.pread(size - 512, 512) == bytes(data[512:]), 'written data read back'
open(os.environ['CHANGED'], 'wb').write(data)
)"));
  Server server(d.dir, d.image, d.options());
  ASSERT_TRUE(server.running()) << server.log();
  // nbdsh connects and hands the script its handle as h. The file names travel in the environment,
  // which keeps them out of the Python text, and the PATH leads to the system's Python. A failed
  // assert or the sys.exit with a message gives a status other than 0.
  ProcessResult r = run_process(
      {"nbdsh", "-u", server.uri(), "-c", "exec(open('" + d.dir.file("requests.py") + "').read())"},
      "",
      {{"PATH", "/usr/bin:/bin"},
       {"REFERENCE", d.dir.file("reference")},
       {"CHANGED", d.dir.file("changed")}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The filter holds a writer's lock on the image until nbdkit ends, and drellic has to open the
  // same file below.
  server.stop();

  // The encryption pass of the changed plain disk gives the same image.
  Bytes plain_image = read_file(d.dir.file("copy.img"));
  const Bytes changed = read_file(d.dir.file("changed"));
  // The changed view replaces just the partition's range; the bytes around it come from the
  // decrypted copy. The comparison of whole images thus also shows a write that strayed outside
  // the partition.
  std::copy(changed.begin(), changed.end(), plain_image.begin() + long(d.from));
  write_file(d.dir.file("want.img"), plain_image);
  drellic_encrypt(d.dir.file("want.img"), 'D', d.pass);
  // This must come before the next call, which decrypts d.image in place.
  EXPECT_EQ(first_difference_outside(read_file(d.image), read_file(d.dir.file("want.img")), 0, 0),
            std::nullopt);
  drellic_decrypt(d.image, 'D', d.pass);
  EXPECT_EQ(read_range(d.image, d.from, d.length), changed);
}

TEST(Filter, ParallelClientsEachReadTheWholeView) {
  Disk d;
  ASSERT_NO_FATAL_FAILURE(make_disk(d, 'C'));
  Server server(d.dir, d.image, d.options());
  ASSERT_TRUE(server.running()) << server.log();
  std::string command;
  // Each client runs in the background, with up to four connections of its own, so up to sixteen
  // meet in the filter's parallel threads. A plain wait returns 0 whatever the clients' results
  // were; a client that failed shows in the comparison of its output.
  for (int i = 0; i < 4; ++i)
    command += "nbdcopy --connections=4 '" + server.uri() + "' '" + d.dir.file("out" + std::to_string(i)) +
               "' & ";
  ASSERT_EQ(run_shell(command + "wait"), 0);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(read_file(d.dir.file("out" + std::to_string(i))), d.decrypted) << "client " << i;
}

TEST(Filter, AChangedPlainImageCopiedIntoTheExport) {
  Disk d;
  ASSERT_NO_FATAL_FAILURE(make_disk(d, 'A'));
  // A file added to the plain image, then the whole image copied back in.
  const std::string plain = d.dir.file("plain.img");
  // Starting from the decrypted view keeps the boot sector's geometry, serial and signature as the
  // filter expects them. Another image of the same size but with other values there would be
  // refused at sector 0.
  write_file(plain, d.decrypted);
  write_file(d.dir.file("new.txt"), std::string("added through the export\n"));
  ASSERT_EQ(run_shell("mcopy -i '" + plain + "' '" + d.dir.file("new.txt") + "' ::"), 0);
  {
    // The inner scope ends nbdkit, and so frees its lock, before the image is read and drellic
    // runs on it.
    Server server(d.dir, d.image, d.options());
    ASSERT_TRUE(server.running()) << server.log();
    ASSERT_EQ(run_shell("nbdcopy '" + plain + "' '" + server.uri() + "'"), 0);
  }
  write_file(d.dir.file("want.img"), read_file(plain));
  drellic_encrypt(d.dir.file("want.img"), 'A', d.pass);
  EXPECT_EQ(read_file(d.image), read_file(d.dir.file("want.img")));
  drellic_decrypt(d.image, 'A', d.pass);
  ProcessResult file = run_process({"mtype", "-i", d.image, "::new.txt"});
  EXPECT_EQ(file.out, "added through the export\n") << file.err;
}

TEST(Filter, ReadOnlyWritesNothing) {
  Disk d;
  ASSERT_NO_FATAL_FAILURE(make_disk(d, 'A'));
  const Bytes before = read_file(d.image);
  // As long as the export, so that the copy has to fail because the export is read only and not
  // because the sizes differ.
  write_file(d.dir.file("zeros.img"), Bytes(d.length, 0));
  Server server(d.dir, d.image, d.options(), /*read_only=*/true);
  ASSERT_TRUE(server.running()) << server.log();
  EXPECT_NE(run_process({"nbdcopy", d.dir.file("zeros.img"), server.uri()}).status, 0);
  server.stop();
  EXPECT_EQ(read_file(d.image), before);
}

struct RefusalCase {
  const char* name;
  char letter;
  // A std::string and not a C string, because one case has a NUL as its first byte.
  std::string passphrase;  // the key file's content, its line end too
  std::string message;
};

// nbdkit serving `image` with `options` under --run, its command a client
// (nbdinfo); waits for nbdkit's end. A hang shows as status 124.
ProcessResult run_captive(const std::string& socket, const std::string& image,
                          const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"timeout", "20", "nbdkit", "-U", socket, "file", image,
                                   std::string("--filter=") + DRELLIC_FILTER};
  argv.insert(argv.end(), options.begin(), options.end());
  // The sanitizer's runtime, when there is one, is meant for nbdkit with the filter in it, so it
  // is taken out of the client's environment. nbdkit sets $uri for the command, and the shell that
  // runs the command expands it.
  argv.insert(argv.end(), {"--run", "env -u LD_PRELOAD nbdinfo --size \"$uri\""});
  std::map<std::string, std::string> env;
  if (DRELLIC_PRELOAD[0] != '\0') env["LD_PRELOAD"] = DRELLIC_PRELOAD;
  return run_process(argv, "", env);
}

// An encrypted floppy whose boot sector's total runs one sector past the
// image: served as the dialogue decrypts it, up to the last track there
// is, and the dialogue's warning logged at the start.
TEST(Filter, AnEncryptedFloppyPastTheImageIsServedAsTheDialogueDecryptsIt) {
  Disk d;
  ASSERT_NO_FATAL_FAILURE(make_disk(d, 'A'));
  Bytes encrypted = read_file(d.image);
  // Bytes 19 and 20 hold the total, low byte first: 2880 is 0x0B40, so 0x41 here makes 0x0B41. At
  // 36 sectors to a cylinder, sectors 0 to 2879 fill cylinders 0 to 79, and the one added falls in
  // cylinder 80, as the warning says.
  encrypted[19] = 0x41;  // a total of 2881
  write_file(d.image, encrypted);
  write_file(d.dir.file("copy.img"), encrypted);
  drellic_decrypt(d.dir.file("copy.img"), 'A', d.pass);

  Server server(d.dir, d.image, d.options(), /*read_only=*/true);
  ASSERT_TRUE(server.running()) << server.log();
  const std::string out = d.dir.file("out.img");
  ASSERT_EQ(run_shell("nbdcopy '" + server.uri() + "' '" + out + "'"), 0);
  EXPECT_EQ(first_difference_outside(read_file(out), read_file(d.dir.file("copy.img")), 0, 0),
            std::nullopt);
  server.stop();
  EXPECT_EQ(read_file(d.image), encrypted);
  // The filter splits the view's warning at its line ends and logs each line with its own prefix,
  // hence two separate searches.
  for (const char* line :
       {"drellic: floppy A: Warning: the disk would end at cylinder 80, beyond the drive's last "
        "cylinder 79; the disk is encrypted, so it is processed over the range its boot sector "
        "gives.\n",
        "drellic: floppy A: The pass ends at cylinder 79, the last that the drive has.\n"})
    EXPECT_NE(server.log().find(line), std::string::npos) << server.log();
}

TEST(Filter, RefusalsAtStartWithOneLineAndNothingWritten) {
  Disk d;
  ASSERT_NO_FATAL_FAILURE(make_disk(d, 'D'));
  const std::string unfinished = d.dir.file("unfinished.img");
  Bytes bytes = read_file(d.image);
  // With these four bytes at 502 of the partition's boot sector, the filter takes the disk for one
  // whose pass did not finish. The change goes into a copy of its own, as the other cases need the
  // intact image.
  std::memcpy(bytes.data() + d.from + 502, "VRAP", 4);
  write_file(unfinished, bytes);
  const std::string pass = d.dir.file("pass");
  const std::string state = d.dir.file("state");
  // Empty, and named to the filter with state=, so that the unfinished case finds no journal
  // whatever the user's own state folder holds.
  std::filesystem::create_directory(state);
  // Only D was encrypted, so C is the plain partition. The NUL case gives its length, 1 + 17 + 1 =
  // 19, since without it the string would end at its first byte and be empty. The long one has 256
  // characters, one more than the limit.
  const RefusalCase cases[] = {
      {"wrong", 'D', "not it\n", "nbdkit: error: drellic: partition D: wrong passphrase\n"},
      {"plain", 'C', "served passphrase\n",
       "nbdkit: error: drellic: partition C: this disk is not encrypted\n"},
      {"no_letter", 'F', "served passphrase\n",
       "nbdkit: error: drellic: partition F: no partition has the letter F\n"},
      {"unfinished", 'D', "served passphrase\n",
       "nbdkit: error: drellic: partition D: a pass over this disk did not finish, and no journal "
       "for it is in " + state + "; name its journal (--journal FILE, or journal=FILE for the "
       "filter) to read it\n"},
      // The key file's rule, that of every door.
      {"empty_key_file", 'D', "",
       "nbdkit: error: drellic: passphrase=+" + pass + ": the passphrase is empty\n"},
      {"lone_line_end", 'D', "\r\n",
       "nbdkit: error: drellic: passphrase=+" + pass + ": the passphrase is empty\n"},
      {"nul_byte", 'D', std::string("\0served passphrase\n", 19),
       "nbdkit: error: drellic: passphrase=+" + pass + ": the passphrase holds a NUL byte\n"},
      {"too_long", 'D', std::string(256, 'x') + "\n",
       "nbdkit: error: drellic: passphrase=+" + pass +
           ": the passphrase is longer than 255 characters\n"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = std::string(c.name) == "unfinished" ? unfinished : d.image;
    const Bytes before = read_file(image);
    // The cases share one key file, rewritten each time. d.options() is not used here because it
    // would put the right passphrase back.
    write_file(pass, c.passphrase);
    const std::vector<std::string> options = {"passphrase=+" + pass,
                                              std::string("letter=") + c.letter, "state=" + state};
    {
      Server server(d.dir, image, options);
      EXPECT_TRUE(server.ended_within(10000)) << "it serves";
      EXPECT_EQ(server.status(), 1);
      // The whole log is compared, so a second line, or a report from the sanitizer, fails the
      // case as well.
      EXPECT_EQ(server.log(), c.message);
      EXPECT_FALSE(std::filesystem::exists(server.socket())) << "its socket is left behind";
    }
    // Under --run the command's client fails at once, and nbdkit ends
    // with status 1, its socket gone: a second start finds the address free.
    for (int start = 0; start < 2; ++start) {
      // A client left waiting on a socket that no one serves would show here as status 124, from
      // timeout, instead of 1.
      ProcessResult run = run_captive(d.dir.file("run.sock"), image, options);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(run.err.find("Address already in use"), std::string::npos) << run.err;
      // Searched for and not compared, since the failing client writes its own error to the same
      // stream.
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_FALSE(std::filesystem::exists(d.dir.file("run.sock")));
    }
    EXPECT_EQ(read_file(image), before);
  }
  // A key file whose line ends in CRLF opens the disk, as in drellic-img.
  write_file(pass, std::string("served passphrase\r\n") + std::string(2 << 20, 'z'));
  // Some 2 MiB of other text follow the first line: it must be neither taken into the passphrase
  // nor counted against the limit of 255. This start also shows that run_captive does give 0 when
  // the disk opens.
  ProcessResult crlf = run_captive(d.dir.file("run.sock"), d.image, {"passphrase=+" + pass, "letter=D"});
  EXPECT_EQ(crlf.status, 0) << crlf.err;
  EXPECT_EQ(crlf.out, std::to_string(d.length) + "\n");
  // A missing passphrase is told before anything is read.
  Server none(d.dir, d.image, {"letter=D"});
  EXPECT_TRUE(none.ended_within(10000)) << "it serves";
  EXPECT_EQ(none.status(), 1);
  EXPECT_NE(none.log().find("drellic: give the passphrase with passphrase=+FILE or passphrase=-"),
            std::string::npos)
      << none.log();
}

// passphrase=- asks on the terminal, as a person sees it (tmux).
TEST(Filter, PassphraseAskedOnTheTerminal) {
  if (!have("tmux")) GTEST_SKIP() << "tmux is missing";
  Disk d;
  ASSERT_NO_FATAL_FAILURE(make_disk(d, 'A'));
  const std::string tmux = d.dir.file("tmux.sock"), socket = d.dir.file("asked.sock");
  std::string command = "nbdkit -f -U '" + socket + "' file '" + d.image + "' --filter=" +
                        DRELLIC_FILTER + " passphrase=-";
  if (DRELLIC_PRELOAD[0]) command = std::string("LD_PRELOAD=") + DRELLIC_PRELOAD + " " + command;
  // Its destructor kills the tmux server, and with it the session that nbdkit runs in, even when
  // an ASSERT leaves the test early. It is declared after the Disk, so it runs while the folder
  // with the socket still exists.
  struct Session {
    std::string socket;
    ~Session() { run_process({"tmux", "-S", socket, "kill-server"}); }
  } session{tmux};
  ASSERT_EQ(run_process({"tmux", "-S", tmux, "new-session", "-d", "-x", "80", "-y", "10", "-s",
                         "t", command})
                .status,
            0);
  auto screen = [&] { return run_process({"tmux", "-S", tmux, "capture-pane", "-p", "-t", "t"}).out; };
  bool asked = false;
  // At most 500 looks at the screen with 20 ms between them, so about 10 seconds and the time of
  // the captures.
  for (int i = 0; i < 500 && !asked; ++i) {
    asked = screen().find("password:") != std::string::npos;
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(asked) << screen();
  // The prompt comes before the terminal stops echoing, which drops what
  // was typed until then: a person types after a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // -l sends the text literally, so no part of it is taken for a key's name; Enter has to be sent
  // as a key, in a call of its own.
  run_process({"tmux", "-S", tmux, "send-keys", "-t", "t", "-l", d.pass});
  run_process({"tmux", "-S", tmux, "send-keys", "-t", "t", "Enter"});
  const std::string uri = "nbd+unix:///?socket=" + socket;
  bool served = false;
  for (int i = 0; i < 500 && !served; ++i) {
    served = std::filesystem::exists(socket) && run_process({"nbdinfo", "--size", uri}).status == 0;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Not an ASSERT: when nothing is served, the check for an echoed passphrase below is still made.
  EXPECT_TRUE(served) << screen();
  EXPECT_EQ(screen().find(d.pass), std::string::npos) << "the passphrase was echoed";
  if (served) {
    EXPECT_EQ(run_shell("nbdcopy '" + uri + "' '" + d.dir.file("out.img") + "'"), 0);
    EXPECT_EQ(read_file(d.dir.file("out.img")), d.decrypted);
  }
}

// The README's recipes.
TEST(Filter, RecipeNbdfuseAndMtools) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing";
  if (!have("nbdfuse") || !have("fusermount3")) GTEST_SKIP() << "nbdfuse or fusermount3 is missing";
  Disk d;
  ASSERT_NO_FATAL_FAILURE(make_disk(d, 'E'));
  Server server(d.dir, d.image, d.options());
  ASSERT_TRUE(server.running()) << server.log();
  const std::string mount = d.dir.file("mnt");
  std::filesystem::create_directory(mount);
  // nbdfuse serves the export as the file mnt/nbd until it is unmounted.
  if (run_shell("nbdfuse '" + mount + "' --uri '" + server.uri() + "' >'" + d.dir.file("fuse.log") +
                "' 2>&1 & for i in 1 2 3 4 5 6 7 8 9 10; do test -f '" + mount +
                "/nbd' && exit 0; sleep 0.2; done; exit 1") != 0)
    GTEST_SKIP() << "nbdfuse cannot mount here (no FUSE permission)";
  write_file(d.dir.file("note.txt"), std::string("through fuse\n"));
  // The results are kept and judged after the unmount. An ASSERT before it would leave the test
  // with the folder still mounted, and the folder could not be removed.
  ProcessResult listed = run_process({"mdir", "-b", "-i", mount + "/nbd", "::"});
  int added = run_shell("mcopy -i '" + mount + "/nbd' '" + d.dir.file("note.txt") + "' ::");
  run_shell("fusermount3 -u '" + mount + "'");
  EXPECT_NE(listed.out.find("::/hello.txt"), std::string::npos) << listed.out << listed.err;
  ASSERT_EQ(added, 0);
  server.stop();
  drellic_decrypt(d.image, 'E', d.pass);
  // Cut out of the decrypted disk so that mtype finds the file system at offset 0.
  write_file(d.dir.file("e.img"), read_range(d.image, d.from, d.length));
  EXPECT_EQ(run_process({"mtype", "-i", d.dir.file("e.img"), "::note.txt"}).out, "through fuse\n");
}

TEST(Filter, RecipeQemuImg) {
  if (!have("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
  Disk d;
  ASSERT_NO_FATAL_FAILURE(make_disk(d, 'C'));
  Server server(d.dir, d.image, d.options(), true);
  ASSERT_TRUE(server.running()) << server.log();
  ProcessResult info = run_process({"qemu-img", "info", "--output=json", server.uri()});
  EXPECT_NE(info.out.find("\"virtual-size\": " + std::to_string(d.length)), std::string::npos)
      << info.out << info.err;
  const std::string out = d.dir.file("plain.raw");
  ASSERT_EQ(run_shell("qemu-img convert -f raw -O raw '" + server.uri() + "' '" + out + "'"), 0);
  EXPECT_EQ(read_file(out), d.decrypted);
}

TEST(Filter, RecipeQemuSystem) {
  if (!have("qemu-system-i386")) GTEST_SKIP() << "qemu-system-i386 (qemu-system-x86) is not installed";
  Disk d;
  ASSERT_NO_FATAL_FAILURE(make_disk(d, 'A'));
  Server server(d.dir, d.image, d.options(), true);
  ASSERT_TRUE(server.running()) << server.log();
  // The machine opens the export as its floppy drive; its monitor shows it.
  ProcessResult r = run_process({"timeout", "30", "qemu-system-i386", "-display", "none",
                                 "-nodefaults", "-monitor", "stdio", "-drive",
                                 "file=" + server.uri() + ",format=raw,if=floppy,readonly=on"},
                                "info block\nquit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The name after #block is numbered by QEMU, so the search stops before the number.
  EXPECT_NE(r.out.find("floppy0 (#block"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(raw, read-only)"), std::string::npos) << r.out;
}

}  // namespace
