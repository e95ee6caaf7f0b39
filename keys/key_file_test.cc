/*
 * Tests the rule for a single line on its own, then whole files and lists read through it. The
 * first test feeds check_key_line from memory, with the lengths around the limit. The second
 * writes each case to a temporary directory, reads it back with read_key_file, and compares either
 * the exact error text or each stored line.
 */
#include "keys/key_file.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

struct LineCase {
  std::string line;  // before its LF
  KeyLineProblem problem;
  size_t length;
};

TEST(KeyFile, TheRuleOfOneLine) {
  const LineCase cases[] = {
      {"secret", KeyLineProblem::none, 6},
      {"secret\r", KeyLineProblem::none, 6},
      {"sec\rret", KeyLineProblem::none, 7},
      {"", KeyLineProblem::empty, 0},
      {"\r", KeyLineProblem::empty, 0},
      {std::string("\0abc", 4), KeyLineProblem::nul_byte, 4},
      {std::string(255, 'x'), KeyLineProblem::none, 255},
      {std::string(255, 'x') + "\r", KeyLineProblem::none, 255},
      {std::string(256, 'x'), KeyLineProblem::too_long, 256},
  };
  for (const LineCase& c : cases) {
    // No case expects 99, so a call that left length unset would fail, also where the line is
    // refused.
    size_t length = 99;
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.line.data());
    EXPECT_EQ(check_key_line({bytes, c.line.size()}, length), c.problem) << c.line.size();
    EXPECT_EQ(length, c.length);
  }
}

struct FileCase {
  const char* name;
  std::string content;
  bool every_line;
  std::string error;  // after "FILE: "; empty: read
  std::vector<std::string> lines;
};

TEST(KeyFile, FilesAndListsAreReadByTheSameRule) {
  TempDir dir;
  // Three MiB of line ends. Each would be an empty line, so the read succeeds only if it stops
  // after the first line.
  const std::string big_tail(3 << 20, '\n');
  const FileCase cases[] = {
      {"lf", "the key\nrest\n", false, "", {"the key"}},
      {"crlf", "the key\r\n", false, "", {"the key"}},
      {"no_line_end", "the key", false, "", {"the key"}},
      {"large_file", "the key\n" + big_tail, false, "", {"the key"}},
      {"empty_file", "", false, "the passphrase is empty", {}},
      {"lone_lf", "\n", false, "the passphrase is empty", {}},
      {"nul_first", std::string("\0abc\n", 5), false, "the passphrase holds a NUL byte", {}},
      {"too_long", std::string(256, 'y') + "\n", false,
       "the passphrase is longer than 255 characters", {}},
      {"longest", std::string(255, 'y') + "\r\n", false, "", {std::string(255, 'y')}},
      {"list", "one\r\ntwo\nthree", true, "", {"one", "two", "three"}},
      {"list_empty_line", "one\n\nthree\n", true, "line 2: the passphrase is empty", {}},
      {"list_long_line", "one\ntwo\n" + std::string(300, 'z') + "\n", true,
       "line 3: the passphrase is longer than 255 characters", {}},
      {"list_nothing", "", true, "no passphrase in the list", {}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    write_file(path, c.content);
    // Fresh for each case, because read_key_file appends to what is already there.
    KeyLines lines;
    std::string error;
    const bool ok = read_key_file(path.c_str(), c.every_line, lines, error);
    if (!c.error.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, path + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    // Fatal on a mismatch, since the loop below indexes c.lines up to lines.count.
    ASSERT_EQ(lines.count, c.lines.size());
    for (size_t i = 0; i < lines.count; ++i) {
      std::span<const uint8_t> line = key_line(lines, i);
      EXPECT_EQ(std::string(line.begin(), line.end()), c.lines[i]);
    }
  }
  KeyLines none;
  std::string error;
  // The directory exists but the file does not, so the failure comes from open and its text from
  // strerror.
  EXPECT_FALSE(read_key_file(dir.file("missing").c_str(), false, none, error));
  EXPECT_EQ(error, dir.file("missing") + ": No such file or directory");
}

}  // namespace
