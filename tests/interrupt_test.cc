// A signal during the conversion pass: the track in hand is finished and
// written, the run says where it stopped and what to do next, the disk
// shows the unfinished pass, and the next run resumes it to exactly the
// result of an uninterrupted pass.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <map>
#include <string>

#include "cipher/idea.h"
#include "cipher/sector.h"
#include "derived_key.h"
#include "test_support.h"

namespace {

constexpr uint16_t heads = 16, sectors = 63, cylinders = 150;
constexpr size_t track_bytes = size_t{sectors} * 512;

class Interrupted : public ::testing::TestWithParam<int> {};

TEST_P(Interrupted, ThePassStopsAndResumesToTheUninterruptedResult) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  // A FAT file system over a whole disk of 16 heads and 63 sectors, with its
  // boot sector at cylinder 0, head 0, reached through the manual entry.
  ASSERT_EQ(run_shell("mkfs.fat -C -F 16 -g 16/63 -h 0 -i 11223344 '" + image + "' " +
                      std::to_string(size_t{cylinders} * heads * sectors / 2) + " >/dev/null"),
            0);
  Bytes original = read_file(image);
  const std::string pass = "interrupt me please";
  const std::map<std::string, std::string> env = {{"PGPPASS", pass}, {"QV10CMP", unset_variable}};

  Spawned run = spawn_process({drellic_binary(), "-nodefaults", "-hda", image}, "x0,0,0\ryyy", env);
  ASSERT_TRUE(read_until(run, "Cylinder 2, Head 0 ")) << run.out;
  kill(run.pid, GetParam());
  int status = wait_process(run);
  std::string tail = run.out.substr(run.out.size() > 400 ? run.out.size() - 400 : 0);
  if (GetParam() == SIGKILL) {
    EXPECT_EQ(status, 128 + SIGKILL);
  } else {
    // Caught: the track in hand is finished and the run says what to do.
    EXPECT_EQ(status, 1) << run.out;
    EXPECT_NE(run.out.find("Interrupted: the encryption stopped after cylinder "), std::string::npos)
        << tail;
    EXPECT_TRUE(run.out.ends_with("Run drellic on this disk again to finish the encryption.\n"))
        << tail;
  }
  EXPECT_EQ(run.out.find("Done."), std::string::npos);
  Bytes stopped = read_file(image);
  ASSERT_EQ(stopped.size(), original.size());
  EXPECT_EQ(0, std::memcmp(&stopped[502], "VRAP", 4)) << "the disk does not show the unfinished pass";
  EXPECT_NE(stopped, original);

  ProcessResult resumed = run_drellic({"-hda", image}, "x0,0,0\rry", env);
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_NE(resumed.out.find("The encryption of this disk stopped after "), std::string::npos);
  EXPECT_NE(resumed.out.find("Select (R)esume, (E)xit: R\n"), std::string::npos) << resumed.out;
  EXPECT_NE(resumed.out.find("\n\nDone.\n"), std::string::npos);

  // The same disk encrypted in one go.
  std::string whole = dir.file("whole.img");
  write_file(whole, original);
  ASSERT_EQ(run_drellic({"-hda", whole}, "x0,0,0\ryyy", env).status, 0);
  EXPECT_TRUE(read_file(image) == read_file(whole)) << "the resumed pass differs from an uninterrupted one";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

}  // namespace
