/*
 * Runs the state directory functions on real files in temporary folders and checks what they leave
 * there: modes, contents, refusals and their messages. The directory option outlives a test, so
 * those that set it clear it at their end; the test of the default path needs it empty, or the
 * environment would not be asked.
 */
#include "host/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "test_support.h"

namespace {

// lstat looks at the name itself, so a link in its place would not pass with the mode of its
// target.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StateFiles, DirectoryAndFilesArePrivateAndReplacedWhole) {
  TempDir dir;
  // Neither a nor b exists yet, so the first write has to create the parents too.
  set_state_directory(dir.file("a/b/drellic"));
  std::string error;
  std::array<uint8_t, 3> first = {1, 2, 3};
  ASSERT_TRUE(state_write("j", first, error)) << error;
  EXPECT_EQ(mode_of(dir.file("a/b/drellic")), 0700u);
  EXPECT_EQ(mode_of(dir.file("a/b/drellic/j")), 0600u);
  // Shorter than the first content: a length of 2 below shows that the old third byte did not
  // survive, as it would in a file overwritten in place.
  std::array<uint8_t, 2> second = {9, 8};
  ASSERT_TRUE(state_write("j", second, error)) << error;
  std::array<uint8_t, 16> buffer{};
  size_t length = 0;
  ASSERT_EQ(state_read("j", buffer, length, error), StateRead::ok);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(buffer[0], 9);
  // The temporary name must be gone after a successful write.
  EXPECT_EQ(access(dir.file("a/b/drellic/j.new").c_str(), F_OK), -1);
  ASSERT_TRUE(state_remove("j", error)) << error;
  EXPECT_EQ(state_read("j", buffer, length, error), StateRead::missing);
  set_state_directory("");
}

TEST(StateFiles, LinksAreNotFollowed) {
  TempDir dir;
  write_file(dir.file("elsewhere"), std::string("secret"));
  ASSERT_EQ(mkdir(dir.file("state").c_str(), 0700), 0);
  // The link's target exists and can be read, so the failure below comes from refusing the link
  // and not from a missing file.
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("state/j").c_str()), 0);
  set_state_directory(dir.file("state"));
  std::array<uint8_t, 16> buffer{};
  size_t length = 0;
  std::string error;
  EXPECT_EQ(state_read("j", buffer, length, error), StateRead::failed);
  // Now the directory itself is reached through a link. Its target is a private folder that would
  // be accepted under its own name, and nothing may appear in it.
  ASSERT_EQ(symlink(dir.file("state").c_str(), dir.file("linked").c_str()), 0);
  set_state_directory(dir.file("linked"));
  std::array<uint8_t, 1> one = {1};
  EXPECT_FALSE(state_write("k", one, error));
  EXPECT_EQ(access(dir.file("state/k").c_str(), F_OK), -1);
  set_state_directory("");
}

// A folder that is not the user's alone is refused, to read as to write,
// with one line; nothing is written in it.
TEST(StateFiles, AFolderNotTheUsersAloneIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;
    std::string problem;
  };
  const Case cases[] = {
      {"world_writable", 0777, false, "may be written by other users (mode 0777)"},
      {"group_writable", 0770, false, "may be written by other users (mode 0770)"},
      {"others_write_only", 0702, false, "may be written by other users (mode 0702)"},
      {"another_users", 0700, true, "belongs to user 65534, not to the user running it (" +
                                         std::to_string(geteuid()) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && geteuid() != 0) continue;  // only root gives a folder away
    TempDir dir;
    const std::string state = dir.file("state");
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask; chmod sets the exact bits that the message must quote.
    ASSERT_EQ(chmod(state.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
    }
    // With a journal in place, `failed` below shows that the folder was refused before the file
    // was looked for.
    write_file(state + "/j", std::string("old"));
    set_state_directory(state);
    std::string error;
    std::array<uint8_t, 1> one = {1};
    EXPECT_FALSE(state_write("k", one, error));
    EXPECT_EQ(error, "the state directory " + state + " " + c.problem + "; it is not used");
    EXPECT_EQ(access((state + "/k").c_str(), F_OK), -1);
    std::array<uint8_t, 16> buffer{};
    size_t length = 0;
    // Cleared so that the message left by the write cannot satisfy the comparison after the read.
    error.clear();
    EXPECT_EQ(state_read("j", buffer, length, error), StateRead::failed);
    EXPECT_EQ(error, "the state directory " + state + " " + c.problem + "; it is not used");
    chmod(state.c_str(), 0700);
  }
  set_state_directory("");
}

TEST(StateFiles, DefaultFollowsXdgStateHome) {
  setenv("XDG_STATE_HOME", "/somewhere/state", 1);
  EXPECT_EQ(state_directory(), "/somewhere/state/drellic");
  // With XDG_STATE_HOME gone, the path is built from HOME. These calls just compose a name, so the
  // folders need not exist.
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(state_directory(), "/home/someone/.local/state/drellic");
}

}  // namespace
