// Input that contradicts itself or is not the user's, through the real
// binary: keys typed past a full passphrase line, the driver's memory file
// and the trace file when they belong to someone else, and memory that
// cannot be locked.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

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

TEST(MemoryLock, FailureIsToldBeforeTheFirstKeyAndTheRunGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer makes mlock succeed without locking";
#endif
  if (run_shell("command -v prlimit >/dev/null") != 0) GTEST_SKIP() << "prlimit is missing";
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    // Root may lock memory whatever its limit: run as nobody.
    if (run_shell("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is missing";
    if (run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups test -x '" +
                  drellic_binary() + "'") != 0)
      GTEST_SKIP() << "nobody cannot run " << drellic_binary();
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const std::string& a : {std::string("prlimit"), std::string("--memlock=0:0"),
                               drellic_binary(), std::string("-nodefaults")})
    argv.push_back(a);
  ProcessResult r = run_process(argv, "z", {{"PGPPASS", unset_variable}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string warning = "Warning: key material may be swapped to disk: ";
  size_t at = r.out.find(warning);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_LT(at, r.out.find("Enter the letter of the drive")) << r.out;
  EXPECT_EQ(r.out.find(warning, at + 1), std::string::npos) << "told once: " << r.out;
  EXPECT_TRUE(r.out.ends_with("or Z to cancel: Z\n\n")) << r.out;
}

}  // namespace
