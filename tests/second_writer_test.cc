// One writer at a time, on the real binaries: with a disk held by a drellic
// pass, the nbdkit filter (read-write or -r) or qemu-nbd (read-write or
// -r), each other door (the dialogue, drellic-img, the filter, qemu-io) is
// allowed or refused as QEMU's permissions say, a refused one writes
// nothing, and the dialogue refuses before any key is asked for. A loop
// device and its backing file are one disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "encrypted_images.h"

namespace {

const std::string passphrase = "one writer at a time";
const std::string last_chance = "Last chance to abort. Continue? ";

enum class Holder : uint8_t { pass, filter, filter_read_only, qemu_nbd, qemu_nbd_read_only };
enum class Second : uint8_t {
  dialogue,
  dialogue_read_only,
  img_info,
  img_convert,
  filter,
  filter_read_only,
  qemu_io
};

const char* holder_name(Holder h) {
  switch (h) {
    case Holder::pass: return "DrellicPassAtItsLastChance";
    case Holder::filter: return "FilterReadWrite";
    case Holder::filter_read_only: return "FilterReadOnly";
    case Holder::qemu_nbd: return "QemuNbd";
    case Holder::qemu_nbd_read_only: return "QemuNbdReadOnly";
  }
  return "";
}

const char* second_name(Second s) {
  switch (s) {
    case Second::dialogue: return "the dialogue";
    case Second::dialogue_read_only: return "the dialogue on a read-only drive";
    case Second::img_info: return "drellic-img info";
    case Second::img_convert: return "drellic-img convert";
    case Second::filter: return "the filter read-write";
    case Second::filter_read_only: return "the filter read-only";
    case Second::qemu_io: return "qemu-io write";
  }
  return "";
}

std::string in_use_line(const std::string& image) {
  return image + " is in use by another program; nothing was written.";
}

// nbdkit with the filter over `image`, in the foreground; stopped at the end
// of its scope.
struct FilterServer {
  std::string socket, log;
  int pid = -1;

  FilterServer(const TempDir& dir, const std::string& image, const std::string& key_file,
               bool read_only, const std::string& tag)
      : socket(dir.file(tag + ".sock")), log(dir.file(tag + ".log")) {
    std::vector<std::string> argv = {"nbdkit", "-f", "-U", socket, "--exit-with-parent"};
    if (read_only) argv.push_back("-r");
    argv.insert(argv.end(), {"file", image, std::string("--filter=") + DRELLIC_FILTER,
                             "passphrase=+" + key_file});
    pid = spawn_to_log(argv, log, DRELLIC_PRELOAD);
  }
  ~FilterServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string uri() const { return "nbd+unix:///?socket=" + socket; }
  std::string logged() const {
    Bytes bytes = std::filesystem::exists(log) ? read_file(log) : Bytes{};
    return std::string(bytes.begin(), bytes.end());
  }
  // True once a client is served (a read-write export then holds its
  // writer's lock); false once nbdkit has ended or refused a connection.
  bool serves() {
    return wait_for_nbd_server(pid, socket, [&] {
      return logged().find("in use by another program") != std::string::npos;
    });
  }
};

struct Fixture {
  TempDir dir;
  std::string image = dir.file("floppy.img");
  std::string key_file = dir.file("key.txt");
  Bytes encrypted;
  Fixture() {
    make_standard_floppy(image, 1440);
    drellic_encrypt(image, 'A', passphrase);
    write_file(key_file, passphrase + "\n");
    encrypted = read_file(image);
  }
};

// Ended on every path of a test.
struct Ending {
  Spawned& process;
  ~Ending() { end_process(process); }
};

// A drellic pass that waits at its last question: the decryption of the
// disk at `path`, its disk locked since start-up.
Spawned start_pass(const std::string& path) {
  Spawned pass = spawn_process({drellic_binary(), "-nodefaults", "-fda", path}, "a d",
                               {{"PGPPASS", passphrase}, {"QV10CMP", unset_variable}}, true);
  return pass;
}

// Whether `second` gets the disk; a refusal says so in its one line.
bool second_allowed(Fixture& f, Second second, int row) {
  const std::string tag = "second" + std::to_string(row);
  switch (second) {
    case Second::dialogue:
    case Second::dialogue_read_only: {
      // A read-only drive only reads: its run is cancelled at the drive
      // prompt.
      ProcessResult r =
          second == Second::dialogue
              ? run_drellic({"-fda", f.image}, "a dy", {{"PGPPASS", passphrase}})
              : run_drellic({"-drive", "if=floppy,index=0,file=" + f.image + ",readonly=on"}, "z");
      if (r.status == 0) return true;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "drellic: " + in_use_line(f.image) + "\n");
      EXPECT_EQ(r.out, "") << "the refusal comes before the dialogue";
      return false;
    }
    case Second::img_info:
    case Second::img_convert: {
      std::vector<std::string> argv = {DRELLIC_IMG, "info", f.image};
      if (second == Second::img_convert)
        argv = {DRELLIC_IMG,  "convert", "--decrypt", "--key-file", f.key_file, f.image,
                f.dir.file(tag + ".img")};
      ProcessResult r = run_process(argv);
      if (r.status == 0) return true;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "drellic-img: " + in_use_line(f.image) + "\n");
      EXPECT_FALSE(std::filesystem::exists(f.dir.file(tag + ".img")));
      return false;
    }
    case Second::filter:
    case Second::filter_read_only: {
      FilterServer server(f.dir, f.image, f.key_file, second == Second::filter_read_only, tag);
      if (server.serves()) return true;
      EXPECT_NE(server.logged().find("drellic: " + in_use_line(f.image)), std::string::npos)
          << server.logged();
      return false;
    }
    case Second::qemu_io: {
      ProcessResult r = run_process({"qemu-io", "-c", "write 0 512", "-f", "raw", f.image});
      if (r.status == 0) return true;
      EXPECT_NE(r.err.find("Failed to get"), std::string::npos) << r.err;
      return false;
    }
  }
  return false;
}

