/*
 * Drives replacements in a fresh folder, once with an unnamed new file and once with a named
 * temporary, and expects the same contents, permissions and entry count from both. The blocks
 * inside the loop build on each other: the later ones rely on "second" being in place. A last part
 * starts from a leftover temporary.
 */
#include "base/replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t entries(const std::string& folder) {
  size_t n = 0;
  // The iterator skips only "." and "..", so a forgotten hidden temporary is counted too.
  for (const auto& e : std::filesystem::directory_iterator(folder)) n += e.exists() ? 1 : 0;
  return n;
}

// Fills the new file as a caller would, through the descriptor. A failed ASSERT leaves this helper
// only, not the test that called it.
void put(const FileReplacement& r, const std::string& text) {
  ASSERT_EQ(pwrite(r.fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
}

int failing_sync() { return EIO; }

TEST(ReplaceFile, TheNameGoesToTheWholeNewFileAlone) {
  TempDir dir;
  const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The cast gives both elements one type, without which the list's type could not be deduced.
  for (const char* temporary : {static_cast<const char*>(nullptr), "f.new"}) {
    SCOPED_TRACE(temporary ? temporary : "unnamed");
    std::filesystem::remove(dir.file("f"));
    {
      // A new file; then one over it; nothing else is left in the folder.
      FileReplacement r;
      ASSERT_EQ(replacement_begin(folder, temporary, ".f-XXXXXX", 0600, r), 0);
      put(r, "first");
      // `keep_other` is no obstacle here, since "f" was removed above.
      ASSERT_EQ(replacement_commit(r, "f", true), 0);
      EXPECT_EQ(contents(dir.file("f")), "first");
      ASSERT_EQ(replacement_begin(folder, temporary, ".f-XXXXXX", 0600, r), 0);
      put(r, "second");
      ASSERT_EQ(replacement_commit(r, "f", false), 0);
      EXPECT_EQ(contents(dir.file("f")), "second");
      EXPECT_EQ(entries(dir.path()), 1u);
      EXPECT_EQ(std::filesystem::status(dir.file("f")).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    {
      // A file that appeared meanwhile is kept when asked.
      FileReplacement r;
      ASSERT_EQ(replacement_begin(folder, temporary, ".f-XXXXXX", 0600, r), 0);
      put(r, "third");
      // "f" still holds "second", so the commit is refused; the destructor then removes the new
      // file, which the count after this block checks.
      EXPECT_EQ(replacement_commit(r, "f", true), EEXIST);
      EXPECT_EQ(contents(dir.file("f")), "second");
    }
    EXPECT_EQ(entries(dir.path()), 1u) << "an abandoned replacement left a file";
    {
      // A failed sync leaves the old file.
      FileReplacement r;
      ASSERT_EQ(replacement_begin(folder, temporary, ".f-XXXXXX", 0600, r), 0);
      put(r, "fourth");
      // The hook fails the first sync, before any link or rename is tried.
      EXPECT_EQ(replacement_commit(r, "f", false, failing_sync), EIO);
      // Abandoned by hand so that the folder can be counted while `r` is still in scope.
      replacement_abandon(r);
      EXPECT_EQ(contents(dir.file("f")), "second");
      EXPECT_EQ(entries(dir.path()), 1u);
    }
  }
  // A temporary a crash left behind is taken over.
  std::ofstream(dir.file("g.new")) << "left by a crash";
  FileReplacement r;
  // The pattern may be null because a given temporary name means it is never read.
  ASSERT_EQ(replacement_begin(folder, "g.new", nullptr, 0600, r), 0);
  put(r, "g");
  ASSERT_EQ(replacement_commit(r, "g", false), 0);
  EXPECT_EQ(contents(dir.file("g")), "g");
  EXPECT_FALSE(std::filesystem::exists(dir.file("g.new")));
  close(folder);
}

}  // namespace
