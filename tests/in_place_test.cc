// drellic-img converting in place and resuming, on the pass the dialogue
// runs: its results equal the dialogue's byte for byte, and a stop of
// either program, even a kill, is finished by either.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "encrypted_images.h"
#include "previous_journal.h"

namespace {

const std::string old_passphrase = "the right one";
const std::string new_passphrase = "Another Passphrase";

ProcessResult img(std::vector<std::string> args) {
  args.insert(args.begin(), DRELLIC_IMG);
  return run_process(args);
}

struct Disk {
  TempDir dir;
  std::string image = dir.file("disk.img");
  std::string state = dir.file("state");
  std::string key = dir.file("key.txt");
  std::string new_key = dir.file("new.txt");
  char letter;
  explicit Disk(char l) : letter(l) {
    write_file(key, old_passphrase + "\n");
    write_file(new_key, new_passphrase + "\n");
    write_file(dir.file("hello.txt"), std::string(20000, 'h'));
    std::string at;
    if (letter == 'A') {
      make_standard_floppy(image, 1440, 0xA1B2C3D4);
    } else {
      HardDiskLayout layout = make_hard_disk(image, view_test_disk, 0x0DDBA11);
      at = "@@" + std::to_string(size_t{view_test_partition(layout, letter).lba} * 512);
    }
    EXPECT_EQ(run_shell("mcopy -i '" + image + at + "' '" + dir.file("hello.txt") + "' ::"), 0);
  }
  std::vector<std::string> in_place(const std::string& direction) const {
    std::vector<std::string> args = {"convert", "--in-place", "--" + direction, "--key-file", key,
                                     "--state", state, "--letter", std::string(1, letter), image};
    if (direction == "change") args.insert(args.end(), {"--new-key-file", new_key});
    return args;
  }
  std::vector<std::string> resume() const {
    return {"resume", "--key-file", key, "--new-key-file", new_key, "--state", state,
            "--letter", std::string(1, letter), image};
  }
  // The dialogue on `path`: as drellic_encrypt and friends.
  void dialogue(const std::string& direction, const std::string& path) const {
    if (direction == "encrypt") drellic_encrypt(path, letter, old_passphrase);
    if (direction == "decrypt") drellic_decrypt(path, letter, old_passphrase);
    if (direction == "change") drellic_change(path, letter, old_passphrase, new_passphrase);
  }
};

struct OperationCase {
  const char* name;
  char letter;
  const char* direction;
};

class InPlace : public ::testing::TestWithParam<OperationCase> {};

// The disk each operation starts from: plain to encrypt, encrypted (by the
// dialogue) otherwise; and what the dialogue makes of it.
void start(const Disk& d, const std::string& direction, Bytes& want) {
  if (direction != "encrypt") d.dialogue("encrypt", d.image);
  const std::string copy = d.dir.file("dialogue.img");
  write_file(copy, read_file(d.image));
  d.dialogue(direction, copy);
  want = read_file(copy);
}

TEST_P(InPlace, EqualsTheDialoguesPass) {
  const OperationCase& c = GetParam();
  Disk d(c.letter);
  Bytes want;
  start(d, c.direction, want);
  ProcessResult r = img(d.in_place(c.direction));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" in place"), std::string::npos) << r.out;
  EXPECT_TRUE(read_file(d.image) == want) << "differs from the dialogue's pass";
  // Done: no journal is left behind.
  EXPECT_TRUE(!std::filesystem::exists(d.state) || std::filesystem::is_empty(d.state));
}