struct Row {
  Second second;
  bool allowed;
};

class SecondWriter : public ::testing::TestWithParam<Holder> {};

TEST_P(SecondWriter, IsAllowedOrRefusedAsTheFirstHolderShares) {
  const Holder holder = GetParam();
  Fixture f;
  // Held by the first: a reader (a read-only export, qemu-nbd -r) lets
  // readers in; a writer no one.
  const bool reader = holder == Holder::filter_read_only || holder == Holder::qemu_nbd_read_only;
  // QEMU's raw exports share writes with QEMU's other users: qemu-io writes
  // beside qemu-nbd, as QEMU allows it.
  const bool qemu = holder == Holder::qemu_nbd || holder == Holder::qemu_nbd_read_only;
  const std::vector<Row> rows = {
      {Second::dialogue, false},         {Second::dialogue_read_only, reader},
      {Second::img_info, reader},        {Second::img_convert, reader},
      {Second::filter, false},           {Second::filter_read_only, reader},
      {Second::qemu_io, qemu}};

  Spawned held;
  Ending ending{held};
  std::unique_ptr<FilterServer> server;
  switch (holder) {
    case Holder::pass:
      held = start_pass(f.image);
      ASSERT_TRUE(read_until(held, last_chance)) << held.out;
      break;
    case Holder::filter:
    case Holder::filter_read_only:
      server = std::make_unique<FilterServer>(f.dir, f.image, f.key_file,
                                              holder == Holder::filter_read_only, "first");
      ASSERT_TRUE(server->serves()) << server->logged();
      break;
    case Holder::qemu_nbd:
    case Holder::qemu_nbd_read_only: {
      std::vector<std::string> argv = {"qemu-nbd", "-k", f.dir.file("qemu.sock"), "-f", "raw",
                                       f.image};
      if (holder == Holder::qemu_nbd_read_only) argv.insert(argv.begin() + 1, "-r");
      held = spawn_process(argv, "");
      ASSERT_TRUE(wait_for_lock_byte(f.image, 100, held.pid));
      break;
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(second_name(rows[i].second)) + " after " + holder_name(holder));
    EXPECT_EQ(second_allowed(f, rows[i].second, static_cast<int>(i)), rows[i].allowed);
    if (rows[i].second == Second::qemu_io && rows[i].allowed) write_file(f.image, f.encrypted);
    EXPECT_TRUE(read_file(f.image) == f.encrypted) << "the disk was written";
  }
  end_process(held);
  server.reset();
  // Given up, the disk is the next writer's.
  ProcessResult r = run_drellic({"-fda", f.image}, "a dy", {{"PGPPASS", passphrase}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Holders, SecondWriter,
                         ::testing::Values(Holder::pass, Holder::filter, Holder::filter_read_only,
                                           Holder::qemu_nbd, Holder::qemu_nbd_read_only),
                         [](const auto& p) { return std::string(holder_name(p.param)); });

// A pass through a loop device over the image, and one through the image
// under the loop device: the second is refused at start-up, whichever came
// first.
TEST(SecondWriterOnALoopDevice, IsRefusedBeforeAnyKeyIsAsked) {
  Fixture f;
  LoopDevice loop(f.image);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device on this machine (needs root)";
  for (bool loop_first : {true, false}) {
    const std::string& first = loop_first ? loop.path() : f.image;
    const std::string& second = loop_first ? f.image : loop.path();
    SCOPED_TRACE("first " + first + ", then " + second);
    Spawned pass = start_pass(first);
    Ending ending{pass};
    ASSERT_TRUE(read_until(pass, last_chance)) << pass.out;
    ProcessResult r = run_drellic({"-fda", second}, "a dy", {{"PGPPASS", passphrase}});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("drellic: " + second + " is in use by another program"))
        << r.err;
    end_process(pass);
    EXPECT_TRUE(read_file(f.image) == f.encrypted) << "the disk was written";
  }
}

}  // namespace
