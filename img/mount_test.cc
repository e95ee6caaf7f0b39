// drellic-img mount: the files of an encrypted floppy at a folder, read
// through the decrypted view, and written there with --rw; unmounted, it
// leaves no process and no folder behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

TEST(Mount, ShowsTheFilesAndWritesWithRwAndLeavesNothingBehind) {
  if (access("/dev/fuse", R_OK | W_OK) != 0 || run_shell("command -v fusefat nbdfuse fusermount3 >/dev/null") != 0)
    GTEST_SKIP() << "no FUSE here, or no fusefat and nbdfuse";
  // A sanitized filter loads only into an nbdkit with the sanitizer's
  // runtime preloaded, and mount starts nbdkit through nbdfuse.
  if (std::string(DRELLIC_PRELOAD) != "") GTEST_SKIP() << "the filter is built with a sanitizer";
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

}  // namespace
