// What a person sees: the pass in a real terminal (tmux), its heading on row
// 8, the progress line on row 11, the closing from row 12, and the error
// reports of a failing track on rows 14 and 15.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  std::vector<std::string> rows() {
    std::istringstream screen(run_process({"tmux", "-S", socket_, "capture-pane", "-p", "-t", "t"}).out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(screen, line);) lines.push_back(line);
    lines.resize(25);
    return lines;
  }
  // Waits until `text` is on the screen.
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      for (const std::string& row : rows())
        if (row.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string socket_;
};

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
  ASSERT_TRUE(tmux.wait_for("were left as they were."));
  for (int i = 0; i < 100 && access(status_file.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(status_file), Bytes({'1', '\n'}));

  std::vector<std::string> rows = tmux.rows();
  auto row = [&](int n) { return rows[static_cast<size_t>(n - 1)]; };
  EXPECT_EQ(row(8), "Encrypting (V 1.1) disk A:  80 cyls, 18 sectors, 2 heads, sector size 512 bytes");
  EXPECT_EQ(row(11), "Cylinder 79, Head 1");
  // The closing from row 12 lands on row 14, over the start of the read
  // error; the sector that was left is counted there.
  EXPECT_EQ(row(14).substr(0, 40), "The encryption is finished but for 1 sec");
  EXPECT_EQ(row(15).substr(0, 40), "Run drellic on this disk again to finish");
  for (int n : {1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13}) EXPECT_EQ(row(n), "") << "row " << n;
}

}  // namespace
