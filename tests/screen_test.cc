// What a person sees: the pass in a real terminal (tmux), its heading on row
// 8, the progress line on row 11, the closing from row 12, and the error
// reports of a failing track on rows 14 and 15; and the keys a person
// presses there (function keys, Ctrl-C).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "disk_images.h"
#include "test_support.h"

namespace {

std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

class Tmux {
 public:
  explicit Tmux(const TempDir& dir) : socket_(dir.file("tmux.sock")) {}
  ~Tmux() { run_process({"tmux", "-S", socket_, "kill-server"}); }

  bool start(const std::string& command) {
    return run_process({"tmux", "-S", socket_, "new-session", "-d", "-x", "80", "-y", "25", "-s",
                        "t", command})
               .status == 0;
  }
  void keys(const std::string& keys) {
    run_process({"tmux", "-S", socket_, "send-keys", "-t", "t", "-l", keys});
  }
  // A key by its tmux name: "F10", "C-c".
  void press(const std::string& key) {
    run_process({"tmux", "-S", socket_, "send-keys", "-t", "t", key});
  }
  std::vector<std::string> rows() {
    std::istringstream screen(run_process({"tmux", "-S", socket_, "capture-pane", "-p", "-t", "t"}).out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(screen, line);) lines.push_back(line);
    lines.resize(25);
    return lines;
  }
  // Waits until `text` is on the screen, at most `seconds`.
  bool wait_for(const std::string& text, int seconds = 10) {
    for (int i = 0; i < seconds * 20; ++i) {
      for (const std::string& row : rows())
        if (row.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string socket_;
};

// The shell line that runs drellic in tmux and leaves its exit status in
// `status_file`.
std::string drellic_line(const std::string& env, const std::string& args,
                         const std::string& status_file) {
  return env + " " + shell_quoted(drellic_binary()) + " -nodefaults " + args + "; echo $? > " +
         shell_quoted(status_file) + "; sleep 60";
}

// The exit status left in `status_file`, once it is there.
std::string status_in(const std::string& status_file) {
  for (int i = 0; i < 200 && access(status_file.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Bytes b = read_file(status_file);
  return std::string(b.begin(), b.end());
}

bool skip_without_tmux() { return run_process({"sh", "-c", "command -v tmux"}).status != 0; }

TEST(Screen, PassShowsItsRowsInATerminal) {
  if (run_process({"sh", "-c", "command -v tmux"}).status != 0) GTEST_SKIP() << "tmux missing";
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_floppy(image, 1440);
  std::string status_file = dir.file("status");
  // The track at cylinder 5, head 1 fails whole, and its sector 3 alone too.
  std::string command =
      "PGPPASS='screen test' " + shell_quoted(drellic_binary()) + " -fda " + shell_quoted(image) + " --state " + shell_quoted(dir.file("state")) +
      " --fault read,drive=0,cyl=5,head=1,count=18,status=0x10"
      " --fault read,drive=0,cyl=5,head=1,sector=3,count=1,status=0x10; echo $? > " +
      shell_quoted(status_file) + "; sleep 60";
  Tmux tmux(dir);
  ASSERT_TRUE(tmux.start(command));
  ASSERT_TRUE(tmux.wait_for("Z to cancel:"));
  tmux.keys("a");
  ASSERT_TRUE(tmux.wait_for("press any key"));
  tmux.keys(" ");
  ASSERT_TRUE(tmux.wait_for("encrypt it?"));
  tmux.keys("y");
  ASSERT_TRUE(tmux.wait_for("Use PGPPASS as passphrase?"));
  tmux.keys("y");
  ASSERT_TRUE(tmux.wait_for("Last chance to abort."));
  tmux.keys("y");
  ASSERT_TRUE(tmux.wait_for("was left as it was."));
  for (int i = 0; i < 100 && access(status_file.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(status_file), Bytes({'1', '\n'}));

  std::vector<std::string> rows = tmux.rows();
  auto row = [&](int n) { return rows[static_cast<size_t>(n - 1)]; };
  EXPECT_EQ(row(8), "Encrypting (V 1.1) disk A:  80 cyls, 18 sectors, 2 heads, sector size 512 bytes");
  // A pass that lasted half a second (a loaded machine, a sanitizer) ends
  // its row with the last figures as well.
  EXPECT_TRUE(std::regex_match(row(11), std::regex("Cylinder 79, Head 1( +100%  .+)?")))
      << row(11);
  // The closing from row 12 lands on row 14, over the start of the read
  // error; the sector that was left is counted there.
  EXPECT_EQ(row(14).substr(0, 40), "The encryption is finished but for 1 sec");
  EXPECT_EQ(row(15).substr(0, 40), "Run drellic on this disk again to finish");
  for (int n : {1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13}) EXPECT_EQ(row(n), "") << "row " << n;
}

// A pass that lasts: the progress row shows the percentage, the rate and
// the time left after the track's own text, and the other rows are as on a
// short pass.
TEST(Screen, ProgressOnALongPass) {
  if (skip_without_tmux()) GTEST_SKIP() << "tmux missing";
  TempDir dir;
  std::string image = dir.file("disk.img");
  // A pass of some seconds: about 1 GB (sparse until the pass writes it),
  // a fifth of it under the sanitizers, whose pass is several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr uint16_t cylinders = 26;
#else
  constexpr uint16_t cylinders = 130;
#endif
  make_hard_disk(image, {.heads = 255, .sectors = 63,
                         .partitions = {{.type = 0x06, .cylinders = cylinders}}});
  std::string status_file = dir.file("status");
  Tmux tmux(dir);
  ASSERT_TRUE(tmux.start(drellic_line("PGPPASS='screen test'", "-hda " + shell_quoted(image), status_file)));
  ASSERT_TRUE(tmux.wait_for("Z to cancel:"));
  tmux.keys("c");
  ASSERT_TRUE(tmux.wait_for("encrypt it?"));
  tmux.keys("y");
  ASSERT_TRUE(tmux.wait_for("Use PGPPASS as passphrase?"));
  tmux.keys("y");
  ASSERT_TRUE(tmux.wait_for("Last chance to abort."));
  tmux.keys("y");
  // While the pass runs.
  ASSERT_TRUE(tmux.wait_for(" left", 60));
  std::string running;
  for (const std::string& r : tmux.rows())
    if (r.starts_with("Cylinder ")) running = r;
  // From column 26, past the longest track text.
  ASSERT_GE(running.size(), 25u) << running;
  EXPECT_TRUE(std::regex_match(running.substr(25), std::regex("[ 0-9]{2}[0-9]%  [0-9.]+ [kM]?B/s  "
                                                              "[0-9]+:[0-9]{2}(:[0-9]{2})? left")))
      << running;
  ASSERT_TRUE(tmux.wait_for("Done.", 300));  // slow under the sanitizers
  EXPECT_EQ(status_in(status_file), "0\n");

  std::vector<std::string> rows = tmux.rows();
  auto row = [&](int n) { return rows[static_cast<size_t>(n - 1)]; };
  // The heading is wider than the screen.
  EXPECT_EQ(row(8) + row(9), "Encrypting (V 1.1) disk C:  " + std::to_string(cylinders) +
                                 " cyls, 63 sectors, 255 heads, sector size 512 bytes");
  // The percentage right-aligned at column 26, past the track's text.
  std::string last_track = "Cylinder " + std::to_string(cylinders - 1) + ", Head 254";
  last_track.resize(25, ' ');
  EXPECT_TRUE(std::regex_match(row(11), std::regex(last_track + "100%  [0-9.]+ [kM]?B/s")))
      << "the last track is drawn as done: " << row(11);
  EXPECT_EQ(row(14), "Done.");
  for (int n : {1, 2, 3, 4, 5, 6, 7, 10, 12, 13, 15, 16}) EXPECT_EQ(row(n), "") << "row " << n;
}

// A function key at "press any key" is that one key: its scan code (F10's
// is 'D') does not answer the next question.
TEST(Screen, FunctionKeyAtPressAnyKeyIsOneKey) {
  if (skip_without_tmux()) GTEST_SKIP() << "tmux missing";
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_floppy(image, 1440);
  ASSERT_EQ(run_drellic({"-fda", image}, "a yyy", {{"PGPPASS", "function key"}}).status, 0);
  Bytes encrypted = read_file(image);
  std::string status_file = dir.file("status");
  Tmux tmux(dir);
  ASSERT_TRUE(tmux.start(drellic_line("", "-fda " + shell_quoted(image), status_file)));
  ASSERT_TRUE(tmux.wait_for("Z to cancel:"));
  tmux.keys("a");
  ASSERT_TRUE(tmux.wait_for("press any key"));
  tmux.press("F10");
  ASSERT_TRUE(tmux.wait_for("(E)xit:"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const std::string& r : tmux.rows())
    EXPECT_EQ(r.find("(E)xit: D"), std::string::npos) << "F10 chose (D)ecrypt: " << r;
  tmux.keys("e");
  EXPECT_EQ(status_in(status_file), "0\n");
  EXPECT_EQ(read_file(image), encrypted);
}

// Ctrl-C where a key is awaited ends the run as Ctrl-Break would: "^C",
// status 1, nothing written; also in the middle of a passphrase.
TEST(Screen, CtrlCAtAPromptEndsTheRun) {
  if (skip_without_tmux()) GTEST_SKIP() << "tmux missing";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> steps;  // wait for, then type
  };
  const Case cases[] = {
      {"drive prompt", {{"Z to cancel:", ""}}},
      {"passphrase",
       {{"Z to cancel:", "a"}, {"press any key", " "}, {"encrypt it?", "y"},
        {"Enter passphrase:", "half a pass"}, {"***********", ""}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string image = dir.file("floppy.img");
    make_floppy(image, 1440);
    Bytes original = read_file(image);
    std::string status_file = dir.file("status");
    Tmux tmux(dir);
    ASSERT_TRUE(tmux.start(drellic_line("", "-fda " + shell_quoted(image), status_file)));
    for (const auto& [text, keys] : c.steps) {
      ASSERT_TRUE(tmux.wait_for(text)) << c.name << ": " << text;
      if (!keys.empty()) tmux.keys(keys);
    }
    tmux.press("C-c");
    EXPECT_EQ(status_in(status_file), "1\n") << c.name;
    EXPECT_TRUE(tmux.wait_for("^C")) << c.name;
    EXPECT_EQ(read_file(image), original) << c.name;
  }
}

}  // namespace
