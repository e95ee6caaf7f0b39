// A signal during the conversion pass: the track in hand is finished and
// written, the run says where it stopped, and every track of the disk is
// either wholly converted or wholly untouched.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <string>

#include "cipher/idea.h"
#include "cipher/sector.h"
#include "derived_key.h"
#include "test_support.h"

namespace {

constexpr uint16_t heads = 16, sectors = 63, cylinders = 300;
constexpr size_t track_bytes = size_t{sectors} * 512;

class Interrupted : public ::testing::TestWithParam<int> {};

TEST_P(Interrupted, EveryTrackIsWhollyConvertedOrUntouched) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  // A FAT file system over a whole disk of 16 heads and 63 sectors, with its
  // boot sector at cylinder 0, head 0, reached through the manual entry.
  ASSERT_EQ(run_shell("mkfs.fat -C -F 16 -g 16/63 -h 0 -i 11223344 '" + image + "' " +
                      std::to_string(size_t{cylinders} * heads * sectors / 2) + " >/dev/null"),
            0);
  Bytes original = read_file(image);
  const std::string pass = "interrupt me please";

  Spawned run = spawn_process({drellic_binary(), "-hda", image}, "x0,0,0\ryyy",
                              {{"PGPPASS", pass}, {"QV10CMP", unset_variable}});
  ASSERT_TRUE(read_until(run, "Cylinder 2, Head 0 ")) << run.out;
  kill(run.pid, GetParam());
  int status = wait_process(run);
  EXPECT_EQ(status, 1) << run.out;
  EXPECT_NE(run.out.find("Interrupted: the encryption stopped after cylinder "), std::string::npos)
      << run.out.substr(run.out.size() > 400 ? run.out.size() - 400 : 0);
  EXPECT_EQ(run.out.find("Done."), std::string::npos);

  Bytes now = read_file(image);
  ASSERT_EQ(now.size(), original.size());
  IdeaKey key = derive_new_key(pass).schedule;
  VolumeSerial serial;
  std::memcpy(serial.data(), &original[39], 4);
  size_t converted = 0;
  bool untouched_seen = false;
  for (size_t track = 0; track < size_t{cylinders} * heads; ++track) {
    size_t at = track * track_bytes;
    if (std::equal(now.begin() + static_cast<long>(at), now.begin() + static_cast<long>(at + track_bytes),
                   original.begin() + static_cast<long>(at))) {
      untouched_seen = true;
      continue;
    }
    ASSERT_FALSE(untouched_seen) << "track " << track << " converted after an untouched one";
    Bytes expected(original.begin() + static_cast<long>(at), original.begin() + static_cast<long>(at + track_bytes));
    auto cylinder = static_cast<uint16_t>(track / heads);
    auto head = static_cast<uint16_t>(track % heads);
    for (uint16_t s = 1; s <= sectors; ++s) {
      std::span<uint8_t> sector(expected.data() + (s - 1u) * 512u, 512);
      if (track == 0 && s == 1) {
        std::memcpy(&sector[502], "VRAX", 4);
        std::memcpy(&sector[506], &now[506], 4);
        continue;
      }
      encrypt_sector(sector, cylinder, head, s, serial, key);
    }
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), now.begin() + static_cast<long>(at)))
        << "track " << track << " (cylinder " << cylinder << ", head " << head
        << ") is neither converted nor untouched";
    ++converted;
  }
  EXPECT_GE(converted, size_t{2} * heads);
  EXPECT_LT(converted, size_t{cylinders} * heads) << "the pass was not interrupted";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

}  // namespace
