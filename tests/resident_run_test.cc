// Whole runs beside the resident driver: its keys offered, taken or not by
// the mode and version rules, and its protection table kept byte for byte
// in its memory file.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include <cstring>
#include <string>

#include "cipher/idea.h"
#include "disk/boot_sector.h"
#include "derived_key.h"
#include "test_support.h"

namespace {

constexpr size_t floppy_check_at = 8, floppy_key_at = 12, floppy_v10_at = 116;
constexpr size_t hard_check_at = 120, hard_key_at = 124, hard_v10_at = 228;

class ResidentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.file("floppy.img");
    memory = dir.file("kestor.mem");
    make_floppy(image, 1440, 0xCAFE0001);
    original = read_file(image);
    // A freshly loaded driver.
    ProcessResult r = run_drellic({"--kestor", memory}, "z");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Gives the driver a key in its floppy or hard-disk slot.
  void load_key(size_t check_at, size_t key_at, size_t v10_at, const DerivedKey& key) {
    Bytes block = read_file(memory);
    std::memcpy(&block[check_at], key.check.data(), 4);
    idea_key_to_bytes(key.schedule, std::span<uint8_t, idea_key_bytes>(&block[key_at], idea_key_bytes));
    block[v10_at] = static_cast<uint8_t>(key.v10);
    write_file(memory, block);
  }

  ProcessResult run(const std::string& keys, std::map<std::string, std::string> env = {}) {
    return run_drellic({"-fda", image, "--kestor", memory}, keys, std::move(env));
  }

  TempDir dir;
  std::string image, memory;
  Bytes original;
};

TEST_F(ResidentRun, FloppyKeyInTheDriverDecryptsWithoutAQuestion) {
  DerivedKey key = derive_new_key("held by the driver", 'N');
  ASSERT_EQ(run("a yyy", {{"PGPPASS", "held by the driver"}}).status, 0);
  load_key(floppy_check_at, floppy_key_at, floppy_v10_at, key);

  ProcessResult r = run("a dy");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("D\nFloppy Key already in KESTOR will decrypt this diskette.\n"
                       "\nLast chance to abort. Continue? Yes\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("passphrase:"), std::string::npos);
  Bytes now = read_file(image);
  EXPECT_EQ(first_difference_outside(now, original, 502, 510), std::nullopt);
}

struct OfferCase {
  const char* name;
  CompatMode mode;  // of the driver's key and of the run
  const char* run_mode;
  bool offered;
};

class DriverKeyOffer : public ResidentRun, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(DriverKeyOffer, FollowsTheVersionOfTheKeyAndTheMode) {
  const OfferCase& c = GetParam();
  DerivedKey key = derive_new_key("offered key", c.mode);
  load_key(floppy_check_at, floppy_key_at, floppy_v10_at, key);
  const std::string question = "Use Floppy Key already in KESTOR? ";
  if (c.offered) {
    ProcessResult r = run("a yyy", {{"QV10CMP", c.run_mode}});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(question + "Yes\n\n"), std::string::npos) << r.out;
    EXPECT_EQ(0, std::memcmp(&read_file(image)[506], key.check.data(), 4));
  } else {
    ProcessResult r = run("a y" "Typed Passphrase\r" "Typed Passphrase\r" "n", {{"QV10CMP", c.run_mode}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find(question), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("You need a passphrase to encrypt this disk."), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DriverKeyOffer,
    ::testing::Values(OfferCase{"V11KeyUnderN", 'N', "N", true},
                      OfferCase{"V11KeyUnderY", 'N', "Y", false},
                      OfferCase{"V10KeyUnderX", 'Y', "X", true},
                      OfferCase{"V10KeyUnderN", 'Y', "N", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ResidentRun, HardDiskKeyIsOfferedAsTheNewKeyOfAChange) {
  ASSERT_EQ(run("a yyy", {{"PGPPASS", "floppy passphrase"}}).status, 0);
  DerivedKey hard = derive_new_key("hard disk passphrase", 'N');
  load_key(hard_check_at, hard_key_at, hard_v10_at, hard);
  ProcessResult r = run("a c" "floppy passphrase\r" "yy");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Use Hard Drive Key already in KESTOR as new key? Yes\n\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(0, std::memcmp(&read_file(image)[506], hard.check.data(), 4));
}

// The driver's memory is free once a killed run has ended: a run started
// right after the first one's exit (waited for, never slept on) finds it.
TEST_F(ResidentRun, TheMemoryIsFreeAsSoonAsAKilledRunHasEnded) {
  std::map<std::string, std::string> env = {{"PGPPASS", "a killed run"}};
  env.try_emplace("QV10CMP", unset_variable);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    write_file(image, original);
    // Killed amid the pass's writes (a kill from outside may come too late
    // for a pass of a floppy, which can end first).
    ProcessResult killed = run_drellic({"-fda", image, "--kestor", memory, "--state",
                                        dir.file("state"), "--crash", "kill,write=20"},
                                       "a yyy", env);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
    ProcessResult next = run_drellic({"--kestor", memory}, "z");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err.find("in use by another run"), std::string::npos) << next.err;
    std::filesystem::remove_all(dir.file("state"));
  }
}

}  // namespace