// Killed (as kill -9) before a write or a sync of the image or of its
// journal, a journal write torn, or a host error, then finished by
// drellic-img resume: the uninterrupted pass's result.
TEST_P(InPlace, KilledAnywhereAndResumedEqualsTheUninterruptedPass) {
  const OperationCase& c = GetParam();
  struct Stop {
    const char* rule;
    int status;
  };
  for (const Stop& stop : {Stop{"kill,write=1", 137}, Stop{"kill,write=2", 137},
                           Stop{"kill,write=20", 137}, Stop{"kill,sync=1", 137},
                           Stop{"kill,sync=3", 137}, Stop{"torn,write=7,sectors=3", 137},
                           Stop{"error,write=9,errno=ENOSPC", 5}, Stop{"kill,journal-write=2", 137},
                           Stop{"torn,journal-write=3,sectors=1", 137},
                           Stop{"error,journal-sync=3,errno=EIO", 5}}) {
    const char* point = stop.rule;
    SCOPED_TRACE(point);
    Disk d(c.letter);
    Bytes want;
    start(d, c.direction, want);
    const Bytes before = read_file(d.image);
    std::vector<std::string> args = d.in_place(c.direction);
    args.insert(args.end(), {"--crash", point});
    ProcessResult killed = img(args);
    ASSERT_EQ(killed.status, stop.status) << killed.err;
    if (read_file(d.image) == before) continue;  // stopped before its first write: nothing to finish
    ProcessResult resumed = img(d.resume());
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(read_file(d.image) == want) << "differs from the uninterrupted pass";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InPlace,
    ::testing::Values(OperationCase{"floppy_encrypt", 'A', "encrypt"},
                      OperationCase{"floppy_decrypt", 'A', "decrypt"},
                      OperationCase{"floppy_change", 'A', "change"},
                      OperationCase{"partition_encrypt", 'D', "encrypt"},
                      OperationCase{"partition_decrypt", 'D', "decrypt"},
                      OperationCase{"partition_change", 'D', "change"}),
    [](const ::testing::TestParamInfo<OperationCase>& p) { return std::string(p.param.name); });

ProcessResult dialogue_run(const Disk& d, const std::string& keys, std::vector<std::string> extra) {
  std::vector<std::string> args = {"-fda", d.image, "--state", d.state};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_drellic(args, "a " + keys, {{"PGPPASS", old_passphrase}});
}

// Either program finishes the other's stopped pass.
TEST(InPlaceResume, EitherProgramFinishesTheOthersStoppedPass) {
  for (const char* point : {"kill,write=30", "kill,sync=4"}) {
    SCOPED_TRACE(point);
    {
      Disk d('A');
      Bytes want;
      start(d, "encrypt", want);
      ASSERT_EQ(dialogue_run(d, "yyy", {"--crash", point}).status, 128 + 9);
      ProcessResult resumed = img(d.resume());
      ASSERT_EQ(resumed.status, 0) << resumed.err;
      EXPECT_TRUE(read_file(d.image) == want) << "drellic-img's resume of the dialogue's pass";
    }
    {
      // Stopped by the previous release: its journal in the form "DRLJRNL2".
      Disk d('A');
      Bytes want;
      start(d, "encrypt", want);
      const Bytes found = read_file(d.image);
      ASSERT_EQ(dialogue_run(d, "yyy", {"--crash", point}).status, 128 + 9);
      for (const auto& entry : std::filesystem::directory_iterator(d.state))
        make_over_in_previous_form(entry.path(), found, old_passphrase);
      ProcessResult resumed = img(d.resume());
      ASSERT_EQ(resumed.status, 0) << resumed.err;
      EXPECT_TRUE(read_file(d.image) == want) << "drellic-img's resume of the previous form";
    }
    {
      Disk d('A');
      Bytes want;
      start(d, "encrypt", want);
      std::vector<std::string> args = d.in_place("encrypt");
      args.insert(args.end(), {"--crash", point});
      ASSERT_EQ(img(args).status, 128 + 9);
      // (R)esume; PGPPASS as the passphrase the journal names.
      ProcessResult resumed = dialogue_run(d, "ry", {});
      ASSERT_EQ(resumed.status, 0) << resumed.out;
      EXPECT_TRUE(read_file(d.image) == want) << "the dialogue's resume of drellic-img's pass";
    }
  }
}

TEST(InPlaceResume, RefusalsLeaveTheDiskAsItWas) {
  Disk d('A');
  const Bytes plain = read_file(d.image);
  // Nothing to resume on a plain disk; a decryption of a plain disk; an
  // encryption with the new key from a list.
  ProcessResult r = img(d.resume());
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("no pass over this disk is unfinished"), std::string::npos) << r.err;
  EXPECT_EQ(img(d.in_place("decrypt")).status, 4);
  EXPECT_EQ(img({"convert", "--in-place", "--encrypt", "--key-list", d.key, d.image}).status, 2);
  EXPECT_EQ(img({"convert", "--in-place", "--encrypt", "--key-file", d.key, "--output-dir",
                 d.dir.path(), d.image})
                .status,
            2);
  EXPECT_TRUE(read_file(d.image) == plain);
  // A stopped pass is finished by resume, not begun again.
  std::vector<std::string> args = d.in_place("encrypt");
  args.insert(args.end(), {"--crash", "kill,write=20"});
  ASSERT_EQ(img(args).status, 128 + 9);
  const Bytes stopped = read_file(d.image);
  r = img(d.in_place("encrypt"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("finish it with drellic-img resume"), std::string::npos) << r.err;
  // The wrong key opens nothing, and writes nothing.
  write_file(d.key, std::string("not the key\n"));
  r = img(d.resume());
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(read_file(d.image) == stopped);
}

// Waits until a file whose name starts with `prefix` is given its name in
// `folder` (created, or renamed there), then until it is written again in
// place: the first update of a pass's journal after its first zone.
bool await_updated(const std::string& folder, const std::string& prefix) {
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO | IN_CREATE | IN_MODIFY) < 0)
    return false;
  alignas(inotify_event) char events[4096];
  bool named = false, updated = false;
  while (!updated) {
    const ssize_t n = read(watch, events, sizeof events);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      const std::string name = e->len ? e->name : "";
      if (name.starts_with(prefix) && !name.ends_with(".new")) {
        if (e->mask & IN_MODIFY) updated = named;
        else named = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  close(watch);
  return updated;
}

class InPlaceSignals : public ::testing::TestWithParam<int> {};

// SIGINT, SIGTERM and SIGHUP stop the pass between two tracks, resumably.
TEST_P(InPlaceSignals, StopThePassResumably) {
  TempDir dir;
  const std::string image = dir.file("disk.img"), state = dir.file("state"), key = dir.file("key");
  write_file(key, old_passphrase + "\n");
  // Large enough that the pass is still running when its first journal is there.
  make_hard_disk(image, {.partitions = {{.type = 0x06, .cylinders = 150}}});
  const std::string whole = dir.file("whole.img");
  write_file(whole, read_file(image));
  ProcessResult uninterrupted = img({"convert", "--in-place", "--encrypt", "--key-file", key,
                                     "--letter", "C", "--state", dir.file("other"), whole});
  ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.err;
  const Bytes plain = read_file(image);
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  Spawned run = spawn_process(
      {DRELLIC_IMG, "convert", "--in-place", "--encrypt", "--key-file", key, "--letter", "C",
       "--state", state, image},
      "");
  ASSERT_TRUE(await_updated(state, "journal-"));
  kill(run.pid, GetParam());
  const int status = wait_process(run);
  if (status == 0) GTEST_SKIP() << "the pass was done before the signal came";
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(read_file(image) == plain) << "stopped after its first zone, yet nothing written";
  ProcessResult resumed = img({"resume", "--key-file", key, "--letter", "C", "--state", state, image});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(read_file(image) == read_file(whole)) << "the resumed pass differs from an uninterrupted one";
}

INSTANTIATE_TEST_SUITE_P(Signals, InPlaceSignals, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

}  // namespace
